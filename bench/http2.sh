#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1: velto-drive as it comes ("http": "auto", many requests as streams of
# one HTTP/2 connection) next to the same build told to speak HTTP/1.1 ("http": "1.1", with the
# connections it chooses), turn about in one run, against Apache over TLS with mod_http2 that
# refuses whole-tree listings, through a delay per round trip. Scenarios:
#   idle      an idle pass over FOLDERS folders of one file each (fetched once beforehand)
#   upload    the first pass of SMALL small files in SMALL/10 folders, to an empty server
#   download  the first pass of the same files from the server into an empty folder
#   large     the first pass up, then down, of LARGE files of 32 MiB (default 4), to tell
#             whether large transfers gain from more than one connection (not run by
#             default: --only large)
# For each: wall time (best of the runs), peak resident memory and processor time (user and
# system) of the client, and the requests, connections and protocols in Apache's access log.
#
#   bench/http2.sh [--rtt MS, default 80] [--runs N, default 3] [--only SCENARIO]
#                  [folders, default 10000] [small files, default 2000] [large files, default 4]
#
# Needs apache2 (mod_http2, mod_ssl), openssl, curl and python3. Nothing outside a temporary
# folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
rtt=80
runs=3
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) break ;;
  esac
done
folders=${1:-10000}
small=${2:-2000}
large=${3:-4}
[[ $rtt =~ ^[0-9]+$ ]] || { echo "--rtt takes whole milliseconds" >&2; exit 2; }
[ $((small % 10)) -eq 0 ] || { echo "small files must be a multiple of 10" >&2; exit 2; }

build="$root/build-bench-http2"
build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-http2

email="bench@velto.test"
password="bench-$$-pass"
# An MD5 password hash: with bcrypt, checked on every request, the server's processor and not
# the round trips would bound both contenders.
direct=$(VELTO_DAV_ACCESS_LOG=1 VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 VELTO_DAV_TLS=1 \
  VELTO_DAV_HTTP2=1 VELTO_DAV_CHEAP_PASSWORD=1 "$root/scripts/dav-server" start \
  "$scratch/server" "$email" "$password")
access_log="$scratch/server/logs/access.log"
touch "$access_log"
ca="$scratch/server/tls/ca.pem"
data="$scratch/server/data/$email"

printf '{"http": "auto"}' >"$scratch/h2.json"
printf '{"http": "1.1"}' >"$scratch/h1.json"
contenders=(h2 h1)
declare -A best peak cpu counts_of

# pass HOW DIR: one pass of DIR with the settings of "$scratch/HOW.json", timed by
# /usr/bin/time into "$scratch/time": wall, user, system seconds and peak KiB.
pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" /usr/bin/time \
    -f '%e %U %S %M' -o "$scratch/time" "$velto" run --config "$scratch/$1.json" \
    --server "$url" --email "$email" --password "$password" --dir "$2" --ca-file "$ca"
}

# note SCENARIO HOW: keeps the best wall time, the highest peak and the least processor time.
note() {
  local key="$1 $2" wall user sys kib
  read -r wall user sys kib <"$scratch/time"
  local c
  c=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  best[$key]=$(awk -v a="${best[$key]:-$wall}" -v b="$wall" 'BEGIN { print (a < b ? a : b) }')
  cpu[$key]=$(awk -v a="${cpu[$key]:-$c}" -v b="$c" 'BEGIN { print (a < b ? a : b) }')
  peak[$key]=$(awk -v a="${peak[$key]:-0}" -v b="$kib" 'BEGIN { print (a > b ? a : b) }')
  counts_of[$key]="$(log_counts) $(tail -n +"$((log_mark + 1))" "$access_log" |
    awk '{ p[$6] = 1 } END { for (k in p) printf "%s,", k }')"
  echo "$1, $2: $wall s, $c s processor, $kib KiB" >&2
}

# small_tree DIR: SMALL files of 1 KiB in SMALL/10 folders.
small_tree() {
  python3 - "$1" "$small" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for f in range(count // 10):
    os.makedirs(os.path.join(top, f"album-{f:03d}"), exist_ok=True)
    for i in range(10):
        with open(os.path.join(top, f"album-{f:03d}", f"photo-{i}.txt"), "w") as out:
            out.write(f"{f}/{i} " * 128)
PY
}

empty_server() {
  find "$data" -mindepth 1 -delete
}

give_to_server() {
  if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$data"; fi
}

port=$(free_port)
url="https://127.0.0.1:$port"
start_delay "$port" "${direct##*:}" "$rtt"

run_scenario() {
  if [ -z "$only" ]; then [ "$1" != large ]; else [ "$only" = "$1" ]; fi
}

if run_scenario large; then
  mkdir -p "$scratch/large"
  for ((i = 0; i < large; i++)); do
    head -c $((32 << 20)) /dev/urandom >"$scratch/large/part-$i.bin"
  done
  for ((run = 0; run < runs; run++)); do
    for how in "${contenders[@]}"; do
      empty_server
      rm -rf "$scratch/up"
      cp -a "$scratch/large" "$scratch/up"
      mark_log
      pass "$how" "$scratch/up" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
      note large-up "$how"
      rm -rf "$scratch/down"
      mark_log
      pass "$how" "$scratch/down" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
      note large-down "$how"
    done
  done
fi

if run_scenario upload || run_scenario download; then
  small_tree "$scratch/small"
  for ((run = 0; run < runs; run++)); do
    for how in "${contenders[@]}"; do
      if run_scenario upload; then
        empty_server
        rm -rf "$scratch/up"
        cp -a "$scratch/small" "$scratch/up"
        mark_log
        pass "$how" "$scratch/up" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
        note upload "$how"
      fi
      if run_scenario download; then
        empty_server
        cp -a "$scratch/small/." "$data/"
        give_to_server
        rm -rf "$scratch/down"
        mark_log
        pass "$how" "$scratch/down" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
        note download "$how"
        diff -r -x .velto-sync "$scratch/small" "$scratch/down" >/dev/null ||
          { echo "download $how: the trees differ" >&2; exit 1; }
      fi
    done
  done
fi

if run_scenario idle; then
  empty_server
  python3 - "$data" "$folders" <<'PY'
import os, sys
tree, folders = sys.argv[1], int(sys.argv[2])
for t in range(folders // 10):
    for sub in [f"project-{t:04d}"] + [f"project-{t:04d}/section-{s}" for s in range(1, 10)]:
        os.makedirs(os.path.join(tree, sub))
        with open(os.path.join(tree, sub, "note.txt"), "w") as out:
            out.write(sub)
PY
  give_to_server
  # Fetched once without the delay; both contenders then pass over the same folder.
  kill "$delay_pid"
  wait "$delay_pid" 2>/dev/null || true
  start_delay "$port" "${direct##*:}" 0
  pass h2 "$scratch/idle" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
  kill "$delay_pid"
  wait "$delay_pid" 2>/dev/null || true
  start_delay "$port" "${direct##*:}" "$rtt"
  for ((run = 0; run < runs; run++)); do
    for how in "${contenders[@]}"; do
      mark_log
      pass "$how" "$scratch/idle" >"$scratch/last.out" 2>&1 || { tail "$scratch/last.out" >&2; exit 1; }
      grep -q "Up to date" "$scratch/last.out" || { echo "not idle: $how" >&2; exit 1; }
      note idle "$how"
    done
  done
fi

echo
echo "Apache over TLS (mod_http2, whole-tree listings refused) through a delay of $rtt ms per" \
  "round trip; $(nproc) cores; best of $runs (memory: the highest peak)"
printf '%-10s %-4s | %8s | %9s | %9s | %8s | %11s | %s\n' scenario http seconds "CPU s" \
  "peak MiB" requests connections protocols
for scenario in upload download idle large-up large-down; do
  [ -n "${best[$scenario h2]:-}" ] || continue
  for how in "${contenders[@]}"; do
    key="$scenario $how"
    read -r connections requests _ _ _ _ protocols <<<"${counts_of[$key]}"
    printf '%-10s %-4s | %8.2f | %9.2f | %9.1f | %8d | %11d | %s\n' "$scenario" "$how" \
      "${best[$key]}" "${cpu[$key]}" "$(awk -v k="${peak[$key]}" 'BEGIN { print k / 1024 }')" \
      "$requests" "$connections" "${protocols%,}"
  done
  printf '%-15s | %8.2f | %9.2f | %9.2f |\n' "$scenario h2/h1" \
    "$(awk -v a="${best[$scenario h2]}" -v b="${best[$scenario h1]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${cpu[$scenario h2]}" -v b="${cpu[$scenario h1]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${peak[$scenario h2]}" -v b="${peak[$scenario h1]}" 'BEGIN { print a / b }')"
done
