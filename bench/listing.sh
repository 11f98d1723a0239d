#!/usr/bin/env bash
# The idle pass over a tree of many folders on a server that lists a whole tree for one
# PROPFIND (Apache with DavDepthInfinity On), through a delay per round trip: velto-drive as
# it comes ("listing": "auto", one request for the whole tree) next to the same build told to
# list folder by folder ("listing": "folders"), turn about in one run, each with the number
# of connections it chooses. Also counts the PROPFIND requests and TCP connections of each
# pass from Apache's access log.
#
#   bench/listing.sh [--rtt MS, default 20] [--runs N, default 3]
#                    [folders, default 10000] [files per folder, default 1]
#
# The tree is put on the server's disk and fetched once through a proxy without delay; the
# measured passes then go through the same proxy address with the delay, and find nothing to
# do. Needs apache2, curl and python3. Nothing outside a temporary folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
rtt=20
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
folders=${1:-10000}
per_folder=${2:-1}
[ $((folders % 10)) -eq 0 ] || { echo "folders must be a multiple of 10" >&2; exit 2; }
[[ $rtt =~ ^[0-9]+$ ]] || { echo "--rtt takes whole milliseconds" >&2; exit 2; }

build="$root/build-bench-listing"
build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-listing

email="bench@velto.test"
password="bench-$$-pass"
direct=$(VELTO_DAV_ACCESS_LOG=1 VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 VELTO_DAV_DEPTH_INFINITY=1 \
  "$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
access_log="$scratch/server/logs/access.log"
touch "$access_log"

# folders/10 top folders with 9 sub-folders each, files in every folder, on the server's disk.
data="$scratch/server/data/$email"
python3 - "$data" "$folders" "$per_folder" <<'PY'
import os, sys
tree, folders, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for t in range(folders // 10):
    for sub in [f"project-{t:04d}"] + [f"project-{t:04d}/section-{s}" for s in range(1, 10)]:
        os.makedirs(os.path.join(tree, sub))
        for f in range(per_folder):
            with open(os.path.join(tree, sub, f"note-{f:03d}.txt"), "w") as out:
                out.write(sub)
PY
if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$data"; fi
files=$(find "$data" -type f | wc -l)

printf '{"listing": "auto"}' >"$scratch/whole.json"
printf '{"listing": "folders"}' >"$scratch/folders.json"
# pass HOW: one pass over the local folder with the settings of "$scratch/HOW.json".
pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run \
    --config "$scratch/$1.json" --server "$url" --email "$email" --password "$password" \
    --dir "$scratch/local"
}

port=$(free_port)
url="http://127.0.0.1:$port"
start_delay "$port" "${direct##*:}" 0
timed pass whole
echo "fetched $files files in $folders folders in $seconds s" >&2
kill "$delay_pid"
wait "$delay_pid" 2>/dev/null || true
start_delay "$port" "${direct##*:}" "$rtt"

declare -A best counts_of
contenders=(whole folders)
for ((run = 0; run < runs; run++)); do
  for how in "${contenders[@]}"; do
    mark_log
    timed pass "$how"
    grep -q "Up to date" "$scratch/last.out" || { echo "not idle: $how" >&2; exit 1; }
    best[$how]=$(awk -v a="${best[$how]:-$seconds}" -v b="$seconds" 'BEGIN { print (a < b ? a : b) }')
    counts_of[$how]=$(log_counts)
    echo "idle pass, $how: $seconds s" >&2
  done
done

echo
echo "$files files in $folders folders; HTTP to Apache mod_dav (DavDepthInfinity On) through a" \
  "delay of $rtt ms per round trip; $(nproc) cores; idle pass, best of $runs"
printf '%-28s | %9s | %8s | %11s\n' listing seconds PROPFIND connections
for how in "${contenders[@]}"; do
  read -r connections _ propfinds _ <<<"${counts_of[$how]}"
  printf '%-28s | %9.2f | %8d | %11d\n' \
    "$([ "$how" = whole ] && echo "auto (one request)" || echo "folders (one per folder)")" \
    "${best[$how]}" "$propfinds" "$connections"
done
printf '%-28s | %9.2f |\n' "auto / folders" \
  "$(awk -v a="${best[whole]}" -v b="${best[folders]}" 'BEGIN { print a / b }')"
