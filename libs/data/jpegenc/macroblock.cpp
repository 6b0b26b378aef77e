// RGB to level-shifted YCbCr blocks, and macroblocks with edge replication.
#include <algorithm>
#include <cstring>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {
namespace {

inline int16_t luma(int r, int g, int b) {
  return static_cast<int16_t>((19595 * r + 38469 * g + 7471 * b - 8355840) >> 16);
}
inline int16_t cb(int r, int g, int b) {
  return static_cast<int16_t>((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16);
}
inline int16_t cr(int r, int g, int b) {
  return static_cast<int16_t>((32768 * r - 27439 * g - 5329 * b + 32768) >> 16);
}

}  // namespace

void RgbToY400(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 8; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < 8; ++x, p += 3) out[8 * y + x] = luma(p[0], p[1], p[2]);
  }
}

void RgbToYuv444(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 8; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < 8; ++x, p += 3) {
      out[8 * y + x] = luma(p[0], p[1], p[2]);
      out[64 + 8 * y + x] = cb(p[0], p[1], p[2]);
      out[128 + 8 * y + x] = cr(p[0], p[1], p[2]);
    }
  }
}

void RgbToYuv420(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 16; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    int16_t* yb = out + (y >> 3) * 128 + (y & 7) * 8;
    for (int x = 0; x < 16; ++x, p += 3) yb[(x >> 3) * 64 + (x & 7)] = luma(p[0], p[1], p[2]);
  }
  for (int cy = 0; cy < 8; ++cy) {
    const uint8_t* p0 = rgb + static_cast<ptrdiff_t>(2 * cy) * stride;
    const uint8_t* p1 = p0 + stride;
    for (int cx = 0; cx < 8; ++cx) {
      const int o = 6 * cx;
      const int sr = p0[o] + p0[o + 3] + p1[o] + p1[o + 3];
      const int sg = p0[o + 1] + p0[o + 4] + p1[o + 1] + p1[o + 4];
      const int sb = p0[o + 2] + p0[o + 5] + p1[o + 2] + p1[o + 5];
      out[256 + 8 * cy + cx] =
          static_cast<int16_t>((-11059 * sr - 21709 * sg + 32768 * sb + 131072) >> 18);
      out[320 + 8 * cy + cx] =
          static_cast<int16_t>((32768 * sr - 27439 * sg - 5329 * sb + 131072) >> 18);
    }
  }
}

namespace {
template <int Bpp>
void copy_clipped(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst) {
  w = std::clamp(w, 1, m);
  h = std::clamp(h, 1, m);
  const int pitch = Bpp * m;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = dst + y * pitch;
    std::memcpy(d, src + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(Bpp) * w);
    for (int x = w; x < m; ++x) std::memcpy(d + Bpp * x, d + Bpp * (w - 1), Bpp);
  }
  for (int y = h; y < m; ++y) std::memcpy(dst + y * pitch, dst + (h - 1) * pitch, pitch);
}
}  // namespace

void CopyClippedRgb(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst) {
  copy_clipped<3>(src, stride, w, h, m, dst);
}

void CopyClippedSamples(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst) {
  copy_clipped<1>(src, stride, w, h, m, dst);
}

void Encoder420::FlattenClippedBlocks(int w, int h, int16_t* luma_blocks) {
  auto avg = [&](int k) {
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += luma_blocks[64 * k + i];
    return static_cast<int16_t>((sum + 32) >> 6);
  };
  auto fill = [&](int k, int16_t v) { std::fill_n(luma_blocks + 64 * k, 64, v); };
  if (w <= 8 && h <= 8) {
    const int16_t a = avg(0);
    fill(1, a);
    fill(2, a);
    fill(3, a);
  } else if (w <= 8) {
    fill(1, avg(0));
    fill(3, avg(2));
  } else if (h <= 8) {
    const int16_t a = avg(1);
    fill(2, a);
    fill(3, a);
  }
}

namespace {
// Shared body of the three RGB layouts; m is the macroblock size.
void load_rgb(Encoder& e, int m, int mb_x, int mb_y, bool clipped, int16_t* out) {
  const uint8_t* src = e.pixels + static_cast<ptrdiff_t>(mb_y) * m * e.stride +
                       static_cast<ptrdiff_t>(mb_x) * m * 3;
  if (!clipped) {
    e.rgb_to_yuv(src, e.stride, out);
    return;
  }
  const int w = std::min(e.width - mb_x * m, m);
  const int h = std::min(e.height - mb_y * m, m);
  CopyClippedRgb(src, e.stride, w, h, m, e.clip_buffer);
  e.rgb_to_yuv(e.clip_buffer, 3 * m, out);
}
}  // namespace

void Encoder400::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) {
  load_rgb(*this, 8, mb_x, mb_y, clipped, out);
}

void Encoder444::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) {
  load_rgb(*this, 8, mb_x, mb_y, clipped, out);
}

void Encoder420::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) {
  load_rgb(*this, 16, mb_x, mb_y, clipped, out);
  if (clipped) FlattenClippedBlocks(width - 16 * mb_x, height - 16 * mb_y, out);
}

void EncoderSharp420::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) {
  const int chroma_height = (height + 1) / 2;
  const uint8_t* ys = y_plane + static_cast<ptrdiff_t>(16) * mb_y * width + 16 * mb_x;
  const ptrdiff_t coff = static_cast<ptrdiff_t>(8) * mb_y * chroma_width + 8 * mb_x;
  const uint8_t* cbs = cb_plane + coff;
  const uint8_t* crs = cr_plane + coff;
  int ystride = width, cstride = chroma_width;
  if (clipped) {
    CopyClippedSamples(ys, width, std::min(width - 16 * mb_x, 16), std::min(height - 16 * mb_y, 16),
                       16, clip_buffer);
    const int cw = std::min(chroma_width - 8 * mb_x, 8), ch = std::min(chroma_height - 8 * mb_y, 8);
    CopyClippedSamples(cbs, chroma_width, cw, ch, 8, clip_buffer + 256);
    CopyClippedSamples(crs, chroma_width, cw, ch, 8, clip_buffer + 320);
    ys = clip_buffer;
    cbs = clip_buffer + 256;
    crs = clip_buffer + 320;
    ystride = 16;
    cstride = 8;
  }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      out[(y >> 3) * 128 + (x >> 3) * 64 + (y & 7) * 8 + (x & 7)] =
          static_cast<int16_t>(ys[y * ystride + x] - 128);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      out[256 + 8 * y + x] = static_cast<int16_t>(cbs[y * cstride + x] - 128);
      out[320 + 8 * y + x] = static_cast<int16_t>(crs[y * cstride + x] - 128);
    }
  if (clipped) FlattenClippedBlocks(width - 16 * mb_x, height - 16 * mb_y, out);
}

}  // namespace jpegenc
