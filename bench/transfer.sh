#!/bin/sh
# Builds the transfer benchmark in Release mode and moves a 1 GiB file up to and down from a
# local Apache mod_dav server, next to curl moving the same file; then the same amount in four
# parts at once over four connections, next to curl -Z. Needs apache2 and curl. Run from
# anywhere; safe to run twice. Optional arguments: the size in MiB, the rounds (best is shown).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-transfer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
  -DVELTO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target bench_transfer -j2 >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
"$build/bench/bench_transfer" "$scratch" "$@"
