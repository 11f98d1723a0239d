#!/usr/bin/env bash
# The first pass over a tree that is already on both sides, with no journal (a new pairing, a
# lost state folder), against the initial download of the same tree into an empty folder.
# The first pass reads every file on both sides to find them equal; it must cost about what
# fetching them costs, and make no conflict. Runs alternate, so load from elsewhere on the
# machine falls on both alike; the table shows medians.
#
#   bench/identical.sh [folders, default 1000] [files per folder, default 10] [runs, default 3]
#                      [extra velto-drive run flags, e.g. "--connections 4"]
#
# Needs apache2 and curl (scripts/setup installs them). Nothing outside a temporary folder is
# touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-bench-identical"
folders=${1:-1000}
per_folder=${2:-10}
runs=${3:-3}
read -r -a extra <<<"${4:-}"

build_release "$root" "$build"
velto="$build/velto-drive"
make_scratch velto-identical

tree="$scratch/tree"
padding=$(printf '%08000d' 0)
for ((d = 0; d < folders; d++)); do
  dir=$(printf '%s/d%04d' "$tree" "$d")
  mkdir -p "$dir"
  for ((f = 0; f < per_folder; f++)); do
    # 1 to 8 KiB, different in every file
    printf '%s %s\n' "$d/$f" "${padding:0:$(((d * 31 + f * 977) % 7168 + 1024))}" >"$dir/f$f.txt"
  done
done

email="bench@velto.test"
password="bench-$$-pass"
url=$("$root/scripts/dav-server" start "$scratch/server" "$email" "$password")
pass() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$velto" run --server "$url" \
    --email "$email" --password "$password" --dir "$1" --remote-base same "${extra[@]}"
}
cp -a "$tree" "$scratch/up"
pass "$scratch/up" >/dev/null

now() { date +%s.%N; }
seconds=0
timed() {
  local start
  start=$(now)
  "$@" >"$scratch/last.out" 2>&1 || { tail -n 20 "$scratch/last.out" >&2; exit 1; }
  seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

down=() same=()
for ((i = 0; i < runs; i++)); do
  rm -rf "$scratch/down"
  timed pass "$scratch/down"
  down+=("$seconds")
  rm -rf "$scratch/same"
  cp -a "$tree" "$scratch/same"
  timed pass "$scratch/same"
  same+=("$seconds")
  summary=$(grep '✓ Done' "$scratch/last.out")
  case $summary in
    *"conflicts 0") ;;
    *) echo "WARNING: the first pass over identical files made conflicts: $summary" >&2 ;;
  esac
done
diff -rq --exclude=.velto-sync "$scratch/down" "$scratch/same" >/dev/null ||
  echo "WARNING: the two folders differ" >&2

d=$(median "${down[@]}")
s=$(median "${same[@]}")
echo
echo "$((folders * per_folder)) files of 1-8 KiB in $folders folders; loopback HTTP to Apache" \
  "mod_dav; $(nproc) cores; velto-drive run ${extra[*]:-(defaults)}; median of $runs runs"
printf '%-44s | %8s\n' scenario seconds
printf '%s\n' "---------------------------------------------|---------"
printf '%-44s | %8s\n' "initial download into an empty folder" "$d"
printf '%-44s | %8s\n' "first pass, same files on both sides" "$s"
awk -v a="$s" -v b="$d" 'BEGIN { printf "ratio (first pass / download): %.2f\n", a / b }'
echo "last first pass: $summary"
