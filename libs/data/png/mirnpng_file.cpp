/*
 * Reads back the filter-type byte of each row of a PNG held in memory. The header is inspected,
 * all IDAT payloads up to IEND are joined and inflated, and the first byte of each filtered row is
 * collected. Interlaced files are walked pass by pass, because each Adam7 pass's rows follow the
 * previous pass's in the inflated data. get_filter_types flattens that per-pass result into one
 * list.
 */
#include "libs/data/png/mirnpng_file.h"

#include <cstdlib>
#include <cstring>

#include "libs/data/png/mirnpng_chunk.h"
#include "libs/data/png/mirnpng_decode.h"
#include "libs/data/png/mirnpng_state.h"

namespace mirnpng {

uint32_t get_filter_types_interlaced(std::vector<std::vector<unsigned char>>& lists,
                                     const std::vector<unsigned char>& png) {
  lists.clear();
  State state;
  uint32_t width = 0, height = 0;
  if (mirnpng_inspect(&width, &height, &state, png.data(), png.size())) return 1;
  const size_t n = png.size();
  const unsigned char* data = png.data();

  std::vector<unsigned char> idat;
  // The walk starts after the 8-byte signature, and `pos + 8 < n` keeps each chunk's length and
  // type fields inside the buffer.
  for (size_t pos = 8; pos + 8 < n;) {
    const uint32_t length = mirnpng_chunk_length(data + pos);
    char type[5];
    mirnpng_chunk_type(type, data + pos);
    if (std::strlen(type) != 4) return 1;
    // 64-bit positions: any 32-bit length puts the next chunk beyond this one, and one past the
    // end simply ends the walk below.
    const size_t next = pos + size_t(length) + 12;
    if (std::strcmp(type, "IDAT") == 0) {
      // Only IDAT payloads are copied, so only they are checked against the buffer end; any other
      // overrunning chunk simply ends the loop.
      if (next > n) return 1;
      idat.insert(idat.end(), data + pos + 8, data + pos + 8 + length);
    } else if (std::strcmp(type, "IEND") == 0) {
      break;  // what follows is not image data, as for the decoder
    }
    pos = next;
  }

  const MirnPNGColorMode* mode = &state.png_info.colour;
  const uint32_t bpp = mirnpng_bits_per_pixel(mode);
  const uint32_t interlace = state.png_info.interlace_method;
  // Inflate no further than the image can need, so a small file cannot claim huge memory.
  const size_t expected = mirnpng_filtered_size(width, height, bpp, interlace);
  unsigned char* raw = nullptr;
  size_t raw_size = 0;
  uint32_t code = mirnpng_zlib_decompress_limited(&raw, &raw_size, idat.data(), idat.size(), 0, width, height,
                                                  expected);
  if (code) {
    std::free(raw);
    return 1;
  }

  if (interlace == 0) {
    lists.resize(1);
    const size_t step = mirnpng_row_bytes(width, bpp) + 1;
    // Each filtered row is a type byte followed by its row bytes, so stepping by row bytes + 1
    // lands on each type byte; a 10-pixel row at 24 bits gives a step of 31.
    for (size_t off = 0; off < raw_size; off += step) lists[0].push_back(raw[off]);
  } else {
    lists.resize(7);
    size_t off = 0;
    for (int p = 0; p < 7; ++p) {
      const uint32_t ix = mirnpng_adam7_ix[p], iy = mirnpng_adam7_iy[p];
      const uint32_t dx = mirnpng_adam7_dx[p], dy = mirnpng_adam7_dy[p];
      // Pass width is the ceiling of (width - ix) / dx: with width 10, ix 1 and dx 2, (10 + 2 - 1
      // - 1) / 2 = 5.
      const uint32_t pw = ix < width ? uint32_t((uint64_t(width) + dx - ix - 1) / dx) : 0;
      const uint32_t ph = iy < height ? uint32_t((uint64_t(height) + dy - iy - 1) / dy) : 0;
      if (pw == 0 || ph == 0) continue;
      const size_t step = mirnpng_row_bytes(pw, bpp) + 1;
      // `off < raw_size` stops reading if the inflated data ends early.
      for (uint32_t j = 0; j < ph && off < raw_size; ++j, off += step) lists[p].push_back(raw[off]);
    }
  }
  std::free(raw);
  return 0;
}

uint32_t get_filter_types(std::vector<unsigned char>& types, const std::vector<unsigned char>& png,
                          uint32_t rows) {
  types.clear();
  std::vector<std::vector<unsigned char>> lists;
  if (get_filter_types_interlaced(lists, png)) return 1;
  // A non-interlaced file returns every row and ignores `rows`.
  if (lists.size() == 1) {
    types = std::move(lists[0]);
    return 0;
  }
  types.reserve(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    // With i = 4 and i = 5, row 2 is read from both passes.
    const std::vector<unsigned char>& pass = lists[i % 2 == 0 ? 5 : 6];
    if (i / 2 >= pass.size()) {
      types.clear();
      return 1;
    }
    types.push_back(pass[i / 2]);
  }
  return 0;
}

}  // namespace mirnpng
