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
# behind, and any trap on INT that it replaced is put back.  It is written
# in plain POSIX sh with "local", so dash can load it as well.

vosket() {
    # zsh: put back the INT trap and these options when the function returns.
    if [ -n "${ZSH_VERSION-}" ]; then
        setopt localoptions localtraps
    fi
    local _vosket_f= _vosket_d= _vosket_st=0 _vosket_tr=

    _vosket_f=$(command mktemp "${TMPDIR:-/tmp}/vosket.XXXXXXXX") || {
        printf '%s\n' '* Cannot create a temporary file.' >&2
        return 3
    }
    if [ -n "${BASH_VERSION-}" ]; then
        _vosket_tr=$(trap -p INT)
    elif [ -z "${ZSH_VERSION-}" ]; then
        # Other POSIX shells: "trap" does not report from inside $(...).
        trap >|"$_vosket_f"
        _vosket_tr=$(command cat -- "$_vosket_f")
        : >|"$_vosket_f"
    fi
    # With a trap set, the shell goes on with this function after Ctrl-C
    # instead of dropping it, so the file is always removed.
    trap 'command rm -f -- "$_vosket_f"' INT

    VOSKET_CD_FILE=$_vosket_f command vosket "$@" || _vosket_st=$?

    # Only a run that ended well moves the shell (not one cut short by
    # Ctrl-C).  The trailing x keeps any newlines at the end of the path;
    # \cd passes by an alias named cd.
    if [ "$_vosket_st" -eq 0 ] && [ -s "$_vosket_f" ]; then
        _vosket_d=$(command cat -- "$_vosket_f" && printf x)
        _vosket_d=${_vosket_d%x}
        \cd -- "$_vosket_d" || _vosket_st=1
    fi
    command rm -f -- "$_vosket_f"

    if [ -z "${ZSH_VERSION-}" ]; then
        trap - INT
        eval "$_vosket_tr"
    fi
    return "$_vosket_st"
}
