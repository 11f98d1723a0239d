# bash completion for velto-drive                           -*- shell-script -*-
# Installed where bash-completion loads it on first use of the command, so its
# helpers (_init_completion, _filedir) are at hand.

_velto_drive()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'login run watch status conflicts
            resolve history trash restore help version --help --version' -- "$cur")
        return
    fi

    case $prev in
        --config | --ca-file)
            _filedir
            return
            ;;
        --dir)
            _filedir -d
            return
            ;;
        --keep)
            mapfile -t COMPREPLY < <(compgen -W 'local remote both' -- "$cur")
            return
            ;;
        --server | --email | --password | --remote-base | --interval | \
            --exclude | --up-limit | --down-limit | --connections | --path | \
            --limit | --at)
            # A value only the user knows.
            return
            ;;
    esac

    local overrides='--server --email --password --dir --remote-base'
    local watching="--config $overrides --interval --exclude --up-limit
        --down-limit --connections --ca-file"
    local options
    case ${words[1]} in
        login) options="$overrides --config --ca-file" ;;
        run) options="$watching --dry-run --allow-mass-delete" ;;
        watch) options=$watching ;;
        status) options="--config $overrides --ca-file" ;;
        conflicts) options='--config' ;;
        history) options='--config --limit' ;;
        resolve) options='--path --keep --config' ;;
        trash) options='--config' ;;
        restore) options='--path --at --config' ;;
        *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
} &&
    complete -F _velto_drive velto-drive
