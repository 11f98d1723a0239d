#!/usr/bin/env bash
# A download cut off and gone on with: velto-drive fetches one large file (1 GiB by default)
# from a local Apache mod_dav server, is killed (SIGKILL) once about half of it lies in the
# state folder, and is run again. Shows the bytes the server sent to each run (counted on the
# wire by bench/countproxy.py, headers included) and its wall time, next to a run that
# downloads the whole file into an empty folder; checks that both end with the server's
# bytes. Needs apache2 and python3. Optional argument: the size in MiB. Disk: three times the
# size below TMPDIR (the server's copy and two local ones).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
mib=${1:-1024}
size=$((mib * 1024 * 1024))

build="$root/build-bench-resume"
build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-resume

email="bench@velto.test"
password="bench-$$-pass"
direct=$("$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
counts="$scratch/counts"
touch "$counts"
proxy_in_front "${direct##*:}" countproxy.py "$counts"

# Written straight into the server's folder, with a time long past: Apache lists a file
# changed within the current second with a weak tag, which no download resumes under.
server_file="$scratch/server/data/$email/big.bin"
head -c "$size" /dev/urandom >"$server_file"
touch -d '2024-01-01 00:00:00' "$server_file"
[ "$(id -u)" -ne 0 ] || chown www-data:www-data "$server_file"

run_velto() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run --server "$url" \
    --email "$email" --password "$password" --dir "$@"
}
now() { date +%s.%N; }
# "<seconds> <bytes the server sent>" of one run of velto-drive over the proxy.
measure() {
  local mark start end
  mark=$(wc -l <"$counts")
  start=$(now)
  run_velto "$@" >"$scratch/last.out" 2>&1 || { cat "$scratch/last.out" >&2; exit 1; }
  end=$(now)
  # The proxy writes a connection's line once it closes, just after the run ends.
  sleep 0.5
  awk -v a="$start" -v b="$end" -v m="$mark" 'NR > m { down += $2 }
    END { printf "%.2f %d\n", b - a, down }' "$counts"
}

# The first run, capped at 256 MiB/s so that the kill lands close to half, is killed once
# half the file is in its partial download.
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run --server "$url" \
  --email "$email" --password "$password" --dir "$scratch/resumed" --down-limit 262144 \
  >/dev/null 2>&1 &
pid=$!  # the program itself, not a subshell
partial=""
while :; do
  partial=$(find "$scratch/resumed/.velto-sync/partial" -name '*.part' 2>/dev/null | head -n 1 ||
    true)  # no folder yet before the first answer
  if [ -n "$partial" ] && [ "$(stat -c %s "$partial")" -ge $((size / 2)) ]; then break; fi
  kill -0 "$pid" 2>/dev/null || { echo "the first run ended before half the file came" >&2; exit 1; }
  sleep 0.01
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
held=$(stat -c %s "$partial")

read -r resumed_s resumed_bytes < <(measure "$scratch/resumed")
read -r whole_s whole_bytes < <(measure "$scratch/whole")
cmp -s "$server_file" "$scratch/resumed/big.bin" || { echo "the resumed file differs" >&2; exit 1; }
cmp -s "$server_file" "$scratch/whole/big.bin" || { echo "the whole download differs" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$size" 'BEGIN { printf "%.3f", a / b }'; }
mibs() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1048576 }'; }
echo "velto-drive, one file of $mib MiB on loopback Apache; the first run killed with"
echo "$(mibs "$held") MiB ($(ratio "$held") of the file) in its partial download"
echo
printf '%-34s %9s %16s %10s\n' "run" "wall s" "MiB from server" "x file"
printf '%-34s %9s %16s %10s\n' "whole download, empty folder" "$whole_s" "$(mibs "$whole_bytes")" \
  "$(ratio "$whole_bytes")"
printf '%-34s %9s %16s %10s\n' "next run after the kill" "$resumed_s" "$(mibs "$resumed_bytes")" \
  "$(ratio "$resumed_bytes")"
echo
echo "both files are byte for byte the server's"
