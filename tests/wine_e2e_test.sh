#!/bin/bash
# wine_e2e_test.sh VOSKET_CORE_EXE - the Windows program end to end under Wine.
#
# Drive D: is a folder of this test's ($WINEPREFIX/dosdevices/d: links to it), holding the
# drive of the examples: COMMAND.COM in the root, DOS\FORMAT.COM, UTIL empty. The program
# runs there with no drive table (the drive letters are the drives) and with output to a
# file, so its screens are the bytes it writes (CR LF made LF). The steps check the index
# bytes and the screens, what the walk leaves out and what it walks (attributes set with
# attrib, a read-only folder, a host's link), names beyond ASCII, the jump through
# vosket.cmd and popd, a cmd.exe that ends with the wrapper, the paths for other programs
# (and cmd's for /f reading them), a folder too long for cmd.exe, the wrapper's leftovers in
# %TEMP%, Ctrl-C during a rebuild and during the wait for its lock, the lock's folder
# swapped for a link, the pause, the choice among directories and the live finder on a
# console (by itself and through vosket.cmd), a quiet jump through vosket.cmd, and the index kept in
# %LOCALAPPDATA% when the root cannot be written, and the watcher.
#
# Uses the running Wine session of scripts/test-windows.sh when there is one, else starts
# its own. Exit status: 0 all passed, 1 something failed, 77 no Wine.
set -u

core=${1:?usage: wine_e2e_test.sh VOSKET_CORE_EXE}
core=$(cd "$(dirname "$core")" && pwd)/$(basename "$core")
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"
# check NAME WANT GOT: passes when the two texts are the same.
check() {
    if [ "$2" == "$3" ]; then
        pass "$1"
    else
        fail "$1" "wanted:" "$(printf '%s' "$2" | od -c | head -40)" \
            "got:" "$(printf '%s' "$3" | od -c | head -40)"
    fi
}

if ! command -v wineserver >/dev/null 2>&1; then
    echo "skipped: Wine is missing; scripts/test-windows.sh installs it"
    exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vosket-wine-e2e.XXXXXX") || exit 1
own_session=
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    rm -f "${WINEPREFIX:-/nonexistent}/dosdevices/d:"
    if [ -n "$own_session" ]; then wine_stop; fi
    chmod -R u+w "$tmp" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${VOSKET_WINE_SESSION:-}" ] || [ "$VOSKET_WINE_SESSION" != "${WINEPREFIX:-}" ]; then
    . "$root/scripts/wine-session.sh"
    own_session=yes
    wine_start "$tmp" || exit 1
fi
wine=$VOSKET_WINE

# The installed layout: the wrapper and the program side by side, on PATH.
app=$tmp/app
mkdir -p "$app"
cp "$core" "$app/vosket-core.exe"
cp "$root/shell/vosket.cmd" "$app/vosket.cmd"
export WINEPATH
WINEPATH=$(printf 'Z:%s' "$app" | tr / '\\')

drive=$tmp/drive
ln -sfn "$drive" "$WINEPREFIX/dosdevices/d:"

# fresh: the example drive, alone on D:.
fresh() {
    chmod -R u+w "$drive" 2>/dev/null
    rm -rf "$drive"
    mkdir -p "$drive/DOS" "$drive/UTIL"
    : >"$drive/COMMAND.COM"
    : >"$drive/DOS/FORMAT.COM"
}

# vosket [DIR] -- WORDS: runs the program in DIR (below the drive, default its root) with
# no drive table; sets out, err (CR-free; a NUL in out shown as @) and status.
vosket() {
    local dir=$drive
    if [ "$1" != -- ]; then dir=$drive/$1; shift; fi
    shift
    status=0
    (cd "$dir" && exec env -u VOSKET_DRIVES -u VOSKET_CD_FILE "$wine" "$app/vosket-core.exe" "$@") \
        </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
    out=$(tr -d '\r' <"$tmp/out" | tr '\0' @; echo .)
    out=${out%.}
    err=$(tr -d '\r' <"$tmp/err")
}

title=$'\nVosket v1.00 - The Shareware File/Directory Finder/Changer\nFree software under the MIT License; see VOSKET.DOC.\n\n'
recording=$'* Recording File Structure...\n\n'
example_dirs=$'000000 D:\r\n000001 D:\\DOS\r\n000002 D:\\UTIL\r\n'
example_names=$'D:           -> 000000\r
COMMAND.COM  -> 000000\r
FINDFIL1.DAT -> 000000\r
FINDFIL2.DAT -> 000000\r
DOS          -> 000001\r
FORMAT.COM   -> 000001\r
UTIL         -> 000002\r
'
dirs_of() { cat "$drive/FINDFIL1.DAT"; echo .; }
names_of() { cat "$drive/FINDFIL2.DAT"; echo .; }
# What the program's own folder holds besides its lock file: nothing, once a run is over.
leftovers() { find "$drive/.vosket" -mindepth 1 ! -name lock ! -name stamps 2>/dev/null; }
# A run whose standard output is such a pipe stops at its first flush, as long as the
# test likes.
full_pipe() {  # fd 3: a new pipe, already full (64 KiB, the whole of its capacity)
    rm -f "$tmp/full"
    mkfifo "$tmp/full"
    exec 3<>"$tmp/full"
    head -c 65536 /dev/zero >&3
}

# --- the example drive ------------------------------------------------------------
fresh
vosket -- format
check "first run: the screens" "$title$recording"$'* Scanning for FORMAT...\n* Found: D:\\DOS\\FORMAT.COM\n* Changed to D:\\DOS\n' "$out"
check "first run: status 0, nothing on standard error" "0 " "$status $err"
check "first run: output to a file has CR LF line ends" 0 "$(grep -vc $'\r$' "$tmp/out")"
check "first run: the directory file" "$example_dirs." "$(dirs_of)"
check "first run: the names file" "$example_names." "$(names_of)"
check "first run: nothing left of the rebuild" "" "$(leftovers)"

vosket DOS -- l .com
check "list mode from D:\\DOS, the index as it is" \
    "0 $title"$'* Scanning for .COM...\n   D:\\COMMAND.COM\n   D:\\DOS\\FORMAT.COM\n' "$status $out"
vosket -- d o
check "directory names only" "0 $title"$'* Scanning for O...\n* Found: D:\\DOS\\DOS\n* Changed to D:\\DOS\n' \
    "$status $out"
vosket -- zzqqxj
check "a miss: status 2" "2 $title"$'* Scanning for ZZQQXJ...\n* Path/File Not Found.\n' "$status $out"
vosket UTIL -- m x
check "rebuild from D:\\UTIL: the screens" \
    "2 $title$recording"$'* Scanning for X...\n* Path/File Not Found.\n' "$status $out"
check "rebuild: the same bytes" "$example_dirs.$example_names." "$(dirs_of)$(names_of)"
check "rebuild: nothing left of it" "" "$(leftovers)"

# --- what the walk leaves out ------------------------------------------------------
# As Windows means the attributes: a folder's read-only bit, or its system bit alone,
# marks a customised folder (Documents), which is walked; hidden folders, and those both
# hidden and system, are left out (Wine's attrib sets one bit a call); a link to a folder is a file entry of its parent.
fresh
mkdir -p "$drive/HID/IN" "$drive/SYS/IN" "$drive/HIDSYS/IN" "$drive/RO/IN" "$drive/.dot/IN" \
    "$drive/PLAIN/IN"
: >"$drive/HID/IN/H.TXT"
: >"$drive/SHOWN.TXT"
ln -s PLAIN "$drive/LINKDIR"
ln -s COMMAND.COM "$drive/LINKFILE"
status=0
"$wine" cmd /c attrib +h 'D:\HID' '&' attrib +s 'D:\SYS' '&' attrib +s 'D:\HIDSYS' \
    '&' attrib +h 'D:\HIDSYS' '&' attrib +h 'D:\SHOWN.TXT' </dev/null >"$tmp/attrib.log" 2>&1 || status=$?
chmod 555 "$drive/RO"
vosket -- m x
check "attributes: read-only and system folders are walked; hidden, dotted and linked ones are not" \
    $'000000 D:\r\n000001 D:\\DOS\r\n000002 D:\\PLAIN\r\n000003 D:\\PLAIN\\IN\r\n000004 D:\\RO\r\n000005 D:\\RO\\IN\r\n000006 D:\\SYS\r\n000007 D:\\SYS\\IN\r\n000008 D:\\UTIL\r\n.' \
    "$(dirs_of)"
check "attributes: a hidden file and the links are file entries of their folder" \
    $'D:           -> 000000\r
COMMAND.COM  -> 000000\r
FINDFIL1.DAT -> 000000\r
FINDFIL2.DAT -> 000000\r
LINKDIR      -> 000000\r
LINKFILE     -> 000000\r
SHOWN.TXT    -> 000000\r
DOS          -> 000001\r
FORMAT.COM   -> 000001\r
PLAIN        -> 000002\r
IN           -> 000003\r
RO           -> 000004\r
IN           -> 000005\r
SYS          -> 000006\r
IN           -> 000007\r
UTIL         -> 000008\r
.' "$(names_of)"
vosket -- h.txt
check "a file in a hidden folder is not found" "2" "$status"
chmod 755 "$drive/RO"

# --- names beyond ASCII ------------------------------------------------------------
fresh
mkdir -p "$drive/Müller/Ünter" "$drive/My Docs"
: >"$drive/Müller/я-λ.txt"
vosket -- l Я-Λ
check "non-ASCII names: the index holds their UTF-8 bytes" \
    $'000000 D:\r\n000001 D:\\DOS\r\n000002 D:\\My/20Docs\r\n000003 D:\\M\xc3\xbcller\r\n000004 D:\\M\xc3\xbcller\\\xc3\x9cnter\r\n000005 D:\\UTIL\r\n.' \
    "$(dirs_of)"
check "non-ASCII names: every letter ignores case; the list to a file is UTF-8" \
    "0 $title$recording"$'* Scanning for \xd0\xaf-\xce\x9b...\n   D:\\M\xc3\xbcller\\\xd1\x8f-\xce\xbb.txt\n' "$status $out"

# --- the jump through vosket.cmd ------------------------------------------------------
# cmd_wrapper_test.sh tests the wrapper with a stand-in; here it runs the program itself.
fresh
mkdir -p "$drive/My Docs/a&b (1)" "$drive/Москва"
: >"$drive/My Docs/a&b (1)/QMODEM.EXE"
: >"$drive/Москва/MOSKVA.TXT"
jump() {  # jump START WORDS...: sets status and where (the folder cmd was left in)
    local start=$1
    shift
    status=0
    env -u VOSKET_DRIVES "$wine" cmd /c cd /d "$start" '&' vosket "$@" '&' cd \
        </dev/null >"$tmp/jump.log" 2>&1 || status=$?
    where=$(tr -d '\r' <"$tmp/jump.log" | tail -n 1)
}
jump 'D:\' format
check "the wrapper: cmd is left in D:\\DOS" "0 D:\\DOS" "$status $where"
if tr -d '\r' <"$tmp/jump.log" | grep -qxF '* Changed to D:\DOS'; then
    pass "the wrapper: the program's screen comes through"
else
    fail "the wrapper: the program's screen comes through" "$(tr -d '\r' <"$tmp/jump.log")"
fi
jump 'D:\UTIL' qmodem
check "the wrapper: a folder with blanks, & and brackets" "0 D:\\My Docs\\a&b (1)" "$status $where"
jump 'D:\UTIL' zzqqxj
check "the wrapper: a miss leaves the folder and the status" "2 D:\\UTIL" "$status $where"
# Wine's cmd without a console reads no UTF-8: the wrapper enters the folder by the short
# form the program adds to the cd file ("cd" then shows its long name, lossily).
jump 'D:\UTIL' moskva.txt
refused=$(tr -d '\r' <"$tmp/jump.log" | grep -c 'could not enter')
check "the wrapper: a folder beyond ASCII is entered" "0 0 moved" \
    "$status $refused $([ "$where" = 'D:\UTIL' ] || echo moved)"

jump 'D:\UTIL' format '&' popd
check "the wrapper: popd goes back" "0 D:\\UTIL" "$status $where"

# --- a cmd.exe that ends with the wrapper --------------------------------------------
# PowerShell, the Run box and a shortcut start vosket.cmd in a cmd.exe of its own, which
# ends with it: the program says that the change is lost. From a cmd.exe that goes on
# (its prompt, a batch file that calls vosket, a line with more after it) it says nothing.
lost='* The shell stays where it was: vosket.cmd runs in a cmd.exe started for it alone'
said_lost() { tr -d '\r' <"$tmp/jump.log" | grep -cF "$lost"; }
alone() {  # alone COMMAND...: runs it from D:\UTIL; sets status
    status=0
    (cd "$drive/UTIL" && exec env -u VOSKET_DRIVES "$@") </dev/null >"$tmp/jump.log" 2>&1 ||
        status=$?
}
alone "$wine" cmd /c vosket format
check "cmd /c vosket: status 0, and the change is said to be lost" "0 1" "$status $(said_lost)"
ps_line=". '$(printf 'Z:%s' "$app/vosket.ps1" | tr / '\\')'"
check "... and PowerShell's line for \$PROFILE, with the program's folder, is named" 1 \
    "$(tr -d '\r' <"$tmp/jump.log" | grep -cF "\$PROFILE: $ps_line")"
alone "$wine" "$(printf 'Z:%s' "$app/vosket.cmd" | tr / '\\')" format  # as Explorer starts it
check "vosket.cmd started by itself: the change is said to be lost" "0 1" "$status $(said_lost)"
jump 'D:\UTIL' format
check "a cmd.exe with more to do after the wrapper is not told" 0 "$(said_lost)"
printf '@echo off\r\ncall vosket format\r\ncd\r\n' >"$drive/UTIL/outer.cmd"
alone "$wine" cmd /c outer.cmd
check "a batch file that calls vosket: not told, and it is in D:\\DOS" "0 0 D:\\DOS" \
    "$status $(said_lost) $(tr -d '\r' <"$tmp/jump.log" | tail -n 1)"
rm "$drive/UTIL/outer.cmd"
status=0
# (Its next prompt shows where it is; Wine's cmd reads no further line from a pipe then.)
printf 'vosket format\r\nexit\r\n' | (cd "$drive/UTIL" && exec env -u VOSKET_DRIVES "$wine" cmd) \
    >"$tmp/jump.log" 2>&1 || status=$?
check "the prompt of a cmd.exe: not told, and it is in D:\\DOS" "0 1" \
    "$(said_lost) $(tr -d '\r' <"$tmp/jump.log" | grep -cx 'D:\\DOS>')"

# --- paths for other programs ---------------------------------------------------------
# Windows paths, UTF-8 as the rest of the output to a file or a pipe, CR LF after each, or
# a NUL and nothing more.
fresh
mkdir -p "$drive/Müller/Ünter" "$drive/My Docs"
: >"$drive/Müller/я-λ.txt"
vosket -- zzqqxj
paths() {  # paths WORDS...: runs --paths or --paths0 WORDS; sets raw (NUL shown as @)
    vosket -- "$@"
    raw=$(tr '\0' '@' <"$tmp/out"; echo .)
}
while IFS='|' read -r words want want_status; do
    # shellcheck disable=SC2086
    paths $words
    check "paths: $words" "$want_status $(printf "%b." "$want")" "$status $raw$err"
done <<'EOF'
--paths .com|D:\\COMMAND.COM\r\nD:\\DOS\\FORMAT.COM\r\n|0
--paths0 .com|D:\\COMMAND.COM@D:\\DOS\\FORMAT.COM@|0
--paths d ü|D:\\M\xc3\xbcller\r\nD:\\M\xc3\xbcller\\\xc3\x9cnter\r\n|0
--paths Я-Λ|D:\\M\xc3\xbcller\\\xd1\x8f-\xce\xbb.txt\r\n|0
--paths :|D:\\\r\n|0
--paths0 zzqqxj||2
EOF
paths --paths d 'my docs'
check "paths: a name with a blank" $'0 D:\\My Docs\r\n.' "$status $raw"
# cmd.exe reads them with for /f, CR LF and all, through vosket.cmd as the README shows.
printf '@echo off\r\nfor /f "delims=" %%%%p in (%s) do cd /d "%%%%p"\r\ncd\r\n' \
    "'vosket --paths d \"my docs\"'" >"$drive/UTIL/paths.cmd"
alone "$wine" cmd /c paths.cmd
check "paths: for /f in cmd.exe takes one and enters it" "0 D:\\My Docs" \
    "$status $(tr -d '\r' <"$tmp/jump.log" | tail -n 1)"
rm "$drive/UTIL/paths.cmd"
# Wine shows a host's name with a line feed, which no Windows file has: it is no path here,
# and never one with a CR put into it.
: >"$drive/UTIL/nl"$'\n'"name.txt"
paths --paths0 m name.txt
check "paths: a name with a line feed is refused, not written with a CR in it" \
    "3 . 1" "$status $raw $(grep -c 'is not a path of the drive' <<<"$err")"

# --- a folder whose path is too long for cmd.exe ---------------------------------------
# cmd.exe takes no current folder longer than 258 characters (Wine's 259): through the
# wrapper such a folder is one that cannot be entered, and the next match is taken.
fresh
deep=$drive/A
for i in $(seq 1 26); do deep=$deep/$(printf 'folder%04d' "$i"); done
mkdir -p "$deep" "$drive/B"
: >"$deep/LONGX.TXT"
: >"$deep/DEEPONLY.TXT"
: >"$drive/B/LONGX.TXT"
vosket -- deeponly
check "without the wrapper the program enters a long path" 0 "$status"
jump 'D:\' longx
check "a path too long for cmd.exe: the next match is entered" "0 D:\\B" "$status $where"
if tr -d '\r' <"$tmp/jump.log" | grep -qF 'cannot be entered (cmd.exe takes no folder whose path is longer than 258 characters).'; then
    pass "a path too long for cmd.exe: the message says why"
else
    fail "a path too long for cmd.exe: the message says why" "$(tr -d '\r' <"$tmp/jump.log")"
fi
jump 'D:\' deeponly
check "a path too long for cmd.exe and no other match: status 3, cmd stays" "3 D:\\" \
    "$status $where"
# PowerShell's function runs the program itself, with a cd file of its own: cmd's limit is
# not its own, and the long path is written.
want='D:\A'
for i in $(seq 1 26); do want="$want\\$(printf 'folder%04d' "$i")"; done
status=0
(cd "$drive" && exec env -u VOSKET_DRIVES VOSKET_CD_FILE="$(printf 'Z:%s' "$tmp/cd-long" | tr / '\\')" \
    "$wine" "$app/vosket-core.exe" longx) </dev/null >"$tmp/jump.log" 2>&1 || status=$?
check "a long path with a cd file, without cmd.exe: entered and written" "0 $want" \
    "$status $(cat "$tmp/cd-long" 2>/dev/null)"

# --- leftovers in %TEMP% ---------------------------------------------------------------
# Ctrl-C in the program and "Y" at "Terminate batch job" leave the wrapper's folder. The
# program marks its own with the cmd.exe it belongs to, and removes the marked ones whose
# cmd.exe has ended (or is its own), that hold nothing else; nothing else.
fresh
vosket -- zzqqxj
temp=$("$wine" cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')
temp_unix=$("$wine" winepath -u "$temp" 2>/dev/null | tr -d '\r')
left() {  # left NAME [MARK]: a folder as a cut-short run leaves it
    mkdir -p "$temp_unix/$1"
    : >"$temp_unix/$1/cd"
    if [ $# -gt 1 ]; then printf '%s\r\n' "$2" >"$temp_unix/$1/owner"; fi
}
ended='vosket cd folder of cmd.exe 999999 1'
left vosket-9-1 "$ended"
left vosket-9-2 "$ended"
: >"$temp_unix/vosket-9-2/notes.txt"
left vosket-9-3
left vosket-9-4 'vosket cd folder of someone else'
# A run that is still going, from another cmd.exe: its output waits on a full pipe.
full_pipe
(cd "$drive" && exec env -u VOSKET_DRIVES "$wine" cmd /c vosket l .com) </dev/null >&3 2>&1 &
going=$!
pids+=("$going")
marked() { find "$temp_unix" -maxdepth 2 -path '*/vosket-*/owner' ! -path '*/vosket-9-*' | wc -l; }
for _ in $(seq 1 600); do [ "$(marked)" -eq 1 ] && break; sleep 0.05; done
jump 'D:\UTIL' format
check "leftovers: the run itself goes on" "0 D:\\DOS" "$status $where"
check "leftovers: only the marked one of an ended cmd.exe holding nothing else is removed" \
    "vosket-9-2 vosket-9-3 vosket-9-4 1" \
    "$(cd "$temp_unix" && echo vosket-9-*) $(marked)"
head -c 65536 <&3 >/dev/null  # room for what it writes
wait "$going"
exec 3>&-
check "leftovers: the run that was going removed its own folder" 0 "$(marked)"
# What Ctrl-C and "Y" leave at a prompt: the folder of a run cut short in the cmd.exe that
# goes on, marked as that cmd.exe's. Its next run there removes it.
printf '@echo off\r\nsetlocal\r\nset "VOSKET_CD_FILE=%%TEMP%%\\vosket-9-5\\cd"\r\nmkdir "%%TEMP%%\\vosket-9-5"\r\ntype nul >"%%VOSKET_CD_FILE%%"\r\nvosket-core.exe l zzqqxj >nul\r\n' \
    >"$app/cutshort.cmd"
status=0
env -u VOSKET_DRIVES "$wine" cmd /c cd /d 'D:\UTIL' '&' cutshort '&' \
    if exist '%TEMP%\vosket-9-5\owner' echo marked '&' vosket format '&' cd \
    </dev/null >"$tmp/jump.log" 2>&1 || status=$?
check "leftovers: a cut-short run's folder of the same cmd.exe is removed by its next run" \
    "0 marked D:\\DOS " \
    "$status $(tr -d '\r' <"$tmp/jump.log" | grep -x -e 'marked *' -e 'D:\\DOS' | tr -d ' ' | tr '\n' ' ')$(ls -d "$temp_unix"/vosket-9-5 2>/dev/null)"
rm -f "$app/cutshort.cmd"
rm -rf "$temp_unix"/vosket-9-*

# --- Ctrl-C --------------------------------------------------------------------------
# A rebuild whose standard output is a pipe that is full stops at its first flush, the
# recording line, made once both new files exist and its clean-up is in place; there it
# waits for as long as the test likes, holding the index's lock.
fresh
vosket -- zzqqxj  # an index to keep
before="$(dirs_of)$(names_of)"
full_pipe
(cd "$drive" && exec env -u VOSKET_DRIVES "$wine" "$app/vosket-core.exe" m x) \
    </dev/null >&3 2>"$tmp/stuck.err" &
stuck=$!
pids+=("$stuck")
new_files() { find "$drive/.vosket" -name 'new-*' 2>/dev/null | wc -l; }
# The pair's and the stamps'.
for _ in $(seq 1 600); do [ "$(new_files)" -eq 3 ] && break; sleep 0.05; done
check "a rebuild stands inside its commit's preparation" 3 "$(new_files)"

# A search meanwhile waits for the lock, says so after a second, and Ctrl-C ends it as
# Ctrl-C ends a program on Windows: status 0xC000013A, of which the host sees 0x3A.
(cd "$drive" && exec env -u VOSKET_DRIVES "$wine" "$app/vosket-core.exe" zzqqxj) \
    </dev/null >"$tmp/waiting.out" 2>"$tmp/waiting.err" &
waiting=$!
pids+=("$waiting")
for _ in $(seq 1 600); do grep -q Waiting "$tmp/waiting.err" && break; sleep 0.05; done
check "a search waits for the rebuild's lock and says so" \
    "* Waiting for another run that is recording drive D: (Ctrl-C stops the wait)." \
    "$(tr -d '\r' <"$tmp/waiting.err")"
kill -INT "$waiting"
status=0
wait "$waiting" || status=$?
check "Ctrl-C ends the waiting search with Windows' Ctrl-C status" 58 "$status"

kill -INT "$stuck"
status=0
wait "$stuck" || status=$?
check "Ctrl-C during a rebuild: status 3" 3 "$status"
check "Ctrl-C during a rebuild: what it says" \
    $'\n* Recording stopped by a signal; D:\\FINDFIL1.DAT and D:\\FINDFIL2.DAT were left as they were.' \
    "$(tr -d '\r' <"$tmp/stuck.err")"
check "Ctrl-C during a rebuild: the old index is kept, nothing else is left" \
    "$before" "$(dirs_of)$(names_of)$(leftovers)"

# A first run's rebuild made empty index files for the walk to list: they go too.
fresh
exec 3>&-
full_pipe
(cd "$drive" && exec env -u VOSKET_DRIVES "$wine" "$app/vosket-core.exe" x) \
    </dev/null >&3 2>"$tmp/stuck.err" &
stuck=$!
pids+=("$stuck")
for _ in $(seq 1 600); do [ "$(new_files)" -eq 2 ] && break; sleep 0.05; done
kill -INT "$stuck"
status=0
wait "$stuck" || status=$?
exec 3>&-
check "Ctrl-C during a first run's rebuild: status 3, and what it says" \
    $'3 \n* Recording stopped by a signal; no index was recorded in D:\\.' \
    "$status $(tr -d '\r' <"$tmp/stuck.err")"
check "Ctrl-C during a first run's rebuild: no index file, nothing else is left" "" \
    "$(find "$drive" -maxdepth 1 -name 'FINDFIL*')$(leftovers)"

# --- a directory that became a link since the index was recorded --------------------
fresh
vosket -- zzqqxj
mv "$drive/DOS" "$drive/REAL"
ln -s REAL "$drive/DOS"
vosket -- format
check "a folder now a link is not entered: the found line, then status 3" \
    "3 $title"$'* Scanning for FORMAT...\n* Found: D:\\DOS\\FORMAT.COM\n' "$status $out"
check "a folder now a link: what it says" \
    "* D:\\DOS cannot be entered (DOS is now a symbolic link or junction): the directory is gone and the index is out of date; rebuild it with option m."$'\n'"* No directory that holds the text could be entered." \
    "$(printf '%s' "$err" | tr -d '\r')"

# --- the lock's folder swapped for a link ---------------------------------------------
fresh
vosket -- zzqqxj
mkdir "$tmp/elsewhere"
rm -rf "$drive/.vosket"
ln -s "$tmp/elsewhere" "$drive/.vosket"
for words in format "m format"; do
    # shellcheck disable=SC2086
    vosket -- $words
    check "the lock's folder a link: vosket $words fails naming it, makes nothing there" \
        "3 1 " "$status $(grep -c 'D:\\.vosket: it is not a folder of this program' <<<"$err") $(ls -A "$tmp/elsewhere")"
done
rm "$drive/.vosket"

# --- the pause, on a console ------------------------------------------------------
# In a pseudo-terminal (script(1)) Wine gives the program a console, drawn with escape
# sequences. Keys are typed through a FIFO that stands for the keyboard. script(1) runs the
# command with $SHELL -c, and dash (unlike bash) stays there as its parent, where Ctrl-C
# would end the shell and not the program: hence the exec.
fresh
for i in $(seq 10 40); do : >"$drive/F$i.TXT"; done
for i in $(seq -w 1 25); do mkdir "$drive/D$i" && : >"$drive/D$i/PICK.EXE"; done
vosket -- zzqqxj  # the index, once
mkfifo "$tmp/keys"
# on_console KEYS [PROMPT COMMAND]: runs COMMAND (default: list .TXT) on a console in D:\,
# types KEYS once PROMPT (default: the pause's) is on the screen; sets status, listed and
# after_prompt.
on_console() {
    local prompt=${2:-Press any key to continue...}
    local command=${3:-"exec '$wine' '$app/vosket-core.exe' l .txt"}
    exec 4<>"$tmp/keys"
    # At the first key Wine's console looks for the desktop window, whose explorer.exe
    # takes 10 s to fail without a display; switched off, it fails at once.
    (cd "$drive" && exec env -u VOSKET_DRIVES WINEDLLOVERRIDES="$WINEDLLOVERRIDES;explorer.exe=d" \
        script -qfec "$command" /dev/null) <&4 >"$tmp/console" 2>&1 &
    local run=$!
    pids+=("$run")
    shown() { sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$tmp/console" | tr -d '\r'; }
    for _ in $(seq 1 600); do shown | grep -qF "$prompt" && break; sleep 0.05; done
    listed=$(shown | grep -o 'D:\\F[0-9]*\.TXT' | wc -l)
    printf '%b' "$1" >&4
    status=0
    wait "$run" || status=$?
    exec 4>&-
    local all
    all=$(shown; echo .)
    after_prompt=${all#*"$prompt"}
}
on_console x
check "on a console: 24 lines, then the prompt; a key goes on (status 0)" "24 0" "$listed $status"
on_console '\003'
check "Ctrl-C at the pause: the prompt's line is ended, status 0xC000013A" "1 58" \
    "$([ "${after_prompt:0:1}" = $'\n' ] && echo 1 || echo 0) $status"

# The choice among directories takes the console's keys: the cd file tells what was chosen,
# and the screen says it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
while read -r keys want_status want_dir; do
    rm -f "$tmp/cd"
    on_console "$keys" 'q leaves:' \
        "exec env VOSKET_CD_FILE='$(winpath "$tmp/cd")' '$wine' '$app/vosket-core.exe' --pick pick"
    check "--pick on a console, keys $keys" "$want_status $want_dir $([ -n "$want_dir" ] && echo 1 || echo 0)" \
        "$status $(cat "$tmp/cd" 2>/dev/null) $(grep -cF "* Changed to $want_dir" <<<"$after_prompt")"
done <<'EOF'
7\r 0 D:\D07
9\x7f3\r 0 D:\D03
\x1b[B\x1b[B\x1b[A\r 0 D:\D02
\x1b[6~\r 0 D:\D21
q 2
\x1b 2
EOF
# The live finder on the console: a screen buffer of its own, keys typed ahead of its
# screens act on them once drawn, several words narrow.
while read -r keys want_status want_dir; do
    rm -f "$tmp/cd"
    on_console "$keys" 'Enter goes there' \
        "exec env VOSKET_CD_FILE='$(winpath "$tmp/cd")' '$wine' '$app/vosket-core.exe' --pick"
    check "the finder on a console, keys $keys" "$want_status $want_dir $([ -n "$want_dir" ] && echo 1 || echo 0)" \
        "$status $(cat "$tmp/cd" 2>/dev/null) $(grep -cF "* Changed to $want_dir" <<<"$after_prompt")"
done <<'EOF'
d07\r 0 D:\D07
d0x\x7f9\r 0 D:\D09
pick\x20d12\r 0 D:\D12
d1\x1b[B\r 0 D:\D11
\x1b 2
EOF
# Through vosket.cmd: cmd is left in the chosen folder, or where it was.
for keys in '12\r' q; do
    rm -f "$tmp/where"
    on_console "$keys" 'q leaves:' \
        "exec '$wine' cmd /c vosket --pick pick '&' cd '>' '$(winpath "$tmp/where")'"
    printf -v "picked_${keys%\\r}" '%s' "$status $(tr -d '\r' <"$tmp/where" 2>/dev/null)"
done
check "--pick through vosket.cmd: 12 and Enter leave cmd in D:\\D12" "0 D:\\D12" "$picked_12"
check "--pick through vosket.cmd: q leaves it where it was" "2 D:\\" "$picked_q"

# VOSKET_QUIET reaches the program through vosket.cmd, which says nothing either.
VOSKET_QUIET=1 jump 'D:\UTIL' format
check "a quiet jump through vosket.cmd: nothing on the screen but cmd's own cd" \
    "0 D:\\DOS" "$status $(tr -d '\r' <"$tmp/jump.log")"
VOSKET_QUIET=1 jump 'D:\UTIL' zzqqxj
check "a quiet miss through vosket.cmd: its message only" \
    $'2 * Path/File Not Found.\nD:\\UTIL' "$status $(tr -d '\r' <"$tmp/jump.log")"

# --- a root that cannot be written --------------------------------------------------
fresh
chmod 555 "$drive"
cache=$("$wine" cmd /c echo %LOCALAPPDATA% </dev/null 2>/dev/null | tr -d '\r')
cache_unix=$("$wine" winepath -u "$cache\\vosket\\D" 2>/dev/null | tr -d '\r')
rm -rf "$cache_unix"
vosket -- l .com
check "unwritable root: the index is kept in %LOCALAPPDATA%\\vosket\\D" \
    "0 * The root of drive D: (D:\\) cannot be written; the index is kept in $cache\\vosket\\D." \
    "$status $(printf '%s' "$err" | tr -d '\r')"
check "unwritable root: that index does not list its own files" \
    $'D:           -> 000000\r\nCOMMAND.COM  -> 000000\r\nDOS          -> 000001\r\nFORMAT.COM   -> 000001\r\nUTIL         -> 000002\r\n.' \
    "$(cat "$cache_unix/FINDFIL2.DAT"; echo .)"
check "unwritable root: nothing was written to the drive" "" "$(find "$drive" -name 'FINDFIL*' -o -name .vosket)"
chmod 755 "$drive"
rm -rf "$cache_unix"

# --- the watcher ------------------------------------------------------------------
# It follows D: through ReadDirectoryChangesW (Wine's rests on the host's inotify), and
# a search right after a change sees it; its index after a few changes is what a full
# walk (option m) writes; Ctrl-C ends it with status 0.
fresh
(cd "$drive" && exec env VOSKET_DRIVES='D=D:\' "$wine" "$app/vosket-core.exe" --watch) \
    </dev/null >"$tmp/watch.out" 2>"$tmp/watch.err" &
watcher=$!
pids+=("$watcher")
for _ in $(seq 1 600); do grep -q following "$tmp/watch.err" && break; sleep 0.05; done
check "the watcher records the drive and follows its changes" \
    "* Drive D: (D:\) recorded in D:\; following (change notification)." \
    "$(tr -d '\r' <"$tmp/watch.err")"
# A search right after a change sees it: it asks the watcher to catch up first.
found=0 gone=0 tries=15
for i in $(seq 10 $((tries + 9))); do
    mkdir "$drive/UTIL/RYW$i"
    vosket -- l "RYW$i"
    [ "$status" = 0 ] && found=$((found + 1))
    rmdir "$drive/UTIL/RYW$i"
    vosket -- l "RYW$i"
    [ "$status" = 2 ] && gone=$((gone + 1))
done
check "a search right after mkdir finds the new folder, every time" "$tries" "$found"
check "a search right after rmdir no longer finds it, every time" "$tries" "$gone"
mkdir -p "$drive/NEW/DEEP" "$drive/.HIDDEN"
: >"$drive/NEW/DEEP/FRESH.TXT"
mv "$drive/UTIL" "$drive/UTIL2"
rm "$drive/DOS/FORMAT.COM"
for _ in $(seq 1 200); do
    case $(dirs_of) in *'D:\NEW\DEEP'*'D:\UTIL2'*) break ;; esac
    sleep 0.05
done
sleep 1.5  # a commit that would follow comes within a second of the one that showed DEEP
watched=$(dirs_of)$(names_of)
# Idle, it costs nothing: nothing its own commits do wakes it (here ReplaceFileW passes the
# old names file through a name of its own in the root, rfXXXX.tmp), so that over a minute
# it records nothing and takes under 10 ms of CPU (its threads' time on a CPU, in ns).
cpu_ns() { cat /proc/"$watcher"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {print ns + 0}'; }
idle_from=$(stat -c %i "$drive/FINDFIL1.DAT")
cpu_from=$(cpu_ns)
sleep 60
cpu_used=$(( ($(cpu_ns) - cpu_from) / 1000 ))
check "idle for a minute, the watcher records nothing" "$idle_from" "$(stat -c %i "$drive/FINDFIL1.DAT")"
check "idle for a minute, the watcher takes under 10 ms of CPU" "under 10 ms" \
    "$([ "$cpu_used" -lt 10000 ] && echo "under 10 ms" || echo "$cpu_used us")"
printf '     (%d us on a CPU in the minute)\n' "$cpu_used"
kill -INT "$watcher"
status=0
wait "$watcher" || status=$?
check "Ctrl-C ends the watcher with status 0" 0 "$status"
vosket -- m zzqqxj
check "the watcher's index is what a full walk writes" "$(dirs_of)$(names_of)" "$watched"

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
