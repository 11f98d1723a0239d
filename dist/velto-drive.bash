# bash completion for velto-drive                           -*- shell-script -*-
# Installed where bash-completion loads it on first use of the command, so its
# helpers (_init_completion, _filedir) are at hand.

_velto_drive()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'login run watch status conflicts
            resolve history trash restore check help version --help --version' -- "$cur")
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
        --password-command)
            # The command's own name; its arguments are the user's.
            mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
            return
            ;;
        --instance)
            # The configurations beside the default one, by name.
            local folder=${XDG_CONFIG_HOME:-$HOME/.config}/velto-sync
            [[ ${XDG_CONFIG_HOME:-} == /* ]] || folder=$HOME/.config/velto-sync
            local names=()
            local file
            for file in "$folder"/*.json; do
                [[ -f $file ]] && names+=("$(basename "$file" .json)")
            done
            mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
            return
            ;;
        --server | --email | --password | --remote-base | --interval | \
            --exclude | --up-limit | --down-limit | --connections | --path | \
            --limit | --at)
            # A value only the user knows.
            return
            ;;
    esac

    local overrides='--server --email --password --password-command --dir --remote-base'
    local files='--config --instance'
    local watching="$files $overrides --interval --exclude --up-limit
        --down-limit --connections --ca-file --json"
    local options
    case ${words[1]} in
        login) options="$overrides $files --ca-file" ;;
        run) options="$watching --dry-run --allow-mass-delete" ;;
        watch) options=$watching ;;
        status) options="$files $overrides --ca-file --json" ;;
        check) options="$files $overrides --ca-file" ;;
        conflicts) options="$files --json" ;;
        history) options="$files --limit --json" ;;
        resolve) options="--path --keep --all $files" ;;
        trash) options="$files" ;;
        restore) options="--path --at $files" ;;
        *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
} &&
    complete -F _velto_drive velto-drive
