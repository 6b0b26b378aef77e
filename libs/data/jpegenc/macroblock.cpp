// RGB to level-shifted YCbCr blocks, and macroblocks with edge replication.
#include <algorithm>
#include <cstring>

#include "libs/data/jpegenc/encoder.h"
#include "platform/cpu_features.h"

#if TARNO_CPU_X86
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

namespace jpegenc {
namespace {

// Luma in fixed point with weights scaled by 65536. The weights sum to 65535, and the constant
// folds the shift by 128 together with a rounding half (-8355840 = -128·65536 + 32768). Black
// gives -8355840 >> 16 = -128, and white gives (65535·255 − 8355840) >> 16 = 127.
inline int16_t luma(int r, int g, int b) {
  return static_cast<int16_t>((19595 * r + 38469 * g + 7471 * b - 8355840) >> 16);
}
// The weights sum to zero, so a grey pixel gives (0 + 32768) >> 16 = 0. The +32768 rounds to
// nearest before the arithmetic shift.
inline int16_t cb(int r, int g, int b) {
  return static_cast<int16_t>((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16);
}
// Same form as cb, with the 32768 weight on red. Pure red (255, 0, 0) gives (8355840 + 32768) >>
// 16 = 128, which still fits int16_t.
inline int16_t cr(int r, int g, int b) {
  return static_cast<int16_t>((32768 * r - 27439 * g - 5329 * b + 32768) >> 16);
}

#if TARNO_CPU_X86
// Eight RGB pixels (24 bytes) to their level-shifted Y, Cb and Cr, exactly as the scalar forms:
// the same sums in 32 bits, each weight past 16 bits split into a shift and a 16-bit rest.
struct Ycc8 {
  __m128i y, cb, cr;
};

__attribute__((target("ssse3,sse4.1"))) inline Ycc8 ycc8(const uint8_t* p) {
  // The two loads overlap and read exactly 24 bytes. This one covers input bytes 0..15 and the
  // next covers 8..23, so byte k of hi is input byte k + 8.
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  const char z = char(0x80);
  // The 0x80 index zeroes a byte, so each sample is zero-extended to 16 bits. Red of pixels 0..5
  // is at lo bytes 0, 3, ..., 15; red of pixels 6 and 7 is at input bytes 18 and 21, which are hi
  // bytes 10 and 13.
  const __m128i r = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(0, z, 3, z, 6, z, 9, z, 12, z, 15, z, z, z, z, z)),
                                 _mm_shuffle_epi8(hi, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 10, z, 13, z)));
  // Green of pixel 5 is input byte 16, which lo does not hold, so hi supplies pixels 5..7 from its
  // bytes 8, 11 and 14.
  const __m128i g = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(1, z, 4, z, 7, z, 10, z, 13, z, z, z, z, z, z, z)),
                                 _mm_shuffle_epi8(hi, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 8, z, 11, z, 14, z)));
  const __m128i b = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(2, z, 5, z, 8, z, 11, z, 14, z, z, z, z, z, z, z)),
                                 _mm_shuffle_epi8(hi, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 9, z, 12, z, 15, z)));
  const __m128i zero = _mm_setzero_si128();
  const __m128i y_rg = _mm_setr_epi16(19595, -27067, 19595, -27067, 19595, -27067, 19595, -27067);
  const __m128i y_b = _mm_set1_epi32(7471);
  const __m128i cb_rg = _mm_setr_epi16(-11059, -21709, -11059, -21709, -11059, -21709, -11059, -21709);
  const __m128i cr_gb = _mm_setr_epi16(-27439, -5329, -27439, -5329, -27439, -5329, -27439, -5329);
  const __m128i y_bias = _mm_set1_epi32(-8355840), c_bias = _mm_set1_epi32(32768);
  __m128i ys[2], cbs[2], crs[2];
  for (int h = 0; h < 2; ++h) {
    // A 32-bit lane holds one result, so h = 0 handles pixels 0..3 and h = 1 handles pixels 4..7.
    const __m128i rg = h ? _mm_unpackhi_epi16(r, g) : _mm_unpacklo_epi16(r, g);
    const __m128i gb = h ? _mm_unpackhi_epi16(g, b) : _mm_unpacklo_epi16(g, b);
    const __m128i r32 = h ? _mm_unpackhi_epi16(r, zero) : _mm_unpacklo_epi16(r, zero);
    const __m128i g32 = h ? _mm_unpackhi_epi16(g, zero) : _mm_unpacklo_epi16(g, zero);
    const __m128i b32 = h ? _mm_unpackhi_epi16(b, zero) : _mm_unpacklo_epi16(b, zero);
    // 38469 g = 65536 g - 27067 g; 32768 b and 32768 r are shifts.
    ys[h] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, y_rg), _mm_mullo_epi32(b32, y_b)),
                                         _mm_add_epi32(_mm_slli_epi32(g32, 16), y_bias)),
                           16);
    cbs[h] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(rg, cb_rg), _mm_add_epi32(_mm_slli_epi32(b32, 15), c_bias)), 16);
    crs[h] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(gb, cr_gb), _mm_add_epi32(_mm_slli_epi32(r32, 15), c_bias)), 16);
  }
  // All results lie within -128..128, so the saturating pack leaves them unchanged.
  return {_mm_packs_epi32(ys[0], ys[1]), _mm_packs_epi32(cbs[0], cbs[1]), _mm_packs_epi32(crs[0], crs[1])};
}

// Writes three 8×8 blocks: Y at 0, Cb at 64 and Cr at 128. Row y is read from rgb + y·stride.
__attribute__((target("ssse3,sse4.1"))) void rgb_to_yuv444_sse41(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 8; ++y) {
    const Ycc8 v = ycc8(rgb + static_cast<ptrdiff_t>(y) * stride);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), v.y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 8 * y), v.cb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 128 + 8 * y), v.cr);
  }
}

__attribute__((target("ssse3,sse4.1"))) void rgb_to_y400_sse41(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 8; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), ycc8(rgb + static_cast<ptrdiff_t>(y) * stride).y);
}

// Row y goes to block (y >> 3)·2; its right eight pixels (byte offset 24) go 64 samples further
// on. For example, row 9 lands at offsets 136 and 200.
__attribute__((target("ssse3,sse4.1"))) void luma16_sse41(const uint8_t* rgb, int stride, int16_t* out) {
  for (int y = 0; y < 16; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    int16_t* yb = out + (y >> 3) * 128 + (y & 7) * 8;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb), ycc8(p).y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + 64), ycc8(p + 24).y);
  }
}

// ycc8 needs SSSE3 for the byte shuffle and SSE4.1 for the 32-bit multiply, so both features must
// be present.
bool use_sse41() { return cpu::has(cpu::ssse3) && cpu::has(cpu::sse41); }
#endif

}  // namespace

void RgbToY400(const uint8_t* rgb, int stride, int16_t* out) {
#if TARNO_CPU_X86
  if (use_sse41()) return rgb_to_y400_sse41(rgb, stride, out);
#endif
  for (int y = 0; y < 8; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < 8; ++x, p += 3) out[8 * y + x] = luma(p[0], p[1], p[2]);
  }
}

void RgbToYuv444(const uint8_t* rgb, int stride, int16_t* out) {
#if TARNO_CPU_X86
  if (use_sse41()) return rgb_to_yuv444_sse41(rgb, stride, out);
#endif
  for (int y = 0; y < 8; ++y) {
    const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < 8; ++x, p += 3) {
      out[8 * y + x] = luma(p[0], p[1], p[2]);
      out[64 + 8 * y + x] = cb(p[0], p[1], p[2]);
      out[128 + 8 * y + x] = cr(p[0], p[1], p[2]);
    }
  }
}

// Output is four luma blocks at 0, 64, 128 and 192 (left then right, top then bottom), then Cb at
// 256 and Cr at 320: 384 samples in all.
void RgbToYuv420(const uint8_t* rgb, int stride, int16_t* out) {
#if TARNO_CPU_X86
  // Only the luma is vectorised; the chroma loop below always runs in scalar form.
  if (use_sse41()) {
    luma16_sse41(rgb, stride, out);
  } else
#endif
    for (int y = 0; y < 16; ++y) {
      const uint8_t* p = rgb + static_cast<ptrdiff_t>(y) * stride;
      int16_t* yb = out + (y >> 3) * 128 + (y & 7) * 8;
      // For example, y = 9 and x = 10 writes offset 128 + 8 + 64 + 2 = 202, which is row 1, column
      // 2 of the bottom-right block.
      for (int x = 0; x < 16; ++x, p += 3) yb[(x >> 3) * 64 + (x & 7)] = luma(p[0], p[1], p[2]);
    }
  for (int cy = 0; cy < 8; ++cy) {
    const uint8_t* p0 = rgb + static_cast<ptrdiff_t>(2 * cy) * stride;
    const uint8_t* p1 = p0 + stride;
    for (int cx = 0; cx < 8; ++cx) {
      // Each chroma sample covers a 2×2 pixel square; o steps over two 3-byte pixels per chroma
      // column.
      const int o = 6 * cx;
      const int sr = p0[o] + p0[o + 3] + p1[o] + p1[o + 3];
      const int sg = p0[o + 1] + p0[o + 4] + p1[o + 1] + p1[o + 4];
      const int sb = p0[o + 2] + p0[o + 5] + p1[o + 2] + p1[o + 5];
      // The weights apply to sums of four pixels, so shifting by 18 instead of 16 also divides by
      // four. 131072 = 4·32768 is the matching rounding half.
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
  // Clamping to at least 1 keeps w − 1 and h − 1 valid indices even when the remainder is zero or
  // negative.
  w = std::clamp(w, 1, m);
  h = std::clamp(h, 1, m);
  const int pitch = Bpp * m;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = dst + y * pitch;
    std::memcpy(d, src + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(Bpp) * w);
    // Pads each row to m by repeating its last real pixel. For example, w = 5 and m = 8 copies
    // pixel 4 into columns 5, 6 and 7.
    for (int x = w; x < m; ++x) std::memcpy(d + Bpp * x, d + Bpp * (w - 1), Bpp);
  }
  // Missing rows copy the last real row, which is already padded, so the bottom-right corner
  // repeats the last real pixel.
  for (int y = h; y < m; ++y) std::memcpy(dst + y * pitch, dst + (h - 1) * pitch, pitch);
}
}  // namespace

void CopyClippedRgb(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst) {
  copy_clipped<3>(src, stride, w, h, m, dst);
}

void CopyClippedSamples(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst) {
  copy_clipped<1>(src, stride, w, h, m, dst);
}

// w and h count the pixels remaining from the macroblock's left and top edges and may exceed 16.
// Luma blocks lying wholly outside the image are replaced by the rounded mean of a block that
// holds real pixels, so after the DCT they carry only a DC term.
void Encoder420::FlattenClippedBlocks(int w, int h, int16_t* luma_blocks) {
  auto avg = [&](int k) {
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += luma_blocks[64 * k + i];
    // Adding 32 rounds the mean to nearest; for example, a sum of 100 gives 132 >> 6 = 2.
    return static_cast<int16_t>((sum + 32) >> 6);
  };
  auto fill = [&](int k, int16_t v) { std::fill_n(luma_blocks + 64 * k, 64, v); };
  // Only block 0 holds real pixels, so blocks 1, 2 and 3 take its mean.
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
  // A clipped macroblock is first padded into clip_buffer with a row pitch of 3·m, so clip_buffer
  // must hold 3·m·m bytes.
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

// The chroma planes have chroma_width columns and (height + 1) / 2 rows. Each macroblock takes
// 16×16 luma samples and 8×8 of each chroma plane.
void EncoderSharp420::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) {
  const int chroma_height = (height + 1) / 2;
  const uint8_t* ys = y_plane + static_cast<ptrdiff_t>(16) * mb_y * width + 16 * mb_x;
  const ptrdiff_t coff = static_cast<ptrdiff_t>(8) * mb_y * chroma_width + 8 * mb_x;
  const uint8_t* cbs = cb_plane + coff;
  const uint8_t* crs = cr_plane + coff;
  int ystride = width, cstride = chroma_width;
  // Edge macroblocks are padded into clip_buffer: luma at 0 with pitch 16, chroma at 256 and 320
  // with pitch 8. Each clip size is measured against its own plane's extent.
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
  // Uses the same block layout as RgbToYuv420, with the 128 level shift applied directly to the
  // stored samples.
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
