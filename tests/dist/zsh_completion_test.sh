#!/bin/sh
# The zsh completion parses, and compinit finds it on the function path by its file name
# and binds it to the command. Usage: zsh_completion_test.sh <completion file>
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
echo "zsh completion parses and is bound to velto-drive"
