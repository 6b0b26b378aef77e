// ReducedFrame records for the tests: built from pixel bytes, and read back as the RGBA they show
// through frame 0's colour description (the colour of a transparent pixel counts as 0 unless asked).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/apng/apng_frames.h"

namespace reduced_frames {

using bytes = std::vector<unsigned char>;

inline ReducedFrame make_frame(uint32_t w, uint32_t h, uint32_t type, const bytes& pixels, uint32_t num = 1,
                               uint32_t den = 10) {
  static const uint32_t bpp_of[7] = {1, 0, 3, 1, 2, 0, 4};
  ReducedFrame f;
  EXPECT_TRUE(f.allocate(w, h, bpp_of[type]));
  EXPECT_EQ(pixels.size(), f.byte_size());
  memcpy(f.pixels(), pixels.data(), pixels.size());
  f.colour_type = type;
  f.delay_num = num;
  f.delay_den = den;
  return f;
}

// `with_clear_colours`: the colours of transparent pixels count too.
inline bytes shown(const ReducedFrame& f, const ReducedFrame& first, bool with_clear_colours = false) {
  bytes out;
  const size_t n = size_t(f.width) * f.height;
  const unsigned char* p = f.pixels();
  for (size_t i = 0; i < n; ++i) {
    unsigned char r, g, b, a = 255;
    switch (first.colour_type) {
      case 0:
        r = g = b = p[i];
        if (first.trns_count >= 2 && p[i] == first.trns[1]) a = 0;
        break;
      case 2:
        r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
        if (first.trns_count >= 6 && r == first.trns[1] && g == first.trns[3] && b == first.trns[5]) a = 0;
        break;
      case 3: {
        const int k = p[i];
        EXPECT_LT(k, first.palette_count);
        r = first.palette[3 * k], g = first.palette[3 * k + 1], b = first.palette[3 * k + 2];
        a = k < first.trns_count ? first.trns[k] : 255;
        break;
      }
      case 4:
        r = g = b = p[2 * i], a = p[2 * i + 1];
        break;
      default:
        r = p[4 * i], g = p[4 * i + 1], b = p[4 * i + 2], a = p[4 * i + 3];
    }
    if (a == 0 && !with_clear_colours) r = g = b = 0;
    out.insert(out.end(), {r, g, b, a});
  }
  return out;
}

inline std::vector<bytes> shown_all(const std::vector<ReducedFrame>& frames, bool with_clear_colours = false) {
  std::vector<bytes> out;
  for (const ReducedFrame& f : frames) out.push_back(shown(f, frames[0], with_clear_colours));
  return out;
}

// RGBA pixels with the colour of transparent pixels set to 0, for comparing what is shown.
inline bytes visible(const unsigned char* rgba, size_t pixels) {
  bytes out(rgba, rgba + pixels * 4);
  for (size_t i = 0; i < pixels; ++i)
    if (out[4 * i + 3] == 0) out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = 0;
  return out;
}

}  // namespace reduced_frames
