// Shared by the quantiser and palette-encode tests: synthetic RGBA images, corpus images decoded
// to RGBA, and the weighted colour distance worked out independently of the quantiser.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "tests/support/test_support.h"

namespace quant_fixtures {

using bytes = std::vector<unsigned char>;

struct image {
  uint32_t width = 0, height = 0;
  bytes rgba;
  uint64_t pixels() const { return uint64_t(width) * height; }
};

// The colour key: RGBA packed big-endian, 0 for every fully transparent pixel.
inline uint32_t key_of(const unsigned char* p) {
  return p[3] ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3] : 0;
}

inline std::vector<uint32_t> keys_of(const image& im) {
  std::vector<uint32_t> k(im.pixels());
  for (size_t i = 0; i < k.size(); ++i) k[i] = key_of(&im.rgba[4 * i]);
  return k;
}

// Squared distance in the alpha-weighted space (red x 0.5, green x 1, blue x 0.45, alpha x 1).
inline void weighted(const unsigned char* p, int w[4]) {
  const int a = p[3];
  w[0] = (int(std::round(float(a) * 0.5f)) * p[0]) >> 8;
  w[1] = (a * p[1]) >> 8;
  w[2] = (int(std::round(0.45f * float(a))) * p[2]) >> 8;
  w[3] = a;
}
inline int weighted_distance(const unsigned char* p, const unsigned char* q) {
  int a[4], b[4];
  weighted(p, a);
  weighted(q, b);
  int d = 0;
  for (int i = 0; i < 4; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// A smooth photo-like picture: gradients with a little deterministic noise, thousands of colours.
inline image gradient(uint32_t w, uint32_t h, bool with_alpha = false) {
  image im{w, h, bytes(size_t(w) * h * 4)};
  uint32_t s = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      unsigned char* p = &im.rgba[(size_t(y) * w + x) * 4];
      p[0] = (unsigned char)((x * 255 / (w > 1 ? w - 1 : 1) + (s >> 29)) & 255);
      p[1] = (unsigned char)((y * 255 / (h > 1 ? h - 1 : 1) + (s >> 30)) & 255);
      p[2] = (unsigned char)(((x + y) * 127 / (w + h)) + 64);
      p[3] = with_alpha ? (unsigned char)(x < w / 8 ? 0 : 255 - (y * 200 / h)) : 255;
      if (p[3] == 0) p[0] = (unsigned char)(s >> 24);  // transparent pixels of many colours
    }
  return im;
}

// A screen-like picture: twelve flat colour bands, and every 29th pixel one of 40 near colours of
// its band (480 colours in all, a few steps away).
inline image ui_like(uint32_t w, uint32_t h) {
  image im{w, h, bytes(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const uint32_t band = (x * 4 / w) * 3 + y * 3 / h;
      unsigned char* p = &im.rgba[4 * i];
      p[0] = (unsigned char)(20 + band * 19);
      p[1] = (unsigned char)(200 - band * 15);
      p[2] = (unsigned char)(band * 21);
      p[3] = 255;
      if (i % 29 == 0) {
        const uint32_t v = uint32_t(i / 29) % 39 + 1;
        p[0] = (unsigned char)(p[0] + v % 4);
        p[1] = (unsigned char)(p[1] + (v / 4) % 2);
        p[2] = (unsigned char)(p[2] + v / 8);
      }
    }
  return im;
}

// Corpus PNG decoded by the codec to RGBA 8-bit; empty when absent or undecodable.
inline image corpus_image(const std::string& name) {
  image im;
  bytes png = tarno_test::read_file(tarno_test::corpus_dir("png/" + name));
  if (png.empty()) return im;
  if (mirnpng::decode(im.rgba, im.width, im.height, png) != 0) return image();
  return im;
}

}  // namespace quant_fixtures
