#!/usr/bin/env bash
# Runs tarno beside the optimisers Debian packages over copies of a folder and prints, per tool,
# the bytes before and after, the bytes saved and the wall time, side by side.
#
#   compare_peers.sh [-t path/to/tarno] [-j jobs] FOLDER [tarno options...]
#
# tarno options default to "-lossless" for JPEG files and to three rows for PNG files (see
# below). JPEG peers: jpegtran -copy none -optimize -progressive, jpegoptim --strip-all; without
# options also a lossy JPEG section: tarno's default mode, jpegoptim -m90, cjpeg -quality 90.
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
# Without options: JPEG files with -lossless, PNG files in the three PNG rows below.
png_default_rows=0
[[ ${#opts[@]} -eq 0 ]] && { opts=(-lossless); png_default_rows=1; }
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/tarno_path.sh"
tarno=$(tarno_path "$root" "$tarno") || exit 2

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
  last_dir=$dir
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
  # Lossy: tarno's default mode beside jpegoptim -m90 (re-encodes files above quality 90, the
  # rest losslessly) and cjpeg -quality 90 -optimize from the decoded source (kept only when
  # smaller, like the others), each with the mean luma SSIM against the sources (Gaussian
  # window 11, sigma 1.5; files djpeg cannot decode are left out of the mean).
  if [[ $png_default_rows = 1 ]]; then
    jpg_judge="$root/core/jpg/tests/jpeg_check.py"
    jpg_ssim_of() {  # jpg_ssim_of DIR
      local list="$work/jpg-ssim.txt" i
      : > "$list"
      for ((i = 0; i < ${#jpegs[@]}; i++)); do printf '%s\t%s\n' "$work/jpg-orig/$i.jpg" "$1/$i.jpg" >> "$list"; done
      /usr/bin/python3 "$jpg_judge" ssim_many "$list"
    }
    echo "JPEG, lossy"
    dir="$work/jpg-lossy"
    copy_set "$dir" jpg "${jpegs[@]}"
    s=$(timed x "$tarno" "$dir")
    row "tarno (default: lossy)" "$dir" "$before" "$s"
    printf '%-40s mean SSIM %s\n' "" "$(jpg_ssim_of "$dir")"
    if command -v jpegoptim >/dev/null; then
      peer "jpegoptim -m90" jpg 'jpegoptim -q -m90 "$0"' "${jpegs[@]}"
      printf '%-40s mean SSIM %s\n' "" "$(jpg_ssim_of "$last_dir")"
    fi
    if command -v cjpeg >/dev/null && command -v djpeg >/dev/null; then
      peer "cjpeg -quality 90 -optimize" jpg "djpeg -pnm \$0 2>/dev/null | cjpeg -quality 90 -optimize > \$0.peer 2>/dev/null; $keep_smaller" "${jpegs[@]}"
      printf '%-40s mean SSIM %s\n' "" "$(jpg_ssim_of "$last_dir")"
    fi
  fi
fi

# PNG: tarno's lossless search at its default effort and at -png-s0, and its automatic mode,
# beside optipng -o2 and -o7, pngcrush -brute (and the per-file best of those two) and
# pngquant --speed 1. Lossy rows also print the mean luma SSIM against the originals (composed
# on white, Gaussian window 11, sigma 1.5).
judge="$root/core/png/tests/png_check.py"
ssim_of() {  # ssim_of DIR: mean SSIM of DIR's files against the originals
  local list="$work/ssim.txt" i
  : > "$list"
  for ((i = 0; i < ${#pngs[@]}; i++)); do printf '%s\t%s\n' "$work/png-orig/$i.png" "$1/$i.png" >> "$list"; done
  /usr/bin/python3 "$judge" ssim_many "$list"
}
tarno_png_row() {  # tarno_png_row LABEL LOSSY OPTIONS...
  local label=$1 lossy=$2 dir="$work/png-tarno$RANDOM"
  shift 2
  copy_set "$dir" png "${pngs[@]}"
  local s; s=$(timed x "$tarno" "$@" "$dir")
  row "$label" "$dir" "$before" "$s"
  [[ $lossy = 1 ]] && printf '%-40s mean SSIM %s\n' "" "$(ssim_of "$dir")"
  last_dir=$dir
}
if [[ ${#pngs[@]} -gt 0 ]]; then
  copy_set "$work/png-orig" png "${pngs[@]}"
  before=$(total "$work/png-orig")
  echo PNG
  if [[ $png_default_rows = 1 ]]; then
    tarno_png_row "tarno -lossless" 0 -lossless
    tarno_png_row "tarno -lossless -png-s0" 0 -lossless -png-s0
    tarno_png_row "tarno (automatic)" 1
  else
    tarno_png_row "tarno ${opts[*]}" 0 "${opts[@]}"
  fi
  if command -v optipng >/dev/null; then
    peer "optipng -o2" png 'optipng -quiet -o2 "$0"' "${pngs[@]}"
    peer "optipng -o7" png 'optipng -quiet -o7 "$0"' "${pngs[@]}"
    o7=$last_dir
  fi
  if command -v pngcrush >/dev/null; then
    peer "pngcrush -brute" png "pngcrush -q -brute \$0 \$0.peer; $keep_smaller" "${pngs[@]}"
    crush=$last_dir
  fi
  if [[ -n "${o7:-}" && -n "${crush:-}" ]]; then
    best="$work/png-best"
    mkdir -p "$best"
    for ((i = 0; i < ${#pngs[@]}; i++)); do
      a="$o7/$i.png" b="$crush/$i.png"
      if [[ $(stat -c %s "$a") -le $(stat -c %s "$b") ]]; then cp "$a" "$best/$i.png"; else cp "$b" "$best/$i.png"; fi
    done
    row "best of optipng -o7 / pngcrush -brute" "$best" "$before" 0
  fi
  if command -v pngquant >/dev/null; then
    peer "pngquant --speed 1 (lossy)" png 'pngquant --speed 1 --skip-if-larger --force --ext .png "$0"' "${pngs[@]}"
    printf '%-40s mean SSIM %s\n' "" "$(ssim_of "$last_dir")"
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
