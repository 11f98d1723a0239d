#!/usr/bin/env bash
# Times whole sync passes of velto-drive against a local Apache mod_dav server, next to
# `rclone bisync` on the same server and tree, and next to the floor: the same WebDAV
# requests sent back to back over one connection (bench_sync_floor) plus `find` for the
# local scan. Scenarios: initial upload, no-op pass, small change (files edited on both
# sides), initial download into an empty folder. Also counts the requests and TCP
# connections of every velto-drive pass from Apache's access log.
#
#   bench/sync.sh [folders, default 1000] [files per folder, default 10]
#
# Needs apache2, curl and rclone (installed with apt-get when missing and run as root).
# Run from anywhere; safe to run twice. Nothing outside a temporary folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-sync"
folders=${1:-1000}
per_folder=${2:-10}
[ $((folders % 10)) -eq 0 ] || { echo "folders must be a multiple of 10" >&2; exit 2; }
edits=10
noop_runs=3

if ! command -v rclone >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y rclone >/dev/null
  else
    echo "bench/sync.sh needs rclone (apt-get install rclone)" >&2
    exit 1
  fi
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
  -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velto_drive bench_sync_floor -j2 >/dev/null
velto="$build/velto-drive"
floor="$build/bench/bench_sync_floor"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-XXXXXX")
# Apache's worker user has to reach the server's files inside it.
chmod 0755 "$scratch"
cleanup() {
  "$root/scripts/dav-server" stop "$scratch/server" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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
for side in velto-up rclone-up; do cp -a "$tree" "$scratch/$side"; done
mkdir -p "$scratch/rclone-down"

# --- The server -------------------------------------------------------------------------------

email="bench@velto.test"
password="bench-$$-pass"
# One connection may carry a whole pass: what is counted is the client's reuse, not
# Apache's limit of 100 requests per connection.
url=$(VELTO_DAV_ACCESS_LOG=1 VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 "$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
account="$url/dav/files/$email"
access_log="$scratch/server/logs/access.log"
touch "$access_log"
for base in velto rclone floor; do
  curl -sS -f -o /dev/null -u "$email:$password" -X MKCOL "$account/$base/"
done

# --- Measuring ----------------------------------------------------------------------------------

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
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

log_mark=0
mark_log() { log_mark=$(wc -l <"$access_log"); }
# "<connections> <requests> <PROPFIND> <PUT> <GET> <MKCOL>" since the last mark.
log_counts() {
  tail -n +"$((log_mark + 1))" "$access_log" | awk '
    { ports[$1] = 1; n++; m[$2]++ }
    END { c = 0; for (p in ports) c++
          printf "%d %d %d %d %d %d", c, n, m["PROPFIND"], m["PUT"], m["GET"], m["MKCOL"] }'
}

velto_pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run --server "$url" \
    --email "$email" --password "$password" --dir "$1" --remote-base velto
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
      "$account/$base/$rel"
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

declare -A velto_s rclone_s floor_s velto_log rclone_log floor_conn

# The floor: what an ideal pass must do, and nothing else.
{
  printf 'PROPFIND\t\t\n'
  for dir in "${folder_list[@]}"; do printf 'MKCOL\t%s/\t\n' "$dir"; done
  for rel in "${file_list[@]}"; do printf 'PUT\t%s\t%s\n' "$rel" "$tree/$rel"; done
} >"$scratch/floor-upload"
floor_requests >"$scratch/floor-noop"
{
  floor_requests
  for rel in "${local_edits[@]}"; do printf 'PUT\t%s\t%s\n' "$rel" "$scratch/velto-up/$rel"; done
  for rel in "${server_edits[@]}"; do printf 'GET\t%s\t%s\n' "$rel" "$tree/$rel"; done
} >"$scratch/floor-change"
{
  floor_requests
  for dir in "${folder_list[@]}"; do printf 'MKDIR\t\t%s\n' "$scratch/floor-down/$dir"; done
  for rel in "${file_list[@]}"; do printf 'GET\t%s\t%s\n' "$rel" "$scratch/floor-down/$rel"; done
} >"$scratch/floor-download"
mkdir -p "$scratch/floor-down"

# Sets `seconds` to the time of the requests plus the time of a scan of `scan_dir`, if given.
floor_scenario() {
  local name=$1 scan_dir=$2 requests scan=0
  timed floor_run "$scratch/floor-$name"
  requests=$(cut -d' ' -f1 "$scratch/floor.out")
  floor_conn[$name]=$(cut -d' ' -f2 "$scratch/floor.out")
  if [ -n "$scan_dir" ]; then
    timed scan_floor "$scan_dir"
    scan=$seconds
  fi
  seconds=$(add "$requests" "$scan")
}

# Each scenario runs the three contenders one after the other, so that load from elsewhere
# on the machine falls on all of them alike. bisync's first run of a pair must be a resync.
mark_log
timed velto_pass "$scratch/velto-up"
velto_s[upload]=$seconds velto_log[upload]=$(log_counts)
mark_log
timed rclone_pass "$scratch/rclone-up" --resync
rclone_s[upload]=$seconds rclone_log[upload]=$(log_counts)
floor_scenario upload "$tree"
floor_s[upload]=$seconds

velto_s[noop]= rclone_s[noop]= floor_s[noop]=
for ((i = 0; i < noop_runs; i++)); do
  mark_log
  timed velto_pass "$scratch/velto-up"
  velto_s[noop]=$(min "${velto_s[noop]:-$seconds}" "$seconds") velto_log[noop]=$(log_counts)
  mark_log
  timed rclone_pass "$scratch/rclone-up"
  rclone_s[noop]=$(min "${rclone_s[noop]:-$seconds}" "$seconds") rclone_log[noop]=$(log_counts)
  floor_scenario noop "$tree"
  floor_s[noop]=$(min "${floor_s[noop]:-$seconds}" "$seconds")
done

for side in velto-up rclone-up; do edit_local "$side"; done
for base in velto rclone floor; do edit_server "$base"; done
mark_log
timed velto_pass "$scratch/velto-up"
velto_s[change]=$seconds velto_log[change]=$(log_counts)
mark_log
timed rclone_pass "$scratch/rclone-up"
rclone_s[change]=$seconds rclone_log[change]=$(log_counts)
floor_scenario change "$tree"
floor_s[change]=$seconds

mark_log
timed velto_pass "$scratch/velto-down"
velto_s[download]=$seconds velto_log[download]=$(log_counts)
mark_log
timed rclone_pass "$scratch/rclone-down" --resync
rclone_s[download]=$seconds rclone_log[download]=$(log_counts)
floor_scenario download ""
floor_s[download]=$seconds

# --- Checks and the table -----------------------------------------------------------------------

same_trees() { diff -rq --exclude=.velto-sync "$1" "$2" >/dev/null; }
for pair in "velto-up velto-down" "rclone-up rclone-down" "velto-up rclone-up"; do
  set -- $pair
  same_trees "$scratch/$1" "$scratch/$2" || echo "WARNING: $1 and $2 differ after the passes"
done

echo
echo "${#file_list[@]} files in ${#folder_list[@]} folders; loopback HTTP to Apache mod_dav" \
  "(no limit on requests per connection); $(nproc) cores; seconds of wall time" \
  "(no-op: best of $noop_runs)"
printf '%-14s | %11s | %13s | %8s | %11s\n' scenario velto-drive "rclone bisync" floor velto/floor
printf '%s\n' "---------------|-------------|---------------|----------|------------"
for s in upload noop change download; do
  case $s in
    upload) label="initial upload" ;;
    noop) label="no-op pass" ;;
    change) label="small change" ;;
    download) label="initial down" ;;
  esac
  ratio=$(awk -v a="${velto_s[$s]}" -v b="${floor_s[$s]}" 'BEGIN { printf "%.2f", a / b }')
  printf '%-14s | %11s | %13s | %8s | %11s\n' "$label" "${velto_s[$s]}" "${rclone_s[$s]}" \
    "${floor_s[$s]}" "$ratio"
done

echo
echo "Requests and TCP connections (distinct client ports in Apache's access log) per pass; no-op: the last run"
printf '%-14s | %-51s | %-51s | %s\n' scenario "velto-drive" "rclone bisync" "floor"
for s in upload noop change download; do
  read -r vc vn vp vu vg vm <<<"${velto_log[$s]}"
  read -r rc rn rp ru rg rm <<<"${rclone_log[$s]}"
  printf '%-14s | %4d conn %5d req (P %5d U %5d G %5d M %5d) | %4d conn %5d req (P %5d U %5d G %5d M %5d) | %d conn\n' \
    "$s" "$vc" "$vn" "$vp" "$vu" "$vg" "$vm" "$rc" "$rn" "$rp" "$ru" "$rg" "$rm" "${floor_conn[$s]}"
done
echo "(P PROPFIND, U PUT, G GET, M MKCOL)"
