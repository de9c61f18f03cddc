# Bash completion for arcfilter: the subcommands, each one's options, the
# file IDs after --file-id, and files or folders where a path goes. Plain
# bash: it needs no bash-completion helpers. Installed as
# bash-completion/completions/arcfilter, it is loaded when arcfilter is
# first completed; it can also be sourced as it is.

_arcfilter_global_options='--filter-library --memory --version -h --help'
_arcfilter_list_options='-h --help --json --csv --file-id --password-file -r --recursive --max-depth --max-inner-bytes --max-entries --max-decoded-bytes --inner-memory'
_arcfilter_extract_options='-h --help --all -o --output --stdout -d --directory -f --force -q --quiet -j --jobs --file-id --password-file -r --recursive --max-depth --max-inner-bytes --max-entries --inner-memory'
_arcfilter_info_options='-h --help'
_arcfilter_scan_options='-h --help --files-from -j --jobs --password-file --json -v --verbose -r --recursive --max-depth --max-inner-bytes --max-entries --max-decoded-bytes --inner-memory'

# Options that take a value: the word after one is that value.
_arcfilter_takes_value() {
    case $1 in
        --filter-library | --memory | -o | --output | -d | --directory | --file-id | -j | --jobs | --files-from | --password-file | \
            --max-depth | --max-inner-bytes | --max-entries | --max-decoded-bytes | --inner-memory)
            return 0
            ;;
    esac
    return 1
}

# _arcfilter_reply KIND WORD: COMPREPLY from KIND (files, folders, or a word
# list), one candidate per line so that names with spaces stay whole.
_arcfilter_reply() {
    local kind=$1 cur=$2
    case $kind in
        files)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        folders)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        *)
            mapfile -t COMPREPLY < <(compgen -W "$kind" -- "$cur")
            ;;
    esac
}

_arcfilter() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev='' i word sub='' positionals=0 options_end=0
    COMPREPLY=()
    if ((COMP_CWORD > 0)); then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
    # --option=value: bash splits the word at '=' (COMP_WORDBREAKS).
    if [[ $cur == '=' ]]; then
        cur=''
    elif [[ $prev == '=' ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The subcommand, and how many words it has taken that are no option
    # or option value.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == '=' ]]; then
            continue
        elif ((options_end)); then
            positionals=$((positionals + 1))
        elif [[ $word == -- ]]; then
            options_end=1
        elif _arcfilter_takes_value "$word"; then
            # The value is the next word, or the one after "=".
            [[ ${COMP_WORDS[i + 1]} == '=' ]] && i=$((i + 1))
            i=$((i + 1))
        elif [[ $word == -* ]]; then
            :
        elif [[ -z $sub ]]; then
            case $word in
                list | extract | info | scan) sub=$word ;;
            esac
        else
            positionals=$((positionals + 1))
        fi
    done

    if ((!options_end)); then
        case $prev in
            --filter-library | -o | --output | --files-from | --password-file)
                _arcfilter_reply files "$cur"
                return 0
                ;;
            -d | --directory)
                _arcfilter_reply folders "$cur"
                return 0
                ;;
            --file-id)
                _arcfilter_reply '1820 1826 1827' "$cur"
                return 0
                ;;
            --memory | -j | --jobs | --max-depth | --max-inner-bytes | --max-entries | --max-decoded-bytes | --inner-memory)
                return 0
                ;;
        esac
    fi

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            _arcfilter_reply "$_arcfilter_global_options" "$cur"
        else
            _arcfilter_reply 'list extract info scan' "$cur"
        fi
        return 0
    fi

    if [[ $cur == -* ]] && ((!options_end)); then
        local options_name="_arcfilter_${sub}_options"
        _arcfilter_reply "${!options_name}" "$cur"
        return 0
    fi
    case $sub in
        list) _arcfilter_reply files "$cur" ;;
        # The archive, then entry numbers, which are not completed.
        extract) ((positionals == 0)) && _arcfilter_reply files "$cur" ;;
        scan) ((positionals == 0)) && _arcfilter_reply folders "$cur" ;;
    esac
    return 0
}

complete -F _arcfilter arcfilter
