#!/bin/bash
# Builds the fixed measuring set of the deflate engines in OUTDIR: the filtered rows (inflated
# IDAT data) of a fixed list of corpus PNGs, and text files.
#   bash bench/deflate_bench/make_corpus.sh OUTDIR
set -euo pipefail
out=${1:?usage: make_corpus.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${TARNO_CORPUS:-$here/../../../shared/corpus}
mkdir -p "$out"

pngs=(
  png/kodim23.png                      # truecolour photo
  png/kodim02.png                      # truecolour photo
  png/weld_16bit.png                   # 16-bit photo, large
  png/paletted_photo_2048.png          # palette photo, large
  png/exoplanet_diagram_indexed.png    # palette diagram, large
  png/exoplanet_diagram_rgb.png        # truecolour diagram, large
  png/kodim03_grey_cicp.png            # grey photo
  png/lorem_ipsum_screenshot.png       # RGBA screenshot
  png/pil_radial_gradients.png         # gradients
)
for p in "${pngs[@]}"; do
  name=$(basename "$p" .png)
  /usr/bin/python3 - "$corpus/$p" "$out/$name.rows" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos, idat = 8, b''
while pos + 12 <= len(data):
    n = struct.unpack('>I', data[pos:pos + 4])[0]
    if data[pos + 4:pos + 8] == b'IDAT':
        idat += data[pos + 8:pos + 8 + n]
    pos += 12 + n
open(sys.argv[2], 'wb').write(zlib.decompress(idat))
PY
done

lic=/usr/share/common-licenses
cp "$lic/GPL-3" "$out/GPL-3.txt"
cp "$lic/Apache-2.0" "$out/Apache-2.0.txt"
# A few MB of mixed licence text.
: > "$out/licenses.txt"
for i in 1 2 3 4 5 6 7 8; do
  for f in "$lic"/*; do
    [ -f "$f" ] && cat "$f" >> "$out/licenses.txt"
  done
done
head -c 3000000 "$out/licenses.txt" > "$out/licenses.tmp" && mv "$out/licenses.tmp" "$out/licenses.txt"
ls -l "$out"
