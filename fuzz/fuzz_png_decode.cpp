// The PNG decoder on arbitrary bytes: every input gives 0 or an error code, never a crash, and a
// success always delivers exactly the pixels the image's size and mode call for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/data/png/mirnpng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t w = 0, h = 0;
  {
    // The bytes as a zlib stream on their own, appended to a preallocated buffer with a small
    // work buffer (hint 3 x 5), capped so that a bomb stops early.
    const size_t cap = size_t(1) << 22;
    unsigned char* out = (unsigned char*)malloc(2);
    size_t out_size = 2;
    out[0] = out[1] = 7;
    const uint32_t code = mirnpng_zlib_decompress_limited(&out, &out_size, data, size, 0, 3, 5, cap);
    if (out_size < 2 || out_size - 2 > cap || out[0] != 7 || out[1] != 7) abort();
    if (code == 0 && size < 6) abort();  // header, one byte of deflate and the trailer at least
    free(out);
  }
  {
    // Huge but valid images only measure memory; keep the run to images a fuzzer can fill.
    mirnpng::State probe;
    if (mirnpng_inspect(&w, &h, &probe, data, size) == 0 && uint64_t(w) * h > (uint64_t(1) << 22)) return 0;
  }
  // Checksums are skipped in most passes so that mutated files reach inflate, unfiltering and
  // conversion instead of stopping at a CRC.
  struct Target {
    uint32_t convert, type, depth, skip_checks;
  };
  const Target targets[] = {{1, 6, 8, 0}, {1, 6, 8, 1}, {0, 6, 8, 1}, {1, 2, 16, 1}, {1, 3, 8, 1}};
  for (const Target& t : targets) {
    mirnpng::State state;
    state.decoder.colour_convert = t.convert;
    state.decoder.keep_unknown_chunks = 1;
    state.decoder.skip_crc_check = t.skip_checks;
    state.decoder.skip_adler_check = t.skip_checks;
    state.raw_mode.colour_type = t.type;
    state.raw_mode.bit_depth = t.depth;
    std::vector<unsigned char> pixels;
    uint32_t code = mirnpng::decode(pixels, w, h, state, data, size);
    if (code == 0) {
      if (pixels.size() != mirnpng_raw_size(w, h, &state.raw_mode)) abort();
    } else if (!pixels.empty()) {
      abort();
    }
    if (code != 0 && t.skip_checks && t.convert == 1 && t.type == 6) break;  // the rest fail alike
  }
  return 0;
}
