#!/usr/bin/env bash
# Shows the run's memory budget at work. Builds a folder of large images in a temporary folder
# (nothing is kept), runs tarno over a copy of it in the default mode with a budget, and over
# another copy with none, and prints: the budget, the peak memory of the process (maximum resident
# set size, /usr/bin/time -v) against the budget plus 10%, the files optimised, left as they were
# and damaged (none may be), and the wall time of both runs; beside the peak, the peak of the
# memory the allocation layer counted (what the memory cap holds).
#
#   measure.sh [--full | --scaled | --sizes PNG_SIDE JPEG_SIDE BUDGET] [--no-comparison]
#              [--each [--efforts "0 2 4"] [--threads "1 8"]] [--limit SIZE] [-b BUILD_DIR] [-k KEEP_DIR]
#
# --full    eight 12000x12000 PNGs and four 30000x30000 JPEGs under the run's own budget (half the
#           memory); needs 16 GB available. The run without a budget asks for far more than this
#           machine may have: it runs only when the memory available exceeds what the files would
#           need together (about 40 GB), else it is skipped with a note.
# --scaled  (default) eight 8000x8000 PNGs and four 15000x15000 JPEGs under a 4 GB budget; the
#           run without a budget needs about 12 GB.
# --sizes   images and budget of your own choice (BUDGET as for budget_run: 4G, 512M, default).
# --each    instead of the folder runs, each image alone in its own run (as `tarno FILE`), in the
#           default mode, "-lossless" and at each effort of --efforts (default 0 2 4, for both
#           PNG and JPEG), with each internal thread count of --threads (default 1 and the
#           processors): the estimate it drew from the budget beside its peak memory, their ratio
#           (at least 1, at most about 1.3), the threads granted and the wall time; and the peak of
#           the memory the allocation layer counted.
# --limit   every run inside a child memory cgroup of this size (M or G suffix; root, and a memory
#           controller this shell's cgroup may have children under): the peak is then the
#           cgroup's, and a run the kernel kills shows its exit code 137.
# -k keeps the results of each run in KEEP_DIR/budget and KEEP_DIR/none.
# The PNGs are photographs, RGBA photographs, a screenshot, a grey and a palette image; the JPEGs
# are photographs. Both runs go through bench/memory_budget/budget_run (tarno in-process with the
# budget set from outside; tarno itself has no such option).
set -euo pipefail
mode=scaled compare=1 each=0 build="" keep="" limit="" efforts="0 2 4" threads_list="1 $(nproc)"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --full) mode=full; shift ;;
    --scaled) mode=scaled; shift ;;
    --sizes) mode=custom png_side=$2 jpeg_side=$3 budget=$4; shift 4 ;;
    --no-comparison) compare=0; shift ;;
    --each) each=1; shift ;;
    --efforts) efforts=$2; shift 2 ;;
    --threads) threads_list=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    -b) build=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    *) echo "usage: measure.sh [--full | --scaled | --sizes PNG JPEG BUDGET] [--no-comparison] [--each] [-b DIR] [-k DIR]" >&2
       exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -n "$build" ]] || build=$root/build/release
runner=$build/bin/budget_run
[[ -x "$runner" ]] || { echo "$runner not found: build the release configuration first" >&2; exit 2; }
py=/usr/bin/python3
photo=$root/tests/fixtures/jpeg/tower_444.jpg

case $mode in
  full) png_side=12000 jpeg_side=30000 budget=default need_gb=16 alone_gb=40 ;;
  scaled) png_side=8000 jpeg_side=15000 budget=4G need_gb=8 alone_gb=12 ;;
  # Eight PNGs and four JPEGs: about 20 and 6 bytes a pixel at their peaks.
  custom) need_gb=1 alone_gb=$(( (8 * 20 * png_side * png_side + 4 * 6 * jpeg_side * jpeg_side) >> 30 )) ;;
esac
available_gb() { awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo; }
if (( $(available_gb) < need_gb )); then
  echo "only $(available_gb) GB available, $need_gb GB needed for the $mode measurement" >&2
  exit 3
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source"

echo "building the images ($png_side x $png_side PNGs, $jpeg_side x $jpeg_side JPEGs) ..."
"$py" - "$work/source" "$png_side" "$jpeg_side" "$photo" <<'PY'
import os, struct, subprocess, sys, zlib
import numpy as np
from PIL import Image

out, png_side, jpeg_side, photo_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
source = np.asarray(Image.open(photo_path).convert('RGB'))

def positions(n, size):
    f = np.clip((np.arange(n, dtype=np.float32) + 0.5) * size / n - 0.5, 0, size - 1)
    i = np.minimum(f.astype(np.int64), size - 2)
    return i, (f - i).astype(np.float32)

def rows_of(width, height, seed, block=256):
    """The photograph scaled to width x height (bilinear) with sensor-like noise, block by block,
    so that no whole image is ever held."""
    rng = np.random.default_rng(seed)
    sh, sw = source.shape[:2]
    src = source.astype(np.float32)
    xi, xw = positions(width, sw)
    yi_all, yw_all = positions(height, sh)
    for y0 in range(0, height, block):
        yi, yw = yi_all[y0:y0 + block], yw_all[y0:y0 + block, None, None]
        top = src[yi][:, xi] * (1 - xw)[None, :, None] + src[yi][:, xi + 1] * xw[None, :, None]
        bottom = src[yi + 1][:, xi] * (1 - xw)[None, :, None] + src[yi + 1][:, xi + 1] * xw[None, :, None]
        b = top * (1 - yw) + bottom * yw + rng.integers(-4, 5, size=top.shape).astype(np.float32)
        yield np.clip(b + 0.5, 0, 255).astype(np.uint8)

def chunk(f, kind, data):
    f.write(struct.pack('>I', len(data)) + kind + data)
    f.write(struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))

def write_png(path, width, height, colour_type, blocks, palette=None):
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        chunk(f, b'IHDR', struct.pack('>IIBBBBB', width, height, 8, colour_type, 0, 0, 0))
        if palette is not None:
            chunk(f, b'PLTE', palette)
        comp = zlib.compressobj(1)
        pending = bytearray()
        for b in blocks:
            for row in b:
                pending += comp.compress(b'\0' + row.tobytes())
            while len(pending) >= 1 << 22:
                chunk(f, b'IDAT', bytes(pending[:1 << 22]))
                del pending[:1 << 22]
        pending += comp.flush()
        for at in range(0, len(pending), 1 << 22):
            chunk(f, b'IDAT', bytes(pending[at:at + (1 << 22)]))
        chunk(f, b'IEND', b'')

def with_alpha(blocks, width, height):
    y = 0
    for b in blocks:
        a = np.full(b.shape[:2], 255, np.uint8)
        band = max(0, min(b.shape[0], height // 10 - y))
        a[:band] = np.linspace(0, 254, width, dtype=np.uint8)[None, :]
        y += b.shape[0]
        yield np.concatenate([b, a[..., None]], axis=2)

def grey(blocks):
    for b in blocks:
        yield ((b[..., 0].astype(np.uint16) * 77 + b[..., 1] * 150 + b[..., 2] * 29) >> 8).astype(np.uint8)

def screenshot(width, height, seed=7):
    rng = np.random.default_rng(seed)
    tile = np.full((800, 1200, 3), 248, np.uint8)
    colours = rng.integers(0, 256, size=(40, 3), dtype=np.uint8)
    for _ in range(120):
        x, y = rng.integers(0, 1150), rng.integers(0, 780)
        tile[y:y + rng.integers(10, 200), x:x + rng.integers(20, 400)] = colours[rng.integers(0, 40)]
    for line in range(0, 782, 18):
        tile[line + 4:line + 13][rng.random((9, 1200)) < 0.25] = (30, 30, 40)
    for y0 in range(0, height, 800):
        rows = min(800, height - y0)
        t = np.roll(tile, y0 // 800 * 13, axis=1)[:rows]
        yield np.tile(t, (1, -(-width // 1200), 1))[:, :width]

def palette(width, height):
    # A 6x7x6 colour cube: the photograph quantised without a whole image in memory.
    levels = np.array([0, 51, 102, 153, 204, 255], np.uint8)
    greens = np.array([0, 42, 85, 127, 170, 212, 255], np.uint8)
    pal = bytes(np.array([(r, g, b) for r in levels for g in greens for b in levels], np.uint8).tobytes())
    def blocks():
        for b in rows_of(width, height, 5):
            r = (b[..., 0].astype(np.uint16) * 5 + 127) // 255
            g = (b[..., 1].astype(np.uint16) * 6 + 127) // 255
            bl = (b[..., 2].astype(np.uint16) * 5 + 127) // 255
            yield ((r * 7 + g) * 6 + bl).astype(np.uint8)
    return blocks(), pal

s = png_side
for i in range(3):
    write_png(f'{out}/photo{i}.png', s, s, 2, rows_of(s, s, i))
for i in range(2):
    write_png(f'{out}/rgba{i}.png', s, s, 6, with_alpha(rows_of(s, s, 10 + i), s, s))
write_png(f'{out}/screenshot.png', s, s, 2, screenshot(s, s))
write_png(f'{out}/grey.png', s, s, 0, grey(rows_of(s, s, 20)))
blocks, pal = palette(s, s)
write_png(f'{out}/palette.png', s, s, 3, blocks, pal)

# Animations: eight frames of a quarter side panning over the photograph, and four with alpha.
a = max(16, s // 4)
whole = np.concatenate(list(rows_of(a * 2, a * 2, 40)), axis=0)
frames = [Image.fromarray(whole[i * a // 8:i * a // 8 + a, i * a // 8:i * a // 8 + a]) for i in range(8)]
frames[0].save(f'{out}/anim.png', save_all=True, append_images=frames[1:], duration=100, loop=0)
rgba = [f.convert('RGBA') for f in frames[:4]]
rgba[0].save(f'{out}/anim_rgba.png', save_all=True, append_images=rgba[1:], duration=80, loop=0)

j = jpeg_side
for i in range(4):
    with open(f'{out}/photo{i}.jpg', 'wb') as f:
        enc = subprocess.Popen(['cjpeg', '-quality', '92'], stdin=subprocess.PIPE, stdout=f)
        enc.stdin.write(b'P6\n%d %d\n255\n' % (j, j))
        for b in rows_of(j, j, 30 + i, block=64):
            enc.stdin.write(b.tobytes())
        enc.stdin.close()
        if enc.wait() != 0:
            sys.exit('cjpeg failed')
PY
ls -l "$work/source" | awk 'NR > 1 {printf "  %-16s %12d bytes\n", $9, $5}'

# With --limit: a child memory cgroup of this shell's own, every run inside it.
cgroup="" peak_file=""
if [[ -n "$limit" ]]; then
  bytes=$(numfmt --from=iec "$limit")
  own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
  if [[ -n "$own" && -d /sys/fs/cgroup/memory ]]; then
    cgroup=/sys/fs/cgroup/memory$own/measure-$$
    mkdir "$cgroup" && echo "$bytes" > "$cgroup/memory.limit_in_bytes"
    peak_file=$cgroup/memory.max_usage_in_bytes
  else
    own=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
    cgroup=/sys/fs/cgroup$own/measure-$$
    mkdir "$cgroup" && echo "$bytes" > "$cgroup/memory.max" && echo 0 > "$cgroup/memory.swap.max"
    peak_file=$cgroup/memory.peak
  fi
  trap 'rm -rf "$work"; rmdir "$cgroup" 2>/dev/null || true' EXIT
  echo "every run inside $cgroup, limited to $limit"
fi
# in_limit COMMAND...: the command, inside the child cgroup when there is one.
in_limit() {
  if [[ -z "$cgroup" ]]; then "$@"; return; fi
  [[ ! -w "$cgroup/memory.max_usage_in_bytes" ]] || echo 0 > "$cgroup/memory.max_usage_in_bytes"
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$cgroup" "$@"
}
# The peak of the last run in KiB: the cgroup's with --limit, else the resident size.
peak_kib() {
  if [[ -n "$peak_file" && -r "$peak_file" ]]; then echo $(( $(cat "$peak_file") / 1024 ));
  else awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; fi
}

# The peak of the memory the allocation layer counted, in GB, from budget_run's report ("-" without
# the layer): what the cap holds, beside the peak the system saw.
counted_gb() {
  grep -o 'counted peak [0-9]*' "$1" | awk '{printf "%.2f", $3 / 2^30} END {if (NR == 0) printf "-"}'
}

# run NAME BUDGET: tarno over a fresh copy of the images; prints its line of the summary.
run() {
  local name=$1 limit=$2 dir=$work/$1
  rm -rf "$dir" && cp -r "$work/source" "$dir"
  local code=0
  LOCALAPPDATA=$work/app-$name in_limit /usr/bin/time -v -o "$work/$name.time" "$runner" "$limit" "$dir" \
    2> "$work/$name.err" || code=$?
  local rss wall
  rss=$(peak_kib "$work/$name.time")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/$name.time")
  local optimised=0 unchanged=0 damaged=0 f
  for f in "$work"/source/*; do
    local b=$dir/$(basename "$f")
    if cmp -s "$f" "$b"; then
      unchanged=$((unchanged + 1))
    elif "$py" - "$f" "$b" <<'PY'
import sys, subprocess
from PIL import Image
src, new = sys.argv[1], sys.argv[2]
Image.MAX_IMAGE_PIXELS = None
if new.endswith('.jpg'):
    # djpeg reads it to the end without a warning, at the size of the source.
    r = subprocess.run(['djpeg', '-scale', '1/8', '-pnm', new], capture_output=True)
    ok = r.returncode == 0 and not r.stderr
    a = Image.open(src).size
    b = Image.open(new).size
    sys.exit(0 if ok and a == b else 1)
with Image.open(src) as a, Image.open(new) as b:
    size = a.size
    b.load()
    sys.exit(0 if b.size == size else 1)
PY
    then
      optimised=$((optimised + 1))
    else
      damaged=$((damaged + 1))
      echo "  DAMAGED: $(basename "$f")"
    fi
  done
  local held counted
  held=$(grep -o 'budget [0-9]* bytes, largest holding [0-9]* bytes' "$work/$name.err" || true)
  counted=$(counted_gb "$work/$name.err")
  local gb
  gb=$(awk -v k="$rss" 'BEGIN {print k / 1048576}')
  printf '%-10s exit %d  peak RSS %6.2f GB  counted peak %s GB  wall %s  optimised %d  unchanged %d  damaged %d  (%s)\n' \
    "$name" "$code" "$gb" "$counted" "$wall" "$optimised" "$unchanged" "$damaged" "$held"
  echo "$rss" > "$work/$name.rss"
  if grep -v '^budget \|^counted peak ' "$work/$name.err" | grep -q .; then
    echo "  printed on stderr:"; grep -v '^budget \|^counted peak ' "$work/$name.err" | head -5
  fi
  [[ -z "$keep" ]] || { mkdir -p "$keep/$name"; cp -r "$dir"/. "$keep/$name/"; }
  rm -rf "$dir"
}

if (( each )); then
  # No budget to wait for: the largest holding is the file's own estimate.
  option_sets=("" "-lossless")
  for e in $efforts; do option_sets+=("-png-s$e -jpg-s$e"); done
  printf '%-14s %-20s %3s %10s %10s %10s %6s %8s %s\n' file options thr estimate counted peak ratio wall result
  for f in "$work"/source/*; do
    for options in "${option_sets[@]}"; do
      for t in $threads_list; do
        name=$(basename "$f") copy=$work/each/$(basename "$f")
        mkdir -p "$work/each" && cp "$f" "$copy"
        code=0
        # shellcheck disable=SC2086
        LOCALAPPDATA=$work/app-each in_limit /usr/bin/time -v -o "$work/each.time" "$runner" none -threads "$t" \
          $options "$copy" 2> "$work/each.err" || code=$?
        rss=$(peak_kib "$work/each.time")
        wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/each.time")
        held=$(grep -o 'largest holding [0-9]*' "$work/each.err" | awk '{print $3}')
        granted=$(grep -o 'threads [0-9]*' "$work/each.err" | awk '{print $2}')
        counted=$(grep -o 'counted peak [0-9]*' "$work/each.err" | awk '{print $3}')
        result=done
        cmp -s "$f" "$copy" && result=unchanged
        awk -v n="$name" -v o="${options:-default}" -v t="${granted:-?}" -v e="${held:-0}" -v r="${rss:-1}" \
          -v k="${counted:-0}" -v w="$wall" -v c="$code" -v x="$result" 'BEGIN {
          printf "%-14s %-20s %3s %6.0f MiB %6.0f MiB %6.0f MiB %6.2f %8s %s, exit %d\n", n, o, t, e / 2^20, k / 2^20,
            r / 2^10, e / (r * 1024), w, x, c }'
        rm -f "$copy"
      done
    done
  done
  exit 0
fi

echo "with the budget ($budget):"
run budget "$budget"
total=$(grep -o 'budget [0-9]*' "$work/budget.err" | awk '{print $2}')
rss=$(cat "$work/budget.rss")
limit=$(awk -v b="$total" 'BEGIN {printf "%d", b * 1.1 / 1024}')
if (( rss <= limit )); then verdict="within"; else verdict="ABOVE"; fi
awk -v b="$total" -v r="$rss" -v l="$limit" -v v="$verdict" 'BEGIN {
  printf "  budget %.2f GB; peak %.2f GB is %s the budget plus 10%% (%.2f GB)\n", b / 2^30, r / 2^20, v, l / 2^20
}'

if (( compare )); then
  if (( $(available_gb) >= alone_gb )); then
    echo "without a budget:"
    run none none
  else
    echo "without a budget: skipped, $(available_gb) GB available and about $alone_gb GB needed"
  fi
fi
