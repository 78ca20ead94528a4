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
    # The cd file lives in a private directory of its own, which every way
    # out removes: a program resumed with fg after the function has given
    # up on it finds nowhere to write, and says so.
    set -l cddir (command mktemp -d $tmpdir/vosket.XXXXXXXX)
    if test $status -ne 0; or test -z "$cddir"
        echo '* Cannot create a temporary directory.' >&2
        return 3
    end

    # After Ctrl-C fish stops running this function, so a handler removes
    # the directory at the next prompt or when fish itself gets the signal.
    set -l cleanup __vosket_cleanup_(string replace -r '.*/' '' -- $cddir | string replace -a . _)
    function $cleanup --on-event fish_prompt --on-signal INT --on-signal HUP --on-signal TERM \
        --inherit-variable cddir --inherit-variable cleanup
        command rm -rf -- $cddir
        functions -e $cleanup
        # A handler keeps fish from ending on HUP (a closed terminal) or
        # TERM; now that it is gone, the signal ends fish as it would have.
        switch "$argv[1]"
            case SIGHUP SIGTERM
                command kill -s (string replace SIG '' -- $argv[1]) $fish_pid
        end
    end

    # At Ctrl-Z fish goes on with this function at once, and the status it
    # gives is not the program's (the last status stays, or 0 or 1 by
    # version): a stopped program shows as a new job.  It gets the status
    # bash gives a job stopped by Ctrl-Z.
    set -l jobs_before (jobs -p 2>/dev/null)
    begin
        set -lx VOSKET_CD_FILE $cddir/cd
        command vosket $argv
    end
    set -l st $status
    for job in (jobs -p 2>/dev/null)
        if not contains -- $job $jobs_before
            set st 148
        end
    end

    # Only a run that ended well moves the shell: not one cut short by
    # Ctrl-C, nor one stopped by Ctrl-Z.
    if test $st -eq 0 -a -s $cddir/cd
        # -N keeps any newlines at the end of the path.
        set -l dir (string collect -N < $cddir/cd)
        __vosket_enter $dir
        or set st 3
    end
    command rm -rf -- $cddir
    functions -e $cleanup
    return $st
end

# Enters the directory the program wrote, with fish's own cd (so that "cd -"
# and prevd come back), and makes sure fish stands in that very directory:
# the program entered it name by name without following a link, but cd goes
# by the path again, and a directory swapped for a link in the meantime
# would lead elsewhere.  Then fish goes back to where it was.
function __vosket_enter --argument-names dir
    set -l back $PWD
    set -l prev $dirprev
    # fish's cd takes every path whole, and no path longer than PATH_MAX (it
    # says so past any redirection).  A character is at most four bytes:
    # only a long path needs counting.
    if test (string length -- $dir) -ge 1024
        and test (printf '%s' $dir | command wc -c) -ge 4096
        echo '* fish cannot enter a directory whose path is longer than 4095 bytes; the shell stays where it is.' >&2
        return 1
    end
    cd -- $dir
    or return 1
    if test (builtin pwd -P | string collect -N) = "$dir"\n
        return 0
    end
    echo '* The way into the directory changed while the shell followed (a link was put in its place); the shell went back.' >&2
    cd -- $back
    set -g dirprev $prev
    return 1
end
