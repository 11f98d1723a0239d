#!/usr/bin/env bash
# Times whole sync passes of velto-drive, once for each number of connections asked for,
# against a local Apache mod_dav server, next to `rclone bisync` (its defaults: 4 transfers,
# 8 checkers) on the same server and tree, and next to the floor: the same WebDAV requests
# sent back to back over one connection (bench_sync_floor) plus `find` for the local scan.
# Scenarios: initial upload, idle pass, small change (files edited on both sides), initial
# download into an empty folder. Also counts the requests and TCP connections of every pass
# from Apache's access log.
#
#   bench/sync.sh [--rtt MS] [--connections "auto 1 4 8"] [--before BINARY | --base REV]
#                 [--infinity] [--no-rclone] [--rounds N]
#                 [folders, default 1000] [files per folder, default 10]
#
# --rtt puts bench/delayproxy.py between every client and Apache, adding MS milliseconds to
# each round trip (half each way); 0 (the default) talks to Apache directly.
# --connections: a contender for each number; "auto" runs velto-drive without --connections,
# so that it chooses from the round trip.
# --before adds another build of velto-drive (an earlier version, say) as a contender "before",
# run with its default settings, so that a change is measured in the same run; --base REV
# builds git revision REV for that.
# --infinity lets Apache list a whole tree for one PROPFIND (DavDepthInfinity On); without
# it Apache refuses such listings, as it does by default.
# --no-rclone leaves rclone out.
# --rounds N runs every scenario N times (default 1), each round on a fresh server folder and
# fresh copies of the tree, and keeps each contender's best time. The contenders take turns
# at going first, so that whatever a place in the order costs (a server that has just been
# idle, the writes of the contender before still going to disk) does not fall on the same
# one every time.
#
# Needs apache2, curl, python3 and rclone (installed with apt-get when missing and run as
# root). Run from anywhere; safe to run twice. Nothing outside a temporary folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-bench-sync"
rtt=0
connection_counts="auto 1 4 8"
before=
base_rev=
depth_infinity=0
with_rclone=1
rounds=1
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --connections) connection_counts=$2; shift 2 ;;
    --before) before=$(realpath "$2"); shift 2 ;;
    --base) base_rev=$2; shift 2 ;;
    --infinity) depth_infinity=1; shift ;;
    --no-rclone) with_rclone=0; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -n "$base_rev" ]; then
  build_revision "$base_rev" "$root/build-bench-base"
  before="$root/build-bench-base/bin/velto-drive"
fi
[ -z "$before" ] || [ -x "$before" ] || { echo "--before: $before is not a program" >&2; exit 2; }
folders=${1:-1000}
per_folder=${2:-10}
[ $((folders % 10)) -eq 0 ] || { echo "folders must be a multiple of 10" >&2; exit 2; }
[[ $rtt =~ ^[0-9]+$ ]] || { echo "--rtt takes whole milliseconds" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a whole number from 1" >&2; exit 2; }
read -r -a counts <<<"$connection_counts"
edits=10
noop_runs=3

if [ "$with_rclone" -eq 1 ] && ! command -v rclone >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y rclone >/dev/null
  else
    echo "bench/sync.sh needs rclone (apt-get install rclone)" >&2
    exit 1
  fi
fi

build_with_floor "$root" "$build"
velto="$build/velto-drive"
floor="$build/bench/bench_sync_floor"

make_scratch velto-bench

# --- The tree: folders/10 top folders with 9 sub-folders each, files in every folder --------

tree="$scratch/tree"
folder_list=()  # parents before children
file_list=()
padding=$(printf '%0200d' 0)
for ((t = 0; t < folders / 10; t++)); do
  top=$(printf 't%03d' "$t")
  folder_list+=("$top")
  for ((s = 1; s <= 9; s++)); do folder_list+=("$top/s$s"); done
done
for dir in "${folder_list[@]}"; do
  mkdir -p "$tree/$dir"
  for ((f = 0; f < per_folder; f++)); do
    name=$(printf '%s/f%02d.txt' "$dir" "$f")
    printf '%s %s\n' "$name" "${padding:0:$(((f * 37) % 200))}" >"$tree/$name"
    file_list+=("$name")
  done
done
# Edited on the local side and on the server side in the small-change pass: different files.
local_edits=()
server_edits=()
for ((i = 0; i < edits; i++)); do
  t=$((i * folders / 10 / edits))
  local_edits+=("$(printf 't%03d/s3/f01.txt' "$t")")
  server_edits+=("$(printf 't%03d/s7/f02.txt' "$t")")
done
printf 'edited on the server %s\n' "$padding" >"$scratch/server-edit.txt"
velto_bases=()
for c in "${counts[@]}"; do velto_bases+=("velto$c"); done
[ -z "$before" ] || velto_bases+=(before)
others=()
[ "$with_rclone" -eq 0 ] || others+=(rclone)

# --- The server, and the delay in front of it -------------------------------------------------

email="bench@velto.test"
password="bench-$$-pass"
# One connection may carry a whole pass: what is counted is the client's reuse, not
# Apache's limit of 100 requests per connection.
direct=$(VELTO_DAV_ACCESS_LOG=1 VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 \
  VELTO_DAV_DEPTH_INFINITY=$depth_infinity "$root/scripts/dav-server" start "$scratch/server" \
  "$email" "$password")
# Setting up and editing the server goes direct; only the measured clients pay the delay.
direct_account="$direct/dav/files/$email"
url=$direct
if [ "$rtt" -gt 0 ]; then
  port=$(free_port)
  start_delay "$port" "${direct##*:}" "$rtt"
  url="http://127.0.0.1:$port"
fi
account="$url/dav/files/$email"
access_log="$scratch/server/logs/access.log"
touch "$access_log"

# fresh_round: every contender, the floor too, starts from nothing: its copy of the tree, an
# empty folder to download into, and an empty folder of its own on the server.
fresh_round() {
  local side
  for side in "${velto_bases[@]}" "${others[@]}" floor; do
    rm -rf "${scratch:?}/$side-up" "$scratch/$side-down"
    cp -a "$tree" "$scratch/$side-up"
    curl -sS -o /dev/null -u "$email:$password" -X DELETE "$direct_account/$side/"
    curl -sS -f -o /dev/null -u "$email:$password" -X MKCOL "$direct_account/$side/"
  done
  mkdir -p "$scratch/rclone-down" "$scratch/floor-down"
  rm -rf "$scratch/rclone/work"
}

# --- Measuring ----------------------------------------------------------------------------------

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

# velto_pass BASE FOLDER: one pass of the copy with its own remote base; BASE is velto<N> for
# this build with N connections (veltoauto: as many as it chooses), or before.
velto_pass() {
  local program=$velto extra=(--connections "${1#velto}")
  if [ "$1" = before ] || [ "$1" = veltoauto ]; then
    extra=()
  fi
  if [ "$1" = before ]; then
    program=$before
  fi
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$program" run --server "$url" \
    --email "$email" --password "$password" --dir "$2" --remote-base "$1" "${extra[@]}"
}

export RCLONE_CONFIG="$scratch/rclone/rclone.conf"
export RCLONE_CONFIG_BENCH_TYPE=webdav
export RCLONE_CONFIG_BENCH_URL="$account"
export RCLONE_CONFIG_BENCH_USER="$email"
# bisync refuses a remote without modification times, which the vendor "other" reports;
# "owncloud" reads them from getlastmodified and otherwise speaks plain WebDAV here.
export RCLONE_CONFIG_BENCH_VENDOR=owncloud
RCLONE_CONFIG_BENCH_PASS=$(rclone obscure "$password")
export RCLONE_CONFIG_BENCH_PASS
mkdir -p "$scratch/rclone"
touch "$RCLONE_CONFIG"
rclone_pass() {
  HOME="$scratch/rclone" XDG_CACHE_HOME="$scratch/rclone/cache" rclone bisync "$1" bench:rclone \
    --workdir "$scratch/rclone/work" "${@:2}"
}

edit_local() {
  local side=$1 rel
  for rel in "${local_edits[@]}"; do printf 'edited locally\n' >>"$scratch/$side/$rel"; done
}
edit_server() {
  local base=$1 rel
  for rel in "${server_edits[@]}"; do
    curl -sS -f -o /dev/null -u "$email:$password" -T "$scratch/server-edit.txt" \
      "$direct_account/$base/$rel"
  done
}

scan_floor() { find "$1" -printf '%y %s %T@ %P\n' >/dev/null; }
floor_run() {
  "$floor" "$account/floor/" "$email" "$password" <"$1" >"$scratch/floor.out"
}
floor_requests() {
  local dir
  printf 'PROPFIND\t\t\n'
  for dir in "${folder_list[@]}"; do printf 'PROPFIND\t%s/\t\n' "$dir"; done
}

# Keyed "<scenario> <contender>", the contenders being velto<N>, rclone and floor.
declare -A secs counts_of

# The floor: what an ideal pass must do, and nothing else.
{
  printf 'PROPFIND\t\t\n'
  for dir in "${folder_list[@]}"; do printf 'MKCOL\t%s/\t\n' "$dir"; done
  for rel in "${file_list[@]}"; do printf 'PUT\t%s\t%s\n' "$rel" "$scratch/floor-up/$rel"; done
} >"$scratch/floor-upload"
floor_requests >"$scratch/floor-noop"
{
  floor_requests
  for rel in "${local_edits[@]}"; do printf 'PUT\t%s\t%s\n' "$rel" "$scratch/floor-up/$rel"; done
  for rel in "${server_edits[@]}"; do printf 'GET\t%s\t%s\n' "$rel" "$scratch/floor-up/$rel"; done
} >"$scratch/floor-change"
{
  floor_requests
  for dir in "${folder_list[@]}"; do printf 'MKDIR\t\t%s\n' "$scratch/floor-down/$dir"; done
  for rel in "${file_list[@]}"; do printf 'GET\t%s\t%s\n' "$rel" "$scratch/floor-down/$rel"; done
} >"$scratch/floor-download"

# Sets `seconds` to the time of the requests plus the time of a scan of `scan_dir`, if given.
floor_scenario() {
  local name=$1 scan_dir=$2 requests scan=0
  mark_log
  timed floor_run "$scratch/floor-$name"
  requests=$(cut -d' ' -f1 "$scratch/floor.out")
  counts_of[$name floor]=$(log_counts)
  if [ -n "$scan_dir" ]; then
    timed scan_floor "$scan_dir"
    scan=$seconds
  fi
  seconds=$(add "$requests" "$scan")
}

# record SCENARIO CONTENDER: keeps the time just measured (the best, for repeated runs) and
# the log counts since the last mark.
record() {
  local key="$1 $2"
  secs[$key]=$(min "${secs[$key]:-$seconds}" "$seconds")
  counts_of[$key]=$(log_counts)
}

# One scenario: every contender once, one after the other in the round's order, so that load
# from elsewhere on the machine falls on all of them alike. bisync's first run of a pair must
# be a resync.
scenario() {
  local name=$1 side=$2 rclone_extra=$3 scan_dir=$4 base
  for base in "${order[@]}"; do
    mark_log
    if [ "$base" = rclone ]; then
      # shellcheck disable=SC2086
      timed rclone_pass "$scratch/rclone-$side" $rclone_extra
    else
      timed velto_pass "$base" "$scratch/$base-$side"
    fi
    record "$name" "$base"
  done
  floor_scenario "$name" "$scan_dir"
  secs[$name floor]=$(min "${secs[$name floor]:-$seconds}" "$seconds")
}

turns=("${velto_bases[@]}" "${others[@]}")
for ((round = 0; round < rounds; round++)); do
  fresh_round
  order=("${turns[@]:round % ${#turns[@]}}" "${turns[@]:0:round % ${#turns[@]}}")
  scenario upload up --resync "$scratch/floor-up"
  for ((i = 0; i < noop_runs; i++)); do scenario noop up "" "$scratch/floor-up"; done
  for side in "${turns[@]}" floor; do edit_local "$side-up"; done
  for base in "${turns[@]}" floor; do edit_server "$base"; done
  scenario change up "" "$scratch/floor-up"
  scenario download down --resync ""
done

# --- Checks and the tables ----------------------------------------------------------------------

same_trees() { diff -rq --exclude=.velto-sync "$1" "$2" >/dev/null; }
for base in "${velto_bases[@]}"; do
  same_trees "$scratch/$base-up" "$scratch/$base-down" ||
    echo "WARNING: $base-up and $base-down differ after the passes"
  same_trees "$scratch/$base-up" "$scratch/${velto_bases[0]}-up" ||
    echo "WARNING: $base-up and ${velto_bases[0]}-up differ after the passes"
done
if [ "$with_rclone" -eq 1 ]; then
  same_trees "$scratch/${velto_bases[0]}-up" "$scratch/rclone-up" ||
    echo "WARNING: ${velto_bases[0]}-up and rclone-up differ after the passes"
  same_trees "$scratch/rclone-up" "$scratch/rclone-down" ||
    echo "WARNING: rclone-up and rclone-down differ after the passes"
fi

label() {
  case $1 in
    upload) echo "initial upload" ;;
    noop) echo "idle pass" ;;
    change) echo "small change" ;;
    download) echo "initial down" ;;
  esac
}
contenders=("${velto_bases[@]}" "${others[@]}" floor)
heading() {
  case $1 in
    veltoauto) echo "velto auto" ;;
    velto*) echo "velto c=${1#velto}" ;;
    before) echo "before" ;;
    rclone) echo "rclone bisync" ;;
    floor) echo "floor" ;;
  esac
}

echo
if [ "$rtt" -gt 0 ]; then where="HTTP to Apache mod_dav through a delay of $rtt ms per round trip"
else where="loopback HTTP to Apache mod_dav"; fi
if [ "$depth_infinity" -eq 1 ]; then where="$where (DavDepthInfinity On)"; fi
if [ "$rounds" -eq 1 ]; then best="idle pass: best of $noop_runs"
else best="best of $rounds rounds, the contenders going first in turn; idle pass: of $((rounds * noop_runs)) runs"; fi
echo "${#file_list[@]} files in ${#folder_list[@]} folders; $where (no limit on requests per" \
  "connection); $(nproc) cores; seconds of wall time ($best)"
# The ratios: each count to the floor, each further count to the first, each count to before
# and to rclone.
ratios=()
for c in "${counts[@]}"; do ratios+=("velto$c floor"); done
for c in "${counts[@]:1}"; do ratios+=("velto$c velto${counts[0]}"); done
if [ -n "$before" ]; then for c in "${counts[@]}"; do ratios+=("velto$c before"); done; fi
if [ "$with_rclone" -eq 1 ]; then for c in "${counts[@]}"; do ratios+=("velto$c rclone"); done; fi
short() {
  case $1 in
    veltoauto) echo "auto" ;;
    velto*) echo "c=${1#velto}" ;;
    *) echo "$1" ;;
  esac
}
printf '%-14s' scenario
for who in "${contenders[@]}"; do printf ' | %13s' "$(heading "$who")"; done
for pair in "${ratios[@]}"; do
  read -r a b <<<"$pair"
  printf ' | %11s' "$(short "$a")/$(short "$b")"
done
printf '\n'
for s in upload noop change download; do
  printf '%-14s' "$(label $s)"
  for who in "${contenders[@]}"; do printf ' | %13s' "${secs[$s $who]}"; done
  for pair in "${ratios[@]}"; do
    read -r a b <<<"$pair"
    printf ' | %11s' "$(awk -v a="${secs[$s $a]}" -v b="${secs[$s $b]}" \
      'BEGIN { printf "%.2f", a / b }')"
  done
  printf '\n'
done

echo
echo "Requests and TCP connections (distinct client ports in Apache's access log) per pass; the last round; idle: the last run"
for s in upload noop change download; do
  for who in "${contenders[@]}"; do
    read -r cn rn rp ru rg rm <<<"${counts_of[$s $who]}"
    printf '%-14s %-13s | %4d conn %6d req (P %5d U %5d G %5d M %5d)\n' "$(label $s)" \
      "$(heading "$who")" "$cn" "$rn" "$rp" "$ru" "$rg" "$rm"
  done
done
echo "(P PROPFIND, U PUT, G GET, M MKCOL)"
