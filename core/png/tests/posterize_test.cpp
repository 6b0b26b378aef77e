#include "core/png/posterize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using rgba = std::array<unsigned char, 4>;

// Default quality unless `quality` is given; no transparent-pixel passes unless asked.
file_flags record(uint32_t w, uint32_t h, int quality = -1) {
  file_flags ff;
  std::memset(&ff, 0, sizeof ff);
  ff.width = w;
  ff.height = h;
  ff.pixel_count = w * h;
  ff.channels = 4;
  ff.quality = quality < 0 ? 90 : (uint8_t)quality;
  ff.quality_is_default = quality < 0;
  return ff;
}

bytes image_of(const std::vector<rgba>& px) {
  bytes out;
  for (const rgba& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

rgba at(const bytes& img, size_t i) { return {img[4 * i], img[4 * i + 1], img[4 * i + 2], img[4 * i + 3]}; }

// Worked by hand: predictions from the rewritten left and upper neighbours, residuals cut toward
// zero after adding the half step, errors diffused with the Sierra weights.
TEST(Posterize, HandWorkedCases) {
  struct hand_case {
    const char* name;
    int quality;  // -1: default
    uint32_t width;
    std::vector<rgba> in, out;
  } cases[] = {
      // Step 4: first pixel to the nearest multiple of 4 (halves up), even alpha at or above.
      // Second pixel: predictions 6, 50, 100, 64 and incoming errors that round to 0.
      {"default quality", -1, 2, {{10, 100, 201, 127}, {13, 97, 203, 130}}, {{12, 100, 200, 128}, {14, 98, 204, 130}}},
      // Quality 50: values lowered by one, step 8. Pixel 1 has prediction 100 and residual
      // 2 - 100 + 4 = -94, cut toward zero to -88: value 12, error -10 x 256. Below that pixel
      // (weight 5): e = -1, prediction 6, 50 - 1 - 6 + 4 = 47 cut to 40, value 46 (54 without
      // the diffused error).
      {"negative residual and diffused error", 50, 1, {{201, 0, 0, 255}, {3, 0, 0, 255}, {51, 0, 0, 255}},
       {{200, 0, 0, 255}, {12, 0, 0, 255}, {46, 0, 0, 255}}},
      // Along a row: pixel 2 (46 after lowering) gets e = -1 and keeps 46, so its error is 0;
      // counting e in it would make it -256. Pixel 3 then sees 3 x (-2560) + 5 x 0, e = 0:
      // prediction 23, 27 - 23 + 4 = 8, value 31 (23 had the incoming error been passed on).
      {"incoming error is not passed on", 50, 4,
       {{201, 0, 0, 255}, {3, 0, 0, 255}, {47, 0, 0, 255}, {28, 0, 0, 255}},
       {{200, 0, 0, 255}, {12, 0, 0, 255}, {46, 0, 0, 255}, {31, 0, 0, 255}}},
      // 254 is lowered to 253; 253 + 4 cuts to 256, outside 0..255, so it comes back to 248,
      // the nearest multiple of 8 inside. 0 and 255 are never touched; alpha 1 becomes 2.
      {"extremes", 50, 1, {{254, 255, 0, 1}}, {{248, 255, 0, 2}}},
      // A value already on the grid stays: pixel 1's red has prediction 6 and residual -4, so it
      // keeps 2 (cutting -4 + 2 toward zero would make it 6) and passes no error on. Pixel 2's
      // red then has prediction 1: 3 - 1 + 2 = 4, value 5.
      {"values on the grid", -1, 3, {{10, 0, 0, 255}, {2, 0, 0, 255}, {3, 0, 0, 255}},
       {{12, 0, 0, 255}, {2, 0, 0, 255}, {5, 0, 0, 255}}},
  };
  for (const auto& c : cases) {
    bytes img = image_of(c.in);
    file_flags ff = record(c.width, uint32_t(c.in.size()) / c.width, c.quality);
    posterize_image(img.data(), &ff);
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(at(img, i), c.out[i]) << c.name << ", pixel " << i;
  }
}

// The first pixel has prediction 0 and no incoming error, so it shows the step: the nearest
// multiple of s, halves up, after lowering by one for explicit qualities below 92.
TEST(Posterize, StepByQuality) {
  struct step_case {
    int quality;  // -1: default (any value)
    unsigned char in, out;
  } cases[] = {
      {-1, 61, 60},   // s 4
      {100, 61, 62},  // s 2
      {97, 61, 60},   // s 3
      {93, 62, 64},   // s 4
      {90, 64, 65},   // lowered to 63, s 5
      {85, 64, 66},   // 63, s 6
      {81, 64, 63},   // 63, s 7
      {50, 64, 64},   // 63, s 8
  };
  for (const auto& c : cases) {
    for (uint8_t default_quality : {uint8_t(10), uint8_t(90), uint8_t(100)}) {
      bytes img = image_of({{c.in, c.in, c.in, 255}});
      file_flags ff = record(1, 1, c.quality);
      if (c.quality < 0) ff.quality = default_quality;
      posterize_image(img.data(), &ff);
      EXPECT_EQ(at(img, 0), (rgba{c.out, c.out, c.out, 255})) << "quality " << c.quality;
      if (c.quality >= 0) break;
    }
  }
}

// A photo-like image (gradients, noise, some transparency) in several shapes.
bytes test_image(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 gen(seed);
  bytes img(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = img.data() + 4 * (size_t(y) * w + x);
      p[0] = (unsigned char)std::min<unsigned>(255u, x * 7 + unsigned(gen() % 9));
      p[1] = (unsigned char)std::min<unsigned>(255u, y * 5 + unsigned(gen() % 5));
      p[2] = (unsigned char)(gen() % 256);
      unsigned r = gen() % 10;
      p[3] = r < 2 ? 0 : r < 7 ? 255 : (unsigned char)(gen() % 256);
    }
  return img;
}

// Every channel that changed now has an Average-filter residual (against the final image) that
// is a multiple of the step, 2 for alpha; 0 and 255 survive; the change stays small; the same
// input gives the same output.
TEST(Posterize, ResidualsBecomeMultiplesOfTheStep) {
  const uint32_t shapes[][2] = {{40, 30}, {1, 25}, {25, 1}, {1, 1}, {3, 2}};
  const struct {
    int quality, step;
  } qualities[] = {{-1, 4}, {100, 2}, {90, 5}, {50, 8}};
  for (auto [w, h] : shapes)
    for (auto q : qualities) {
      const bytes src = test_image(w, h, w * 31 + h);
      bytes img = src;
      file_flags ff = record(w, h, q.quality);
      posterize_image(img.data(), &ff);

      bytes again = src;
      file_flags ff2 = record(w, h, q.quality);
      posterize_image(again.data(), &ff2);
      EXPECT_EQ(again, img);

      int worst = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          size_t i = size_t(y) * w + x;
          for (int c = 0; c < 4; ++c) {
            int v0 = src[4 * i + c], v = img[4 * i + c];
            // The value the pass starts from: explicit qualities below 92 lower R, G, B by one.
            int before = (c < 3 && q.quality >= 0 && q.quality < 92 && v0 != 0 && v0 != 255) ? v0 - 1 : v0;
            if (v0 == 0 || v0 == 255) {
              ASSERT_EQ(v, v0);
              continue;
            }
            worst = std::max(worst, std::abs(v - before));
            if (v == before) continue;
            int left = x ? img[4 * (i - 1) + c] : 0;
            int up = y ? img[4 * (i - w) + c] : 0;
            int m = c < 3 ? q.step : 2;
            ASSERT_EQ((v - ((left + up) >> 1)) % m, 0) << w << "x" << h << " q" << q.quality << " at " << x << ","
                                                      << y << " channel " << c;
          }
        }
      // A cut moves a value by at most h + s - 1 from value plus incoming error, and the diffused
      // error stays small: nothing accumulates along rows or down columns.
      EXPECT_LE(worst, 2 * q.step) << w << "x" << h << " q" << q.quality;
    }
}

TEST(Posterize, TransparentPixelsAfterwards) {
  const uint32_t w = 20, h = 12;
  const bytes src = test_image(w, h, 4);
  {
    // single_alpha: one common colour for every fully transparent pixel.
    bytes img = src;
    file_flags ff = record(w, h);
    ff.single_alpha = 1;
    ff.clean_transparent = 1;
    posterize_image(img.data(), &ff);
    rgba common{};
    bool seen = false;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      if (img[4 * i + 3] != 0) continue;
      rgba p = at(img, i);
      if (!seen) common = p;
      seen = true;
      EXPECT_EQ(p, common);
    }
    EXPECT_TRUE(seen);
  }
  {
    // clean_transparent alone: transparent pixels end as their Average prediction.
    bytes img = src;
    file_flags ff = record(w, h);
    ff.clean_transparent = 1;
    posterize_image(img.data(), &ff);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        if (img[4 * i + 3] != 0) continue;
        for (int c = 0; c < 3; ++c) {
          int left = x ? img[4 * (i - 1) + c] : 0;
          int up = y ? img[4 * (i - w) + c] : 0;
          EXPECT_EQ(img[4 * i + c], (left + up) >> 1);
        }
      }
  }
}

// Posterising its own output changes nothing, at every step, for every combination of the passes
// over transparent pixels: a second automatic run must not lose more. Where the colour of fully
// transparent pixels is not free, it must not move either.
TEST(Posterize, ItsOwnOutputIsAFixedPoint) {
  const uint32_t shapes[][2] = {{40, 30}, {1, 25}, {25, 1}, {7, 9}};
  const struct {
    bool clean, single;
  } transparent_passes[] = {{false, false}, {true, false}, {true, true}, {false, true}};
  for (auto [w, h] : shapes)
    for (int quality : {-1, 100, 97, 90, 81, 50})
      for (auto t : transparent_passes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " q" << quality << " clean " << t.clean << " single "
                                        << t.single);
        bytes img = test_image(w, h, w * 7 + h);
        // A single alpha value: what is not opaque is fully transparent.
        if (t.single)
          for (size_t i = 3; i < img.size(); i += 4) img[i] = img[i] < 128 ? 0 : 255;
        file_flags ff = record(w, h, quality);
        ff.clean_transparent = t.clean;
        ff.single_alpha = t.single;
        posterize_image(img.data(), &ff);
        bytes again = img;
        posterize_image(again.data(), &ff);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
          if (img[4 * i + 3] != 0 || !ff.clean_transparent) {
            ASSERT_EQ(at(again, i), at(img, i)) << "pixel " << i;
          }
        }
      }
}

TEST(Posterize, EmptyImage) {
  bytes img(4, 7);
  file_flags ff = record(0, 5, 50);
  posterize_image(img.data(), &ff);
  EXPECT_EQ(img, bytes(4, 7));
}

}  // namespace
