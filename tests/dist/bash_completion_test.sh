#!/usr/bin/env bash
# The bash completion as bash-completion runs it: for each command line, the words offered.
# Usage: bash_completion_test.sh <completion file> <velto-drive binary>
set -uo pipefail

helpers=/usr/share/bash-completion/bash_completion
if [[ ! -r $helpers ]]; then
    echo "skipped: bash-completion is not installed (scripts/setup installs it)"
    exit 77
fi
# shellcheck source=/dev/null
source "$helpers"
# shellcheck source=/dev/null
source "$1"

# The function the file registers for the command, as bash would find it.
registered=$(complete -p velto-drive 2>/dev/null) || {
    echo "FAIL: the file registers no completion for velto-drive"
    exit 1
}
function=${registered#*-F }
function=${function%% *}

scratch=$(mktemp -d)
# The program, under its own name, and a home of its own: no real configuration is read.
world=$(mktemp -d)
trap 'rm -rf "$scratch" "$world"' EXIT
mkdir "$scratch/certs" "$scratch/sub folder"
touch "$scratch/config.json" "$scratch/ca.pem"
mkdir "$world/bin" "$world/home"
ln -s "$(realpath "$2")" "$world/bin/velto-drive"
export PATH=$world/bin:$PATH HOME=$world/home
unset XDG_CONFIG_HOME

# Completes the last word of the command line and prints the offers, sorted, on one line.
offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" velto-drive "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failures=0
# One row: the expected offers, then the command line whose last word is being completed.
check() {
    local want=$1
    shift
    local got
    got=$(offers "$@")
    if [[ $got != "$want" ]]; then
        printf 'FAIL: velto-drive %s\n  want: %s\n  got:  %s\n' "${*:2}" "$want" "$got"
        failures=$((failures + 1))
    fi
}

check '--help --version check conflicts help history login resolve restore run status trash version watch' \
    velto-drive ''
check 'resolve restore run' velto-drive r
check 'check conflicts' velto-drive c
check '--version' velto-drive --v
check 'both local remote' velto-drive resolve --keep ''
check 'remote' velto-drive resolve --keep re
check 'both local remote' velto-drive resolve --path a.txt --keep ''
check '--config --instance --keep --path' velto-drive resolve ''
check '--ca-file --config --dir --email --instance --password --password-command --remote-base --server' velto-drive login --
check '--allow-mass-delete --ca-file --config --connections --dir --down-limit --dry-run --email --exclude --instance --interval --json --password --password-command --remote-base --server --up-limit' \
    velto-drive run --
check '--ca-file --config --connections --dir --down-limit --email --exclude --instance --interval --json --password --password-command --remote-base --server --up-limit' \
    velto-drive watch --
check '--dir --down-limit --dry-run' velto-drive run --d
check '--ca-file --config --dir --email --instance --json --password --password-command --remote-base --server' velto-drive status ''
check '--ca-file --config --dir --email --instance --password --password-command --remote-base --server' velto-drive check ''
check '--config --instance --json' velto-drive conflicts ''
check '--config --instance --json --limit' velto-drive history ''
check '--config --instance --json' velto-drive trash ''
check '--at --config --instance --path' velto-drive restore ''
check '' velto-drive restore --at ''
check '' velto-drive help ''
check '' velto-drive run --server ''
check '' velto-drive resolve --path ''
check "$scratch/ca.pem $scratch/certs $scratch/config.json $scratch/sub folder" \
    velto-drive run --config "$scratch/"
check "$scratch/ca.pem $scratch/certs $scratch/config.json $scratch/sub folder" \
    velto-drive status --ca-file "$scratch/"
check "$scratch/certs $scratch/sub folder" velto-drive login --dir "$scratch/"
check "$scratch/sub folder" velto-drive watch --dir "$scratch/s"
# Instances are the configurations beside the default one, by name.
mkdir -p "$scratch/xdg/velto-sync"
touch "$scratch/xdg/velto-sync/config.json" "$scratch/xdg/velto-sync/photos.json" \
    "$scratch/xdg/velto-sync/papers.json"
XDG_CONFIG_HOME=$scratch/xdg check 'papers photos' velto-drive watch --instance p
XDG_CONFIG_HOME=$scratch/xdg check 'config papers photos' velto-drive status --instance ''
check 'printf' velto-drive login --password-command printf

# --path offers what conflicts and trash list, for the configuration the line names.
check '' velto-drive resolve --path ''  # no configuration yet
config_folder=$HOME/.config/velto-sync
mkdir -p "$config_folder"
# A configuration for the folder $1, written as the file $2.
configure() {
    printf '{"serverUrl": "http://127.0.0.1:9", "email": "e@example.org", "localDir": "%s"}' \
        "$1" >"$2"
}
configure "$world/drive" "$config_folder/config.json"
configure "$world/photos" "$config_folder/photos.json"
mkdir -p "$world/drive/.velto-sync" "$world/photos/.velto-sync"
printf '%s' '[{"path": "a.txt", "conflictCopy": "a (conflict 2024-05-01T09-30-00Z).txt",
  "detectedMs": 1}, {"path": "docs/plan b.txt",
  "conflictCopy": "docs/plan b (conflict 2024-05-01T09-30-00Z).txt", "detectedMs": 2}]' \
    >"$world/drive/.velto-sync/conflicts.json"
trashed() {
    mkdir -p "$(dirname "$1/.velto-sync/trash/$2/$3")"
    printf 'bytes' >"$1/.velto-sync/trash/$2/$3"
}
trashed "$world/drive" 2024-05-01T09-30-00.123Z 'docs/report one.odt'
trashed "$world/drive" 2024-05-02T10-00-00.000Z 'docs/report one.odt'
trashed "$world/drive" 2024-05-02T10-00-00.000Z notes.txt
trashed "$world/photos" 2024-05-03T08-00-00.000Z p.jpg
check 'a.txt docs/plan\ b.txt' velto-drive resolve --path ''
check 'docs/plan\ b.txt' velto-drive resolve --keep local --path d
check '' velto-drive resolve --instance photos --path ''
check 'docs/report\ one.odt notes.txt' velto-drive restore --path ''
check 'p.jpg' velto-drive restore --instance photos --path ''
check 'p.jpg' velto-drive restore --config "$config_folder/photos.json" --path ''
check '' velto-drive run --path ''

if ((failures > 0)); then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "all completions as expected"
