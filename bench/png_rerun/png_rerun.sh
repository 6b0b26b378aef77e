#!/usr/bin/env bash
# Runs tarno several times over copies of the still PNGs of a folder, each run over the last one's
# output, and measures how the pictures move: the luma SSIM of every file against its source
# after the first and after the last run, and which files still change visible pixels from the
# second run on (and by how much).
#
#   png_rerun.sh [-t path/to/tarno] [-n runs] FOLDER [tarno options...]
#
# Without options tarno runs in its automatic mode; the default is five runs. Prints a line for
# every file that moves after the first run or whose SSIM drifts by more than 0.002, then a summary
# with the bytes and wall time of each run.
set -euo pipefail
tarno="" runs=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    -t) tarno=$2; shift 2 ;;
    -n) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
src=${1:?usage: png_rerun.sh [-t tarno] [-n runs] FOLDER [tarno options...]}
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/tarno_path.sh"
tarno=$(tarno_path "$root" "$tarno") || exit 2
(( runs >= 2 )) || { echo "at least two runs" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work/appdata"
mkdir -p "$LOCALAPPDATA" "$work/orig" "$work/run"
judge="$root/core/png/tests/png_check.py"
# Still PNGs an independent decoder reads whole; numbered copies so equal names cannot collide.
i=0
while IFS=$'\t' read -r f _; do
  cp "$f" "$work/orig/$i.png"
  printf '%s\n' "${f#"$src"/}" >> "$work/names"
  i=$((i + 1))
done < <(/usr/bin/python3 "$judge" valid_still "$src")
(( i > 0 )) || { echo "no still PNG under $src" >&2; exit 2; }
cp "$work/orig/"*.png "$work/run/"
chmod -R u+w "$work/run"

times=()
for ((k = 1; k <= runs; k++)); do
  t0=$(date +%s.%N)
  "$tarno" "$@" "$work/run" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')")
  mkdir "$work/r$k"
  cp "$work/run/"*.png "$work/r$k/"
done
/usr/bin/python3 "$(dirname "$0")/png_rerun.py" "$judge" "$work" "$runs" "$i" "${times[@]}"
