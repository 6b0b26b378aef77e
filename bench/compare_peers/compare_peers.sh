#!/usr/bin/env bash
# Runs tarno beside the optimisers Debian packages over copies of a folder and prints, per tool,
# the bytes before and after, the bytes saved and the wall time, side by side.
#
#   compare_peers.sh [-t path/to/tarno] [-j jobs] FOLDER [tarno options...]
#
# tarno options default to "-lossless". JPEG peers: jpegtran -copy none -optimize -progressive,
# jpegoptim --strip-all. PNG peers: optipng -o2, pngcrush, and pngquant (lossy, for reference).
# Animated PNGs (under a folder named apng, or with an acTL chunk) also get a section of their
# own beside apngopt -z1.
# Every tool works on its own copy of the same files; peers run as JOBS parallel processes
# (default: the processor count) since tarno uses every core too. A peer's output is kept only
# when smaller than its input, as tarno does. Install the peers with
#   TARNO_WITH_PEERS=1 bash scripts/setup.sh
set -euo pipefail
tarno="" jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    -t) tarno=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
src=${1:?usage: compare_peers.sh [-t tarno] [-j jobs] FOLDER [tarno options...]}
shift
opts=("$@")
[[ ${#opts[@]} -eq 0 ]] && opts=(-lossless)
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z "$tarno" ]]; then
  for c in "$root"/build/release/bin/tarno "$root"/build/*/bin/tarno; do
    [[ -x "$c" ]] && { tarno=$c; break; }
  done
fi
[[ -x "$tarno" ]] || { echo "tarno executable not found (build it, or pass -t)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t jpegs < <(find "$src" -type f \( -name '*.jpg' -o -name '*.JPG' -o -name '*.jpeg' -o -name '*.JPEG' \) | sort)
mapfile -t pngs < <(find "$src" -type f \( -name '*.png' -o -name '*.PNG' \) | sort)

# copy_set DIR EXT FILES...: numbered copies, so equal base names in different folders do not collide.
copy_set() {
  local dir=$1 ext=$2 i=0
  shift 2
  mkdir -p "$dir"
  for f in "$@"; do cp "$f" "$dir/$i.$ext"; chmod u+w "$dir/$i.$ext"; i=$((i + 1)); done
}
total() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%d", s}'; }
now() { date +%s.%N; }

# Keeps OUT in place of IN only when it is smaller (how a peer writes "only if smaller").
keep_smaller='in=$0; out=$0.peer; if [ -s "$out" ] && [ $(stat -c %s "$out") -lt $(stat -c %s "$in") ]; then mv "$out" "$in"; else rm -f "$out"; fi'

printf '%-40s %6s %14s %14s %8s %9s\n' tool files before after saved seconds
row() {  # row NAME DIR BEFORE SECONDS
  local after; after=$(total "$2")
  awk -v n="$1" -v f="$(find "$2" -type f | wc -l)" -v b="$3" -v a="$after" -v s="$4" \
    'BEGIN {printf "%-40s %6d %14d %14d %7.2f%% %9.2f\n", n, f, b, a, b ? 100 * (b - a) / b : 0, s}'
}
timed() {  # timed DIR CMD...: runs CMD, prints the wall seconds
  local t0 t1
  t0=$(now)
  "${@:2}" >/dev/null 2>&1 || true
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}
peer() {  # peer NAME EXT SHELL-SNIPPET FILES...: the snippet works on "$0" in place
  local name=$1 ext=$2 snippet=$3 dir="$work/peer$RANDOM"
  shift 3
  copy_set "$dir" "$ext" "$@"
  local s; s=$(timed "$dir" bash -c "find '$dir' -type f -print0 | xargs -0 -P $jobs -n 1 sh -c '$snippet'")
  row "$name" "$dir" "$before" "$s"
}

# tarno_first LABEL EXT FILES...: sets `before` and prints the section's heading and tarno's row.
tarno_first() {
  local label=$1 ext=$2
  shift 2
  copy_set "$work/$ext-orig" "$ext" "$@"
  before=$(total "$work/$ext-orig")
  echo "$label"
  copy_set "$work/$ext-tarno" "$ext" "$@"
  local s; s=$(timed x "$tarno" "${opts[@]}" "$work/$ext-tarno")
  row "tarno ${opts[*]}" "$work/$ext-tarno" "$before" "$s"
}

if [[ ${#jpegs[@]} -gt 0 ]]; then
  tarno_first JPEG jpg "${jpegs[@]}"
  if command -v jpegtran >/dev/null; then
    peer "jpegtran -optimize -progressive" jpg "jpegtran -copy none -optimize -progressive -outfile \$0.peer \$0; $keep_smaller" "${jpegs[@]}"
  fi
  if command -v jpegoptim >/dev/null; then
    peer "jpegoptim --strip-all" jpg 'jpegoptim -q --strip-all "$0"' "${jpegs[@]}"
  fi
fi

if [[ ${#pngs[@]} -gt 0 ]]; then
  tarno_first PNG png "${pngs[@]}"
  if command -v optipng >/dev/null; then
    peer "optipng -o2" png 'optipng -quiet -o2 "$0"' "${pngs[@]}"
  fi
  if command -v pngcrush >/dev/null; then
    peer "pngcrush" png "pngcrush -q \$0 \$0.peer; $keep_smaller" "${pngs[@]}"
  fi
  if command -v pngquant >/dev/null; then
    peer "pngquant (lossy)" png 'pngquant --skip-if-larger --force --ext .png "$0"' "${pngs[@]}"
  fi
fi

# Animated PNGs: files under a folder named apng, or whose chunks before the image data hold an acTL.
has_actl() {
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
p = 8
while p + 8 <= len(d):
    n, t = struct.unpack(">I", d[p:p + 4])[0], d[p + 4:p + 8]
    if t == b"acTL":
        sys.exit(0)
    if t == b"IDAT":
        break
    p += 12 + n
sys.exit(1)
PY
}
apngs=()
for f in "${pngs[@]}"; do
  if [[ "/$f" == */apng/* ]] || has_actl "$f"; then apngs+=("$f"); fi
done
if [[ ${#apngs[@]} -gt 0 ]]; then
  echo "APNG"
  copy_set "$work/apng-orig" png "${apngs[@]}"
  before=$(total "$work/apng-orig")
  copy_set "$work/apng-tarno" png "${apngs[@]}"
  s=$(timed x "$tarno" "${opts[@]}" "$work/apng-tarno")
  row "tarno ${opts[*]}" "$work/apng-tarno" "$before" "$s"
  if command -v apngopt >/dev/null; then
    # apngopt reads an argument starting with "/" as an option: it is given names relative to the folder.
    peer "apngopt -z1" png "(cd \$(dirname \$0) && apngopt -z1 \$(basename \$0) \$(basename \$0).peer); $keep_smaller" \
      "${apngs[@]}"
  fi
fi
