#!/usr/bin/env bash
# What a watch costs while nothing changes: starts `velto-drive watch` on a synchronised tree
# against a local Apache mod_dav server, lets the first pass finish, then leaves it alone and
# reads the process's CPU time (user + system, from /proc/PID/stat) before and after. With
# the default interval no pass falls in the window, so the window's CPU time is the cost of
# waiting for changes; a shorter interval adds its passes (counted in the table).
#
#   bench/watch_idle.sh [folders, default 1000] [files per folder, default 10]
#                       [window seconds, default 60] [interval ms, default 120000]
#
# Needs apache2 and curl. Run from anywhere; safe to run twice. Nothing outside a temporary
# folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-bench-watch"
folders=${1:-1000}
per_folder=${2:-10}
window=${3:-60}
interval_ms=${4:-120000}

build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-bench

tree="$scratch/tree"
for ((d = 0; d < folders; d++)); do
  dir=$(printf '%s/d%02d/f%04d' "$tree" $((d % 10)) "$d")
  mkdir -p "$dir"
  for ((f = 0; f < per_folder; f++)); do printf '%d %d\n' "$d" "$f" >"$dir/f$f.txt"; done
done

email="bench@velto.test"
password="bench-$$-pass"
url=$("$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
flags=(--server "$url" --email "$email" --password "$password" --dir "$tree")
"$velto" run "${flags[@]}" >"$scratch/first-run.out"

out="$scratch/watch.out"
"$velto" watch "${flags[@]}" --interval "$interval_ms" >"$out" 2>"$scratch/watch.err" &
watch_pid=$!
bench_pids+=("$watch_pid")
passes() { grep -c '^✓ Done' "$out" || true; }
for _ in $(seq 1 600); do
  [ "$(passes)" -ge 1 ] && break
  sleep 0.1
done
[ "$(passes)" -ge 1 ] || { echo "the first pass of the watch did not finish" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
# utime and stime: fields 14 and 15, counted after the command name in parentheses.
cpu_ticks() { sed 's/.*) //' "/proc/$watch_pid/stat" | awk '{ print $12 + $13 }'; }
watches=$(grep -h -c '^inotify wd:' /proc/"$watch_pid"/fdinfo/* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
start_ticks=$(cpu_ticks)
start_passes=$(passes)
sleep "$window"
end_ticks=$(cpu_ticks)
end_passes=$(passes)
if [ -s "$scratch/watch.err" ]; then
  echo "standard error of the watch:" >&2
  cat "$scratch/watch.err" >&2
fi

seconds() { awk -v t="$1" -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }'; }
echo
echo "$((folders * per_folder)) files in $folders folders (plus 10 parents); interval ${interval_ms} ms;" \
  "$(nproc) cores; CPU time from /proc (resolution $(seconds 1) s)"
printf '%-36s | %s\n' "measure" "value"
printf '%s\n' "-------------------------------------|-------------"
printf '%-36s | %s\n' "inotify watches held" "$watches"
printf '%-36s | %s s\n' "CPU: start and first pass" "$(seconds "$start_ticks")"
printf '%-36s | %s s\n' "CPU: ${window} s without changes" "$(seconds $((end_ticks - start_ticks)))"
printf '%-36s | %s\n' "passes in that window" "$((end_passes - start_passes))"
