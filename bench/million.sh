#!/usr/bin/env bash
# A very large tree on loopback Apache: the initial upload, an idle pass, a pass with 10 local
# changes and the initial download into an empty folder, each with its wall time and peak
# resident memory (from /usr/bin/time), side by side with the request floor of the same work
# in the same run (bench_sync_floor: the same requests back to back over one connection, plus
# find(1) for the local scan where a pass scans).
#
#   bench/million.sh [--infinity on|off (default on)] [files, default 1000000]
#
# Files hold a few bytes each, in files/10 folders (files/100 top folders with 9 sub-folders
# each). --infinity sets the server's DavDepthInfinity; the idle pass is measured with the
# server's setting as given and once more with it off. The run needs about 27 KiB of disk per
# file (about 26 GiB for a million: the generated tree, the server's copy, the downloaded copy
# and the floor's) and takes about three hours for a million files on two shared cores (14
# minutes for 100,000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
infinity=on
while [ $# -gt 0 ]; do
  case $1 in
    --infinity) infinity=$2; shift 2 ;;
    *) break ;;
  esac
done
[ "$infinity" = on ] || [ "$infinity" = off ] || { echo "--infinity takes on or off" >&2; exit 2; }
files=${1:-1000000}
[ $((files % 100)) -eq 0 ] || { echo "files must be a multiple of 100" >&2; exit 2; }
folders=$((files / 10))

build="$root/build-bench-million"
build_with_floor "$root" "$build"
velto="$build/velto-drive"
floor="$build/bench/bench_sync_floor"

make_scratch velto-million
started=$(date +%s)

# The tree, and the floor's request lists: parents before children.
python3 - "$scratch" "$folders" "$infinity" <<'PY'
import os, sys
scratch, folders, infinity = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "on"
tree = os.path.join(scratch, "tree")
dirs, names = [], []
for t in range(folders // 10):
    top = f"p{t:05d}"
    for sub in [top] + [f"{top}/s{s}" for s in range(1, 10)]:
        dirs.append(sub)
        os.makedirs(os.path.join(tree, sub))
        for f in range(10):
            name = f"{sub}/f{f}.txt"
            names.append(name)
            with open(os.path.join(tree, name), "w") as out:
                out.write(name[-6:])
edited = [f"p{t * (folders // 10) // 10:05d}/s3/f1.txt" for t in range(10)]
# The listing the server allows: one request for the whole tree, or one per folder.
def listing(out, whole=infinity):
    if whole:
        out.write("PROPFIND_TREE\t\t\n")
        return
    out.write("PROPFIND\t\t\n")
    for d in dirs:
        out.write(f"PROPFIND\t{d}/\t\n")
with open(os.path.join(scratch, "floor-upload"), "w") as out:
    out.write("PROPFIND\t\t\n")
    for d in dirs:
        out.write(f"MKCOL\t{d}/\t\n")
    for n in names:
        out.write(f"PUT\t{n}\t{tree}/{n}\n")
with open(os.path.join(scratch, "floor-idle"), "w") as out:
    listing(out)
with open(os.path.join(scratch, "floor-idle-off"), "w") as out:
    listing(out, False)
with open(os.path.join(scratch, "floor-change"), "w") as out:
    listing(out)
    for n in edited:
        out.write(f"PUT\t{n}\t{tree}/{n}\n")
down = os.path.join(scratch, "floor-down")
with open(os.path.join(scratch, "floor-download"), "w") as out:
    listing(out)
    for d in dirs:
        out.write(f"MKDIR\t\t{down}/{d}\n")
    for n in names:
        out.write(f"GET\t{n}\t{down}/{n}\n")
with open(os.path.join(scratch, "edited"), "w") as out:
    out.write("\n".join(edited) + "\n")
PY
mkdir -p "$scratch/floor-down"
cp -a "$scratch/tree" "$scratch/up"

email="bench@velto.test"
password="bench-$$-pass"
# The second start keeps the port: a new URL would be another server to velto-drive, whose
# pass would then begin as the first with it.
start_server() {
  local flag=0
  [ "$1" = off ] || flag=1
  VELTO_DAV_DEPTH_INFINITY=$flag VELTO_DAV_MAX_KEEPALIVE_REQUESTS=0 VELTO_DAV_PORT=${2:-} \
    "$root/scripts/dav-server" start "$scratch/server" "$email" "$password"
}
url=$(start_server "$infinity")
account="$url/dav/files/$email"
curl -sS -o /dev/null -u "$email:$password" -X MKCOL "$account/floor/"

# Keyed by scenario: "<seconds> <peak KiB>" of velto-drive, and the floor's seconds.
declare -A velto_of floor_of
velto_pass() {
  local name=$1 dir=$2 out="$scratch/$1.out"
  if ! HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" /usr/bin/time \
    -f '%e %M' -o "$scratch/time" "$velto" run --server "$url" --email "$email" \
    --password "$password" --dir "$dir" --remote-base velto >"$out" 2>&1; then
    echo "failed: $name" >&2
    tail -n 20 "$out" >&2
    exit 1
  fi
  velto_of[$name]=$(cat "$scratch/time")
  # The summary line shows what the pass did: an idle pass, with infinity off too, does nothing.
  echo "velto $name: ${velto_of[$name]} (s, KiB); $(tail -n 1 "$out")" >&2
}
floor_pass() {
  local name=$1 scan_dir=$2 requests scan=0 t0 t1
  requests=$("$floor" "$account/floor/" "$email" "$password" <"$scratch/floor-$3" | cut -d' ' -f1)
  if [ -n "$scan_dir" ]; then
    t0=$(date +%s.%N)
    find "$scan_dir" -printf '%y %s %T@ %P\n' >/dev/null
    t1=$(date +%s.%N)
    scan=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  fi
  floor_of[$name]=$(awk -v r="$requests" -v s="$scan" 'BEGIN { printf "%.2f", r + s }')
  echo "floor $name: ${floor_of[$name]} s" >&2
}

velto_pass upload "$scratch/up"
floor_pass upload "$scratch/tree" upload
velto_pass idle "$scratch/up"
floor_pass idle "$scratch/tree" idle
while read -r rel; do printf 'changed\n' >>"$scratch/up/$rel"; done <"$scratch/edited"
velto_pass change "$scratch/up"
floor_pass change "$scratch/tree" change
velto_pass download "$scratch/down"
floor_pass download "" download
if [ "$infinity" = on ]; then
  "$root/scripts/dav-server" stop "$scratch/server"
  url=$(start_server off "${url##*:}")
  account="$url/dav/files/$email"
  velto_pass idle-off "$scratch/up"
  floor_pass idle-off "$scratch/tree" idle-off
fi
disk=$(du -sk "$scratch" | cut -f1)
elapsed=$(($(date +%s) - started))

echo
echo "$files files in $folders folders, a few bytes each; loopback HTTP to Apache mod_dav" \
  "(DavDepthInfinity $infinity); $(nproc) cores; velto-drive with its default connections," \
  "the floor over one. The whole run took $((elapsed / 60)) min and $((disk / 1024)) MiB of disk."
printf '%-22s | %10s | %10s | %12s | %8s\n' scenario "velto s" "floor s" "velto/floor" "peak MiB"
names=(upload idle change download)
[ "$infinity" = off ] || names+=(idle-off)
for name in "${names[@]}"; do
  read -r secs kib <<<"${velto_of[$name]}"
  case $name in
    upload) label="initial upload" ;;
    idle) label="idle pass" ;;
    change) label="10 changes" ;;
    download) label="initial download" ;;
    idle-off) label="idle, infinity off" ;;
  esac
  printf '%-22s | %10.2f | %10.2f | %12.2f | %8.1f\n' "$label" "$secs" "${floor_of[$name]}" \
    "$(awk -v a="$secs" -v b="${floor_of[$name]}" 'BEGIN { print a / b }')" \
    "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
done
