# bash completion for reelbox                              -*- shell-script -*-
# reelbox reads flags only before a command's first argument, so flags are
# offered only there. Uses bash-completion's helpers when they are loaded
# (for --flag=value); works without them otherwise.

_reelbox_commands="login upload list ls videos video show edit chapters chapter rm delete remove token tokens mcp install version help"
_reelbox_token_commands="mint create list ls revoke rm delete"

# _reelbox_flags COMMAND: the command's flags; those that take a value end in "=".
_reelbox_flags() {
    case $1 in
        login) echo "--server=" ;;
        upload) echo "--description= --json --password= --privacy= --tag= --title= --wait" ;;
        list | ls | videos | video) echo "--json --limit=" ;;
        show) echo "--json" ;;
        edit) echo "--description= --json --password= --privacy= --title=" ;;
        chapters | chapter) echo "--add= --json --set=" ;;
        rm | delete | remove) echo "--force" ;;
        "token mint" | "token create") echo "--json --label=" ;;
        "token list" | "token ls") echo "--json" ;;
    esac
}

_reelbox_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_reelbox() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
        cur=${words[cword]} prev=${words[cword - 1]}
    fi
    COMPREPLY=()

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$_reelbox_commands" -- "$cur"))
        fi
        return
    fi

    local command=${words[1]} first=2
    if [[ $command == token || $command == tokens ]]; then
        if ((cword == 2)); then
            COMPREPLY=($(compgen -W "$_reelbox_token_commands" -- "$cur"))
            return
        fi
        command="token ${words[2]}" first=3
    fi
    local flags
    flags=$(_reelbox_flags "$command")

    # Read the words before this one as reelbox would: flags (a value flag
    # takes the next word) until "--" or the first argument.
    local i=$first word name value_of= flags_done=false arguments=0
    for ((; i < cword; i++)); do
        word=${words[i]}
        if $flags_done || [[ $word != -?* ]]; then
            arguments=$((arguments + 1))
            flags_done=true
            continue
        fi
        if [[ $word == -- ]]; then
            flags_done=true
            continue
        fi
        name=--${word#"${word%%[!-]*}"}
        if [[ $name != *=* && " $flags " == *" $name= "* ]]; then
            ((i + 1 == cword)) && value_of=$name
            i=$((i + 1))
        fi
    done
    if $split && ! $flags_done; then value_of=$prev; fi

    if [[ -n $value_of ]]; then
        case $value_of in
            --privacy) COMPREPLY=($(compgen -W "public unlisted password private" -- "$cur")) ;;
            --set) _reelbox_files ;;
        esac
        return
    fi
    if ! $flags_done && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        # A value flag completes with its "=" and no space after it.
        if [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && declare -F compopt >/dev/null; then
            compopt -o nospace
        fi
        return
    fi
    ((arguments == 0)) || return
    case $command in
        upload) _reelbox_files ;;
        install) COMPREPLY=($(compgen -W "aspire" -- "$cur")) ;;
    esac
}

complete -F _reelbox reelbox reelbox.exe
