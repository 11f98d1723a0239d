#!/usr/bin/env bash
# The watch on a large tree, for a Release build of the working tree next to one of another git
# revision (main by default), in one run against one Apache server: each watches a copy of the
# same synchronised tree below a remote base of its own, in turn, so that load from elsewhere
# on the machine falls on both alike. For each, with whole-tree listings on and then off:
#
#   - from a local save to the file's arrival on the server (its new bytes in the server's
#     folder, looked at every 20 ms), for saves made at random moments of a running watch;
#   - the watch's processor time (user and system, from /proc) over an idle window after its
#     first pass, and the whole passes it ran in it;
#   - its peak resident memory (VmHWM) at the end.
#
#   bench/watch_local.sh [--base REV] [--idle SECONDS (default 600)] [--saves N (default 5)]
#                        [files, default 100000]
#
# Files hold a few bytes each, in files/10 folders (files/100 top folders with 9 sub-folders
# each). The watches run with the default interval (30 s). Needs apache2 and python3. Run from
# anywhere; safe to run twice. Nothing outside the build folders and a temporary folder is
# touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
base_rev=main
idle=600
saves=5
while [ $# -gt 0 ]; do
  case $1 in
    --base) base_rev=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --saves) saves=$2; shift 2 ;;
    *) break ;;
  esac
done
files=${1:-100000}
[ $((files % 100)) -eq 0 ] || { echo "files must be a multiple of 100" >&2; exit 2; }
folders=$((files / 10))

build="$root/build-bench-watch-local"
base_commit=$(git -C "$root" rev-parse --verify "$base_rev^{commit}")
build_release "$root" "$build/tree"
build_revision "$base_commit" "$build/base"
declare -A binary=([base]="$build/base/bin/velto-drive" [tree]="$build/tree/velto-drive")
contenders=(base tree)

make_scratch velto-watch-local
started=$(date +%s)
python3 - "$scratch/tree" "$folders" <<'PY'
import os, sys
tree, folders = sys.argv[1], int(sys.argv[2])
for t in range(folders // 10):
    top = f"p{t:05d}"
    for sub in [top] + [f"{top}/s{s}" for s in range(1, 10)]:
        os.makedirs(os.path.join(tree, sub))
        for f in range(10):
            name = f"{sub}/f{f}.txt"
            with open(os.path.join(tree, name), "w") as out:
                out.write(name[-6:])
PY

email="bench@velto.test"
password="bench-$$-pass"
# The second start keeps the port, so that each folder stays paired with its server.
start_server() {
  local flag=0
  [ "$1" = off ] || flag=1
  VELTO_DAV_DEPTH_INFINITY=$flag VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 VELTO_DAV_PORT=${2:-} \
    "$root/scripts/dav-server" start "$scratch/server" "$email" "$password"
}
url=$(start_server on)
data="$scratch/server/data/$email"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME"
config_for() { echo "$XDG_CONFIG_HOME/velto-sync/$1.json"; }
flags_for() {
  echo --server "$url" --email "$email" --password "$password" --dir "$scratch/$1" \
    --remote-base "$1"
}

# One upload, by the working tree's build; the other contender gets a copy of both sides (the
# server's tags are of time and size, which a copy keeps) and of the state folder, paired
# with its own remote base.
echo "uploading $files files…" >&2
# shellcheck disable=SC2046
"${binary[tree]}" run $(flags_for tree) >"$scratch/upload.out" 2>&1 ||
  { tail -n 20 "$scratch/upload.out" >&2; exit 1; }
cp -a "$scratch/tree" "$scratch/base"
cp -a "$data/tree" "$data/base"
sed -i 's/"remoteBase": "tree"/"remoteBase": "base"/' "$scratch/base/.velto-sync/pairing.json"
for who in "${contenders[@]}"; do
  # shellcheck disable=SC2046
  "${binary[tree]}" login $(flags_for "$who") --config "$(config_for "$who")" >/dev/null
done

ticks=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
now() { date +%s.%N; }
# Keyed "<listing> <contender>".
declare -A idle_cpu idle_passes save_median save_max peak

# watch_run LISTING CONTENDER: a watch, its idle window, then its saves.
watch_run() {
  local listing=$1 who=$2 out="$scratch/$1-$2.out" pid before after i rel t0 t1 passes0
  "${binary[$who]}" watch --config "$(config_for "$who")" >"$out" 2>"$out.err" &
  pid=$!
  bench_pids+=("$pid")
  for _ in $(seq 1 6000); do
    grep -q '^✓ Done' "$out" && break
    sleep 0.1
  done
  grep -q '^✓ Done' "$out" || { echo "no first pass: $who" >&2; cat "$out.err" >&2; exit 1; }
  before=$(cpu_ticks "$pid")
  passes0=$(grep -c '^• Scanning' "$out" || true)
  sleep "$idle"
  after=$(cpu_ticks "$pid")
  idle_cpu[$listing $who]=$(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')
  idle_passes[$listing $who]=$(($(grep -c '^• Scanning' "$out" || true) - passes0))
  : >"$scratch/latencies"
  for ((i = 0; i < saves; i++)); do
    # A moment of the watch's cycle at random, as a user's.
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 2 + (r % 3000) / 100 }')"
    rel=$(printf 'p%05d/s%d/f%d.txt' $((RANDOM % (folders / 10))) $((1 + RANDOM % 9)) $((RANDOM % 10)))
    t0=$(now)
    printf 'saved %s %s\n' "$who" "$t0" >"$scratch/$who/$rel"
    for _ in $(seq 1 30000); do
      grep -q "^saved $who $t0\$" "$data/$who/$rel" 2>/dev/null && break
      sleep 0.02
    done
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$scratch/latencies"
  done
  save_median[$listing $who]=$(sort -n "$scratch/latencies" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  save_max[$listing $who]=$(sort -n "$scratch/latencies" | tail -n 1)
  peak[$listing $who]=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$listing $who: idle CPU ${idle_cpu[$listing $who]} s (${idle_passes[$listing $who]} whole passes)," \
    "saves $(tr '\n' ' ' <"$scratch/latencies")s, peak ${peak[$listing $who]} MiB" >&2
}

for who in "${contenders[@]}"; do watch_run on "$who"; done
"$root/scripts/dav-server" stop "$scratch/server"
url=$(start_server off "${url##*:}")
for who in "${contenders[@]}"; do watch_run off "$who"; done
elapsed=$(($(date +%s) - started))

echo
echo "$files files in $folders folders, a few bytes each; loopback Apache mod_dav; $(nproc) cores;" \
  "base $base_rev (${base_commit:0:7}) against the working tree; idle window ${idle} s; $saves" \
  "saves each. The whole run took $((elapsed / 60)) min."
printf '%-9s | %-5s | %12s | %12s | %14s | %12s | %9s\n' listing build "idle CPU s" \
  "whole passes" "save median s" "save max s" "peak MiB"
for listing in on off; do
  for who in "${contenders[@]}"; do
    printf '%-9s | %-5s | %12s | %12s | %14s | %12s | %9s\n' "$listing" "$who" \
      "${idle_cpu[$listing $who]}" "${idle_passes[$listing $who]}" "${save_median[$listing $who]}" \
      "${save_max[$listing $who]}" "${peak[$listing $who]}"
  done
  printf '%-9s | %-5s | %12s |\n' "$listing" "ratio" \
    "$(awk -v a="${idle_cpu[$listing tree]}" -v b="${idle_cpu[$listing base]}" 'BEGIN { if (b > 0) printf "%.3f", a / b }')"
done
