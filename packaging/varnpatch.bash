# Bash completion for varnpatch: its commands, each command's options, thread counts, and
# file names (for a PATCH, patches and folders first). Installed as
# share/bash-completion/completions/varnpatch, where bash-completion loads it the first time
# varnpatch is completed; it needs nothing of bash-completion's own functions.

# Whether $1 is an option whose value is the next word: prints "o" (a file), "T" (a count)
# or "M" (a size of memory).
# In a group of short options the first o or T takes the rest of the word as its value, or
# the next word when it comes last ("-qo FILE").
_varnpatch_value_of() {
    case $1 in
    --output) echo o ;;
    --threads) echo T ;;
    --memory) echo M ;;
    --* | -) return 1 ;;
    -*)
        local short=${1:1}
        local head=${short%%[oT]*}
        [[ $head != "$short" && ${#head} -eq $((${#short} - 1)) ]] || return 1
        echo "${short: -1}"
        ;;
    *) return 1 ;;
    esac
}

# Offers file names that start with $2; with $1 "patch", patches (*.vrn) and folders, or
# every file when there are none.
_varnpatch_files() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    if [[ $1 == patch ]]; then
        COMPREPLY=($(compgen -d -X '*.vrn' -- "$2") $(compgen -f -X '!*.vrn' -- "$2"))
        ((${#COMPREPLY[@]})) && return
    fi
    COMPREPLY=($(compgen -f -- "$2"))
}

_varnpatch() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # The value of an option: "-o FILE", "-T N", or "--output=FILE", which reaches us as
    # three words where '=' breaks words, as one word (the offers then start with
    # "--output=") elsewhere.
    local value= joined=
    if [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        case ${COMP_WORDS[COMP_CWORD - 2]} in
        --output) value=o ;;
        --threads) value=T ;;
        --memory) value=M ;;
        esac
    elif [[ $cur == --output=* || $cur == --threads=* || $cur == --memory=* ]]; then
        joined=${cur%%=*}=
        value=$(_varnpatch_value_of "${cur%%=*}")
        cur=${cur#*=}
    else
        value=$(_varnpatch_value_of "$prev")
    fi
    if [[ -n $value ]]; then
        if [[ $value == o ]]; then
            _varnpatch_files any "$cur"
        elif [[ $value == M ]]; then
            COMPREPLY=($(compgen -W "256M 512M 1G 2G 4G 8G 16G" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16" -- "$cur"))
        fi
        [[ -n $joined ]] && COMPREPLY=("${COMPREPLY[@]/#/$joined}")
        return 0
    fi

    # The command, and how many operands stand before the word being completed.
    local command= operands=0 options_done= i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $options_done && $word == -?* ]]; then
            if [[ $word == -- ]]; then
                options_done=1
            elif [[ ${COMP_WORDS[i + 1]} == = ]]; then
                ((i += 2))
            elif _varnpatch_value_of "$word" >/dev/null; then
                ((i++))
            fi
        elif [[ -z $command ]]; then
            command=$word
        else
            ((operands++))
        fi
    done

    # A lone "-" is taken for the start of an option ("-<Tab>"), though as a PATCH it also
    # stands for standard input.
    if [[ -z $options_done && $cur == -* ]]; then
        local offered
        case $command in
        create) offered="-c --compact -o --output -f --force -q --quiet -T --threads --memory" ;;
        apply) offered="-o --output -f --force -q --quiet -T --threads --in-place" ;;
        check) offered="-q --quiet -T --threads" ;;
        info) offered="-q --quiet --list" ;;
        '') offered="-h --help -V --version" ;;
        esac
        COMPREPLY=($(compgen -W "$offered" -- "$cur"))
        return
    fi

    # The third operand of create and apply is the output, as -o gives it.
    case $command in
    '') COMPREPLY=($(compgen -W "create apply check info" -- "$cur")) ;;
    create) ((operands < 3)) && _varnpatch_files any "$cur" ;;
    apply | check)
        if ((operands == 0)); then
            _varnpatch_files any "$cur"
        elif ((operands == 1)); then
            _varnpatch_files patch "$cur"
        elif ((operands == 2)) && [[ $command == apply ]]; then
            _varnpatch_files any "$cur"
        fi
        ;;
    info) ((operands == 0)) && _varnpatch_files patch "$cur" ;;
    esac
    return 0
}

complete -F _varnpatch varnpatch
