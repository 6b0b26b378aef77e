#!/usr/bin/env bash
# Runs one tarno executable over a copy of every image of a folder, one file a run, in a set of
# option lines, and records per file its exit code, the hash of the result and the run's time:
#
#   snapshot.sh [-t path/to/tarno] [-o options-file] [-j jobs] FOLDER OUT
#
# OUT/<n>.tsv gets one line a file: path, exit code, sha256 of the file after the run, seconds.
# The option lines (default: the twelve below) are numbered in OUT/options. Compare two snapshots
# with snapshot_diff.sh; the line "default" stands for no option. Every run gets its own application-data folder.
set -euo pipefail
tarno="" optfile="" jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    -t) tarno=$2; shift 2 ;;
    -o) optfile=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
src=${1:?usage: snapshot.sh [-t tarno] [-o options-file] [-j jobs] FOLDER OUT}
out=${2:?usage: snapshot.sh [-t tarno] [-o options-file] [-j jobs] FOLDER OUT}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/tarno_path.sh"
tarno=$(realpath "$(tarno_path "$root" "$tarno")") || exit 2
src=$(realpath "$src")
mkdir -p "$out"
out=$(realpath "$out")
if [[ -n "$optfile" ]]; then
  cp "$optfile" "$out/options"
else
  cat > "$out/options" <<'OPTS'
default
-lossless
-strip -jpg-s4 -png-s4
-nostrip
-rotate
-lossless -rotate
-resize=800
-srgb
-q=50
-noalpha
-png-s0 -jpg-s0
-strip -rotate
OPTS
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$src" && find . -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \) | sed 's|^\./||' | LC_ALL=C sort) > "$work/files"
[[ -s "$work/files" ]] || { echo "no images under $src" >&2; exit 2; }

one() {  # one OPTIONS-INDEX FILE
  local n=$1 f=$2 d rc t0 t1 h ext
  d=$(mktemp -d "$work/r.XXXXXX")
  ext=${f##*.}
  cp "$src/$f" "$d/img.$ext"
  chmod u+w "$d/img.$ext"
  mkdir "$d/app"
  t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  local opts; opts=$(sed -n "${n}p" "$out/options"); [[ "$opts" == default ]] && opts=""
  LOCALAPPDATA="$d/app" "$tarno" $opts "$d/img.$ext" >/dev/null 2>&1 && rc=0 || rc=$?
  t1=$(date +%s.%N)
  h=$(sha256sum "$d/img.$ext" | cut -c1-16)
  printf '%s\t%s\t%s\t%.3f\n' "$f" "$rc" "$h" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')"
  rm -rf "$d"
}
export -f one
export work src out tarno
nopts=$(grep -c . "$out/options")
for ((n = 1; n <= nopts; n++)); do
  # Single-file runs use every core themselves; a few at a time keep the machine busy.
  xargs -a "$work/files" -d '\n' -P "$jobs" -I{} bash -c 'one "$0" "$1"' "$n" {} | LC_ALL=C sort > "$out/$n.tsv"
  echo "options $n ($(sed -n "${n}p" "$out/options")): $(wc -l < "$out/$n.tsv") files" >&2
done
