# What the benchmarks that run velto-drive against a local Apache server share. Sourced, with
# `root` set to the repository, by scripts that run under `set -euo pipefail`.

# build_release SOURCE BUILD: a Release build of velto-drive alone, at BUILD/velto-drive.
build_release() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" --target velto_drive -j2 >/dev/null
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

now() { date +%s.%N; }
seconds=0
# Runs a command with its output kept aside and sets `seconds` to its wall time.
timed() {
  local start end
  start=$(now)
  if ! "$@" >"$scratch/last.out" 2>&1; then
    echo "failed: $*" >&2
    tail -n 20 "$scratch/last.out" >&2
    exit 1
  fi
  end=$(now)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

# Marks the end of Apache's access log, at `access_log`, for a count of what follows.
log_mark=0
mark_log() { log_mark=$(wc -l <"$access_log"); }
