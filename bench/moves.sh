#!/usr/bin/env bash
# Times the pass after a folder of large files was renamed, with moves detected (the default)
# next to the same pass with detectMoves false, on copies of the same tree in one run: renamed
# in the local folder, and renamed on the server. Next to them, the idle pass that follows on
# the same copy (the floor: listing both sides and finding nothing to do). Also counts each
# pass's requests from Apache's access log.
#
#   bench/moves.sh [--rtt MS] [MiB, default 1024] [files, default 1000]
#
# --rtt (20 by default) puts bench/delayproxy.py between velto-drive and Apache, adding MS
# milliseconds to each round trip; 0 talks to Apache directly. The set-up passes go through
# the same address without the delay.
#
# Needs apache2, curl and python3. Run from anywhere; nothing outside a temporary folder is
# touched. It needs about five times the tree's size free on the disk of TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-bench-moves"
rtt=20
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    *) break ;;
  esac
done
mib=${1:-1024}
files=${2:-1000}
[[ $rtt =~ ^[0-9]+$ ]] || { echo "--rtt takes whole milliseconds" >&2; exit 2; }
[[ $mib =~ ^[0-9]+$ && $files =~ ^[0-9]+$ && $files -gt 0 ]] ||
  { echo "MiB and files are whole numbers" >&2; exit 2; }

build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-bench-moves

# --- The tree: one folder of equal-sized files of random bytes ----------------------------------

# Each file is dated back to a second of its own, as photos copied in a while ago: the
# server's tags (built from the time and the size) are strong and tell the files apart.
tree="$scratch/tree"
python3 - "$tree/photos" "$mib" "$files" <<'PY'
import os, sys, time
folder, mib, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder)
size = mib * 1024 * 1024 // count
start = int(time.time()) - 86400
for i in range(count):
    path = os.path.join(folder, "IMG_%05d.jpg" % i)
    with open(path, "wb") as out:
        out.write(os.urandom(size))
    os.utime(path, (start + i, start + i))
PY

# Contenders: <scenario>-<detect>, each with its own remote base and local folder.
contenders=(local-moves local-plain server-moves server-plain)

# --- The server, and the delay in front of it ----------------------------------------------------

email="bench@velto.test"
password="bench-$$-pass"
direct=$(VELTO_DAV_ACCESS_LOG=1 VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 "$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
direct_account="$direct/dav/files/$email"
data="$scratch/server/data/$email"
for who in "${contenders[@]}"; do
  mkdir -p "$data/$who"
  cp -a "$tree/photos" "$data/$who/"
done
chown -R --reference="$scratch/server/data" "$data" 2>/dev/null || true

url=$direct
port=
proxy_pid=
# start_proxy ONE_WAY_MS: the proxy on `port` (chosen once, so the address the pairing holds
# stays the same), waiting until it answers.
start_proxy() {
  python3 "$root/bench/delayproxy.py" "$port" "${direct##*:}" "$1" &
  proxy_pid=$!
  bench_pids+=("$proxy_pid")
  for _ in $(seq 1 100); do
    curl -sS -o /dev/null -u "$email:$password" -X PROPFIND -H 'Depth: 0' "$url/dav/files/$email/" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "the delay proxy does not answer" >&2
  exit 1
}
if [ "$rtt" -gt 0 ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url="http://127.0.0.1:$port"
  start_proxy 0
fi

# A configuration per contender; the plain ones turn detection off, and the mass-deletion
# guard, which renaming a whole folder trips without it.
for who in "${contenders[@]}"; do
  extra=
  case $who in *-plain) extra=', "detectMoves": false, "maxDeletePercent": 100' ;; esac
  mkdir -p "$scratch/$who"
  cat >"$scratch/$who.json" <<JSON
{"serverUrl": "$url", "email": "$email", "password": "$password",
 "localDir": "$scratch/$who", "remoteBase": "$who"$extra}
JSON
  chmod 0600 "$scratch/$who.json"
done

velto_pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run \
    --config "$scratch/$1.json"
}

access_log="$scratch/server/logs/access.log"
touch "$access_log"
# "<requests> <MOVE> <PUT> <GET> <DELETE> <PROPFIND>" since the last mark.
log_counts() {
  tail -n +"$((log_mark + 1))" "$access_log" | awk '
    { n++; m[$2]++ }
    END { printf "%d %d %d %d %d %d", n, m["MOVE"], m["PUT"], m["GET"], m["DELETE"], m["PROPFIND"] }'
}

# --- Set-up: every contender downloads its copy, then the delay goes on ---------------------------

for who in "${contenders[@]}"; do timed velto_pass "$who"; done
if [ "$rtt" -gt 0 ]; then
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  start_proxy "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')"
fi

# --- The renames and the passes measured ---------------------------------------------------------

declare -A secs counts_of
measure() {
  mark_log
  timed velto_pass "$1"
  secs[$1]=$seconds
  counts_of[$1]=$(log_counts)
}
for who in local-moves local-plain; do mv "$scratch/$who/photos" "$scratch/$who/Photos 2024"; done
for who in local-moves local-plain; do measure "$who"; done
timed velto_pass local-moves
secs[local-idle]=$seconds
for who in server-moves server-plain; do
  curl -sS -f -o /dev/null -u "$email:$password" -X MOVE -H "Overwrite: F" \
    -H "Destination: $direct_account/$who/Photos%202024/" "$direct_account/$who/photos/"
done
for who in server-moves server-plain; do measure "$who"; done
timed velto_pass server-moves
secs[server-idle]=$seconds

# --- Checks and the table -------------------------------------------------------------------------

for who in "${contenders[@]}"; do
  diff -rq --exclude=.velto-sync "$scratch/$who" "$data/$who" >/dev/null ||
    echo "WARNING: the local folder and the server differ for $who"
  diff -rq "$tree/photos" "$scratch/$who/Photos 2024" >/dev/null ||
    echo "WARNING: $who does not hold the renamed folder as it was"
done

echo
if [ "$rtt" -gt 0 ]; then where="through a delay of $rtt ms per round trip"
else where="on loopback"; fi
echo "A folder of $files files, $mib MiB in all, renamed; HTTP to Apache mod_dav $where;" \
  "$(nproc) cores; seconds of wall time of the pass after the rename, one run each"
printf '%-22s | %16s | %17s | %7s | %10s\n' scenario "moves detected" "detectMoves false" ratio \
  "idle after"
for s in local server; do
  case $s in local) label="renamed locally" ;; server) label="renamed on the server" ;; esac
  printf '%-22s | %16s | %17s | %6s%% | %10s\n' "$label" "${secs[$s-moves]}" "${secs[$s-plain]}" \
    "$(awk -v a="${secs[$s-moves]}" -v b="${secs[$s-plain]}" 'BEGIN { printf "%.2f", 100 * a / b }')" \
    "${secs[$s-idle]}"
done
echo
echo "Requests per pass"
for who in "${contenders[@]}"; do
  read -r n mv pu ge de pf <<<"${counts_of[$who]}"
  printf '%-13s | %5d req (MOVE %4d PUT %4d GET %4d DELETE %4d PROPFIND %4d)\n' "$who" \
    "$n" "$mv" "$pu" "$ge" "$de" "$pf"
done
