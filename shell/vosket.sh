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
# as well.
#
# The cd file lives in a private directory of its own, and every way out
# removes the directory.  A program that goes on after the function has
# given up on it (stopped with Ctrl-Z, then resumed with fg) therefore finds
# nowhere to write and says so, instead of leaving a file behind or
# claiming a change of directory that no shell will make.

# shellcheck disable=SC3043 # bash, zsh, dash, mksh and busybox sh have local.
vosket() {
    # zsh: put back the traps and these options when the function returns.
    if [ -n "${ZSH_VERSION-}" ]; then
        setopt localoptions localtraps
    fi
    local _vosket_t='' _vosket_st=0 _vosket_tr=''

    if ! _vosket_t=$(command mktemp -d "${TMPDIR:-/tmp}/vosket.XXXXXXXX") ||
        [ -z "$_vosket_t" ]; then
        printf '%s\n' '* Cannot create a temporary directory.' >&2
        return 3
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
    # and the status is the program's.
    trap 'command rm -rf -- "$_vosket_t"' INT QUIT
    # A closed terminal (HUP) or a kill (TERM) ends the shell in the middle
    # of the function.
    trap '__vosket_leave HUP' HUP
    trap '__vosket_leave TERM' TERM

    if [ -n "${ZSH_VERSION-}" ]; then
        # At Ctrl-Z zsh drops the whole function here and, after fg, goes
        # on with the rest in a forked copy of itself, which Ctrl-C then
        # kills.  Only an always block runs in this shell at that moment.
        # (Bash goes on with the function at once, with status 148.)
        eval '{ __vosket_follow "$@"; } always { command rm -rf -- "$_vosket_t"; }' ||
            _vosket_st=$?
    else
        __vosket_follow "$@" || _vosket_st=$?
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
    trap - INT QUIT HUP TERM
    eval "$_vosket_tr"
    kill -s "$1" $$
}

# Runs the program with the cd file in $_vosket_t and follows it.  Only a
# run that ended well moves the shell: not one cut short by Ctrl-C, nor one
# stopped by Ctrl-Z.
__vosket_follow() {
    local _vosket_s=0 _vosket_d=''
    VOSKET_CD_FILE=$_vosket_t/cd command vosket "$@" || _vosket_s=$?
    if [ "$_vosket_s" -eq 0 ] && [ -s "$_vosket_t/cd" ]; then
        # The trailing x keeps any newlines at the end of the path; \cd
        # passes by an alias named cd.
        _vosket_d=$(command cat -- "$_vosket_t/cd" && printf x)
        _vosket_d=${_vosket_d%x}
        \cd -- "$_vosket_d" || _vosket_s=1
    fi
    return "$_vosket_s"
}
