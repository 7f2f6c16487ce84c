# Bash completion for the korvane programs: kvsave, kvload, kvlist, kvtime,
# kvpad, kvpocket, kvimage, kvmkcard and kvweb. Installed once for each program's name, where
# bash-completion loads it when the program is first completed; sourcing it
# by hand works too. Needs nothing from bash-completion itself.
#
# The options come from the program's own --help (so a new option completes
# without a change here); the values and file kinds are known here.

# Card image files and single saves, by their usual extensions; either case.
_korvane_card_exts='mcr|mc|mcd|gme|mem|vgs|vmp|mcx|psx|bin|ddf|srm'
_korvane_save_exts='mcs|psv|ps1|mcb|mcx|pda'

# The completions of WORD among LIST (words between blanks or newlines).
_korvane_words()
{
    local -a found
    mapfile -t found < <(compgen -W "$1" -- "$2")
    COMPREPLY+=("${found[@]}")
}

# Directories, and files whose extension matches the pattern EXTS (any
# extension when EXTS is empty), for WORD.
_korvane_files()
{
    local exts=$1 cur=$2 IFS=$'\n' name
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$cur"))
    if [[ -z $exts ]]; then
        COMPREPLY+=($(compgen -f -- "$cur"))
        return
    fi
    local nocase=0
    shopt -q nocasematch && nocase=1
    shopt -s nocasematch
    for name in $(compgen -f -- "$cur"); do
        [[ ! -d $name && $name =~ \.($exts)$ ]] && COMPREPLY+=("$name")
    done
    ((nocase)) || shopt -u nocasematch
}

# The options the program names in its --help: words at the start of a help
# line, and the long forms after a comma ("-h, --help  ...  --version").
_korvane_options()
{
    local program=$1 help
    help=$("$program" --help 2>/dev/null) || true
    [[ -n $help ]] || help='-lpt -con -tap -del -h --help --version'
    printf '%s\n' "$help" | grep -oE '(^ +|, +|; +|\[)--?[A-Za-z][-A-Za-z]*' | sed -E 's/^[][ ,;]+//' | sort -u
}

# Values of the bus options that every card tool and kvpad take.
_korvane_bus_value()
{
    case $1 in
        -lpt | -LPT) _korvane_words '1 2 3' "$2" ;;
        -con | -CON) _korvane_words '1 2 3 4 5 6 7 8' "$2" ;;
        -tap | -TAP) _korvane_words 'A B C D' "$2" ;;
        -del | -DEL) _korvane_words '1 2 3 4 5 6 7 8 9 10' "$2" ;;
        *) return 1 ;;
    esac
}

# KORVANE_PORT is not completed here: bash completes the value of an
# assignment in front of a command itself, as a file name, and asks no
# completion function. It still helps with the forms' paths, since it breaks
# words at ':' and '=': KORVANE_PORT=serial:/dev/ttyA<Tab>,
# KORVANE_PORT=sim:card@1A=my<Tab>. Each tool's --help lists the forms.

# The words of the command line as the program will see them: bash breaks
# words at ':' for completion (COMP_WORDBREAKS), so "card:1B" comes as
# "card" ":" "1B"; pieces with no blank between them in COMP_LINE are put
# back together around a ':'. Sets _korvane_line (the words) and
# _korvane_at (the index of the word completed).
_korvane_join_words()
{
    _korvane_line=() _korvane_at=$COMP_CWORD
    if [[ -z ${COMP_LINE-} ]]; then
        _korvane_line=("${COMP_WORDS[@]}")
        return
    fi
    local line=$COMP_LINE i word blank n
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        blank=0
        while [[ $line == [[:space:]]* ]]; do
            line=${line:1}
            blank=1
        done
        n=${#_korvane_line[@]}
        if ((i > 0 && !blank)) && [[ $word == :* || ${_korvane_line[n - 1]} == *: ]]; then
            _korvane_line[n - 1]+=$word
        else
            _korvane_line+=("$word")
        fi
        line=${line:${#word}}
        ((i == COMP_CWORD)) && _korvane_at=$((${#_korvane_line[@]} - 1))
    done
}

# The card as kvimage's FILE: card: (the one the bus options or settings
# name) and card:PS (controller port P, slot S), for WORD.
_korvane_card()
{
    local cur=$1 port slot forms=
    if [[ $cur == card:* ]]; then
        for port in 1 2 3 4 5 6 7 8; do
            for slot in A B C D; do
                forms+=" card:$port$slot"
            done
        done
        _korvane_words "$forms" "$cur"
    else
        _korvane_words card: "$cur"
    fi
}

_korvane_complete()
{
    local _korvane_line _korvane_at
    _korvane_join_words
    local program=${_korvane_line[0]} cur=${_korvane_line[_korvane_at]} prev=
    ((_korvane_at > 0)) && prev=${_korvane_line[_korvane_at - 1]}
    COMPREPLY=()
    program=${program/#\~/$HOME}
    local name=${program##*/}

    # The words before the one completed, options and their values left out.
    local -a operands=()
    local i word
    for ((i = 1; i < _korvane_at; i++)); do
        word=${_korvane_line[i]}
        case $word in
            -lpt | -con | -tap | -del | -LPT | -CON | -TAP | -DEL | -polls | --format | --time) ((i++)) ;;
            -shock) ((i += 2)) ;;
            -*) ;;
            *) operands+=("$word") ;;
        esac
    done

    case $name in
        kvsave | kvload | kvlist | kvtime | kvpad)
            _korvane_bus_value "$prev" "$cur" && return 0
            case $prev in -polls) return 0 ;; esac
            if ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == -shock ]]; then return 0; fi
            [[ $prev == -shock ]] && return 0
            # A card image file where the usage line takes one, else options.
            if [[ $cur != -* ]] && "$program" --help 2>/dev/null | grep -E '^Use: ' | grep -qE 'FILE|IMAGE'; then
                _korvane_files "$_korvane_card_exts" "$cur"
            else
                _korvane_words "$(_korvane_options "$program")" "$cur"
            fi
            ;;
        kvimage)
            _korvane_bus_value "$prev" "$cur" && return 0
            if [[ $prev == --format ]]; then
                [[ ${operands[0]} == export ]] && _korvane_words 'mcs ps1 psv mcb mcx pda raw' "$cur" ||
                    _korvane_words 'raw gme vgs vmp mcx' "$cur"
                return 0
            fi
            if [[ $cur == -* ]]; then
                _korvane_words "$(_korvane_options "$program")" "$cur"
                return 0
            fi
            if ((${#operands[@]} == 0)); then
                local commands
                commands=$("$program" --help 2>/dev/null | sed -n -E 's/^  ([a-z][a-z-]*) .*/\1/p')
                [[ -n $commands ]] || commands='list check convert export import delete undelete repair icons'
                _korvane_words "$commands" "$cur"
                return 0
            fi
            local command=${operands[0]} n=${#operands[@]}
            case $command:$n in
                restore-frames:1) _korvane_card "$cur" ;;
                restore-frames:2) _korvane_files frames "$cur" ;;
                *:1 | convert:2 | check:*)
                    _korvane_card "$cur"
                    _korvane_files "$_korvane_card_exts" "$cur"
                    ;;
                export:2 | delete:2 | undelete:2) _korvane_words '1 2 3 4 5 6 7 8 9 10 11 12 13 14 15' "$cur" ;;
                export:3 | import:2) _korvane_files "$_korvane_save_exts" "$cur" ;;
                icons:2) compopt -o filenames 2>/dev/null; COMPREPLY+=($(compgen -d -- "$cur")) ;;
            esac
            ;;
        kvpocket)
            _korvane_bus_value "$prev" "$cur" && return 0
            if [[ $prev == --time ]]; then
                _korvane_words 'now' "$cur"
                return 0
            fi
            if [[ $cur == -* ]]; then
                _korvane_words "$(_korvane_options "$program")" "$cur"
            elif ((${#operands[@]} == 0)); then
                local commands
                commands=$("$program" --help 2>/dev/null |
                    sed -n -E '/^Commands:/,/^Options:/ s/^  ([a-z][a-z-]*)( .*)?$/\1/p')
                [[ -n $commands ]] || commands='info set-clock bios'
                _korvane_words "$commands" "$cur"
            elif [[ ${operands[0]} == bios ]] && ((${#operands[@]} == 1)); then
                _korvane_files '' "$cur"
            fi
            ;;
        kvmkcard)
            if [[ $cur == -* ]]; then
                _korvane_words "$(_korvane_options "$program")" "$cur"
                return 0
            fi
            local n=${#operands[@]}
            if ((n == 0)); then
                _korvane_words 'demo lister badsum relinked lostheader blank random untidy' "$cur"
            elif [[ ${operands[0]} == random || ${operands[0]} == untidy ]] && ((n == 1)); then
                return 0 # the seed
            else
                _korvane_files "$_korvane_card_exts" "$cur"
            fi
            ;;
        kvweb)
            # A port and an address are the user's own; DIR is a directory.
            case $prev in --port | --listen) return 0 ;; esac
            if [[ $cur == -* ]]; then
                _korvane_words "$(_korvane_options "$program")" "$cur"
            else
                compopt -o filenames 2>/dev/null
                COMPREPLY+=($(compgen -d -- "$cur"))
            fi
            ;;
    esac
    # Bash puts a completion in place of what follows the word's last ':'
    # only: that much is cut off the front of each.
    if [[ $cur == *:* && ${COMP_WORDBREAKS-} == *:* ]]; then
        local before=${cur%"${cur##*:}"}
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$before"}
        done
    fi
    return 0
}

complete -F _korvane_complete kvsave kvload kvlist kvtime kvpad kvpocket kvimage kvmkcard kvweb
