#include "core/png/posterize.h"

#include <cstdint>
#include <vector>

#include "core/png/transparent_colours.h"

namespace {

// Residual step for R, G and B. The default quality always uses 4; an explicit quality
// coarsens the step as it falls.
int posterize_step(const file_flags* ff) {
  if (ff->quality_is_default) return 4;
  const unsigned q = ff->quality;
  if (q >= 100) return 2;
  if (q >= 96) return 3;
  if (q >= 92) return 4;
  if (q >= 88) return 5;
  if (q >= 84) return 6;
  if (q >= 80) return 7;
  return 8;
}

// A residual cut to a multiple of m that left 0..255 comes back to the nearest multiple that
// does not (the prediction itself always does), so that every changed value ends on the grid.
inline int into_range(int nv, int m) {
  if (nv > 255) return nv - m * ((nv - 255 + m - 1) / m);
  if (nv < 0) return nv + m * ((-nv + m - 1) / m);
  return nv;
}

// One pass over the image: each channel's Average-filter residual cut to a multiple of S (2 for
// alpha), with the errors diffused over the pixels still to come. A value already on the grid
// stays and passes no error on, and invisible colours become their prediction (`clean`) or the
// one colour `shared` they were given before the pass (when not null), so that the pass leaves
// its own output unchanged.
template <int S>
void diffuse(unsigned char* pixels, size_t w, size_t h, bool lower, bool clean, const unsigned char* shared) {
  constexpr int s = S;
  constexpr int half = S >> 1;
  // Three error rows of w + 4 entries, each four channel errors scaled by 256. Entry x + 2
  // is pixel x; the two entries on each side stay 0 so the filter never needs a bounds test.
  const size_t row_len = (w + 4) * 4;
  std::vector<int32_t> rows(3 * row_len, 0);
  int32_t* two_up = rows.data();
  int32_t* up_err = two_up + row_len;
  int32_t* cur = up_err + row_len;
  // Alpha first: the channels do not mix, and the colour of a pixel that ends fully
  // transparent is treated apart.
  static constexpr int kOrder[4] = {3, 0, 1, 2};

  for (size_t y = 0; y < h; ++y) {
    unsigned char* row = pixels + y * w * 4;
    const unsigned char* up = y ? row - w * 4 : nullptr;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* px = row + 4 * x;
      // Sierra's three-row weights (sum 32) over pixels x-1..x+1 two rows up, x-2..x+2 one
      // row up and x-2, x-1 of this row.
      const int32_t* a = two_up + 4 * (x + 1);
      const int32_t* b = up_err + 4 * x;
      const int32_t* d = cur + 4 * x;
      for (int c : kOrder) {
        const int p = ((up ? up[4 * x + c] : 0) + (x ? px[c - 4] : 0)) >> 1;
        const int v0 = px[c];
        int32_t err = 0;
        if (c < 3 && clean && px[3] == 0) {
          px[c] = (unsigned char)p;
        } else if (c < 3 && shared && px[3] == 0) {
          px[c] = shared[c];
        } else if (v0 != 0 && v0 != 255) {
          const int m = c < 3 ? s : 2;
          if ((v0 - p) % m != 0) {
            // Explicit low qualities lower R, G and B by one first; a value lowered to 0 stays 0.
            const int v = (c < 3 && lower) ? v0 - 1 : v0;
            if (v != 0) {
              int32_t sum = 2 * a[c] + 3 * a[4 + c] + 2 * a[8 + c] + 2 * b[c] + 4 * b[4 + c] + 5 * b[8 + c] +
                            4 * b[12 + c] + 2 * b[16 + c] + 3 * d[c] + 5 * d[4 + c];
              sum += sum >= 0 ? 16 : -16;
              const int32_t e = sum / 8192;
              int nv;
              if (c < 3) {
                const int t = v + e - p + half;
                nv = into_range(p + t - t % s, s);  // residual cut to a multiple of s toward zero
              } else {
                const int t = v + e - p + 1;
                nv = into_range(p + t - t % 2, 2);  // even alpha residual
              }
              // The incoming error is deliberately left out of what is passed on.
              err = (v - nv) * 256;
              px[c] = (unsigned char)nv;
            } else {
              px[c] = 0;
            }
          }
        }
        cur[4 * (x + 2) + c] = err;
      }
    }
    int32_t* t = two_up;
    two_up = up_err;
    up_err = cur;
    cur = t;
  }
}

// The colour all fully transparent pixels share, into rgb; false when they differ or there is
// none.
bool one_transparent_colour(const unsigned char* pixels, size_t n, unsigned char* rgb) {
  bool seen = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* px = pixels + 4 * i;
    if (px[3] != 0) continue;
    if (!seen) {
      rgb[0] = px[0], rgb[1] = px[1], rgb[2] = px[2];
      seen = true;
    } else if (px[0] != rgb[0] || px[1] != rgb[1] || px[2] != rgb[2]) {
      return false;
    }
  }
  return seen;
}

}  // namespace

void posterize_image(unsigned char* pixels, file_flags* ff) {
  if (!pixels) return;
  const int s = posterize_step(ff);
  const size_t w = ff->width, h = ff->height, n = w * h;
  const bool lower = !ff->quality_is_default && ff->quality < 92;
  const bool clean = ff->clean_transparent != 0;

  // Transparent pixels whose colour is not free but must be one colour get it before the pass and
  // keep it through it: their visible neighbours are predicted from it, so a colour given after
  // the pass would move those off the grid for the next run. A colour they already share stays.
  unsigned char rgb[3];
  const unsigned char* shared = nullptr;
  if (ff->single_alpha && !clean && n != 0) {
    bool one = one_transparent_colour(pixels, n, rgb);
    if (!one) {
      choose_transparent_colour(pixels, ff);
      one = one_transparent_colour(pixels, n, rgb);
    }
    if (one) shared = rgb;
  }

  if (n != 0) {
    // A constant step lets the compiler replace the divisions in the hot loop.
    switch (s) {
      case 2: diffuse<2>(pixels, w, h, lower, clean, shared); break;
      case 3: diffuse<3>(pixels, w, h, lower, clean, shared); break;
      case 4: diffuse<4>(pixels, w, h, lower, clean, shared); break;
      case 5: diffuse<5>(pixels, w, h, lower, clean, shared); break;
      case 6: diffuse<6>(pixels, w, h, lower, clean, shared); break;
      case 7: diffuse<7>(pixels, w, h, lower, clean, shared); break;
      default: diffuse<8>(pixels, w, h, lower, clean, shared); break;
    }
  }

  // With clean_transparent the pass has already faded the transparent pixels; their one colour
  // comes afterwards, since faded colours are free.
  if (ff->single_alpha && clean) choose_transparent_colour(pixels, ff);
}
