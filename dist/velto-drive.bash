# bash completion for velto-drive                           -*- shell-script -*-
# Installed where bash-completion loads it on first use of the command, so its
# helpers (_init_completion, _filedir) are at hand.

# The paths that `velto-drive conflicts` (with $1 conflicts) or `velto-drive
# trash` (with $1 trash) lists, one a line, for the configuration that the
# command line names with --config or --instance: what resolve --path and
# restore --path take. The program is the one being completed.
_velto_drive_listed()
{
    local program=${words[0]/#\~/$HOME} listing=$1 i
    local config=()
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
            --config | --instance) config+=("${words[i]}" "${words[i + 1]}") ;;
        esac
    done
    local line before=""
    # conflicts: "  PATH" followed by "      local copy: COPY".
    # trash: "  TIME  SIZE  PATH", the time as the trash names it.
    local trashed='^  [0-9-]{10}T[0-9-]{8}[.][0-9]{3}Z +[0-9.]+ [KMGT]?i?B  (.*)$'
    while IFS= read -r line; do
        if [[ $listing == conflicts ]]; then
            if [[ $line == "      local copy: "* && $before == "  "* ]]; then
                printf '%s\n' "${before#  }"
            fi
            before=$line
        elif [[ $line =~ $trashed ]]; then
            printf '%s\n' "${BASH_REMATCH[1]}"
        fi
    done < <("$program" "$listing" "${config[@]}" 2>/dev/null)
}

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
        --path)
            local listing=conflicts path
            [[ ${words[1]} == restore ]] && listing=trash
            [[ ${words[1]} == resolve || ${words[1]} == restore ]] || return
            COMPREPLY=()
            while IFS= read -r path; do
                [[ $path == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$path")")
            done < <(_velto_drive_listed "$listing" | LC_ALL=C sort -u)
            return
            ;;
        --server | --email | --password | --remote-base | --interval | \
            --exclude | --up-limit | --down-limit | --connections | \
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
        resolve) options="--path --keep $files" ;;
        trash) options="$files --json" ;;
        restore) options="--path --at $files" ;;
        *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
} &&
    complete -F _velto_drive velto-drive
