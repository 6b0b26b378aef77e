// Small animated PNGs built chunk by chunk for the tests (zlib's own compressor, correct CRCs
// unless a test breaks one), and a reference composition of RGBA frames.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace apng_files {

using bytes = std::vector<unsigned char>;

inline void put32(bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back((unsigned char)(v >> s));
}
inline void put16(bytes& out, uint32_t v) {
  out.push_back((unsigned char)(v >> 8));
  out.push_back((unsigned char)v);
}

struct Chunk {
  std::string type;
  bytes data;
  bool bad_crc = false;
};

inline bytes serialise(const std::vector<Chunk>& chunks) {
  bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Chunk& c : chunks) {
    put32(out, uint32_t(c.data.size()));
    const size_t type_at = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    uint32_t crc = uint32_t(crc32(0L, out.data() + type_at, uInt(4 + c.data.size())));
    if (c.bad_crc) crc ^= 0x5A;
    put32(out, crc);
  }
  return out;
}

inline bytes ihdr(uint32_t w, uint32_t h, unsigned depth = 8, unsigned type = 6, unsigned interlace = 0) {
  bytes d;
  put32(d, w);
  put32(d, h);
  d.push_back((unsigned char)depth);
  d.push_back((unsigned char)type);
  d.push_back(0);
  d.push_back(0);
  d.push_back((unsigned char)interlace);
  return d;
}

inline bytes actl(uint32_t frames, uint32_t plays) {
  bytes d;
  put32(d, frames);
  put32(d, plays);
  return d;
}

inline bytes fctl(uint32_t seq, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint16_t num = 1, uint16_t den = 10,
                  uint8_t dispose = 0, uint8_t blend = 0) {
  bytes d;
  put32(d, seq);
  put32(d, w);
  put32(d, h);
  put32(d, x);
  put32(d, y);
  put16(d, num);
  put16(d, den);
  d.push_back(dispose);
  d.push_back(blend);
  return d;
}

inline bytes zlib_compress(const bytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9);
  out.resize(size);
  return out;
}

// Packed pixel rows (pixel_bytes a pixel, whole bytes) as a zlib stream of filter-None rows; with
// `interlace`, as the seven Adam7 passes.
inline bytes image_stream(uint32_t w, uint32_t h, uint32_t pixel_bytes, const bytes& pixels, bool interlace = false) {
  bytes raw;
  if (!interlace) {
    for (uint32_t y = 0; y < h; ++y) {
      raw.push_back(0);
      raw.insert(raw.end(), pixels.begin() + size_t(y) * w * pixel_bytes,
                 pixels.begin() + size_t(y + 1) * w * pixel_bytes);
    }
    return zlib_compress(raw);
  }
  static const uint32_t ix[7] = {0, 4, 0, 2, 0, 1, 0}, iy[7] = {0, 0, 4, 0, 2, 0, 1};
  static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    if (ix[p] >= w || iy[p] >= h) continue;
    for (uint32_t y = iy[p]; y < h; y += dy[p]) {
      raw.push_back(0);
      for (uint32_t x = ix[p]; x < w; x += dx[p])
        raw.insert(raw.end(), pixels.begin() + (size_t(y) * w + x) * pixel_bytes,
                   pixels.begin() + (size_t(y) * w + x + 1) * pixel_bytes);
    }
  }
  return zlib_compress(raw);
}

inline Chunk fdat(uint32_t seq, const bytes& stream) {
  bytes d;
  put32(d, seq);
  d.insert(d.end(), stream.begin(), stream.end());
  return {"fdAT", d};
}

// One RGBA frame of an animation: its rectangle and control values.
struct Frame {
  uint32_t w, h, x, y;
  bytes rgba;  // w x h x 4
  uint16_t num = 1, den = 10;
  uint8_t dispose = 0, blend = 0;
};

// Chunks of an RGBA animation: acTL, the frames with sequence numbers in order, frame 0 in IDAT
// (or, with a default image, that image in IDAT and every frame in fdAT).
inline std::vector<Chunk> rgba_apng(uint32_t cw, uint32_t ch, const std::vector<Frame>& frames, uint32_t plays = 0,
                                    const bytes* hidden_default = nullptr, bool interlace = false) {
  std::vector<Chunk> c = {{"IHDR", ihdr(cw, ch, 8, 6, interlace ? 1 : 0)},
                          {"acTL", actl(uint32_t(frames.size()), plays)}};
  uint32_t seq = 0;
  if (hidden_default) c.push_back({"IDAT", image_stream(cw, ch, 4, *hidden_default, interlace)});
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    c.push_back({"fcTL", fctl(seq++, f.w, f.h, f.x, f.y, f.num, f.den, f.dispose, f.blend)});
    const bytes stream = image_stream(f.w, f.h, 4, f.rgba, interlace);
    if (i == 0 && !hidden_default)
      c.push_back({"IDAT", stream});
    else
      c.push_back(fdat(seq++, stream));
  }
  c.push_back({"IEND", {}});
  return c;
}

// Deterministic RGBA content: opaque, or with some transparent and half-transparent pixels.
inline bytes pattern(uint32_t w, uint32_t h, int seed, bool with_alpha = false) {
  bytes p(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* q = &p[(size_t(y) * w + x) * 4];
      q[0] = (unsigned char)(x * 17 + seed * 31);
      q[1] = (unsigned char)(y * 23 + seed * 7);
      q[2] = (unsigned char)((x ^ y) * 5 + seed);
      q[3] = 255;
      if (with_alpha && (x + y + seed) % 4 == 0) q[3] = (x + seed) % 2 ? 0 : 128;
    }
  return p;
}

// The reference composition of an RGBA animation (the format's rules, written plainly): the
// canvas after each frame, with the first frame's blend treated as source and its dispose
// previous as background.
inline std::vector<bytes> compose(uint32_t cw, uint32_t ch, const std::vector<Frame>& frames) {
  std::vector<bytes> out;
  bytes canvas(size_t(cw) * ch * 4, 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const int blend = i == 0 ? 0 : f.blend;
    const int dispose = (i == 0 && f.dispose == 2) ? 1 : f.dispose;
    const bytes before = canvas;
    for (uint32_t y = 0; y < f.h; ++y)
      for (uint32_t x = 0; x < f.w; ++x) {
        const unsigned char* s = &f.rgba[(size_t(y) * f.w + x) * 4];
        unsigned char* d = &canvas[(size_t(y + f.y) * cw + x + f.x) * 4];
        if (blend == 0 || s[3] == 255 || d[3] == 0) {
          memcpy(d, s, 4);
        } else if (s[3] != 0) {
          const unsigned u = s[3] * 255u, v = (255u - s[3]) * d[3], t = u + v;
          for (int k = 0; k < 3; ++k) d[k] = (unsigned char)((s[k] * u + d[k] * v) / t);
          d[3] = (unsigned char)(t / 255);
        }
      }
    out.push_back(canvas);
    if (dispose == 1) {
      for (uint32_t y = 0; y < f.h; ++y) memset(&canvas[(size_t(y + f.y) * cw + f.x) * 4], 0, size_t(f.w) * 4);
    } else if (dispose == 2) {
      canvas = before;
    }
  }
  return out;
}

}  // namespace apng_files
