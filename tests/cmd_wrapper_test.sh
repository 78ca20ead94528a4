#!/bin/bash
# cmd_wrapper_test.sh BUILD_DIR - test of shell/vosket.cmd under Wine's cmd.exe.
#
# Cross-builds a stand-in for the program (tests/cmd_wrapper_stub.cc) into BUILD_DIR and
# puts it beside the wrapper as vosket-core.exe, in a folder on PATH. Each step runs one
# cmd.exe, "cmd /c cd /d START & vosket WORDS & cd", with the stand-in told through the
# environment which folder to report and which status to end with. cmd /c ends with the
# wrapper's status, and the last line it prints is the folder cmd was left in. Drive D: is
# a folder of test trees. Every step also checks that no temporary folder is left behind.
# Then a folder that cmd refuses without setting the error level, and six runs at once.
#
# Not covered, because Wine's cmd differs from Windows' here: a "%" in a search text or a
# folder's name (Wine expands what %* and %VAR% gave again, and drops the %; for a folder
# the test sees only that nothing of the caller's is popped), names beyond ASCII (Wine's
# cmd without a console reads no UTF-8; tests/wine_e2e_test.sh enters one by its short
# form), and a "!" in a name when the calling cmd has delayed expansion on (Wine does not
# honour ^! there).
#
# Uses the running Wine session of scripts/test-windows.sh when there is one, else starts
# its own. Exit status: 0 all passed, 1 something failed, 77 no cross-compiler or Wine.
set -u

build=${1:?usage: cmd_wrapper_test.sh BUILD_DIR}
build=$(cd "$build" && pwd) || exit 1
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

cxx=x86_64-w64-mingw32-g++-posix
for tool in "$cxx" wineserver; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is missing; scripts/test-windows.sh installs it"
        exit 77
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vosket-cmd-test.XXXXXX") || exit 1
own_session=
cleanup() {
    rm -f "${WINEPREFIX:-/nonexistent}/dosdevices/d:"
    if [ -n "$own_session" ]; then wine_stop; fi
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

# --- the stand-in and the installed layout --------------------------------
app=$tmp/Program\ Files\ \(x86\)/vosket
mkdir -p "$app" "$build/cmd-wrapper"
stub=$build/cmd-wrapper/vosket-core.exe
if ! "$cxx" -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
        -municode -static -o "$stub" "$root/tests/cmd_wrapper_stub.cc" 2>"$tmp/cxx.log"; then
    fail "the stand-in builds" "$(cat "$tmp/cxx.log")"
    exit 1
fi
cp "$stub" "$app/vosket-core.exe"
cp "$root/shell/vosket.cmd" "$app/vosket.cmd"
# Wine puts / at Z:.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
export WINEPATH
WINEPATH=$(winpath "$app")

tempdir=$("$wine" cmd /c echo %TEMP% | tr -d '\r')
temp_unix=$("$wine" winepath -u "$tempdir" 2>/dev/null | tr -d '\r')
if [ ! -d "$temp_unix" ]; then
    fail "find %TEMP% ($tempdir) on the host"
    exit 1
fi

# What the tests before this one left there is not the wrapper's.
rm -f "$temp_unix"/[Cc][Mm][Dd]*.[Tt][Mm][Pp]

# --- drive D: ---------------------------------------------------------------
drive=$tmp/drive
names=('My Docs' 'a^b' 'a&b' 'a!b' 'a!b!c' 'a(b)' 'a)b' 'a;b' 'a,b' 'a=b' \
       'all ^&!();,= in one' 'My Docs/deeper (1)')
mkdir -p "$drive/start"
for n in "${names[@]}"; do mkdir -p "$drive/$n"; done
ln -sfn "$drive" "$WINEPREFIX/dosdevices/d:"

# step NAME STATUS CWD [OPTIONS] -- WORDS...: runs the wrapper from D:\start (or from
# START with "start=DIR") and checks the status, the folder cmd is left in, and that
# nothing is left in %TEMP%. Options: dir=D (the stand-in reports D), core=N (it ends
# with N), cmd=OPTS (options for cmd.exe, such as /v:on), out=TEXT (a line the output
# must hold), pushd=DIR (the caller pushes DIR before the wrapper runs).
step() {
    local name=$1 want_status=$2 want_cwd=$3
    shift 3
    local start='D:\start' dir='' core=0 cmdopts='' out='' o pre=()
    while [ "$1" != -- ]; do
        case $1 in
            dir=*) dir=${1#dir=} ;;
            core=*) core=${1#core=} ;;
            cmd=*) cmdopts=${1#cmd=} ;;
            out=*) out=${1#out=} ;;
            start=*) start=${1#start=} ;;
            pushd=*) pre=('&' pushd "${1#pushd=}") ;;
        esac
        shift
    done
    shift
    local log=$tmp/step.log status=0
    # shellcheck disable=SC2086
    VOSKET_STUB_DIR=$dir VOSKET_STUB_STATUS=$core \
        "$wine" cmd $cmdopts /c cd /d "$start" "${pre[@]}" '&' vosket "$@" '&' cd \
        </dev/null >"$log" 2>&1 || status=$?
    local cwd
    cwd=$(tr -d '\r' <"$log" | tail -n 1)
    local problems=()
    [ "$status" = "$want_status" ] || problems+=("status $status, wanted $want_status")
    [ "$cwd" = "$want_cwd" ] || problems+=("left in [$cwd], wanted [$want_cwd]")
    if [ -n "$out" ] && ! tr -d '\r' <"$log" | grep -qxF -- "$out"; then
        problems+=("no line [$out]")
    fi
    if ! tr -d '\r' <"$log" | grep -qxF 'core: cd file empty'; then
        problems+=("the program did not get an empty cd file")
    fi
    # Also no file of cmd's own: Wine's for /f over a command leaves one (CMDxxxx.tmp).
    o=$(find "$temp_unix" -maxdepth 1 \( -name 'vosket-*' -o -iname 'cmd*.tmp' \))
    if [ -n "$o" ]; then
        problems+=("left in %TEMP%: $o")
        rm -rf "$temp_unix"/vosket-* "$temp_unix"/[Cc][Mm][Dd]*.[Tt][Mm][Pp]
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        pass "$name"
    else
        fail "$name" "${problems[@]}" "output:" "$(tr -d '\r' <"$log")"
    fi
}

# --- the steps ----------------------------------------------------------------
for n in "${names[@]}"; do
    w="D:\\${n//\//\\}"
    step "jump to $w" 0 "$w" dir="$w" -- qmodem
done
step "jump across drives, from C:\\" 0 'D:\a&b' start='C:\' dir='D:\a&b' -- qmodem
for n in 'a^b' 'a&b' 'all ^&();,= but the bang' 'My Docs/deeper (1)'; do
    mkdir -p "$drive/$n"
    w="D:\\${n//\//\\}"
    step "jump to $w from a cmd with delayed expansion on" 0 "$w" cmd=/v:on dir="$w" -- qmodem
done
step "a miss: status 2, folder unchanged" 2 'D:\start' core=2 -- zzqqxj
step "a failure: status 3, folder unchanged" 3 'D:\start' core=3 -- qmodem
step "a folder written with status 3 is not entered" 3 'D:\start' core=3 dir='D:\a&b' -- qmodem
step "list mode: status 0, nothing written, folder unchanged" 0 'D:\start' -- l qmodem
step "a folder that cannot be entered: status 1, and the wrapper says so" 1 'D:\start' \
    dir='D:\gone' out='* cmd.exe could not enter the folder the program found, and stays where it was.' \
    -- qmodem
# Wine's endlocal takes cmd back to a folder popped from, unless the wrapper names it.
step "after a jump and popd, a run that does not jump leaves cmd where popd put it" 0 \
    'D:\start' dir='D:\a&b' -- qmodem '&' popd '&' vosket l qmodem
step "a popd after a jump goes back to where cmd was" 0 'D:\My Docs' dir='D:\a&b' \
    pushd='D:\My Docs' -- qmodem '&' popd
# A pushd that goes nowhere without an error (Wine's, for a "%" in the name) has pushed
# nothing: the wrapper pops nothing of the caller's, who stays in the folder pushed.
mkdir -p "$drive/100% x"
step "a pushd that goes nowhere pops nothing of the caller's" 1 'D:\My Docs' \
    pushd='D:\My Docs' dir='D:\100% x' -- qmodem
step "the words reach the program whole" 0 'D:\start' out='core: arg=[My Docs]' -- l 'My Docs'
step "the option word reaches the program" 0 'D:\start' out='core: arg=[l]' -- l 'My Docs'

# A folder that cmd refuses with the error level at 0, as Wine's does one whose path is
# too long for it: the wrapper sees where cmd stands.
long='D:\long'
mkdir -p "$drive/long"
for i in $(seq 1 26); do long="$long\\$(printf 'folder%04d' "$i")"; done
mkdir -p "$drive/$(printf '%s' "${long#D:\\}" | tr '\\' /)"
step "a folder cmd refuses without an error level: status 1" 1 'D:\start' dir="$long" -- qmodem

# Several runs at once draw the same %RANDOM% numbers (Wine's cmd seeds them alike), and
# still each has a folder of its own: each lands where its program said.
par=()
for i in 1 2 3 4 5 6; do
    mkdir -p "$drive/par$i"
    (VOSKET_STUB_DIR="D:\\par$i" "$wine" cmd /c cd /d 'D:\start' '&' vosket qmodem '&' cd \
        </dev/null >"$tmp/par$i.log" 2>&1; echo "status $?" >>"$tmp/par$i.log") &
    par+=($!)
done
wait "${par[@]}"
bad=()
for i in 1 2 3 4 5 6; do
    got=$(tr -d '\r' <"$tmp/par$i.log" | tail -n 2 | tr '\n' ' ')
    [ "$got" = "D:\\par$i status 0 " ] || bad+=("run $i: $got")
done
o=$(find "$temp_unix" -maxdepth 1 -name 'vosket-*')
[ -z "$o" ] || bad+=("left in %TEMP%: $o")
if [ ${#bad[@]} -eq 0 ]; then
    pass "six runs at once: each in its own folder, nothing left"
else
    fail "six runs at once: each in its own folder, nothing left" "${bad[@]}"
fi

# Nothing of the wrapper's is left in the caller's environment.
VOSKET_STUB_DIR='D:\a&b' "$wine" cmd /c vosket qmodem '&' set </dev/null >"$tmp/set.log" 2>&1
leaked=$(tr -d '\r' <"$tmp/set.log" | grep -i -e '^_vosket' -e '^VOSKET_CD_FILE=')
if ! grep -q '^VOSKET_STUB_DIR=' "$tmp/set.log"; then
    fail "no variable is left behind" "set listed nothing:" "$(tr -d '\r' <"$tmp/set.log")"
elif [ -n "$leaked" ]; then
    fail "no variable is left behind" "$leaked"
else
    pass "no variable is left behind"
fi

# Without the program, the wrapper fails and cleans up.
mv "$app/vosket-core.exe" "$app/core.exe"
status=0
"$wine" cmd /c vosket qmodem </dev/null >"$tmp/missing.log" 2>&1 || status=$?
o=$(find "$temp_unix" -maxdepth 1 -name 'vosket-*')
if [ "$status" -ne 0 ] && [ -z "$o" ]; then
    pass "without vosket-core.exe: status $status, nothing left"
else
    fail "without vosket-core.exe: status $status, nothing left" "left: $o" \
        "$(tr -d '\r' <"$tmp/missing.log")"
fi
mv "$app/core.exe" "$app/vosket-core.exe"

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
