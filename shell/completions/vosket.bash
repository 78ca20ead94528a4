# bash completion for vosket                               -*- shell-script -*-
# shellcheck shell=bash
#
# bash-completion loads this file by itself from
# PREFIX/share/bash-completion/completions/vosket.  Without bash-completion,
# put this line in ~/.bashrc:
#
#     . /usr/local/share/bash-completion/completions/vosket
#
# At the first word it offers the option words l, d and m (and --help,
# --version, --rebuild, --watch, --pick, --paths and --paths0 to a word
# that starts with -); at every word, the names in the current drive's
# index that contain the word, whatever their case.  The names come from
# the program (not from the shell function of the same name): vosket
# --complete TEXT prints them, one a line.
#
# Every name this file defines but _vosket begins with _vosket_comp_: the
# shell function's file, vosket.sh, defines __vosket_*, and whichever of
# the two is loaded second must replace nothing of the other's.

# Reads the line up to the cursor as the shell will and sets: text, the
# word being completed with its quotes and backslashes taken away; lead,
# the same for the part of it that readline keeps (it replaces only what
# follows an open quote, or a : or = outside quotes); piece, the part that
# it replaces, as typed; quote, the quote still open at the cursor, if any.
_vosket_comp_word() {
    local line=${COMP_LINE:0:COMP_POINT} c i start=0 keep=0
    quote=''
    text='' lead=''
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=''; else text+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=''
            elif [[ $c == "\\" && ${line:i+1:1} == [\"\\\$\`] ]]; then
                text+=${line:i+1:1}
                ((i++))
            else
                text+=$c
            fi
        elif [[ $c == "\\" ]]; then
            text+=${line:i+1:1}
            ((i++))
        elif [[ $c == [\'\"] ]]; then
            quote=$c
            keep=$((i + 1)) lead=$text
        elif [[ $c == [[:blank:]\;\|\&\(\)\<\>] ]]; then
            start=$((i + 1)) keep=$start text='' lead=''
        elif [[ $c == [:=] ]]; then
            text+=$c
            keep=$((i + 1)) lead=$text
        else
            text+=$c
        fi
    done
    # Without an open quote, a quote closed after the last : or = leaves
    # the whole word to readline again.
    if [[ -z $quote && ${line:keep} == *[\'\"]* ]]; then keep=$start lead=''; fi
    piece=${line:keep}
}

# Sets quoted to NAME's part after lead, quoted for where it goes: inside
# the open quote, or as a plain word.
_vosket_comp_quote() {
    local rest=${1:${#lead}}
    case $quote in
        "'") quoted=${rest//\'/\'\\\'\'} ;;
        '"')
            rest=${rest//\\/\\\\} rest=${rest//\"/\\\"}
            rest=${rest//\$/\\\$} quoted=${rest//\`/\\\`}
            ;;
        *) printf -v quoted %q "$rest" ;;
    esac
}

_vosket() {
    local text lead piece quote name quoted common reply nocase=1
    COMPREPLY=()
    _vosket_comp_word
    if ((COMP_CWORD == 1)) && [[ -z $lead ]]; then
        if [[ $text == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version --rebuild --watch --pick --paths --paths0' -- "$text")
        else
            mapfile -t COMPREPLY < <(compgen -W 'l d m' -- "$text")
        fi
    fi
    # A name matches anywhere in it, so it replaces the word whole; only
    # a name that begins with what readline keeps of the word can be put
    # after it (in any case of a to z: the program's match ignores it).
    shopt -q nocasematch || nocase=0
    shopt -s nocasematch
    while IFS= read -r name; do
        [[ $name == "$lead"* ]] || continue
        _vosket_comp_quote "$name"
        COMPREPLY+=("$quoted")
    done < <(command vosket --complete "$text" 2>/dev/null)
    ((nocase)) || shopt -u nocasematch

    # Readline puts the beginning that all replies share in place of the
    # word.  When that does not hold what was typed, the word itself is
    # offered as well, so that it stays.
    ((${#COMPREPLY[@]} > 1)) || return 0
    common=${COMPREPLY[0]}
    for reply in "${COMPREPLY[@]:1}"; do
        while [[ $reply != "$common"* ]]; do common=${common%?}; done
    done
    shopt -s nocasematch
    [[ -z $common || $common == *"$piece"* ]] || COMPREPLY+=("$piece")
    ((nocase)) || shopt -u nocasematch
}

complete -F _vosket vosket
