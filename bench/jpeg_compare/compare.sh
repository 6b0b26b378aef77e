#!/usr/bin/env bash
# Compares tarno's lossless JPEG road with jpegtran and jpegoptim on copies of a folder of JPEGs.
# Usage: compare.sh [-t path/to/tarno] <folder> [tarno options...]   (default options: -strip)
# Prints, per tool, the total bytes of the results and the wall time of the whole run.
set -euo pipefail
tarno=""
if [[ "${1:-}" == "-t" ]]; then tarno=$2; shift 2; fi
src=${1:?usage: compare.sh [-t tarno] <folder> [tarno options...]}
shift
opts=("$@")
[[ ${#opts[@]} -eq 0 ]] && opts=(-strip)
here=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z "$tarno" ]]; then
  for c in "$here"/build/release/bin/tarno "$here"/build/*/bin/tarno; do
    [[ -x "$c" ]] && { tarno=$c; break; }
  done
fi
[[ -x "$tarno" ]] || { echo "tarno executable not found (pass -t)" >&2; exit 2; }
command -v jpegtran >/dev/null || { echo "jpegtran missing (apt-get install libjpeg-turbo-progs)" >&2; exit 2; }
have_jpegoptim=1
command -v jpegoptim >/dev/null || have_jpegoptim=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only files the library reads; the same set for every tool.
mapfile -t files < <(find "$src" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
list=()
for f in "${files[@]}"; do djpeg "$f" >/dev/null 2>&1 && list+=("$f"); done
[[ ${#list[@]} -gt 0 ]] || { echo "no readable JPEG under $src" >&2; exit 2; }

copy_set() {  # copy_set <dir>: numbered copies, so equal base names do not collide
  mkdir -p "$1"
  local i=0
  for f in "${list[@]}"; do cp "$f" "$1/$i.jpg"; chmod u+w "$1/$i.jpg"; i=$((i + 1)); done
}
total() { find "$1" -type f -name '*.jpg' -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
now() { date +%s.%N; }

copy_set "$work/orig"
orig=$(total "$work/orig")

copy_set "$work/tarno"
t0=$(now)
"$tarno" -lossless "${opts[@]}" "$work/tarno" >/dev/null 2>&1 || true
t1=$(now)
tarno_bytes=$(total "$work/tarno")
tarno_time=$(echo "$t1 - $t0" | bc)

mkdir -p "$work/jpegtran"
t0=$(now)
for f in "$work"/orig/*.jpg; do
  jpegtran -copy none -optimize -progressive -outfile "$work/jpegtran/$(basename "$f")" "$f" 2>/dev/null ||
    cp "$f" "$work/jpegtran/"
done
t1=$(now)
jt_bytes=$(total "$work/jpegtran")
jt_time=$(echo "$t1 - $t0" | bc)

if [[ $have_jpegoptim == 1 ]]; then
  copy_set "$work/jpegoptim"
  t0=$(now)
  jpegoptim -q --strip-all "$work"/jpegoptim/*.jpg >/dev/null 2>&1 || true
  t1=$(now)
  jo_bytes=$(total "$work/jpegoptim")
  jo_time=$(echo "$t1 - $t0" | bc)
fi

printf '%d files, %d bytes before; tarno options: -lossless %s\n' "${#list[@]}" "$orig" "${opts[*]}"
printf '%-34s %12s %8s %10s\n' tool bytes "% orig" seconds
row() { printf '%-34s %12d %8.2f %10.3f\n' "$1" "$2" "$(echo "100 * $2 / $orig" | bc -l)" "$3"; }
row "tarno -lossless" "$tarno_bytes" "$tarno_time"
row "jpegtran -optimize -progressive" "$jt_bytes" "$jt_time"
[[ $have_jpegoptim == 1 ]] && row "jpegoptim --strip-all" "$jo_bytes" "$jo_time"
printf 'tarno vs jpegtran: %+.2f%% bytes, time ratio %.2f\n' \
  "$(echo "100 * ($tarno_bytes - $jt_bytes) / $jt_bytes" | bc -l)" "$(echo "$tarno_time / $jt_time" | bc -l)"

# Four-component (CMYK/YCCK) files are left alone by tarno under -strip: compare the rest too.
t3=0 j3=0 n4=0
for ((i = 0; i < ${#list[@]}; i++)); do
  if djpeg -verbose "$work/orig/$i.jpg" 2>&1 >/dev/null | grep 'components=4' >/dev/null; then
    n4=$((n4 + 1))
    continue
  fi
  t3=$((t3 + $(stat -c %s "$work/tarno/$i.jpg")))
  j3=$((j3 + $(stat -c %s "$work/jpegtran/$i.jpg")))
done
if [[ $n4 -gt 0 && $j3 -gt 0 ]]; then
  printf 'without the %d four-component files: tarno %d, jpegtran %d bytes (%+.2f%%)\n' "$n4" "$t3" "$j3" \
    "$(echo "100 * ($t3 - $j3) / $j3" | bc -l)"
fi
