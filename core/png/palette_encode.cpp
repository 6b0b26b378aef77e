// The palette encode lives apart from the quantiser so that the quantiser alone links without
// the deflate back ends (the mode choice runs the quantiser alone, as a trial).
#include <cstring>
#include <new>
#include <vector>

#include "core/png/palette_quantiser.h"
#include "core/png/png_backends.h"
#include "libs/data/png/mirnpng.h"

// Sets the palette size on the record first, then writes one index per pixel (width times height
// of them) and a palette whose byte count is palette_bytes, four bytes per entry.
void quantize_for_encode(const unsigned char* pixels, quantized_image* q, file_flags* ff) {
  choose_palette_size(ff);
  // Sized from the dimensions the quantiser writes, not from a separately kept count.
  q->indices.assign(size_t(uint64_t(ff->width) * ff->height), 0);
  q->palette_bytes = quantize_to_palette(pixels, q->indices.data(), q->palette, ff->width, ff->height,
                                         ff->palette_size, ff->quality, ff->animated, 0);
  // A fully transparent entry is written as 0, 0, 0, 0.
  for (int k = 0; k < q->palette_bytes / 4; ++k) {
    unsigned char* e = q->palette + 4 * k;
    if (e[3] == 0) e[0] = e[1] = e[2] = 0;
  }
}

// A pixel matches when its four bytes equal its entry's; under clean_transparent a pixel and entry
// both at alpha 0 match whatever their colours, so (10,20,30,0) against (0,0,0,0) passes only
// then.
bool quantized_keeps_pixels(const unsigned char* pixels, const quantized_image& q, const file_flags* ff) {
  const bool free_transparent = ff->clean_transparent != 0;
  const size_t n = q.indices.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = pixels + 4 * i;
    const unsigned char* e = q.palette + 4 * q.indices[i];
    if (std::memcmp(p, e, 4) != 0 && !(free_transparent && p[3] == 0 && e[3] == 0)) return false;
  }
  return true;
}

// rgba must hold four bytes for every index.
void quantized_to_rgba(const quantized_image& q, unsigned char* rgba) {
  for (size_t i = 0, n = q.indices.size(); i < n; ++i)
    std::memcpy(rgba + 4 * i, q.palette + 4 * size_t(q.indices[i]), 4);
}

void encode_quantized(std::vector<unsigned char>& out, const quantized_image& q, int stored, file_flags* ff) {
  try {
    mirnpng::State state;
    // A stored value of 1 gives deflate block type 0, uncompressed; any other value gives type 2,
    // dynamic Huffman.
    state.encoder.compression.btype = stored == 1 ? 0 : 2;
    // With the automatic colour choice off and both modes set to 8-bit palette, the indices are
    // written as they are, so the palette goes into both.
    state.encoder.auto_colour_mode = 0;
    state.encoder.filter_strategy = 0;
    state.raw_mode.colour_type = 3;
    state.raw_mode.bit_depth = 8;
    state.png_info.colour.colour_type = 3;
    state.png_info.colour.bit_depth = 8;
    for (int k = 0; k < q.palette_bytes / 4; ++k) {
      const unsigned char* e = q.palette + 4 * k;
      if (mirnpng_palette_add(&state.png_info.colour, e[0], e[1], e[2], e[3]) ||
          mirnpng_palette_add(&state.raw_mode, e[0], e[1], e[2], e[3])) {
        // A failed palette add leaves out as it was.
        ff->status = uint8_t(mirnpng::err::out_of_memory);
        return;
      }
    }
    choose_lossy_deflate_backend(&state, ff);
    out.clear();
    // The encoder's error code becomes the status, and 0 means success.
    ff->status = uint8_t(mirnpng::encode(out, q.indices, ff->width, ff->height, state, encode_preset()));
  } catch (const std::bad_alloc&) {
    out.clear();
    ff->status = uint8_t(mirnpng::err::out_of_memory);
  }
}

// Allocation failure in either step clears out and sets the out-of-memory status.
void encode_quantized_png(std::vector<unsigned char>& out, const unsigned char* pixels, int stored, file_flags* ff) {
  try {
    quantized_image q;
    quantize_for_encode(pixels, &q, ff);
    encode_quantized(out, q, stored, ff);
  } catch (const std::bad_alloc&) {
    out.clear();
    ff->status = uint8_t(mirnpng::err::out_of_memory);
  }
}
