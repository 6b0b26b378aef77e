// The palette encode lives apart from the quantiser so that the quantiser alone links without
// the deflate back ends (the mode choice runs the quantiser alone, as a trial).
#include <new>
#include <vector>

#include "core/png/palette_quantiser.h"
#include "core/png/png_backends.h"
#include "libs/data/png/mirnpng.h"

void encode_quantized_png(std::vector<unsigned char>& out, const unsigned char* pixels, int stored, file_flags* ff) {
  try {
    choose_palette_size(ff);
    mirnpng::State state;
    unsigned char palette[1024];
    // Sized from the dimensions the quantiser writes, not from a separately kept count.
    std::vector<unsigned char> indices(size_t(uint64_t(ff->width) * ff->height), 0);
    const int bytes = quantize_to_palette(pixels, indices.data(), palette, ff->width, ff->height, ff->palette_size,
                                          ff->quality, ff->animated, 0);
    state.encoder.compression.btype = stored == 1 ? 0 : 2;
    state.encoder.auto_colour_mode = 0;
    state.encoder.filter_strategy = 0;
    state.raw_mode.colour_type = 3;
    state.raw_mode.bit_depth = 8;
    state.png_info.colour.colour_type = 3;
    state.png_info.colour.bit_depth = 8;
    for (int k = 0; k < bytes / 4; ++k) {
      unsigned char* e = palette + 4 * k;
      if (e[3] == 0) e[0] = e[1] = e[2] = 0;
      if (mirnpng_palette_add(&state.png_info.colour, e[0], e[1], e[2], e[3]) ||
          mirnpng_palette_add(&state.raw_mode, e[0], e[1], e[2], e[3])) {
        ff->status = uint8_t(mirnpng::err::out_of_memory);
        return;
      }
    }
    choose_lossy_deflate_backend(&state, ff);
    out.clear();
    ff->status = uint8_t(mirnpng::encode(out, indices, ff->width, ff->height, state, encode_preset()));
  } catch (const std::bad_alloc&) {
    out.clear();
    ff->status = uint8_t(mirnpng::err::out_of_memory);
  }
}

