# What the benchmarks that run velto-drive against a local Apache server share. Sourced, with
# `root` set to the repository, by scripts that run under `set -euo pipefail`.

# build_release SOURCE BUILD: a Release build of velto-drive alone, at BUILD/velto-drive.
build_release() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" --target velto_drive -j2 >/dev/null
}

# build_with_floor SOURCE BUILD: a Release build of velto-drive and the request floor
# (BUILD/bench/bench_sync_floor).
build_with_floor() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
    -DVELTO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" --target velto_drive bench_sync_floor -j2 >/dev/null
}

# Processes the script started that must not outlive it; append each one's pid.
bench_pids=()

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/dav-server" stop "$scratch/server" || true
  rm -rf "$scratch"
}

# make_scratch NAME: sets `scratch` to a new temporary folder, gone on exit together with the
# server started in "$scratch/server" and the processes in `bench_pids`.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  # Apache's worker user has to reach the server's files inside it.
  chmod 0755 "$scratch"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
