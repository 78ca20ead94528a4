#!/bin/bash
# pwsh_test.sh BUILD_DIR - end-to-end test of the PowerShell function, shell/vosket.ps1.
#
# Installs BUILD_DIR into a temporary prefix, makes a small tree and runs the installed
# vosket.ps1 in real PowerShell 7 (pwsh): pwsh_test.ps1 in a non-interactive pwsh (jumps
# into awkward names, Set-Location -, status and $?, pipes, the words passed, paths it
# cannot enter, a link swapped in, completion through TabExpansion2), then pwsh_pty.exp in
# an interactive pwsh on a pseudo-terminal (the pause, Ctrl-C at it, --pick).
#
# pwsh is looked for on PATH and in ~/.dotnet/tools, where scripts/deps.sh test installs
# it with dotnet.  Exit status: 0 all passed, 1 something failed, 77 no pwsh (skipped).
set -u

build=${1:?usage: pwsh_test.sh BUILD_DIR}
build=$(cd "$build" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd) || exit 1

pwsh=$(command -v pwsh 2>/dev/null) || pwsh=
if [ -z "$pwsh" ] && [ -x "${HOME:-/nonexistent}/.dotnet/tools/pwsh" ]; then
    pwsh=$HOME/.dotnet/tools/pwsh
fi
if [ -z "$pwsh" ]; then
    if command -v dotnet >/dev/null 2>&1; then
        echo "skipped: pwsh is missing; scripts/deps.sh test installs it with dotnet"
    else
        echo "skipped: pwsh is missing, and without dotnet it cannot be installed here"
    fi
    exit 77
fi
# pwsh is a .NET program: it finds its runtime beside dotnet.
if [ -z "${DOTNET_ROOT:-}" ] && command -v dotnet >/dev/null 2>&1; then
    DOTNET_ROOT=$(dirname "$(readlink -f "$(command -v dotnet)")")
    export DOTNET_ROOT
fi

# shellcheck source=tests/checks.sh
. "$here/checks.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vosket-pwsh-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P) || exit 1

# --- install ---------------------------------------------------------------------------
prefix=$tmp/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    fail "cmake --install $build" "$(cat "$tmp/install.log")"
    exit 1
fi
if [ -f "$prefix/share/vosket/vosket.ps1" ]; then
    pass "install puts vosket.ps1 in share/vosket"
else
    fail "install puts vosket.ps1 in share/vosket"
    exit 1
fi
# Windows PowerShell 5.1 reads a file without a byte order mark in the ANSI code page.
bad=$(LC_ALL=C grep -n '[^ -~]' "$prefix/share/vosket/vosket.ps1" | head -3)
if [ -z "$bad" ]; then
    pass "vosket.ps1 is plain ASCII"
else
    fail "vosket.ps1 is plain ASCII" "$bad"
fi

# --- the tree --------------------------------------------------------------------------
tree=$tmp/tree
start=$tmp/start
mkdir -p "$tree/COMM/QMODEM" "$tree/My Docs" "$tree/PAGES" "$start" "$tmp/home" "$tmp/ps.tmp"
: >"$tree/COMM/QMODEM/QMODEM.EXE"
: >"$tree/My Docs/notes.txt"
: >"$tree/COMM/PICKME.TXT"
: >"$tree/My Docs/PICKME.TXT"
for i in $(seq -w 1 30); do : >"$tree/PAGES/PAGE$i.TXT"; done
# Each awkward name a directory holding NAME.f (as pwsh_test.ps1 lists them).
for n in 'My Docs' "it's" 'cost $5' '$HOME' 'tick`t' 'br[ack]et' '[ab]' 'st*ar' '?' \
    '%PATH%' 'Москва' 'naïve ü' ' lead' 'trail ' '-dash' 'semi;colon' 'a{b}c' '~' \
    "rsquo’s" 'back\slash'; do
    mkdir -p "$tree/$n"
    : >"$tree/$n/$n.f"
done
export VOSKET_DRIVES="C=$tree"
"$prefix/bin/vosket" m zzqqxj >/dev/null 2>&1

# A drive whose one file lies deeper than PATH_MAX, which the program enters name by name
# and PowerShell cannot.
deep=$tmp/deep
name=$(printf '%0200d' 0 | tr 0 d)
mkdir "$deep"
(
    cd "$deep" || exit 1
    for i in $(seq 10 34); do mkdir "$name$i" && cd "$name$i" || exit 1; done
    : >DEEPFILE.TXT
) || fail "a tree deeper than PATH_MAX can be made"
VOSKET_DRIVES="C=$deep" "$prefix/bin/vosket" m zzqq >/dev/null 2>&1
mkdir "$tmp/missing" "$tmp/damaged" "$tmp/elsewhere" "$tmp/swap"
printf 'garbage\r\n' >"$tmp/damaged/FINDFIL1.DAT"
printf 'garbage\r\n' >"$tmp/damaged/FINDFIL2.DAT"
ln -s "$tmp/elsewhere" "$tmp/swap/LINKED"

# A stand-in for the program: its words one a line in VT_ARGS; WRITE=PATH writes PATH into
# the cd file, WRITE=BADUTF8 a path that is no UTF-8.
mkdir "$tmp/standin"
cat >"$tmp/standin/vosket" <<'EOF'
#!/bin/sh
: >"$VT_ARGS"
for a in "$@"; do printf '%s\n' "$a" >>"$VT_ARGS"; done
case ${1-} in
    WRITE=BADUTF8) printf '%s/\377' "$VT_TREE" >"$VOSKET_CD_FILE" ;;
    WRITE=*) printf '%s' "${1#WRITE=}" >"$VOSKET_CD_FILE" ;;
esac
EOF
chmod +x "$tmp/standin/vosket"

# run_env COMMAND...: COMMAND in the test's environment, the program first on PATH.
run_env() {
    env -u VOSKET_CD_FILE -u VOSKET_QUIET -u VOSKET_RANK LC_ALL=C.UTF-8 \
        PATH="$prefix/bin:$PATH" HOME="$tmp/home" TMPDIR="$tmp/ps.tmp" \
        XDG_CACHE_HOME="$tmp/home/.cache" XDG_DATA_HOME="$tmp/home/.local/share" \
        POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1 \
        VT_PREFIX="$prefix" VT_TREE="$tree" VT_START="$start" VT_TMP="$tmp/ps.tmp" \
        VT_STANDIN="$tmp/standin" VT_ARGS="$tmp/args" VT_DEEP="$deep" \
        VT_SWAP="$tmp/swap/LINKED" VT_MISSING="$tmp/missing" VT_DAMAGED="$tmp/damaged" \
        VT_PWSH="$pwsh" "$@"
}

# results FILE: FILE's "ok"/"FAIL" lines are our checks.
results() {
    local line seen=0
    while IFS= read -r line; do
        case $line in
            "ok   "*) passed=$((passed + 1)) seen=$((seen + 1)) ;;
            "FAIL "*) failed=$((failed + 1)) seen=$((seen + 1)) ;;
        esac
        printf '%s\n' "$line"
    done <"$1"
    return $((seen == 0))
}

# --- non-interactive ---------------------------------------------------------------------
rc=0
(cd "$start" && run_env "$pwsh" -NoProfile -NonInteractive -File "$here/pwsh_test.ps1") \
    </dev/null >"$tmp/ps.out" 2>"$tmp/ps.err" || rc=$?
if ! results "$tmp/ps.out" || { [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$tmp/ps.out"; }; then
    fail "pwsh_test.ps1 ran to its end" "status $rc" "$(cat "$tmp/ps.out" "$tmp/ps.err")"
fi
# What the program and the function said on standard error: the failures' messages alone
# (the completion's none).
unexpected=$(grep -v -e '^\* ' -e '^$' "$tmp/ps.err")
if [ -z "$unexpected" ]; then
    pass "pwsh: standard error holds the messages alone"
else
    fail "pwsh: standard error holds the messages alone" "$unexpected"
fi

# --- interactive, on a pseudo-terminal -----------------------------------------------------
if command -v expect >/dev/null 2>&1; then
    pick=$(cd "$start" && run_env "$prefix/bin/vosket" --paths pickme.txt 2>/dev/null |
        sed -n 2p)
    rc=0
    (cd "$start" && run_env VT_PICKED="${pick%/*}" expect "$here/pwsh_pty.exp" "$tmp/pty.log") \
        </dev/null >"$tmp/pty.out" 2>&1 || rc=$?
    if ! results "$tmp/pty.out" || { [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$tmp/pty.out"; }; then
        fail "pwsh_pty.exp ran to its end" "status $rc" "$(cat "$tmp/pty.out")"
    fi
else
    echo "skip the pseudo-terminal cases: expect is missing; install the Debian package expect"
fi

echo "pwsh_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
