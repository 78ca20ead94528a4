#!/bin/bash
# shell_test.sh BUILD_DIR - end-to-end test of the installed shell functions.
#
# Installs BUILD_DIR into ~/.local of a temporary home, makes a small tree
# and drives real non-interactive bash, zsh, dash and fish sessions that
# source the installed vosket.sh or vosket.fish.  For each session it checks
# where the shell ends up after each step, the exit status, that nothing is
# left in TMPDIR or in the shell (variables, functions, traps), and that
# Ctrl-C while the program runs cleans up and does not change directory.
# Then it drives interactive bash, zsh and fish on a pseudo-terminal with
# job control (shell_pty.exp, under expect): Ctrl-Z, fg, Ctrl-C, Ctrl-\
# and a closed terminal at the pause of the real program.  Last, the
# completions: bash's function with COMP_WORDS set, zsh's completion system
# through Tab on a pseudo-terminal, fish's complete -C; against a stand-in
# for "vosket --complete" and, once the program has it, the program.  And
# the systemd units of the daily rebuild and the watcher, with systemd-analyze verify.
# It also checks that the installed manual page renders without warnings.
#
# Exit status: 0 all passed, 1 something failed, 77 a shell is missing and
# cannot be installed (not running as root).
set -u
# The cases that end a program or a shell with SIGQUIT leave no core.
ulimit -c 0

build=${1:?usage: shell_test.sh BUILD_DIR}
build=$(cd "$build" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd) || exit 1

# shellcheck source=tests/checks.sh
. "$here/checks.sh"

# have COMMAND PACKAGE: make sure COMMAND exists, installing PACKAGE as root.
have() {
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -ne 0 ]; then
        return 1
    fi
    echo "installing $2"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get install -y "$2" || { apt-get update && apt-get install -y "$2"; }; } \
        >/dev/null 2>&1
    command -v "$1" >/dev/null 2>&1
}

for need in bash:bash zsh:zsh fish:fish; do
    if ! have "${need%%:*}" "${need#*:}"; then
        echo "skipped: ${need%%:*} is missing; install the Debian package ${need#*:}"
        exit 77
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vosket-shell-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
# The program reports real paths; compare with those.
tmp=$(cd "$tmp" && pwd -P) || exit 1

# --- install --------------------------------------------------------------
# The install of the README for one user, PREFIX=~/.local, in the test's home.
# It writes nothing into the build tree but CMake's own install_manifest.txt.
prefix=$tmp/home/.local
mkdir -p "$prefix"
: >"$tmp/before-install"
if ! HOME=$tmp/home cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    fail "cmake --install $build" "$(cat "$tmp/install.log")"
    exit 1
fi
written=$(find "$build" -newer "$tmp/before-install" ! -type d ! -name install_manifest.txt \
    ! -path "$build/Testing/*")
if [ -z "$written" ]; then
    pass "install writes nothing into the build tree"
else
    fail "install writes nothing into the build tree" "$written"
fi
missing=
for f in bin/vosket share/vosket/vosket.sh share/vosket/vosket.fish \
         share/bash-completion/completions/vosket share/zsh/site-functions/_vosket \
         share/fish/vendor_completions.d/vosket.fish \
         share/systemd/user/vosket-rebuild.service share/systemd/user/vosket-rebuild.timer \
         share/systemd/user/vosket-watch.service \
         share/man/man1/vosket.1 share/doc/vosket/VOSKET.DOC; do
    [ -f "$prefix/$f" ] || missing="$missing $f"
done
if [ -z "$missing" ]; then
    pass "install puts every file in place"
else
    fail "install puts every file in place" "missing:$missing"
    exit 1
fi

# --- the manuals ----------------------------------------------------------
if have man man-db; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 \
        man --warnings -l "$prefix/share/man/man1/vosket.1" 2>&1 >/dev/null)
    if [ -z "$warnings" ]; then
        pass "man --warnings renders vosket.1 cleanly"
    else
        fail "man --warnings renders vosket.1 cleanly" "$warnings"
    fi
else
    echo "skip man --warnings: man is missing; install the Debian package man-db"
fi

said=$("$prefix/bin/vosket" --help </dev/null | tail -n 1)
if [ "$said" = "Manuals: man vosket, and $prefix/share/doc/vosket/VOSKET.DOC" ]; then
    pass "vosket --help names the manual of the install that runs"
else
    fail "vosket --help names the manual of the install that runs" "$said"
fi

bad=$(LC_ALL=C grep -n -e '[^ -~]' -e '.\{79\}' "$prefix/share/doc/vosket/VOSKET.DOC" |
      head -5)
if [ -z "$bad" ]; then
    pass "VOSKET.DOC is plain ASCII, at most 78 columns"
else
    fail "VOSKET.DOC is plain ASCII, at most 78 columns" "$bad"
fi

# shellcheck is not needed for the test; when it is there it looks at the
# shell files as installed.
if command -v shellcheck >/dev/null 2>&1; then
    said=$(shellcheck "$prefix/share/vosket/vosket.sh" \
        "$prefix/share/bash-completion/completions/vosket" 2>&1)
    if [ -z "$said" ]; then
        pass "shellcheck finds nothing in vosket.sh and the bash completion"
    else
        fail "shellcheck finds nothing in vosket.sh and the bash completion" "$said"
    fi
else
    echo "skip shellcheck: install the Debian package shellcheck to run it"
fi

# --- the tree -------------------------------------------------------------
tree=$tmp/tree
start=$tmp/start
mkdir -p "$tree/COMM/QMODEM" "$tree/My Docs" "$start" "$tmp/home"
mkdir -m 700 "$tmp/run"
: >"$tree/COMM/QMODEM/QMODEM.EXE"
: >"$tree/My Docs/notes.txt"
# Names that completion must quote.
: >"$tree/My Docs/cost \$5.txt"
: >"$tree/My Docs/it's.txt"
: >"$tree/My Docs/Re: minutes.txt"
# Names whose case differs from what is typed: beyond ASCII, and two that
# begin alike in two cases.
mkdir "$tree/Москва"
# A jump and a completion with a space, a $ and a letter beyond ASCII.
odd_dir="$tree/Grüße \$HOME nu"
mkdir "$odd_dir"
: >"$tree/My Docs/Costs.ods"
# More than a page of matches, so that "vosket l page" pauses on a terminal.
mkdir "$tree/PAGES"
for i in $(seq -w 1 30); do : >"$tree/PAGES/PAGE$i.TXT"; done
nl_dir="$tree/nl
"
have_nl=
if mkdir "$nl_dir" 2>/dev/null; then
    : >"$nl_dir/NLFILE.TXT"
    have_nl=1
else
    echo "note: this file system takes no newline in a name; that step is left out"
fi

# --- the steps of a session -----------------------------------------------
# Each step is a command that reads the same in sh and in fish, the exit
# status it must give and the directory the shell must be in afterwards.
names=() statuses=() dirs=() cmds=()
step() { names+=("$1"); statuses+=("$2"); dirs+=("$3"); cmds+=("$4"); }
step jump     0 "$tree/COMM/QMODEM" 'vosket qmodem'
step back     0 "$start"            'cd -'
step spaces   0 "$tree/My Docs"     'vosket notes.txt'
step miss     2 "$tree/My Docs"     'vosket zzqqxj'
step list     0 "$tree/My Docs"     'vosket l qmodem'
# The option word 'x l' means list (third character); split, it would jump.
step words    0 "$tree/My Docs"     "vosket 'x l' qmodem"
step drives   3 "$tree/My Docs"     'VOSKET_DRIVES=bogus vosket qmodem'
if [ -n "$have_nl" ]; then
    step newline 0 "$nl_dir"        'vosket nlfile.txt'
fi

expected=
for i in "${!names[@]}"; do
    expected+="${names[$i]} ${statuses[$i]} ${dirs[$i]}]"$'\n'
done

# A stand-in for the program, for the Ctrl-C and Ctrl-Z cases: it writes a
# directory to VOSKET_CD_FILE, says so with its process id and waits on its
# standard input until it is interrupted.  Given a line, it tries to write
# the cd file once more, as a program resumed after Ctrl-Z would.
mkdir "$tmp/standin"
cat >"$tmp/standin/vosket" <<'EOF'
#!/bin/sh
printf / >"$VOSKET_CD_FILE"
echo "waiting $$"
read -r line
{ printf / >"$VOSKET_CD_FILE"; } 2>/dev/null || echo "cd file gone"
echo "not interrupted"
EOF
chmod +x "$tmp/standin/vosket"

# --- the session scripts --------------------------------------------------
# snapshot_of VARIANT: a shell function that lists the shell's variables,
# functions and traps, to compare before and after.
snapshot_of() {
    case $1 in
        bash*) echo 'snapshot() { compgen -v; compgen -A function; trap -p; }' ;;
        zsh*)  echo 'snapshot() { print -rl -- ${(k)parameters} ${(k)functions} | sort; trap; }' ;;
        dash*) echo "snapshot() { set | sed -n 's/^\\([A-Za-z_][A-Za-z0-9_]*\\)=.*/\\1/p'; trap; }" ;;
        fish*) echo 'function snapshot; set -n; functions -an; end' ;;
    esac
}

# script_of VARIANT KIND: the session script; KIND is steps or interrupt.
script_of() {
    local v=$1 kind=$2 i
    snapshot_of "$v"
    if [ "${v%% *}" = fish ]; then
        cat <<'EOF'
source $VT_PREFIX/share/vosket/vosket.fish
function run
    eval $argv[2] </dev/null >>$VT_OUT.log 2>&1
    set vt_st $status
    printf '%s %s %s]\n' $argv[1] $vt_st $PWD
end
cd /
cd $VT_START
set vt_st 0
snapshot >$VT_OUT.before
EOF
        if [ "$kind" = steps ]; then
            for i in "${!names[@]}"; do
                printf 'run %s %q\n' "${names[$i]}" "${cmds[$i]}"
            done
        else
            echo 'vosket; set vt_st $status; printf "%s %s %s]\n" interrupted $vt_st $PWD'
        fi
    else
        cat <<'EOF'
. "$VT_PREFIX/share/vosket/vosket.sh"
run() {
    vt_st=0
    eval "$2" </dev/null >>"$VT_OUT.log" 2>&1 || vt_st=$?
    printf '%s %s %s]\n' "$1" "$vt_st" "$PWD"
}
trap 'echo user trap' INT
cd /
cd "$VT_START"
vt_st=0
snapshot >"$VT_OUT.before"
EOF
        if [ "$kind" = steps ]; then
            for i in "${!names[@]}"; do
                printf "run %s '%s'\n" "${names[$i]}" "${cmds[$i]//\'/\'\\\'\'}"
            done
        else
            echo 'vosket || vt_st=$?; printf "%s %s %s]\n" interrupted "$vt_st" "$PWD"'
        fi
    fi
    echo 'snapshot >"$VT_OUT.after"'
}

# session VARIANT PATH-DIR: runs $out.script in the shell, with its own
# TMPDIR and PATH-DIR first in PATH; the program's output goes to $out.log.
# SIGINT is set back to its default, since a shell cannot trap a signal
# that was ignored when it started (as it is for a job started with &).
session() {
    env --default-signal=INT -u BASH_ENV -u ENV -u CDPATH -u VOSKET_CD_FILE \
        PATH="$2:$PATH" VOSKET_DRIVES="C=$tree" HOME="$tmp/home" \
        TMPDIR="$out.tmp" XDG_RUNTIME_DIR="$tmp/run" \
        VT_PREFIX="$prefix" VT_START="$start" VT_OUT="$out" \
        $1 "$out.script"
}

# check_left NAME: nothing left in TMPDIR, and the shell's state unchanged.
check_left() {
    local left
    left=$(ls -A "$out.tmp")
    if [ -n "$left" ]; then
        fail "$1: leaves nothing in TMPDIR" "$left"
    elif ! cmp -s "$out.before" "$out.after"; then
        fail "$1: leaves the shell's variables, functions and traps as they were" \
            "$(diff "$out.before" "$out.after")"
    else
        pass "$1: leaves nothing in TMPDIR nor in the shell"
    fi
}

# --- the cases ------------------------------------------------------------
# steps VARIANT: the steps, one after the other in one shell.
steps() {
    out=$tmp/s$n
    mkdir "$out.tmp"
    script_of "$1" steps >"$out.script"
    session "$1" "$prefix/bin" </dev/null >"$out.stdout" 2>"$out.stderr"
    if [ "$(cat "$out.stdout"; echo x)" = "${expected}x" ]; then
        pass "$1: jumps, misses and exit statuses"
    else
        fail "$1: jumps, misses and exit statuses" \
            "$(diff <(printf %s "$expected") "$out.stdout")" \
            "--- stderr:" "$(cat "$out.stderr")" \
            "--- vosket said:" "$(cat "$out.log" 2>/dev/null)"
    fi
    check_left "$1"
}

# interrupt VARIANT TARGET: Ctrl-C while the program waits.  The session
# gets a process group of its own (job control), and SIGINT goes to
# TARGET: "group" is the whole group, as a terminal does to a script;
# "program" is the program alone, as a terminal does when an interactive
# shell runs the program as a job of its own.
interrupt() {
    local v=$1 target=$2 first rest pid got want
    out=$tmp/i$n-$target
    mkdir "$out.tmp"
    script_of "$v" interrupt >"$out.script"
    mkfifo "$out.in" "$out.out"
    set -m
    session "$v" "$tmp/standin" <"$out.in" >"$out.out" 2>"$out.stderr" &
    pid=$!
    set +m
    exec 3>"$out.in" 4<"$out.out"
    IFS= read -r first <&4
    case $first in
        "waiting "*)
            if [ "$target" = group ]; then
                kill -INT -- "-$pid"
            else
                kill -INT "${first#waiting }"
            fi
            first=waiting
            ;;
    esac
    exec 3>&-    # a stand-in that was not interrupted reads end of file
    rest=$(cat <&4; echo x)
    exec 4<&-
    wait "$pid"
    got="$first"$'\n'"${rest%x}"
    want="waiting"$'\n'"interrupted 130 $start]"$'\n'
    if [ "$got" = "$want" ]; then
        pass "$v: Ctrl-C to the $target stays put and returns 130"
        check_left "$v, Ctrl-C to the $target"
    else
        fail "$v: Ctrl-C to the $target stays put and returns 130" \
            "$(diff <(printf %s "$want") <(printf %s "$got"))" \
            "--- stderr:" "$(cat "$out.stderr")"
    fi
}

variants=("bash" "bash -u" "zsh -f" "zsh -f -o nounset" "fish --no-config")
if command -v dash >/dev/null 2>&1; then
    variants+=("dash")
else
    echo "note: dash is missing; its session is left out"
fi

n=0
for v in "${variants[@]}"; do
    n=$((n + 1))
    steps "$v"
    interrupt "$v" group
    # A fish script whose program alone is interrupted is stopped as a
    # whole; at a prompt the function cleans up before the next prompt,
    # which a script never shows.
    if [ "${v%% *}" != fish ]; then
        interrupt "$v" program
    fi
done

# --- a path longer than PATH_MAX, and a link swapped in ----------------------
# A drive of its own whose one file lies deeper than PATH_MAX: the program
# enters it name by name, and so must the function (fish's cd cannot take
# such a path at all: the function says so and stays).  Then a stand-in that
# writes a path through a link, as a directory swapped for a link between
# the program's run and the shell's cd would give: the function must see
# that it does not stand where the program said, go back and return 3.
deep=$tmp/deep
long=$deep
name=$(printf '%0200d' 0 | tr 0 d)
mkdir "$deep"
(
    cd "$deep" || exit 1
    for i in $(seq 10 34); do mkdir "$name$i" && cd "$name$i" || exit 1; done
    : >DEEPFILE.TXT
) || fail "a tree deeper than PATH_MAX can be made"
for i in $(seq 10 34); do long=$long/$name$i; done
VOSKET_DRIVES="C=$deep" "$prefix/bin/vosket" m zzqq >/dev/null 2>&1
mkdir "$tmp/linker" "$tmp/elsewhere" "$tmp/swap"
ln -s "$tmp/elsewhere" "$tmp/swap/LINKED"
cat >"$tmp/linker/vosket" <<EOF
#!/bin/sh
printf %s "$tmp/swap/LINKED" >"\$VOSKET_CD_FILE"
EOF
chmod +x "$tmp/linker/vosket"

for v in "${variants[@]}"; do
    n=$((n + 1))
    out=$tmp/l$n
    mkdir "$out.tmp"
    if [ "${v%% *}" = fish ]; then
        cat >"$out.script" <<'EOF'
source $VT_PREFIX/share/vosket/vosket.fish
cd $VT_START
VOSKET_DRIVES=C=$VT_DEEP vosket deepfile.txt >/dev/null 2>>$VT_OUT.err
set st $status
if test "$PWD" = "$VT_LONG"; set at deep; cd -; else; set at $PWD; end
printf 'deep %s %s back %s\n' $st $at $PWD
PATH=$VT_LINKER:$PATH vosket 2>>$VT_OUT.err
printf 'link %s %s\n' $status $PWD
EOF
        want_deep="deep 3 $start back $start"
    else
        cat >"$out.script" <<'EOF'
. "$VT_PREFIX/share/vosket/vosket.sh"
cd "$VT_START"
st=0
VOSKET_DRIVES=C=$VT_DEEP vosket deepfile.txt >/dev/null 2>>"$VT_OUT.err" || st=$?
if [ "$PWD" = "$VT_LONG" ]; then at=deep; cd - >/dev/null; else at=$PWD; fi
printf 'deep %s %s back %s\n' "$st" "$at" "$PWD"
st=0
PATH=$VT_LINKER:$PATH vosket 2>>"$VT_OUT.err" || st=$?
printf 'link %s %s\n' "$st" "$PWD"
EOF
        want_deep="deep 0 deep back $start"
    fi
    want="$want_deep"$'\n'"link 3 $start"
    got=$(VT_DEEP="$deep" VT_LONG="$long" VT_LINKER="$tmp/linker" session "$v" "$prefix/bin" \
        </dev/null 2>&1)
    said=$(cat "$out.err" 2>/dev/null)
    if [ "$got" = "$want" ] && [[ $said == *"a link was put in its place"* ]]; then
        pass "$v: a path longer than PATH_MAX, and a link swapped in"
    else
        fail "$v: a path longer than PATH_MAX, and a link swapped in" \
            "$(diff <(printf '%s\n' "$want") <(printf '%s\n' "$got"))" "--- stderr:" "$said"
    fi
done

# --- interactive shells on a pseudo-terminal --------------------------------
# pty MODE SHELL PATH-DIR [NAME=VALUE...]: shell_pty.exp's cases; its lines
# are our checks.
pty() {
    local mode=$1 sh=$2 dir=$3 line rc=0 seen=0
    shift 3
    n=$((n + 1))
    out=$tmp/p$n-$mode-$sh
    mkdir "$out.tmp"
    env --default-signal=INT,QUIT,HUP,TERM,TSTP \
        -u BASH_ENV -u ENV -u CDPATH -u VOSKET_CD_FILE \
        PATH="$dir:$PATH" VOSKET_DRIVES="C=$tree" HOME="$tmp/home" \
        TMPDIR="$out.tmp" XDG_RUNTIME_DIR="$tmp/run" \
        VT_PREFIX="$prefix" VT_START="$start" "$@" \
        expect "$here/shell_pty.exp" "$mode" "$sh" "$out.log" >"$out.result" 2>&1 ||
        rc=$?
    while IFS= read -r line; do
        case $line in
            "ok   "*) passed=$((passed + 1)) seen=$((seen + 1)) ;;
            "FAIL "*) failed=$((failed + 1)) seen=$((seen + 1)) ;;
        esac
        printf '%s\n' "$line"
    done <"$out.result"
    if [ "$seen" -eq 0 ] || { [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$out.result"; }; then
        fail "$sh: the $mode cases ran to their end" "expect: status $rc" "$(cat "$out.result")"
    fi
}

have_expect=
if have expect expect; then
    have_expect=1
    for sh in bash zsh fish; do
        pty jobs "$sh" "$prefix/bin" VT_STANDIN="$tmp/standin"
    done
else
    echo "skip the pseudo-terminal cases: expect is missing; install the Debian package expect"
fi

# --- completion -------------------------------------------------------------
# Until the program answers "vosket --complete TEXT" itself, a stand-in does:
# the names of this list that hold TEXT, whatever the case of a to z; without
# the list (no index) nothing and status 2.  It always says something on
# standard error, which a completion must not show.
printf '%s\n' 'C:' FINDFIL1.DAT FINDFIL2.DAT COMM QMODEM QMODEM.EXE 'My Docs' \
    'Re: minutes.txt' 'cost $5.txt' Costs.ods "it's.txt" notes.txt Москва PAGES PAGE01.TXT PAGE11.TXT \
    PAGE21.TXT >"$tmp/names"
mkdir "$tmp/complete"
cat >"$tmp/complete/vosket" <<'STANDIN'
#!/bin/sh
echo "vosket-stderr-mark" >&2
[ "$1" = --complete ] && [ $# -eq 2 ] || exit 1
[ -f "$VT_NAMES" ] || exit 2
out=$(grep -iF -- "$2" "$VT_NAMES" | head -n 50)
[ -n "$out" ] || exit 2
printf '%s\n' "$out"
STANDIN
chmod +x "$tmp/complete/vosket"

# complete_env PATH-DIR [NAME=VALUE...] COMMAND...: COMMAND in the
# environment of a completion, with the program in PATH-DIR, in a UTF-8
# locale (the case of every letter counts for nothing there).
complete_env() {
    local dir=$1
    shift
    env -u BASH_ENV -u ENV LC_ALL=C.UTF-8 PATH="$dir:$PATH" VOSKET_DRIVES="C=$tree" \
        VT_NAMES="$tmp/names" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" \
        XDG_DATA_HOME="$tmp/home/.local/share" XDG_DATA_DIRS="$prefix/share" "$@"
}

# bash_complete LINE CWORD WORD...: the replies of the installed _vosket,
# one a line, with COMP_WORDS as bash cuts LINE (at : and = too) and the
# cursor at its end.  A shell function named vosket is there to be passed
# by.  The environment comes from cenv, standard error goes to $err.
bash_complete() {
    complete_env "${cenv[@]}" bash --norc --noprofile -c '
        . "$0/share/bash-completion/completions/vosket"
        vosket() { echo "the shell function ran"; }
        COMP_LINE=$1 COMP_POINT=${#1} COMP_CWORD=$2
        shift 2
        COMP_WORDS=("$@")
        _vosket vosket "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        if ((${#COMPREPLY[@]})); then printf "%s\n" "${COMPREPLY[@]}"; fi
    ' "$prefix" "$@" 2>>"$err"
}

# fish_complete LINE: complete -C LINE in fish, which finds the completion
# in PREFIX/share/fish/vendor_completions.d through XDG_DATA_DIRS.
fish_complete() {
    complete_env "${cenv[@]}" fish -c '
        function vosket; echo "the shell function ran"; end
        complete -C $argv[1]' "$1" 2>>"$err"
}

# want NAME GOT WANTED: GOT, sorted, is exactly WANTED (lines).
want() {
    if [ "$(printf '%s\n' "$2" | sort)" = "$(printf '%s\n' "$3" | sort)" ]; then
        pass "$1"
    else
        fail "$1" "got:" "$2" "wanted:" "$3"
    fi
}

# want_has NAME GOT LINE...: GOT has every LINE.
want_has() {
    local name=$1 got=$2 missing='' line
    shift 2
    for line in "$@"; do
        printf '%s\n' "$got" | grep -qxF -- "$line" || missing="$missing [$line]"
    done
    if [ -z "$missing" ]; then
        pass "$name"
    else
        fail "$name" "missing:$missing" "got:" "$got"
    fi
}

# completions LABEL PATH-DIR MISSING DAMAGED ZSH-MISSING STDERR-MARK: the
# cases in bash and fish, and in zsh on a pseudo-terminal, with the program
# in PATH-DIR.  MISSING and DAMAGED are assignments that take the index
# away or give a damaged one; ZSH-MISSING is one of them for zsh, whose
# screen must not show STDERR-MARK.
completions() {
    local label=$1 dir=$2 missing=$3 damaged=$4 got tab=$'\t'
    err=$tmp/complete-$label.err
    : >"$err"
    cenv=("$dir")

    got=$(bash_complete 'vosket ' 1 vosket '')
    want_has "bash completion ($label): the first word offers l, d, m and names" "$got" \
        l d m QMODEM.EXE 'My\ Docs'
    want "bash completion ($label): a name with a space" \
        "$(bash_complete 'vosket l my' 2 vosket l my)" 'My\ Docs'
    want "bash completion ($label): a name with a \$, typed escaped" \
        "$(bash_complete 'vosket l \$5' 2 vosket l '\$5')" 'cost\ \$5.txt'
    want "bash completion ($label): a name with a quote, inside an open quote" \
        "$(bash_complete "vosket l 'it" 2 vosket l "'it")" "it'\\''s.txt"
    want "bash completion ($label): after a colon only the rest, case of a to z aside" \
        "$(bash_complete 'vosket l re:\ m' 4 vosket l re : '\ m')" '\ minutes.txt'
    want "bash completion ($label): the lone words at the first word" \
        "$(bash_complete 'vosket --' 1 vosket --)" \
        $'--help\n--rebuild\n--version\n--watch\n--pick\n--paths\n--paths0'
    want "bash completion ($label): a later word offers no option word" \
        "$(bash_complete 'vosket l q' 2 vosket l q)" $'QMODEM\nQMODEM.EXE'
    want "bash completion ($label): lower-case Cyrillic finds upper case" \
        "$(bash_complete 'vosket моск' 1 vosket моск)" 'Москва'
    # readline would put PAGE in place of 1.t
    want "bash completion ($label): names that begin alike, but not with the word, keep it" \
        "$(bash_complete 'vosket l 1.t' 2 vosket l 1.t)" $'1.t\nPAGE01.TXT\nPAGE11.TXT\nPAGE21.TXT'

    got=$(fish_complete 'vosket ')
    want_has "fish completion ($label): the first word offers l, d, m, described, and names" \
        "$got" "l${tab}List every match" "d${tab}Look at directory names only" \
        "m${tab}Record the index anew first" QMODEM.EXE 'My Docs'
    want "fish completion ($label): a name with a space" \
        "$(fish_complete 'vosket l my')" 'My Docs'
    want "fish completion ($label): a name with a \$, typed escaped" \
        "$(fish_complete 'vosket l \$5')" 'cost $5.txt'
    want "fish completion ($label): a later word offers no option word" \
        "$(fish_complete 'vosket l q')" $'QMODEM\nQMODEM.EXE'
    want "fish completion ($label): lower-case Cyrillic finds upper case" \
        "$(fish_complete 'vosket l моск')" 'Москва'

    cenv=("$dir" "$missing")
    want "bash completion ($label): no index, no names" \
        "$(bash_complete 'vosket l q' 2 vosket l q)" ''
    want "bash completion ($label): no index, the option words alone" \
        "$(bash_complete 'vosket ' 1 vosket '')" $'d\nl\nm'
    want "fish completion ($label): no index, no names" "$(fish_complete 'vosket l q')" ''
    cenv=("$dir" "$damaged")
    want "bash completion ($label): a damaged index, no names" \
        "$(bash_complete 'vosket l q' 2 vosket l q)" ''
    want "fish completion ($label): a damaged index, no names" \
        "$(fish_complete 'vosket l q')" ''

    if [ -s "$err" ]; then
        fail "completion ($label): nothing on standard error" "$(cat "$err")"
    else
        pass "completion ($label): nothing on standard error"
    fi
    if [ -n "$have_expect" ]; then
        pty complete zsh "$dir" LC_ALL=C.UTF-8 VT_NAMES="$tmp/names" VT_MISSING="$5" \
            VT_STDERR_MARK="$6"
    fi
}

completions stand-in "$tmp/complete" VT_NAMES="$tmp/none" VT_NAMES="$tmp/none" \
    VT_NAMES="$tmp/none" vosket-stderr-mark

if [ -f /usr/share/bash-completion/bash_completion ]; then
    got=$(complete_env "$prefix/bin" bash --norc --noprofile -c '
        . /usr/share/bash-completion/bash_completion
        __load_completion vosket && complete -p vosket' 2>&1)
    want "bash-completion finds the completion in PREFIX/share" "$got" \
        'complete -F _vosket vosket'
else
    echo "skip bash-completion's own lookup: bash-completion is not installed"
fi

# The program itself, once it answers --complete rather than searching: an
# index that is missing must stay missing, and a damaged one gives a
# message that no completion shows.
mkdir "$tmp/noindex" "$tmp/damaged"
printf 'garbage\r\n' >"$tmp/damaged/FINDFIL1.DAT"
printf 'garbage\r\n' >"$tmp/damaged/FINDFIL2.DAT"
said=$(cd "$start" && VOSKET_DRIVES="C=$tree" HOME="$tmp/home" \
    "$prefix/bin/vosket" --complete qmodem 2>/dev/null </dev/null)
case $said in
    *"Vosket v"*)
        echo "skip completion with the program: vosket --complete is a search there" ;;
    *)
        want "vosket --complete qmodem prints the names alone" "$said" $'QMODEM\nQMODEM.EXE'
        completions program "$prefix/bin" VOSKET_DRIVES="C=$tmp/noindex" \
            VOSKET_DRIVES="C=$tmp/damaged" VOSKET_DRIVES="C=$tmp/damaged" '* '
        # The history of jumps lives there too; it is no index.
        left=$(find "$tmp/noindex" "$tmp/home/.cache/vosket" -mindepth 1 ! -name history 2>/dev/null)
        if [ -z "$left" ]; then
            pass "completion never records an index"
        else
            fail "completion never records an index" "$left"
        fi
        ;;
esac

# --- the function and the completion in one shell -----------------------------
# A user's shell has both: neither file may define a name of the other's.
for pair in "bash vosket.sh bash-completion/completions/vosket" \
    "fish vosket.fish fish/vendor_completions.d/vosket.fish"; do
    read -r sh fn comp <<<"$pair"
    case $fn in
        *.sh) fn=vosket/$fn list='. "$1"; compgen -A function' ;;
        *) fn=vosket/$fn list='set -l had (functions -an); source $argv[-1]
               for f in (functions -an); contains -- $f $had; or echo $f; end' ;;
    esac
    both=$(comm -12 <(env -i HOME="$tmp/home" "$sh" -c "$list" - "$prefix/share/$fn" | sort) \
        <(env -i HOME="$tmp/home" "$sh" -c "$list" - "$prefix/share/$comp" | sort))
    if [ -z "$both" ]; then
        pass "$sh: the function's file and the completion define no name in common"
    else
        fail "$sh: the function's file and the completion define no name in common" "$both"
    fi
done

# The real function and the real completion of bash, loaded in either order
# and by bash-completion's own loader (what the first Tab on vosket calls):
# then a jump with a space, a $ and a letter beyond ASCII, and a completion
# of the same name.
loaders=(function-first completion-first)
if [ -f /usr/share/bash-completion/bash_completion ]; then
    loaders+=(bash-completion)
fi
for order in "${loaders[@]}"; do
    # shellcheck disable=SC2016 # expanded by the shell under test
    got=$(complete_env "$prefix/bin" bash --norc --noprofile -c '
        f=$0/share/vosket/vosket.sh c=$0/share/bash-completion/completions/vosket
        case $1 in
            function-first) . "$f" && . "$c" ;;
            completion-first) . "$c" && . "$f" ;;
            *) . /usr/share/bash-completion/bash_completion && . "$f" &&
                { _completion_loader vosket; complete -p vosket >/dev/null; } ;;
        esac || echo "cannot load"
        cd "$2" || exit
        vosket "üße \$HOME n" >/dev/null 2>&1
        echo "jump $? $PWD"
        COMP_LINE="vosket grü" COMP_POINT=${#COMP_LINE} COMP_CWORD=1 COMP_WORDS=(vosket grü)
        _vosket vosket grü vosket
        printf "reply %s\n" "${COMPREPLY[@]}"
    ' "$prefix" "$order" "$start" 2>&1)
    want "bash, $order: a jump with a space, a \$ and ü, and its completion" "$got" \
        "jump 0 $odd_dir"$'\n''reply Grüße\ \$HOME\ nu'
done

# The same through Tab on a terminal, where bash-completion loads the
# completion at the first Tab after the function was loaded.
if [ -n "$have_expect" ] && [ -f /usr/share/bash-completion/bash_completion ]; then
    pty complete bash "$prefix/bin" LC_ALL=C.UTF-8 VT_WANT="$odd_dir"
else
    echo "skip Tab in bash with bash-completion: install the Debian packages expect and bash-completion"
fi

# --- the daily rebuild ------------------------------------------------------
units=$prefix/share/systemd/user
want "the service runs the installed program, at the prefix given to cmake --install" \
    "$(grep '^ExecStart=' "$units/vosket-rebuild.service")" \
    "ExecStart=\"$prefix/bin/vosket\" --rebuild"
want "the watcher's service runs the installed program too" \
    "$(grep '^ExecStart=' "$units/vosket-watch.service")" \
    "ExecStart=\"$prefix/bin/vosket\" --watch"
if command -v systemd-analyze >/dev/null 2>&1; then
    # It needs no running manager; it reports unknown keys and bad values on
    # standard error and a missing program or manual page by its status.
    rc=0
    said=$(HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" MANPATH="$prefix/share/man" \
        systemd-analyze --user verify "$units/vosket-rebuild.service" \
        "$units/vosket-rebuild.timer" "$units/vosket-watch.service" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ] && [ -z "$said" ]; then
        pass "systemd-analyze verify accepts the services and the timer"
    else
        fail "systemd-analyze verify accepts the services and the timer" "status $rc" "$said"
    fi
else
    echo "skip systemd-analyze verify: systemd is not installed"
fi

# For PREFIX=~/.local the units are where systemctl --user looks: it enables
# the timer with no link made by hand (offline, in the test's home directory).
if command -v systemctl >/dev/null 2>&1; then
    rc=0
    said=$(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
        systemctl --user --root=/ enable vosket-rebuild.timer 2>&1) || rc=$?
    if [ "$rc" -eq 0 ] &&
        [ -L "$tmp/home/.config/systemd/user/timers.target.wants/vosket-rebuild.timer" ]; then
        pass "systemctl --user enables the timer of a ~/.local install"
    else
        fail "systemctl --user enables the timer of a ~/.local install" "status $rc" "$said"
    fi
fi

# The README's lines for dash: ~/.profile names ~/.shrc in ENV, which an interactive dash
# reads at its start, and ~/.shrc loads the function.
if command -v dash >/dev/null 2>&1; then
    printf '%s\n' '. ~/.local/share/vosket/vosket.sh' >"$tmp/home/.shrc"
    # shellcheck disable=SC2016 # dash expands ENV itself
    got=$(cd "$start" && env -u BASH_ENV HOME="$tmp/home" ENV='$HOME/.shrc' VOSKET_DRIVES="C=$tree" \
        PATH="$prefix/bin:$PATH" TMPDIR="$tmp/run" dash -i -c 'vosket qmodem >/dev/null; pwd' \
        </dev/null 2>/dev/null)
    want "dash: the README's ENV line loads the function" "$got" "$tree/COMM/QMODEM"
fi

# --- removing an install --------------------------------------------------------
# Two installs for one user into a ~/.local that holds a file of the user's and an empty
# folder, then make uninstall's script: what the installs put there and the folders they
# made are gone; what was there before stays.
again=$tmp/again
mkdir -p "$again/.local/bin" "$again/.local/share/man"
: >"$again/.local/bin/mine"
before=$(cd "$again" && find . | sort)
for i in 1 2; do
    HOME=$again cmake --install "$build" --prefix "$again/.local" >"$tmp/install.log" 2>&1 ||
        fail "cmake --install, $i" "$(cat "$tmp/install.log")"
done
if [ -f "$again/.local/share/systemd/user/vosket-watch.service" ] &&
    HOME=$again cmake -DMANIFEST="$build/install_manifest.txt" -P "$here/../cmake/uninstall.cmake" \
        >"$tmp/uninstall.log" 2>&1; then
    after=$(cd "$again" && find . | sort)
    if [ "$after" = "$before" ]; then
        pass "uninstall removes what two installs put in place and the folders they made"
    else
        fail "uninstall removes what two installs put in place and the folders they made" \
            "$(diff <(printf '%s\n' "$before") <(printf '%s\n' "$after"))"
    fi
else
    fail "uninstall removes what two installs put in place and the folders they made" \
        "$(cat "$tmp/uninstall.log" 2>/dev/null)"
fi

echo "shell_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
