// The PNG decoder: header inspection, chunk walk, inflate, unfilter, Adam7 and conversion into
// the caller's raw_mode. Reads IHDR, PLTE, tRNS, IDAT and IEND; skips other ancillary chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/data/png/mirnpng_state.h"

// Adam7 pass origins and steps.
extern const uint32_t mirnpng_adam7_ix[7];
extern const uint32_t mirnpng_adam7_iy[7];
extern const uint32_t mirnpng_adam7_dx[7];
extern const uint32_t mirnpng_adam7_dy[7];

// Geometry of the seven Adam7 passes of a w x h image. Start offsets (bytes) of each pass in the
// filtered layout (filter byte + padded rows), the padded layout and the packed layout; entry 7
// is the total.
struct MirnPNGAdam7Passes {
  uint32_t width[7];
  uint32_t height[7];
  size_t filter_start[8];
  size_t padded_start[8];
  size_t packed_start[8];
};
void mirnpng_adam7_passes(MirnPNGAdam7Passes* passes, uint32_t width, uint32_t height, uint32_t bpp);

// Bytes of one row of `width` pixels at `bpp` bits, padded to whole bytes.
size_t mirnpng_row_bytes(uint32_t width, uint32_t bpp);
// Filtered size of an image: rows of 1 + row bytes, summed over the Adam7 passes when interlaced.
size_t mirnpng_filtered_size(uint32_t width, uint32_t height, uint32_t bpp, uint32_t interlace);

// Reads the signature and IHDR, fills png_info, writes width and height. Stores the code in
// state->error and returns it.
uint32_t mirnpng_inspect(uint32_t* width, uint32_t* height, mirnpng::State* state, const unsigned char* data,
                         size_t size);
// Decodes into a newly malloc'ed native buffer (*out, null on failure). The code is state->error.
void mirnpng_decode_native(unsigned char** out, uint32_t* width, uint32_t* height, mirnpng::State* state,
                           const unsigned char* data, size_t size);
// Inflates a whole zlib stream, appending to the malloc'ed buffer *out (null or preallocated)
// and adding to *outsize. The hint (image size) only sizes the work buffer.
uint32_t mirnpng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* data, size_t size,
                                 uint32_t skip_adler_check, uint32_t hint_width, uint32_t hint_height);
// As above, refusing with 91 as soon as the output would exceed max_out bytes.
uint32_t mirnpng_zlib_decompress_limited(unsigned char** out, size_t* outsize, const unsigned char* data,
                                         size_t size, uint32_t skip_adler_check, uint32_t hint_width,
                                         uint32_t hint_height, size_t max_out);
// Unfilters, de-interlaces and removes row padding. `filtered` is used as scratch space.
uint32_t mirnpng_post_process(unsigned char* native, unsigned char* filtered, uint32_t width, uint32_t height,
                              const MirnPNGInfo* info);
// Reverses the row filters of one (reduced) image; `in` holds rows of filter byte + padded row.
// out and in may be the same buffer. 0 or 36.
uint32_t mirnpng_unfilter(unsigned char* out, const unsigned char* in, uint32_t width, uint32_t height,
                          uint32_t bpp);
// Copy rows bit by bit between the padded and the packed layout (add_padding zeroes the pad bits).
void mirnpng_remove_padding(unsigned char* out, const unsigned char* in, size_t packed_row_bits,
                            size_t padded_row_bits, uint32_t rows);
void mirnpng_add_padding(unsigned char* out, const unsigned char* in, size_t padded_row_bits,
                         size_t packed_row_bits, uint32_t rows);

// Decodes with `state` into a new malloc'ed buffer in raw_mode (conversion as mirnpng::decode).
uint32_t mirnpng_decode_to_buffer(unsigned char** out, uint32_t* width, uint32_t* height, mirnpng::State* state,
                                  const unsigned char* data, size_t size);
// Decodes with a fresh state into the given colour type and bit depth.
uint32_t mirnpng_decode_memory(unsigned char** out, uint32_t* width, uint32_t* height, const unsigned char* data,
                               size_t size, uint32_t colour_type, uint32_t bit_depth);

namespace mirnpng {

// Decodes `png` and appends the pixels in state.raw_mode to `pixels`; nothing is appended on
// failure. The code is also state.error, except 56 (cannot convert), which is only returned.
uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height, State& state,
                const std::vector<unsigned char>& png);
uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height, State& state,
                const unsigned char* data, size_t size);
// With a fresh state, into the given colour type and bit depth (default RGBA 8-bit).
uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height,
                const std::vector<unsigned char>& png, uint32_t colour_type = 6, uint32_t bit_depth = 8);

}  // namespace mirnpng
