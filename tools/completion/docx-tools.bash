# SPDX-License-Identifier: MIT
# docx-tools.bash -- bash completion for docx-tools: its commands, each command's options, and files.
# shellcheck shell=bash

# The files whose names end in one of the extensions given (any letter case),
# and the folders, that start with the word being completed; with no
# extension, every file.
_docx_tools_files() {
    local cur=$1 ext pattern=''
    shift
    for ext in "$@"; do
        local i upper=${ext^^} glob=''
        for ((i = 0; i < ${#ext}; i++)); do glob+="[${ext:i:1}${upper:i:1}]"; done
        pattern+="${pattern:+|}*.$glob"
    done
    compopt -o filenames 2>/dev/null
    if [[ -z $pattern ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(shopt -s extglob; compgen -f -X "!@($pattern)" -- "$cur")
}

_docx_tools() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='content tables info write merge replace fill convert help'
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
        return
    fi

    local command=${COMP_WORDS[1]} flags values
    case $command in
        content) flags='--plain' values='--to --extract-media' ;;
        tables | info) flags='--pretty' values='' ;;
        write) flags='--plain' values='-o --output --to --resource-path' ;;
        merge) flags='' values='-o --output' ;;
        replace) flags='--ignore-case --whole-word --all-parts --regex' values='-o --output' ;;
        fill) flags='--ignore-case --whole-word --all-parts' values='-o --output' ;;
        convert) flags='-r --recursive --resume' values='--out-dir --jsonl --to --jobs --timeout --max-memory' ;;
        help)
            ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
            return
            ;;
        *) return ;;
    esac

    # The value of an option.
    if [[ " $values " == *" $prev "* ]]; then
        case $command:$prev in
            content:--to) mapfile -t COMPREPLY < <(compgen -W 'gfm markdown plain text' -- "$cur") ;;
            write:--to) mapfile -t COMPREPLY < <(compgen -W 'gfm markdown plain' -- "$cur") ;;
            convert:--to) mapfile -t COMPREPLY < <(compgen -W 'gfm markdown plain text tables info' -- "$cur") ;;
            *:-o | *:--output) _docx_tools_files "$cur" docx ;;
            *:--jsonl) _docx_tools_files "$cur" ;;
            *:--extract-media | *:--resource-path | *:--out-dir)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                ;;
        esac
        return
    fi

    # Which operand this word is: options and their values do not count, and
    # after "--" every word is an operand.
    local i word operand=0 options=1
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((options)) && [[ $word == -- ]]; then
            options=0
        elif ((options)) && [[ " $values " == *" $word "* ]]; then
            ((i++))
        elif ! ((options)) || [[ $word != -?* ]]; then
            ((operand++))
        fi
    done
    if ((options)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags $values --help" -- "$cur")
        return
    fi

    case $command:$operand in
        write:0) _docx_tools_files "$cur" md markdown txt ;;
        fill:1) _docx_tools_files "$cur" json ;;
        replace:0 | fill:0 | content:0 | tables:0 | info:0 | merge:* | convert:*)
            _docx_tools_files "$cur" docx
            ;;
    esac
}

complete -F _docx_tools docx-tools
