#!/bin/sh
# Builds the benchmarks in Release mode and measures the local side of a pass on a generated
# tree of 100,000 files in 10,000 folders. Run from anywhere; safe to run twice.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
  -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_scan -j2 >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
"$build/bench/bench_scan" "$scratch" "$@"
