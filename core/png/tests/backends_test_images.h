// Small synthetic RGBA images of every written colour type, the encode through a given back end,
// and libpng's simplified reader as the independent judge.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/png/png_backends.h"
#include "libs/data/png/mirnpng.h"

namespace backends_test {

using bytes = std::vector<unsigned char>;

struct image {
  std::string name;
  uint32_t width, height;
  bytes rgba;
  uint32_t written_type;  // the colour type the encoder's automatic choice gives
};

inline uint32_t next_random(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

inline image make_image(const std::string& name, uint32_t w, uint32_t h, uint32_t type) {
  image im{name, w, h, bytes(size_t(w) * h * 4), type};
  uint32_t seed = w * 31u + h * 7u + type;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &im.rgba[(size_t(y) * w + x) * 4];
      const uint32_t noise = next_random(seed);
      switch (type) {
        case 3: {  // a dozen colours in stripes and blocks
          static const unsigned char pal[12][3] = {{255, 0, 0},   {0, 128, 0},   {0, 0, 255},   {250, 250, 0},
                                                   {0, 200, 200}, {90, 10, 160}, {30, 30, 30},  {240, 240, 240},
                                                   {128, 64, 0},  {255, 128, 192}, {10, 90, 40}, {200, 100, 50}};
          const unsigned k = ((x / 5) + (y / 3) * 2 + ((noise & 31) == 0 ? 5 : 0)) % 12;
          p[0] = pal[k][0], p[1] = pal[k][1], p[2] = pal[k][2], p[3] = 255;
          break;
        }
        case 0: {  // grey gradient with noise: far more than 180 values
          const unsigned char g = static_cast<unsigned char>((x * 3 + y * 5 + (noise & 15)) & 255);
          p[0] = p[1] = p[2] = g, p[3] = 255;
          break;
        }
        case 2:
          p[0] = static_cast<unsigned char>(x * 2 + (noise & 7));
          p[1] = static_cast<unsigned char>(y * 3 + ((noise >> 3) & 7));
          p[2] = static_cast<unsigned char>((x ^ y) + ((noise >> 6) & 3));
          p[3] = 255;
          break;
        default:  // 6
          p[0] = static_cast<unsigned char>(x * 4 + (noise & 3));
          p[1] = static_cast<unsigned char>(y * 2);
          p[2] = static_cast<unsigned char>(noise >> 4);
          p[3] = static_cast<unsigned char>((x + y) % 3 == 0 ? 0 : 64 + ((x * y) & 191));
          break;
      }
    }
  return im;
}

// Palette, grey, RGB, RGBA, a single pixel and a wide single row.
inline std::vector<image> image_table() {
  std::vector<image> t;
  t.push_back(make_image("palette", 64, 40, 3));
  t.push_back(make_image("grey", 70, 50, 0));
  t.push_back(make_image("rgb", 90, 60, 2));
  t.push_back(make_image("rgba", 80, 45, 6));
  image one = make_image("1x1", 1, 1, 6);
  one.rgba = {12, 200, 77, 255};
  one.written_type = 2;
  t.push_back(one);
  t.push_back(make_image("wide row", 3000, 1, 2));
  return t;
}

// Encodes the image with the state's back end (exact colours kept for transparent pixels too).
inline uint32_t encode_with(mirnpng::State& st, const image& im, bytes& png) {
  st.encoder.prepare_transparent = 0;
  png.clear();
  return mirnpng::encode(png, im.rgba, im.width, im.height, st);
}

// libpng's reading of the file as RGBA 8-bit; false when libpng refuses it.
inline bool libpng_decode(const bytes& png, uint32_t& w, uint32_t& h, bytes& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  img.format = PNG_FORMAT_RGBA;
  rgba.assign(PNG_IMAGE_SIZE(img), 0);
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  w = img.width;
  h = img.height;
  return true;
}

}  // namespace backends_test
