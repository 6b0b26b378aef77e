// Encodes binary PPM files with mozjpeg (the @jsquash/jpeg WebAssembly build) at each quality:
// its default options (progressive, optimised tables, trellis), but always 4:2:0 (by default it
// turns to 4:2:2 from quality 80 and to 4:4:4 from 90).
//
//   node mozjpeg_encode.mjs OUTDIR Q[,Q...] FILE.ppm...
//
// Writes OUTDIR/<file name>.q<quality>.jpg. Installed by setup.sh beside this script.
import fs from 'node:fs';
import path from 'node:path';
import encode, { init } from '@jsquash/jpeg/encode.js';

function readPpm(file) {
  const b = fs.readFileSync(file);
  let pos = 0;
  const token = () => {
    for (;;) {
      while (pos < b.length && /\s/.test(String.fromCharCode(b[pos]))) pos++;
      if (b[pos] !== 0x23) break;  // '#': a comment to the end of the line
      while (pos < b.length && b[pos] !== 0x0a) pos++;
    }
    const start = pos;
    while (pos < b.length && !/\s/.test(String.fromCharCode(b[pos]))) pos++;
    return b.toString('latin1', start, pos);
  };
  if (token() !== 'P6') throw new Error(`${file}: not a binary PPM`);
  const width = Number(token()), height = Number(token()), maxval = Number(token());
  if (maxval !== 255) throw new Error(`${file}: maxval ${maxval}`);
  pos++;  // the one white-space byte before the samples
  const rgb = b.subarray(pos, pos + 3 * width * height);
  if (rgb.length !== 3 * width * height) throw new Error(`${file}: truncated`);
  const rgba = new Uint8ClampedArray(4 * width * height);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    rgba[j] = rgb[i];
    rgba[j + 1] = rgb[i + 1];
    rgba[j + 2] = rgb[i + 2];
    rgba[j + 3] = 255;
  }
  return { data: rgba, width, height };
}

const [outDir, qualityList, ...files] = process.argv.slice(2);
if (!outDir || !qualityList || files.length === 0) {
  console.error('usage: node mozjpeg_encode.mjs OUTDIR Q[,Q...] FILE.ppm...');
  process.exit(2);
}
const wasm = new URL('./node_modules/@jsquash/jpeg/codec/enc/mozjpeg_enc.wasm', import.meta.url);
await init(await WebAssembly.compile(fs.readFileSync(wasm)));
const qualities = qualityList.split(',').map(Number);
for (const file of files) {
  const image = readPpm(file);
  for (const quality of qualities) {
    const jpg = await encode(image, { quality, auto_subsample: false, chroma_subsample: 2 });
    fs.writeFileSync(path.join(outDir, `${path.basename(file)}.q${quality}.jpg`), Buffer.from(jpg));
  }
}
