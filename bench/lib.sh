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

# build_revision REV BUILD: a Release build of velto-drive as it was at git revision REV, at
# BUILD/bin/velto-drive; the sources are exported with `git archive` into BUILD/src, anew only
# when REV names another commit.
build_revision() {
  local commit
  commit=$(git -C "$root" rev-parse --verify "$1^{commit}")
  if [ "$(cat "$2/src/.commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$2/src" "$2/bin"
    mkdir -p "$2/src"
    git -C "$root" archive "$commit" | tar -x -C "$2/src"
    echo "$commit" >"$2/src/.commit"
  fi
  build_release "$2/src" "$2/bin"
}

# A free TCP port of 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_delay PORT UPSTREAM RTT: bench/delayproxy.py on PORT in front of UPSTREAM (a port of
# 127.0.0.1), adding RTT milliseconds to each round trip; returns once it answers. Sets
# `delay_pid`; the proxy is stopped on exit.
start_delay() {
  python3 "$root/bench/delayproxy.py" "$1" "$2" "$(awk -v r="$3" 'BEGIN { print r / 2 }')" &
  delay_pid=$!
  bench_pids+=("$delay_pid")
  local _
  for _ in $(seq 1 100); do
    # Any answer from the server behind it will do.
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "the delay proxy on port $1 did not start" >&2
  exit 1
}

# timed COMMAND...: runs the command with its output kept aside in "$scratch/last.out" and sets
# `seconds` to its wall time; a failure ends the script with the output's end.
now() { date +%s.%N; }
seconds=0
timed() {
  local start end
  start=$(date +%s.%N)
  if ! "$@" >"$scratch/last.out" 2>&1; then
    echo "failed: $*" >&2
    tail -n 20 "$scratch/last.out" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

# The requests of Apache's access log (dav-server with VELTO_DAV_ACCESS_LOG=1) since the last
# mark_log: "<connections> <requests> <PROPFIND> <PUT> <GET> <MKCOL>". Needs `access_log`.
log_mark=0
mark_log() { log_mark=$(wc -l <"$access_log"); }
log_counts() {
  tail -n +"$((log_mark + 1))" "$access_log" | awk '
    { ports[$1] = 1; n++; m[$2]++ }
    END { c = 0; for (p in ports) c++
          printf "%d %d %d %d %d %d", c, n, m["PROPFIND"], m["PUT"], m["GET"], m["MKCOL"] }'
}

# proxy_in_front TARGET_PORT SCRIPT ARGS...: starts bench/SCRIPT (a proxy taking its own port,
# TARGET_PORT, then ARGS) on a free loopback port, stopped on exit, and sets `url` to it once
# the account `email` with `password` answers through it.
proxy_in_front() {
  local target=$1 script=$2 port
  shift 2
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 "$root/bench/$script" "$port" "$target" "$@" &
  bench_pids+=("$!")
  url="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    curl -sS -o /dev/null -u "$email:$password" -X PROPFIND -H 'Depth: 0' \
      "$url/dav/files/$email/" 2>/dev/null && break
    sleep 0.1
  done
}
