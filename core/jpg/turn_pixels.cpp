// Decoded pixels turned upright by their Exif orientation, for the lossy road: unlike a turn of
// the coefficients, every pixel is kept, partial edge blocks included.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/jpg/jpeg_lossy.h"

namespace {

template <size_t C>
void swap_pixels(unsigned char* a, unsigned char* b) {
  unsigned char t[C];
  memcpy(t, a, C);
  memcpy(a, b, C);
  memcpy(b, t, C);
}

// Orientations 2, 3 and 4 keep the size: the pixels trade places in the buffer.
template <size_t C>
void flip(unsigned char* px, size_t w, size_t h, int orientation) {
  const size_t row = w * C;
  if (orientation == 2) {
    for (size_t y = 0; y < h; ++y)
      for (unsigned char *l = px + y * row, *r = l + row - C; l < r; l += C, r -= C) swap_pixels<C>(l, r);
  } else if (orientation == 4) {
    for (size_t y = 0; y < h / 2; ++y) {
      unsigned char* a = px + y * row;
      unsigned char* b = px + (h - 1 - y) * row;
      for (size_t i = 0; i < row; ++i) std::swap(a[i], b[i]);
    }
  } else {  // 3: the whole image read backwards, pixel by pixel
    const size_t n = w * h;
    if (n < 2) return;
    for (unsigned char *l = px, *r = px + (n - 1) * C; l < r; l += C, r -= C) swap_pixels<C>(l, r);
  }
}

// Orientations 5 to 8 swap the sides: output pixel (x, y) comes from input pixel
// base + x * dx + y * dy. Tiles keep both buffers' lines in cache.
template <size_t C>
void turn(const unsigned char* in, unsigned char* out, size_t w, size_t h, int orientation) {
  const ptrdiff_t W = ptrdiff_t(w), H = ptrdiff_t(h);
  ptrdiff_t base = 0, dx = 0, dy = 0;
  switch (orientation) {
    case 5: base = 0, dx = W, dy = 1; break;                     // transpose
    case 6: base = (H - 1) * W, dx = -W, dy = 1; break;          // 90 degrees clockwise
    case 7: base = (H - 1) * W + W - 1, dx = -W, dy = -1; break;  // transverse
    default: base = W - 1, dx = W, dy = -1; break;               // 8: 90 degrees anticlockwise
  }
  const size_t ow = h, oh = w;  // the turned size
  constexpr size_t kTile = 64;
  for (size_t ty = 0; ty < oh; ty += kTile)
    for (size_t tx = 0; tx < ow; tx += kTile) {
      const size_t ey = ty + kTile < oh ? ty + kTile : oh, ex = tx + kTile < ow ? tx + kTile : ow;
      for (size_t y = ty; y < ey; ++y) {
        unsigned char* o = out + (y * ow + tx) * C;
        const unsigned char* i = in + (base + ptrdiff_t(tx) * dx + ptrdiff_t(y) * dy) * ptrdiff_t(C);
        for (size_t x = tx; x < ex; ++x, o += C, i += dx * ptrdiff_t(C)) memcpy(o, i, C);
      }
    }
}

template <size_t C>
bool turn_upright(unsigned char** pixels, uint32_t* w, uint32_t* h, int orientation, size_t spare) {
  if (orientation <= 4) {
    flip<C>(*pixels, *w, *h, orientation);
    return true;
  }
  const size_t bytes = size_t(*w) * *h * C;
  auto* out = static_cast<unsigned char*>(malloc(bytes + spare));
  if (!out) return false;
  turn<C>(*pixels, out, *w, *h, orientation);
  memset(out + bytes, 0, spare);
  free(*pixels);
  *pixels = out;
  std::swap(*w, *h);
  return true;
}

}  // namespace

bool turn_pixels_upright(unsigned char** pixels, uint32_t* width, uint32_t* height, uint32_t channels,
                         int orientation, size_t spare) {
  if (orientation < 2 || orientation > 8) return true;
  if (channels == 3) return turn_upright<3>(pixels, width, height, orientation, spare);
  if (channels == 4) return turn_upright<4>(pixels, width, height, orientation, spare);
  return false;
}
