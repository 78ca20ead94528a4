# vosket.fish - shell function for vosket, for fish 3.1 or later.
#
# A program cannot change the directory of the shell that started it, so
# vosket tells this function where to go: it writes the target directory
# into the file named by VOSKET_CD_FILE, and the function changes to it
# with fish's own cd (so "cd -", prevd and dirh work as usual).
#
# Put this line in ~/.config/fish/config.fish:
#
#     source /usr/local/share/vosket/vosket.fish
#
# or copy this file to ~/.config/fish/functions/vosket.fish.
#
# The function returns the exit status of vosket.

function vosket --description 'Find a file or directory and change to it'
    set -l tmpdir /tmp
    if set -q TMPDIR[1]; and test -n "$TMPDIR"
        set tmpdir $TMPDIR
    end
    set -l cdfile (command mktemp $tmpdir/vosket.XXXXXXXX)
    or begin
        echo '* Cannot create a temporary file.' >&2
        return 3
    end

    # After Ctrl-C fish stops running this function, so a handler removes
    # the file at the next prompt or when fish itself gets the signal.
    set -l cleanup __vosket_cleanup_(string replace -r '.*/' '' -- $cdfile | string replace -a . _)
    function $cleanup --on-event fish_prompt --on-signal INT \
            --inherit-variable cdfile --inherit-variable cleanup
        command rm -f -- $cdfile
        functions -e $cleanup
    end

    begin
        set -lx VOSKET_CD_FILE $cdfile
        command vosket $argv
    end
    set -l st $status

    if test $st -eq 0 -a -s $cdfile
        # -N keeps any newlines at the end of the path.
        set -l dir (string collect -N < $cdfile)
        cd -- $dir
        or set st 1
    end
    command rm -f -- $cdfile
    functions -e $cleanup
    return $st
end
