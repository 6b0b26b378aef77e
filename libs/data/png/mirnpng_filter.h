// Row filters: the five PNG filters, the fourteen strategies that give every row its filter type,
// and the rewrite of fully transparent pixels towards what a filter predicts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/png/mirnpng_state.h"

// Filter strategy codes (encoder.filter_strategy).
namespace mirnpng::filter {
constexpr uint32_t none = 0, sub = 1, up = 2, average = 3, paeth = 4;  // one type for every row
constexpr uint32_t trial_row_thorough = 5;  // each row compressed alone, level 9 filtered
constexpr uint32_t predefined = 6;          // encoder.row_filter_list
constexpr uint32_t least_sum = 7;
constexpr uint32_t least_entropy = 8;       // the default
constexpr uint32_t trial_row_fast = 9;      // each row alone, level 1 RLE
constexpr uint32_t running_thorough = 10;   // each row measured after the rows chosen so far
constexpr uint32_t running_rle = 11;
constexpr uint32_t running_rle_short = 12;
constexpr uint32_t trial_row_short = 13;    // each row alone, level 1 RLE, short chains
constexpr uint32_t count = 14;
}  // namespace mirnpng::filter

// Filters `height` rows of `width` pixels in `mode` (rows padded to whole bytes) into `out`, which
// receives height x (1 + row bytes) bytes: each row's filter-type byte, then the filtered row.
// 0; 31 for a bad colour type or zero bits per pixel; 88 for an unknown strategy (also strategy 6
// without a list or with a type above 4 in it); 83 when working memory cannot be had.
// Strategy 6 reads one type per row from settings->row_filter_list, which must hold `height` entries.
uint32_t mirnpng_filter_scanlines(unsigned char* out, const unsigned char* in, uint32_t width, uint32_t height,
                                  const MirnPNGColorMode* mode, const MirnPNGEncoderSettings* settings);

// One row through filter `type` (0 None .. 4 Paeth); `prev` null means a row of zeros above.
// A type above 4 writes nothing.
void mirnpng_filter_row(unsigned char* out, const unsigned char* row, const unsigned char* prev, size_t row_bytes,
                        size_t bytes_per_pixel, uint32_t type);

// In an RGBA 8-bit row, gives every pixel with alpha 0 the colour that filter `type` predicts
// (Up: the pixel above; Average: the mean of left and above), so its filtered R, G, B become 0.
// Without a row above such pixels become 0, 0, 0, 0 for Up, and for Average the first one too.
void mirnpng_predict_transparent_pixels(unsigned char* row, const unsigned char* prev, size_t row_bytes,
                                        uint32_t type);
