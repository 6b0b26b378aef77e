// Test helpers of the coding tests: RGB decodes by libjpeg-turbo, a marker walker, and test images.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libs/data/jpegenc/tests/jpeg_judge.h"
#include "tests/support/test_support.h"

namespace coding_judge {

struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> rgb;  // always 3 bytes per pixel
};

// Decodes with libjpeg (through the encoder tests' judge); a warning (corrupt data) counts as a
// failure too. Grey images come back with R = G = B.
inline bool decode_raw(const uint8_t* data, size_t size, Decoded* out) {
  jpeg_judge::Decoded d = jpeg_judge::decode(data, size);
  out->width = d.width;
  out->height = d.height;
  out->components = d.components;
  out->ok = d.ok;
  out->rgb.clear();
  if (!d.ok) return false;
  if (d.components == 1) {
    out->rgb.resize(d.pixels.size() * 3);
    for (size_t i = 0; i < d.pixels.size(); ++i) out->rgb[3 * i] = out->rgb[3 * i + 1] = out->rgb[3 * i + 2] = d.pixels[i];
  } else {
    out->rgb.swap(d.pixels);
  }
  return true;
}

inline Decoded decode(const std::string& jpeg) {
  Decoded d;
  decode_raw(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &d);
  return d;
}

inline Decoded decode_file(const std::string& path) {
  Decoded d;
  tarno_test::bytes b = tarno_test::read_file(path);
  if (!b.empty()) decode_raw(b.data(), b.size(), &d);
  return d;
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

struct Segment {
  uint8_t marker;
  size_t offset;  // of the FF byte
  std::string payload;  // bytes after the length field
};

// Walks the segments from SOI up to and including SOS (the scan is not parsed).
inline std::vector<Segment> segments(const std::string& f) {
  std::vector<Segment> out;
  size_t p = 2;
  while (p + 4 <= f.size() && uint8_t(f[p]) == 0xFF) {
    const uint8_t m = uint8_t(f[p + 1]);
    const size_t n = (size_t(uint8_t(f[p + 2])) << 8) | uint8_t(f[p + 3]);
    if (n < 2 || p + 2 + n > f.size()) break;
    out.push_back({m, p, f.substr(p + 4, n - 2)});
    p += 2 + n;
    if (m == 0xDA) break;
  }
  return out;
}

// A smooth colourful test picture with some texture.
inline std::vector<uint8_t> test_image(int w, int h, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const int noise = int((s >> 16) & 15) - 8;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[0] = clamp(128 + int(100 * std::sin(x * 0.05 + y * 0.02)) + noise);
      p[1] = clamp((x * 255) / (w > 1 ? w - 1 : 1) + noise / 2);
      p[2] = clamp(((x / 8 + y / 8) % 2) ? 200 : 40);
    }
  return px;
}

}  // namespace coding_judge
