# fish completion for vosket.
#
# fish loads it from PREFIX/share/fish/vendor_completions.d when that
# directory is on fish_complete_path: ~/.local/share/fish/vendor_completions.d
# always is; fish 3.x has PREFIX/share/fish/vendor_completions.d there only
# when XDG_DATA_DIRS names PREFIX/share.  Otherwise put this line in
# ~/.config/fish/config.fish:
#
#     set -p fish_complete_path /usr/local/share/fish/vendor_completions.d
#
# Prepended: fish takes the first completion it finds, and the one it makes
# itself from the manual page, which offers no names, would come first.
#
# At the first word it offers the option words l, d and m (and --help,
# --version, --rebuild, --watch, --pick, --paths and --paths0 to a word
# that starts with -); at every word, the names in the current drive's
# index that contain the word, whatever their case.  The names come from
# the program (not from the shell function of the same name): vosket
# --complete TEXT prints them, one a line.
#
# Its functions are named __vosket_comp_*, so that none of them replaces one
# of the shell function's file (vosket.fish), or the other way round.

function __vosket_comp_first_word
    test (count (commandline -opc)) -eq 1
end

# The names for the word at the cursor, unescaped as fish will pass it.  A
# tab would cut a name into name and description, so such a name is left
# out.
function __vosket_comp_names
    set -l text (commandline -ct | string unescape)
    command vosket --complete "$text" 2>/dev/null | string match -v -- '*	*'
end

complete -c vosket -f
complete -c vosket -n __vosket_comp_first_word -a l -d 'List every match'
complete -c vosket -n __vosket_comp_first_word -a d -d 'Look at directory names only'
complete -c vosket -n __vosket_comp_first_word -a m -d 'Record the index anew first'
complete -c vosket -n __vosket_comp_first_word -l help -d 'Show the usage screen'
complete -c vosket -n __vosket_comp_first_word -l version -d 'Show the name and version'
complete -c vosket -n __vosket_comp_first_word -l rebuild -d 'Record the index of every drive'
complete -c vosket -n __vosket_comp_first_word -l watch -d 'Keep the index of every drive current'
complete -c vosket -n __vosket_comp_first_word -l pick -d 'The live finder alone, or choose among the directories that hold a match'
complete -c vosket -n __vosket_comp_first_word -l paths -d 'Write the paths of the matches, one a line'
complete -c vosket -n __vosket_comp_first_word -l paths0 -d 'Write the paths of the matches, each ended by a NUL'
complete -c vosket -a '(__vosket_comp_names)'
