// The PNG encoder: pixels in raw_mode to a complete PNG, in png_info's colour mode or in the
// smallest exact one, with the palette order a preset asks for and the deflate step left to the
// state's hook (or stored blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/data/png/mirnpng_state.h"

// Per-encode palette ordering; only matters when a palette image is written. Four zeros still
// sort the palette.
struct encode_preset {
  int32_t skip_colour_sort = 0;  // non-zero: luma and chroma take no part in the sort key
  int32_t start_high = 0;        // 1: order 0 sorts colours descending, order 2 chains from the largest key
  int32_t alpha_rule = 0;        // 0: opaque entries last and alpha in the key; 2: alpha in the key
  int32_t palette_order = 0;     // -1 keep; 1, 2, 4, 5, 6, 7 the orders below; anything else: key sort
};

// Appends `size` bytes of deflate stored blocks holding `data` to the growing buffer. 0 or 83.
uint32_t mirnpng_deflate_stored(unsigned char** buffer, size_t* buffer_size, const unsigned char* data,
                                size_t size);

// As mirnpng_deflate_stored, into a new malloc'ed block (*out, *outsize; null and 0 on failure).
uint32_t mirnpng_deflate_stored_alloc(unsigned char** out, size_t* outsize, const unsigned char* data,
                                      size_t size);

// Pads sub-byte rows, splits Adam7 images into their passes and filters them (strategy of
// `settings`) into a new malloc'ed block (*out, *outsize). 0, or the filter chooser's code or 83.
uint32_t mirnpng_pre_process(unsigned char** out, size_t* outsize, const unsigned char* pixels, uint32_t width,
                             uint32_t height, const MirnPNGInfo* info, const MirnPNGEncoderSettings* settings);

// Builds the whole PNG into a new malloc'ed block (*out, *outsize; null and 0 when nothing was
// built). The code is also stored in state->error. On failure the block may hold a partial file.
uint32_t mirnpng_encode_png(unsigned char** out, size_t* outsize, const unsigned char* pixels, uint32_t width,
                            uint32_t height, mirnpng::State* state, encode_preset preset);

namespace mirnpng {

// Encodes `pixels` (raw_mode layout) and appends the PNG to `out`. 84 without touching the state
// when the buffer is shorter than the image; on any failure `out` is left as it was.
uint32_t encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, uint32_t width,
                uint32_t height, State& state, encode_preset preset = encode_preset());

}  // namespace mirnpng
