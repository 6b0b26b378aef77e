// Automatic layout choice, and the sharp 4:2:0 conversion that corrects chroma in linear light.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

int ColorCubeIndex(int y, int cb, int cr) {
  // level maps -128 to 0 and 127 to 6, seven levels in all; the three levels act as base-7 digits,
  // with cr most significant.
  auto level = [](int v) { return (v * 1542 + 0x30300) >> 16; };
  return 49 * level(cr) + 7 * level(cb) + level(y);
}

int ChooseChromaMode(const uint8_t* pixels, int width, int height, int stride) {
  // Null pixels or a side of 1 or less returns 1.
  if (!pixels || width <= 1 || height <= 1) return 1;  // nothing would be examined
  // A pixel is grey when both chroma values lie within 4 of zero. R = G = B gives exactly zero;
  // the margin absorbs what earlier lossy coding leaves on grey content. A cell of a coarse
  // colour cube is far too wide for this: one that holds zero chroma spans some 42 values,
  // enough for muted photos, warm or purple tints to pass as grey and lose their colour.
  uint64_t count = 0;
  for (int y = 0; y + 1 < height; ++y) {
    const uint8_t* p = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x + 1 < width; ++x, p += 3) {
      const int r = p[0], g = p[1], b = p[2];
      // The shift by 16 divides by 65536, after adding 32768 to round to nearest.
      const int cb = (-11059 * r - 21709 * g + 32768 * b + 32768) >> 16;
      const int cr = (32768 * r - 27439 * g - 5329 * b + 32768) >> 16;
      // The unsigned cast sends negative sums to large values, so one comparison checks both -4
      // and +4.
      if (static_cast<unsigned>(cb + 4) <= 8u && static_cast<unsigned>(cr + 4) <= 8u) ++count;
    }
  }
  // The share among the pixels examined (all but the last row and column).
  const uint64_t examined = static_cast<uint64_t>(width - 1) * static_cast<uint64_t>(height - 1);
  // A 100 by 100 image examines 9801 pixels, so it returns 4 only when at least 9752 of them are
  // grey.
  return static_cast<double>(count) > 0.995 * static_cast<double>(examined) ? 4 : 1;
}

namespace {

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void simple_420(const uint8_t* px, int w, int h, int stride, uint8_t* yp, uint8_t* cbp,
                uint8_t* crp) {
  auto at = [&](int x, int y) {
    // Coordinates are clamped, so odd sizes repeat the last column and row.
    return px + static_cast<ptrdiff_t>(std::min(y, h - 1)) * stride + 3 * std::min(x, w - 1);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = at(x, y);
      yp[static_cast<size_t>(y) * w + x] =
          clamp255((19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
  // The chroma planes measure ceil(w / 2) by ceil(h / 2).
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      int s[3] = {0, 0, 0};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = at(2 * cx + dx, 2 * cy + dy);
          for (int c = 0; c < 3; ++c) s[c] += p[c];
        }
      const size_t o = static_cast<size_t>(cy) * cw + cx;
      // s holds sums of four pixels, so >> 18 divides by 65536 and by 4, with 131072 rounding to
      // nearest, before the 128 offset is added.
      cbp[o] = clamp255(((-11058 * s[0] - 21709 * s[1] + 32768 * s[2] + 131072) >> 18) + 128);
      crp[o] = clamp255(((32768 * s[0] - 27439 * s[1] - 5328 * s[2] + 131072) >> 18) + 128);
    }
}

// to_linear maps a 10-bit code to linear light, with 16384 as full scale. to_gamma holds the curve
// back again at 1/32 steps of linear light, in 10-bit units plus 8192.
struct SharpTables {
  int to_linear[1024];
  int to_gamma[34];
  SharpTables() {
    for (int i = 0; i < 1024; ++i) {
      const double v = i / 1023.0;
      // A straight segment below 0.081 and a power curve above it, the inverse of to_gamma's
      // curve.
      const double l = v <= 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45);
      to_linear[i] = static_cast<int>(std::trunc(16384.0 * l + 0.5));
    }
    for (int j = 0; j <= 32; ++j) {
      const double L = j / 32.0;
      const double g = L <= 0.018 ? 4.5 * L : 1.099 * std::pow(L, 0.45) - 0.099;
      to_gamma[j] = static_cast<int>(std::trunc(1023.0 * g)) + 8192;
    }
    // This duplicate end entry lets gamma_of read to_gamma[i + 1] at x = 16384, where i = 32.
    to_gamma[33] = to_gamma[32];
  }
};

const SharpTables& tables() {
  // Built on the first call.
  static const SharpTables t;  // built once, thread-safely
  return t;
}

inline int gamma_of(const SharpTables& t, int x) {
  x = std::clamp(x, 0, 16384);
  // x is split into 32 intervals 512 wide, and the fraction is scaled to 16384. For example, x =
  // 768 gives i = 1 and fraction (768 << 5) & 16383 = 8192, halfway between to_gamma[1] and
  // to_gamma[2].
  const int i = x >> 9;
  return t.to_gamma[i] + (((t.to_gamma[i + 1] - t.to_gamma[i]) * ((x << 5) & 16383)) >> 14);
}

// The weights sum to 65536, so equal inputs come back unchanged.
inline int luma709(int r, int g, int b) { return (13933 * r + 46871 * g + 4732 * b + 32768) >> 16; }

// Per-pixel target luminance and per-square chroma of full-resolution 10-bit planes.
void measure(const SharpTables& t, const int16_t* R, const int16_t* G, const int16_t* B, int W,
             int H, int16_t* lum, int* uv /* 3 per square */) {
  // Every value made by gamma_of carries the 8192 offset, so it cancels whenever two such values
  // are subtracted, as the callers do.
  const int* L = t.to_linear;
  for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i)
    lum[i] = static_cast<int16_t>(
        gamma_of(t, (46871 * L[G[i]] + 13933 * L[R[i]] + 4732 * L[B[i]] + 32768) >> 16));
  const int cw = W / 2;
  // W and H must be even. Each 2x2 square is averaged in linear light and converted back, and its
  // chroma is stored as R, G and B minus the square's luma.
  for (int cy = 0; cy < H / 2; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      const size_t a = static_cast<size_t>(2 * cy) * W + 2 * cx, b = a + W;
      auto mean = [&](const int16_t* P) {
        return gamma_of(t, (L[P[a]] + L[P[a + 1]] + L[P[b]] + L[P[b + 1]] + 2) >> 2);
      };
      const int r = mean(R), g = mean(G), bl = mean(B);
      const int w = luma709(r, g, bl);
      int* o = uv + 3 * (static_cast<size_t>(cy) * cw + cx);
      o[0] = r - w;
      o[1] = g - w;
      o[2] = bl - w;
    }
}

}  // namespace

bool SharpRgbToYuv420(const uint8_t* px, int w, int h, int stride, uint8_t* yp, uint8_t* cbp,
                      uint8_t* crp) {
  // Images with a side of 4 pixels or less take the plain box average without correction.
  if (w <= 4 || h <= 4) {
    simple_420(px, w, h, stride, yp, cbp, crp);
    return true;
  }
  const SharpTables& t = tables();
  // Sides are rounded up to even: w = 5 gives W = 6 and cw = 3.
  const int W = (w + 1) & ~1, H = (h + 1) & ~1, cw = W / 2, ch = H / 2;
  const size_t n = static_cast<size_t>(W) * H, nc = static_cast<size_t>(cw) * ch;
  // Working memory: six 16-bit per-pixel planes (10-bit samples, offset gamma values up to
  // 9215) and three chroma triples, which drift freely and stay 32-bit.
  std::unique_ptr<int16_t[]> planes(new (std::nothrow) int16_t[6 * n]);
  std::unique_ptr<int[]> chroma(new (std::nothrow) int[9 * nc]);
  // A failed allocation is the only way this returns false.
  if (!planes || !chroma) return false;
  int16_t* const R = planes.get();
  int16_t* const G = R + n;
  int16_t* const B = G + n;
  int16_t* const best_y = B + n;
  int16_t* const target_y = best_y + n;
  int16_t* const lum = target_y + n;
  int* const best_uv = chroma.get();
  int* const target_uv = best_uv + 3 * nc;
  int* const uv = target_uv + 3 * nc;
  for (int y = 0; y < H; ++y) {
    // Padding rows and columns repeat the last real ones.
    const uint8_t* row = px + static_cast<ptrdiff_t>(std::min(y, h - 1)) * stride;
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = row + 3 * std::min(x, w - 1);
      const size_t i = static_cast<size_t>(y) * W + x;
      // 4v + 2 widens each sample to 10 bits, centred in its four-step range.
      R[i] = static_cast<int16_t>(4 * p[0] + 2);
      G[i] = static_cast<int16_t>(4 * p[1] + 2);
      B[i] = static_cast<int16_t>(4 * p[2] + 2);
      // The first luma guess is taken in gamma space; the chroma guess starts at the target.
      best_y[i] = static_cast<int16_t>(luma709(R[i], G[i], B[i]));
    }
  }
  // The targets come from the source pixels and never change; each round moves best_y and best_uv
  // by the gap between target and measurement.
  measure(t, R, G, B, W, H, target_y, target_uv);
  std::copy(target_uv, target_uv + 3 * nc, best_uv);

  int64_t prev_d = 0;
  for (int round = 0; round < 4; ++round) {
    // Rebuild full-resolution RGB from best_y and the upsampled best_uv.
    for (int y = 0; y < H; ++y) {
      const int cy = y >> 1;
      // The nearest other chroma row is the one above for even rows and the one below for odd
      // rows, clamped at the edges; hx picks columns the same way.
      const int vy = (y & 1) ? std::min(cy + 1, ch - 1) : std::max(cy - 1, 0);
      for (int x = 0; x < W; ++x) {
        const int cx = x >> 1;
        const size_t i = static_cast<size_t>(y) * W + x;
        const int* nr = &best_uv[3 * (static_cast<size_t>(cy) * cw + cx)];
        const int* vr = &best_uv[3 * (static_cast<size_t>(vy) * cw + cx)];
        int u[3];
        // In the outer columns hx would be -1 or cw, outside the plane, so these columns blend
        // only vertically, 3:1.
        if (x == 0 || x == W - 1) {
          for (int c = 0; c < 3; ++c) u[c] = (3 * nr[c] + vr[c] + 2) >> 2;
        } else {
          const int hx = (x & 1) ? cx + 1 : cx - 1;
          const int* hr = &best_uv[3 * (static_cast<size_t>(cy) * cw + hx)];
          const int* dr = &best_uv[3 * (static_cast<size_t>(vy) * cw + hx)];
          // The 9:3:3:1 weights sum to 16, and the 8 rounds the division by 16 to nearest.
          for (int c = 0; c < 3; ++c) u[c] = (9 * nr[c] + 3 * hr[c] + 3 * vr[c] + dr[c] + 8) >> 4;
        }
        R[i] = static_cast<int16_t>(std::clamp(best_y[i] + u[0], 0, 1023));
        G[i] = static_cast<int16_t>(std::clamp(best_y[i] + u[1], 0, 1023));
        B[i] = static_cast<int16_t>(std::clamp(best_y[i] + u[2], 0, 1023));
      }
    }
    measure(t, R, G, B, W, H, lum, uv);
    int64_t d = 0;
    for (size_t i = 0; i < n; ++i) {
      const int diff = target_y[i] - lum[i];
      best_y[i] = static_cast<int16_t>(std::clamp(best_y[i] + diff, 0, 1023));
      d += std::abs(diff);
    }
    for (size_t i = 0; i < 3 * nc; ++i) best_uv[i] += target_uv[i] - uv[i];
    // From the second round on, the loop stops when the luma error grew or fell below an average
    // of 3 levels per pixel (d < 3n).
    if (round >= 1 && (d > prev_d || d < 3 * static_cast<int64_t>(n))) break;
    prev_d = d;
  }

  // The 10-bit values carry the widening's half (4 v + 2), which already makes the shift round
  // to nearest; adding another half on top would brighten every colour pixel by half a level.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int* u = &best_uv[3 * (static_cast<size_t>(y >> 1) * cw + (x >> 1))];
      // The weights sum to 65536, so this adds the chroma triple's luma to best_y; >> 18 also
      // divides by 4, going from 10 to 8 bits.
      const int v = (19595 * u[0] + 38469 * u[1] + 7471 * u[2] +
                     65536 * best_y[static_cast<size_t>(y) * W + x]) >> 18;
      yp[static_cast<size_t>(y) * w + x] = clamp255(v);
    }
  // These equal cw and ch, because W and H were only rounded up to even.
  const int ocw = (w + 1) / 2, och = (h + 1) / 2;
  for (int cy = 0; cy < och; ++cy)
    for (int cx = 0; cx < ocw; ++cx) {
      const int* u = &best_uv[3 * (static_cast<size_t>(cy) * cw + cx)];
      const size_t o = static_cast<size_t>(cy) * ocw + cx;
      // u is in 10-bit units, so >> 18 divides by 65536 and by 4.
      cbp[o] = clamp255(((32768 * u[2] - 11058 * u[0] - 21709 * u[1] + 131072) >> 18) + 128);
      crp[o] = clamp255(((32768 * u[0] - 27439 * u[1] - 5328 * u[2] + 131072) >> 18) + 128);
    }
  return true;
}

bool ReadJpegLayout(const uint8_t* data, size_t size, int* width, int* height, bool* is420) {
  size_t i = 2;
  // Rejects data that does not start with the marker pair FF D8.
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  while (i + 4 <= size) {
    if (data[i] != 0xFF) return false;
    const uint8_t m = data[i + 1];
    const size_t l = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
    // The length counts its own two bytes, and a segment running past the data ends the walk.
    if (l < 2 || i + 2 + l > size) return false;
    // Only markers 0xC0 and 0xC1 are read as the frame; reaching 0xDA before one returns false.
    if (m == 0xC0 || m == 0xC1) {
      const uint8_t* s = data + i + 4;
      if (l < 8) return false;
      // The payload holds precision at s[0], then big-endian height and width, the component
      // count, and three bytes per component, the middle one holding sampling.
      if (height) *height = (s[1] << 8) | s[2];
      if (width) *width = (s[3] << 8) | s[4];
      const int nc = s[5];
      if (is420)
        *is420 = nc == 3 && l >= 8 + 9u && s[7] == 0x22 && s[10] == 0x11 && s[13] == 0x11;
      return true;
    }
    if (m == 0xDA) return false;
    i += 2 + l;
  }
  return false;
}

// Returns how many tables were stored, at most four, in the order met rather than by the id in
// each table's first byte. It stops quietly at 0xDA or at a malformed segment.
int ReadJpegQuantTables(const uint8_t* data, size_t size, uint8_t tables_out[4][64]) {
  int found = 0;
  size_t i = 2;
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  while (i + 4 <= size && found < 4) {
    if (data[i] != 0xFF) break;
    const uint8_t m = data[i + 1];
    const size_t l = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
    if (l < 2 || i + 2 + l > size || m == 0xDA) break;
    if (m == 0xDB) {
      // A single 0xDB segment may carry several tables.
      size_t p = i + 4;
      const size_t end = i + 2 + l;
      while (p < end && found < 4) {
        // A nonzero high nibble means 16-bit big-endian entries.
        const bool wide = (data[p] >> 4) != 0;
        const size_t need = 1 + 64 * (wide ? 2 : 1);
        if (p + need > end) break;
        for (int j = 0; j < 64; ++j) {
          int v = wide ? (data[p + 1 + 2 * j] << 8) | data[p + 2 + 2 * j] : data[p + 1 + j];
          // Zero entries and 16-bit entries above 255 are clamped into 1..255.
          v = std::clamp(v, 1, 255);
          // Entries arrive in zigzag order and are stored in natural order.
          tables_out[found][kZigzag[j]] = static_cast<uint8_t>(v);
        }
        ++found;
        p += need;
      }
    }
    i += 2 + l;
  }
  return found;
}

}  // namespace jpegenc
