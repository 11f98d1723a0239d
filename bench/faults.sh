#!/usr/bin/env bash
# Times velto-drive through a faulty network next to the same runs through a clean one, side by
# side in one run: the initial upload and the initial download of a tree, each through a delay
# per round trip (bench/delayproxy.py) in front of bench/faultproxy.py in front of Apache. The
# faulty proxy resets a share of the connections after the server did the request and answers
# a share of the requests "503" with "Retry-After"; the clean one passes everything. Every run
# must exit 0 and leave the trees equal; the table gives the seconds, their ratio, the faults
# injected and the requests velto-drive sent again (its summary's "retries").
#
#   bench/faults.sh [--rtt MS] [--reset SHARE] [--busy SHARE] [--retry-after S] [--rounds N]
#                   [folders, default 200] [files per folder, default 10]
#
# Defaults: --rtt 20, --reset 0.05, --busy 0.02, --retry-after 1, --rounds 3 (each scenario
# on fresh copies, the contenders going first in turn; the best of each is kept).
# Needs apache2, curl and python3. Nothing outside a temporary folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-bench-faults"
rtt=20
reset_share=0.05
busy_share=0.02
retry_after=1
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --reset) reset_share=$2; shift 2 ;;
    --busy) busy_share=$2; shift 2 ;;
    --retry-after) retry_after=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
folders=${1:-200}
per_folder=${2:-10}
[ $((folders % 10)) -eq 0 ] || { echo "folders must be a multiple of 10" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a whole number from 1" >&2; exit 2; }

build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-bench-faults

# --- The tree: folders/10 top folders with 9 sub-folders each, files in every folder ------------

tree="$scratch/tree"
padding=$(printf '%0200d' 0)
files=0
for ((t = 0; t < folders / 10; t++)); do
  for sub in "" /s1 /s2 /s3 /s4 /s5 /s6 /s7 /s8 /s9; do
    dir=$(printf 't%03d%s' "$t" "$sub")
    mkdir -p "$tree/$dir"
    for ((f = 0; f < per_folder; f++)); do
      printf '%s/f%02d %s\n' "$dir" "$f" "${padding:0:$(((f * 37) % 200))}" >"$tree/$dir/f$f.txt"
      files=$((files + 1))
    done
  done
done

# --- The server, and a chain of proxies for each contender ---------------------------------------

email="bench@velto.test"
password="bench-$$-pass"
direct=$("$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
direct_account="$direct/dav/files/$email"
declare -A url_of log_of
for side in clean faulty; do
  fault_port=$(free_port)
  log_of[$side]="$scratch/$side-faults.log"
  : >"${log_of[$side]}"
  if [ "$side" = faulty ]; then
    shares=(--reset "$reset_share" --busy "$busy_share" --retry-after "$retry_after")
  else
    shares=()
  fi
  python3 "$root/bench/faultproxy.py" "$fault_port" "${direct##*:}" "${shares[@]}" \
    --seed 20261215 --log "${log_of[$side]}" &
  bench_pids+=("$!")
  delay_port=$(free_port)
  start_delay "$delay_port" "$fault_port" "$rtt"
  url_of[$side]="http://127.0.0.1:$delay_port"
done

fresh_round() {
  local side
  for side in clean faulty; do
    rm -rf "${scratch:?}/$side-up" "$scratch/$side-down"
    cp -a "$tree" "$scratch/$side-up"
    curl -sS -o /dev/null -u "$email:$password" -X DELETE "$direct_account/$side/"
    curl -sS -f -o /dev/null -u "$email:$password" -X MKCOL "$direct_account/$side/"
  done
}

# velto_pass SIDE FOLDER: one run of the folder against the side's own remote base.
velto_pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run \
    --server "${url_of[$1]}" --email "$email" --password "$password" --dir "$2" --remote-base "$1"
}

declare -A secs retried faults
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

# scenario NAME FOLDER-SUFFIX: both contenders, in the round's order.
scenario() {
  local name=$1 suffix=$2 side before after
  for side in "${order[@]}"; do
    before=$(wc -l <"${log_of[$side]}")
    timed velto_pass "$side" "$scratch/$side-$suffix"
    after=$(wc -l <"${log_of[$side]}")
    secs[$name $side]=$(min "${secs[$name $side]:-$seconds}" "$seconds")
    retried[$name $side]=$(grep -o ' retries [0-9]*' "$scratch/last.out" | awk '{ print $2 }' || true)
    retried[$name $side]=${retried[$name $side]:-0}
    faults[$name $side]=$((after - before))
  done
}

same_trees() { diff -rq --exclude=.velto-sync "$1" "$2" >/dev/null; }
turns=(clean faulty)
for ((round = 0; round < rounds; round++)); do
  fresh_round
  order=("${turns[@]:round % 2}" "${turns[@]:0:round % 2}")
  scenario upload up
  scenario download down
  for side in clean faulty; do
    same_trees "$tree" "$scratch/$side-up" || { echo "$side: the uploaded tree changed" >&2; exit 1; }
    same_trees "$tree" "$scratch/$side-down" || { echo "$side: the download differs" >&2; exit 1; }
    same_trees "$tree" "$scratch/server/data/$email/$side" ||
      { echo "$side: the server's tree differs" >&2; exit 1; }
  done
done

echo
echo "$files files in $folders folders; HTTP to Apache mod_dav through a delay of $rtt ms per round" \
  "trip; faulty: $reset_share of the requests reset after the server did them, $busy_share" \
  "answered 503 with Retry-After: $retry_after; $(nproc) cores; seconds of wall time, best of" \
  "$rounds rounds (the contenders going first in turn); faults and retries of the last round"
printf '%-16s | %8s | %8s | %13s | %15s | %15s\n' scenario clean faulty "faulty/clean" \
  "faults injected" "retries"
for s in upload download; do
  label=$([ "$s" = upload ] && echo "initial upload" || echo "initial download")
  printf '%-16s | %8s | %8s | %13s | %15s | %15s\n' "$label" "${secs[$s clean]}" \
    "${secs[$s faulty]}" \
    "$(awk -v a="${secs[$s faulty]}" -v b="${secs[$s clean]}" 'BEGIN { printf "%.2f", a / b }')" \
    "${faults[$s faulty]}" "${retried[$s faulty]}"
done
