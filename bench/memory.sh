#!/usr/bin/env bash
# Peak memory (resident set, from /usr/bin/time), wall time and processor time (user and
# system) of whole passes on a large tree, for a Release build of the working tree next to
# one of another git revision, in one run: the initial upload of the tree, then idle passes, each contender in turn, so that load
# from elsewhere on the machine falls on both alike. Files hold a few bytes each, so the
# passes measure the bookkeeping, not the transfers.
#
#   bench/memory.sh [--base REV (default main)] [--idle N (default 3)] [folders, default 10000] [files per folder, default 10]
#
# The other revision is exported with `git archive` and built in a folder of its own.
# Needs apache2 and python3. Run from anywhere; safe to run twice. Nothing outside the build
# folders and a temporary folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
base_rev=main
idle_runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --base) base_rev=$2; shift 2 ;;
    --idle) idle_runs=$2; shift 2 ;;
    *) break ;;
  esac
done
folders=${1:-10000}
per_folder=${2:-10}
[ $((folders % 10)) -eq 0 ] || { echo "folders must be a multiple of 10" >&2; exit 2; }

build="$root/build-bench-memory"
base_commit=$(git -C "$root" rev-parse --verify "$base_rev^{commit}")
build_release "$root" "$build/tree"
build_revision "$base_commit" "$build/base"
declare -A binary=([base]="$build/base/bin/velto-drive" [tree]="$build/tree/velto-drive")
contenders=(base tree)

make_scratch velto-bench

# folders/10 top folders with 9 sub-folders each, files in every folder; a few bytes each.
python3 - "$scratch/generated" "$folders" "$per_folder" <<'PY'
import os, sys
tree, folders, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for t in range(folders // 10):
    for sub in [f"project-{t:04d}"] + [f"project-{t:04d}/section-{s}" for s in range(1, 10)]:
        os.makedirs(os.path.join(tree, sub))
        for f in range(per_folder):
            name = f"{sub}/document-{f:03d}.txt"
            with open(os.path.join(tree, name), "w") as out:
                out.write(name[-7:])
PY
files=$(find "$scratch/generated" -type f | wc -l)
for who in "${contenders[@]}"; do cp -a "$scratch/generated" "$scratch/$who"; done

email="bench@velto.test"
password="bench-$$-pass"
url=$("$root/scripts/dav-server" start "$scratch/server" "$email" "$password")

# Keyed "<scenario> <contender>": wall seconds, processor seconds and peak resident KiB of
# the last run; the best times and the highest peak over the runs.
declare -A secs cpu kib best_secs best_cpu worst_kib
# measure SCENARIO CONTENDER: one pass, timed by /usr/bin/time.
measure() {
  local who=$2 out="$scratch/last.out"
  if ! HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" /usr/bin/time \
    -f '%e %U %S %M' -o "$scratch/time" "${binary[$who]}" run --server "$url" --email "$email" \
    --password "$password" --dir "$scratch/$who" --remote-base "$who" >"$out" 2>&1; then
    echo "failed: $1 $who" >&2
    tail -n 20 "$out" >&2
    exit 1
  fi
  local user sys
  read -r secs["$1 $who"] user sys kib["$1 $who"] <"$scratch/time"
  cpu[$1 $who]=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  local s=${secs[$1 $who]} c=${cpu[$1 $who]} k=${kib[$1 $who]}
  best_secs[$1 $who]=$(awk -v a="${best_secs[$1 $who]:-$s}" -v b="$s" 'BEGIN { print (a < b ? a : b) }')
  best_cpu[$1 $who]=$(awk -v a="${best_cpu[$1 $who]:-$c}" -v b="$c" 'BEGIN { print (a < b ? a : b) }')
  worst_kib[$1 $who]=$(( ${worst_kib[$1 $who]:-0} > k ? ${worst_kib[$1 $who]:-0} : k ))
  printf '%-7s %-5s %8.2f s %7.2f s cpu %8.1f MiB\n' "$1" "$who" "$s" "$c" \
    "$(awk -v k="$k" 'BEGIN { print k / 1024 }')" >&2
}

for who in "${contenders[@]}"; do measure upload "$who"; done
for ((i = 0; i < idle_runs; i++)); do
  for who in "${contenders[@]}"; do measure idle "$who"; done
done

# The journals of the two contenders describe the same tree on two remote bases whose tags
# differ, in two local folders whose files differ in their local ids (device and inode);
# their paths, kinds, sizes, times and layout must not.
strip_tags() { grep -v '"etag"\|"localId"' "$1"; }
if ! diff -q <(strip_tags "$scratch/base/.velto-sync/journal.json") \
  <(strip_tags "$scratch/tree/.velto-sync/journal.json") >/dev/null; then
  echo "WARNING: the two journals differ beyond their tags and local ids"
fi

echo
echo "$files files in $folders folders, a few bytes each; loopback HTTP to Apache mod_dav;" \
  "$(nproc) cores. base: $base_rev ($(git -C "$root" rev-parse --short "$base_commit")), tree:" \
  "the working tree. Idle pass: best time and highest peak of $idle_runs runs."
printf '%-15s | %-5s | %10s | %9s | %9s | %13s\n' scenario build "peak MiB" seconds "cpu s" \
  "MiB/1000 files"
for s in upload idle; do
  for who in "${contenders[@]}"; do
    k=${worst_kib[$s $who]}
    printf '%-15s | %-5s | %10.1f | %9.2f | %9.2f | %13.2f\n' \
      "$([ $s = upload ] && echo "initial upload" || echo "idle pass")" "$who" \
      "$(awk -v k="$k" 'BEGIN { print k / 1024 }')" "${best_secs[$s $who]}" "${best_cpu[$s $who]}" \
      "$(awk -v k="$k" -v n="$files" 'BEGIN { print k / 1024 / n * 1000 }')"
  done
  # tree / base: below 1 is less.
  printf '%-15s | %-5s | %10s | %9s | %9s |\n' "  tree / base" "" \
    "$(awk -v a="${worst_kib[$s tree]}" -v b="${worst_kib[$s base]}" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="${best_secs[$s tree]}" -v b="${best_secs[$s base]}" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="${best_cpu[$s tree]}" -v b="${best_cpu[$s base]}" 'BEGIN { printf "%.2f", a / b }')"
done
