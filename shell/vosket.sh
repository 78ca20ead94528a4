# shellcheck shell=sh
# vosket.sh - shell function for vosket, for bash and zsh.
#
# A program cannot change the directory of the shell that started it, so
# vosket tells this function where to go: it writes the target directory
# into the file named by VOSKET_CD_FILE, and the function changes to it
# with the shell's own cd (so "cd -" and OLDPWD work as usual).
#
# Put this line in ~/.bashrc or ~/.zshrc:
#
#     . /usr/local/share/vosket/vosket.sh
#
# The function returns the exit status of vosket.  It leaves no variables
# behind, and any trap on INT, QUIT, HUP or TERM that it replaced is put
# back.  It is written in plain POSIX sh with "local", so dash can load it
# as well.  Its helpers are named __vosket_*, and the bash completion's
# _vosket_comp_*, so that the two files can be loaded in either order.
#
# The cd file lives in a private directory of its own, and every way out
# removes the directory.  A program that goes on after the function has
# given up on it (stopped with Ctrl-Z, then resumed with fg) therefore finds
# nowhere to write and says so, instead of leaving a file behind or
# claiming a change of directory that no shell will make.

# shellcheck disable=SC3043 # bash, zsh, dash, mksh and busybox sh have local.
vosket() {
    # zsh: put back the traps and these options when the function returns;
    # a failing program must not end the function before it cleans up.
    if [ -n "${ZSH_VERSION-}" ]; then
        setopt localoptions localtraps no_err_exit no_err_return
    fi
    local _vosket_t='' _vosket_d='' _vosket_st=0 _vosket_tr='' _vosket_a=''
    local _vosket_sigs='INT QUIT HUP TERM' _vosket_cmd='command vosket'
    # The program learns its cd file from the environment; local, so that the
    # name goes away with the function.
    local VOSKET_CD_FILE

    if ! _vosket_t=$(command mktemp -d "${TMPDIR:-/tmp}/vosket.XXXXXXXX") ||
        [ -z "$_vosket_t" ]; then
        printf '%s\n' '* Cannot create a temporary directory.' >&2
        return 3
    fi
    if [ -n "${ZSH_VERSION-}" ]; then
        # zsh turns a trap on QUIT or TERM that it takes away into the
        # signal's default action, which would end an interactive zsh that
        # ignored them before.  There the always block below sees to
        # Ctrl-\, and TERM is ignored anyway.
        case $- in *i*) _vosket_sigs='INT HUP' ;; esac
    fi
    if [ -n "${BASH_VERSION-}" ]; then
        # shellcheck disable=SC3045 # bash only
        _vosket_tr=$(trap -p INT QUIT HUP TERM)
    else
        # zsh and others: "trap" does not report from inside $(...).
        trap >|"$_vosket_t/trap"
        _vosket_tr=$(command cat -- "$_vosket_t/trap")
        command rm -f -- "$_vosket_t/trap"
    fi
    # With a trap set, the shell goes on with this function after Ctrl-C
    # or Ctrl-\ instead of dropping it, so the directory is always removed
    # and the status is the program's.  A closed terminal (HUP) or a kill
    # (TERM) ends the shell in the middle of the function.
    trap 'command rm -rf -- "$_vosket_t"' INT
    trap '__vosket_leave HUP' HUP
    case $_vosket_sigs in
        *TERM*)
            trap 'command rm -rf -- "$_vosket_t"' QUIT
            trap '__vosket_leave TERM' TERM
            ;;
    esac

    # The command is run as its words, quoted, so that a stopped job is named
    # by what was typed ("command vosket l page"), not by this function's
    # insides.
    for _vosket_a in "$@"; do
        __vosket_quote "$_vosket_a"
    done
    export VOSKET_CD_FILE="$_vosket_t/cd"
    if [ -n "${ZSH_VERSION-}" ]; then
        # At Ctrl-Z zsh gives up the list it is running.  Were that this
        # function, zsh would go on with the rest of it only after fg, in a
        # forked copy of itself that Ctrl-C then kills; given up inside
        # eval, it goes on with the function at once, with status 148, as
        # bash does.  The always block calls off an interrupt (Ctrl-\
        # without a trap) as a trap would, so that the status stays the
        # program's, and removes the directory if the function is given up
        # all the same.  zsh names a job stopped inside a function by
        # nothing whatever it runs, so here the program is run directly: a
        # second eval would only add a list for Ctrl-Z to give up.
        eval '{
            command vosket "$@"
        } always {
            if (( TRY_BLOCK_INTERRUPT )); then TRY_BLOCK_INTERRUPT=0; fi
            if (( TRY_BLOCK_ERROR )); then command rm -rf -- "$_vosket_t"; fi
        }'
        _vosket_st=$?
    else
        eval "$_vosket_cmd" || _vosket_st=$?
    fi
    # Only a run that ended well moves the shell: not one cut short by
    # Ctrl-C, nor one stopped by Ctrl-Z.  The trailing x keeps any newlines
    # at the end of the path.
    if [ "$_vosket_st" -eq 0 ] && [ -s "$_vosket_t/cd" ]; then
        _vosket_d=$(command cat -- "$_vosket_t/cd" && printf x)
        _vosket_d=${_vosket_d%x}
        __vosket_enter || _vosket_st=3
    fi
    command rm -rf -- "$_vosket_t"

    if [ -z "${ZSH_VERSION-}" ]; then
        trap - INT QUIT HUP TERM
        eval "$_vosket_tr"
    fi
    return "$_vosket_st"
}

# The shell is being ended by signal $1 while the program runs: remove the
# directory, put back the shell's own traps and send the signal again, so
# that whatever the shell does on it (exit, or the user's trap) happens.
__vosket_leave() {
    command rm -rf -- "$_vosket_t"
    if [ -n "${ZSH_VERSION-}" ]; then
        # Change the traps for the shell, not only for this function.
        setopt nolocaltraps
    fi
    eval "trap - $_vosket_sigs"
    eval "$_vosket_tr"
    kill -s "$1" $$
}

# Adds $1 to the command line in _vosket_cmd, in single quotes unless it
# needs none.
__vosket_quote() {
    case $1 in
        '' | *[!A-Za-z0-9_./:=+,@%-]*) ;;
        *)
            _vosket_cmd="$_vosket_cmd $1"
            return
            ;;
    esac
    set -- "$1" ''
    while :; do
        case $1 in
            *\'*)
                set -- "${1#*\'}" "$2${1%%\'*}'\\''"
                ;;
            *) break ;;
        esac
    done
    _vosket_cmd="$_vosket_cmd '$2$1'"
}

# Enters the directory the program wrote, $_vosket_d, with the shell's own
# cd (so that "cd -" comes back).  The program entered it name by name
# without following a link, so its path holds none and cd -P takes it as it
# is.  Then the shell must stand in that very directory: one swapped for a
# link in the meantime would have led elsewhere.  On any failure the shell
# goes back to where it was.  \pwd passes by an alias of the same name.
__vosket_enter() {
    local _vosket_o="$PWD" _vosket_oo="${OLDPWD-}" _vosket_p=''
    if __vosket_cd -P "$_vosket_d"; then
        _vosket_p=$(\pwd -P && printf x)
        if [ "$_vosket_p" = "$_vosket_d
x" ]; then
            OLDPWD=$_vosket_o
            return 0
        fi
        _vosket_p=elsewhere
    fi
    if __vosket_cd -L "$_vosket_o"; then
        OLDPWD=$_vosket_oo
        if [ "$_vosket_p" = elsewhere ]; then
            printf '%s\n' '* The way into the directory changed while the shell followed (a link was put in its place); the shell went back.' >&2
        fi
    else
        printf '%s\n' '* The shell could not follow the program, nor go back to where it was.' >&2
    fi
    return 1
}

# cd $1 to the absolute path $2: whole where the shell's cd takes it, else a
# name at a time from / (bash and dash refuse a path longer than PATH_MAX).
# \cd passes by an alias of the same name; ./ keeps a name such as - or one
# found in CDPATH as it is.
__vosket_cd() {
    local _vosket_r='' _vosket_n=''
    \cd "$1" -- "$2" 2>/dev/null && return 0
    \cd -P / || return 1
    _vosket_r=${2#/}
    while [ -n "$_vosket_r" ]; do
        _vosket_n=${_vosket_r%%/*}
        case $_vosket_r in
            */*) _vosket_r=${_vosket_r#*/} ;;
            *) _vosket_r='' ;;
        esac
        if [ -n "$_vosket_n" ]; then
            \cd -P -- "./$_vosket_n" || return 1
        fi
    done
}
