#!/bin/sh
# The zsh completion parses, compinit finds it on the function path by its file name and binds
# it to the command, and its --path values are what conflicts and trash list.
# Usage: zsh_completion_test.sh <completion file> <velto-drive binary>
if ! command -v zsh >/dev/null; then
    echo "skipped: zsh is not installed"
    exit 77
fi
zsh -n "$1" || exit 1

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cp "$1" "$scratch/_velto-drive"
bound=$(ZDOTDIR=$scratch zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit
    compinit -u -D -d "$1/.zcompdump"; print -r -- "$_comps[velto-drive]"' zsh "$scratch")
if [ "$bound" != "_velto-drive" ]; then
    echo "FAIL: compinit binds velto-drive to \"$bound\", not _velto-drive"
    exit 1
fi

# A configuration with two conflicts and a trash, and an instance "photos" with a trash of its
# own, in a home of the test's own; the program under its own name.
mkdir -p "$scratch/bin" "$scratch/home/.config/velto-sync" "$scratch/drive/.velto-sync" \
    "$scratch/photos/.velto-sync"
ln -s "$(realpath "$2")" "$scratch/bin/velto-drive"
for name in config:drive photos:photos; do
    printf '{"serverUrl": "http://127.0.0.1:9", "email": "e@example.org", "localDir": "%s"}' \
        "$scratch/${name#*:}" >"$scratch/home/.config/velto-sync/${name%%:*}.json"
done
printf '%s' '[{"path": "a.txt", "conflictCopy": "a (conflict).txt", "detectedMs": 1},
  {"path": "docs/plan b.txt", "conflictCopy": "docs/plan b (conflict).txt", "detectedMs": 2}]' \
    >"$scratch/drive/.velto-sync/conflicts.json"
for item in drive:2024-05-01T09-30-00.123Z/docs/report drive:2024-05-02T10-00-00.000Z/docs/report \
    drive:2024-05-02T10-00-00.000Z/notes.txt photos:2024-05-03T08-00-00.000Z/p.jpg; do
    file=$scratch/${item%%:*}/.velto-sync/trash/${item#*:}
    mkdir -p "$(dirname "$file")"
    printf 'bytes' >"$file"
done

# The values offered for the last word of a command line (the words after the program), one a
# line: the completion is loaded with stand-ins for the completion system's functions, as the
# option state finds it (the command first), and its --path action is run.
offers() {
    HOME=$scratch/home PATH=$scratch/bin:$PATH zsh -f -c '
        completion=$1; shift
        _arguments() { return 1 }
        _describe() { : }
        _wanted() { shift 3; "$@" }
        compadd() { [[ $1 == -a ]] && print -rl -- "${(@P)2}" }
        complete() {
            local -a words
            words=(velto-drive)
            source $completion
            words=("$@")
            CURRENT=$#
            case $words[1] in
                (resolve) _velto_drive_listed conflicts ;;
                (restore) _velto_drive_listed trash ;;
            esac
        }
        complete "$@"' zsh "$scratch/_velto-drive" "$@" | LC_ALL=C sort | paste -sd '|'
}
failures=0
check() {
    want=$1
    shift
    got=$(offers "$@")
    if [ "$got" != "$want" ]; then
        printf 'FAIL: velto-drive %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
        failures=$((failures + 1))
    fi
}
check 'a.txt|docs/plan b.txt' resolve --path ''
check 'a.txt|docs/plan b.txt' resolve --keep local --path ''
check '' resolve --instance photos --path ''
check 'docs/report|notes.txt' restore --path ''
check 'p.jpg' restore --instance photos --path ''
check 'p.jpg' restore --config "$scratch/home/.config/velto-sync/photos.json" --path ''
if [ "$failures" -gt 0 ]; then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "zsh completion parses, is bound to velto-drive and offers the listed paths"
