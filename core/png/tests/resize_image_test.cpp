// resize_image and the preparation of transparent pixels: target sizes and refusals, in-place
// scaling of RGBA and RGB buffers, frame strips, faint alpha, and allocation failure.
#include "core/png/resize_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/png/image_resizer.h"
#include "core/png/image_resizer_testing.h"
#include "core/png/tests/resize_judge.h"

namespace {

using resize_judge::bytes;

file_flags image_flags(uint32_t w, uint32_t h, unsigned channels, uint16_t target, bool clean) {
  file_flags ff{};
  ff.width = w;
  ff.height = h;
  ff.pixel_count = w * h;
  ff.channels = uint8_t(channels);
  ff.resize_target = target;
  ff.clean_transparent = clean ? 1 : 0;
  ff.colour_limit = 8192;
  return ff;
}

bytes direct_resize(const bytes& src, int w, int h, int e, int dw, int dh) {
  bytes out(size_t(dw) * size_t(dh) * size_t(e));
  ImageResizer r;
  r.resize(src.data(), w, h, 0, out.data(), dw, dh, 0, e);
  return out;
}

TEST(ResizeImage, TargetSizesAndRefusals) {
  struct Case {
    uint32_t w, h;
    uint16_t frames, target;
    bool tall, wide;
    uint32_t new_w, new_h;  // equal to w, h when refused
    uint16_t target_after;
  };
  const Case cases[] = {
      {1000, 500, 0, 400, false, false, 400, 200, 400},
      {500, 1000, 0, 400, false, false, 200, 400, 400},
      {800, 800, 0, 400, false, false, 400, 400, 400},
      {1000, 500, 0, 24, false, false, 24, 12, 24},
      {999, 333, 1, 100, false, false, 100, 33, 100},
      {30, 20, 0, 24, false, false, 24, 16, 24},
      // The long side becomes the target; the short side never goes below one pixel, and may
      // stay as it was.
      {1000, 4, 0, 100, false, false, 100, 1, 100},
      {4, 1000, 0, 100, false, false, 1, 100, 100},
      {1000, 1, 0, 100, false, false, 100, 1, 100},
      {1, 580, 0, 256, false, false, 1, 256, 256},
      {3000, 2, 0, 256, false, false, 256, 1, 256},
      {1000, 2, 0, 800, false, false, 800, 2, 800},
      // Refused: not smaller, or out of range.
      {1000, 500, 0, 1000, false, false, 1000, 500, 0},
      {1000, 500, 0, 20, false, false, 1000, 500, 0},
      {5000, 4500, 0, 4097, false, false, 5000, 4500, 0},
      {300, 200, 4, 100, false, false, 300, 200, 0},  // a strip of 4 frames 50 high
      // A strip: each frame becomes target pixels high.
      {300, 800, 4, 100, false, false, 150, 400, 100},
      {1, 800, 4, 100, false, false, 1, 400, 100},
      // Views.
      {3000, 1200, 0, 0, false, true, 1536, 614, 1536},
      {600, 2000, 0, 0, true, false, 255, 850, 850},
      {2000, 1500, 0, 0, true, true, 1133, 850, 850},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.target);
    const bytes src = resize_judge::noise_image(int(c.w), int(c.h), 1, c.w + c.h);
    bytes px = src;
    file_flags ff = image_flags(c.w, c.h, 1, c.target, false);
    ff.frame_count = c.frames;
    ff.view_tall = c.tall;
    ff.view_wide = c.wide;
    resize_image(px.data(), &ff);
    EXPECT_EQ(ff.width, c.new_w) << name;
    EXPECT_EQ(ff.height, c.new_h) << name;
    EXPECT_EQ(ff.pixel_count, c.new_w * c.new_h) << name;
    EXPECT_EQ(ff.resize_target, c.target_after) << name;
    EXPECT_EQ(ff.status, 0) << name;
    if (c.target_after == 0) {
      EXPECT_EQ(px, src) << name << ": a refusal leaves the image alone";
    } else if (c.frames <= 1) {
      const bytes expect = direct_resize(src, int(c.w), int(c.h), 1, int(c.new_w), int(c.new_h));
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), px.begin())) << name;
    }
  }
}

// A decoder's scaled-down picture (its sides rounded down) takes the size of the picture it
// stands for, or is refused where that size does not fit it.
TEST(ResizeImage, AsThePictureItStandsFor) {
  struct Case {
    uint32_t w, h, shape_w, shape_h, new_w, new_h;  // new: w, h when refused
  } cases[] = {
      {109, 20, 873, 166, 100, 19},  // 873 x 166 at 1/8: 20 rows, not 20.75
      {20, 109, 166, 873, 19, 100},
      {128, 95, 1024, 767, 100, 75},
      {107, 85, 214, 171, 100, 80},
      {109, 18, 873, 166, 109, 18},  // 19 rows do not fit in 18
      {100, 75, 1024, 767, 100, 75},  // already the new size
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " as " + std::to_string(c.shape_w) +
                             "x" + std::to_string(c.shape_h);
    const bytes src = resize_judge::noise_image(int(c.w), int(c.h), 3, c.w);
    bytes px = src;
    file_flags ff = image_flags(c.w, c.h, 3, 100, false);
    resize_image_as(px.data(), &ff, c.shape_w, c.shape_h);
    EXPECT_EQ(ff.width, c.new_w) << name;
    EXPECT_EQ(ff.height, c.new_h) << name;
    if (c.new_w == c.w && c.new_h == c.h) {
      EXPECT_EQ(ff.resize_target, 0) << name;
      EXPECT_EQ(px, src) << name;
    } else {
      const bytes expect = direct_resize(src, int(c.w), int(c.h), 3, int(c.new_w), int(c.new_h));
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), px.begin())) << name;
    }
  }
}

TEST(ResizeImage, RgbAsTheJpegRoadHandsItOver) {
  // Packed RGB with spare bytes after the image, a fourth channel nowhere.
  const int w = 1200, h = 900;
  const bytes src = resize_judge::smooth_image(w, h, 3);
  bytes px = src;
  px.resize(src.size() + 2048, 0x77);
  file_flags ff = image_flags(w, h, 3, 500, false);
  resize_image(px.data(), &ff);
  ASSERT_EQ(ff.width, 500u);
  ASSERT_EQ(ff.height, 375u);
  EXPECT_EQ(ff.channels, 3);
  const bytes pil = resize_judge::pil_lanczos(src, w, h, 3, 500, 375);
  ASSERT_EQ(pil.size(), size_t(500) * 375 * 3) << "PIL did not answer";
  const auto s = resize_judge::compare(px, pil, pil.size());
  EXPECT_LT(s.mean, 0.3);
  EXPECT_LE(s.max, 2);
  EXPECT_TRUE(std::all_of(px.end() - 2048, px.end(), [](unsigned char b) { return b == 0x77; }));
}

// RGBA with opaque and fully transparent discs and soft edges between them; the transparent
// pixels hold colours drawn from `seed`.
bytes alpha_fixture(int w, int h, uint32_t seed) {
  bytes px = resize_judge::smooth_image(w, h, 4);
  const bytes noise = resize_judge::noise_image(w, h, 4, seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 4];
      const int cell = ((x / 40) + (y / 40)) % 3;
      const int dx = x % 40 - 20, dy = y % 40 - 20, d2 = dx * dx + dy * dy;
      p[3] = cell == 0 ? (d2 < 150 ? 255 : 0) : cell == 1 ? (unsigned char)std::min(255, d2 / 2) : 255;
      if (p[3] == 0) std::copy_n(&noise[(size_t(y) * w + x) * 4], 3, p);
    }
  return px;
}

TEST(ResizeImage, NoFaintAlphaSurvives) {
  const int w = 640, h = 480;
  bytes px = alpha_fixture(w, h, 1);
  file_flags plain = image_flags(w, h, 4, 200, false);
  bytes unclean = px;
  resize_image(unclean.data(), &plain);
  ASSERT_EQ(plain.width, 200u);
  size_t faint = 0, soft = 0;
  for (size_t i = 0; i < size_t(200) * 150; ++i) faint += unclean[4 * i + 3] >= 1 && unclean[4 * i + 3] <= 5;
  ASSERT_GT(faint, 0u) << "the fixture should produce faint alpha when nothing clears it";

  file_flags ff = image_flags(w, h, 4, 200, true);
  resize_image(px.data(), &ff);
  ASSERT_EQ(ff.width, 200u);
  ASSERT_EQ(ff.height, 150u);
  faint = 0;
  for (size_t i = 0; i < size_t(ff.pixel_count); ++i) {
    const unsigned a = px[4 * i + 3];
    faint += a >= 1 && a <= 5;
    soft += a > 5 && a < 255;
  }
  EXPECT_EQ(faint, 0u);
  EXPECT_GT(soft, 0u);
}

TEST(ResizeImage, ColoursOfTransparentPixelsDoNotReachTheResult) {
  const int w = 400, h = 300;
  bytes a = alpha_fixture(w, h, 2), b = alpha_fixture(w, h, 3);
  ASSERT_NE(a, b);
  file_flags fa = image_flags(w, h, 4, 160, true), fb = fa;
  resize_image(a.data(), &fa);
  resize_image(b.data(), &fb);
  ASSERT_EQ(fa.width, 160u);
  const size_t n = size_t(fa.pixel_count) * 4;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin()));
}

TEST(PrepareTransparent, FillsFromRowsThenTowardsBrighterColumns) {
  // 4 x 3; T = alpha 0 with a colour that must be erased.
  bytes px = {
      10, 20, 30, 255,  99, 99, 99, 0,   1, 2, 3, 0,     200, 100, 50, 128,  //
      5, 5, 5, 0,       5, 5, 5, 0,      5, 5, 5, 0,     5, 5, 5, 0,         //
      7, 7, 7, 0,       0, 0, 0, 255,    9, 9, 9, 0,     60, 60, 60, 255,    //
  };
  const bytes expect = {
      10, 20, 30, 255,  10, 20, 30, 0,   60, 60, 60, 0,  200, 100, 50, 128,  //
      10, 20, 30, 0,    10, 20, 30, 0,   60, 60, 60, 0,  200, 100, 50, 0,    //
      10, 20, 30, 0,    0, 0, 0, 255,    60, 60, 60, 0,  60, 60, 60, 255,    //
  };
  file_flags ff = image_flags(4, 3, 4, 0, true);
  EXPECT_EQ(prepare_transparent_for_resize(px.data(), &ff), px.data());
  EXPECT_EQ(px, expect);

  // One pixel wide: each row starts from the row above; the darker pixel below gives nothing.
  bytes column = {5, 6, 7, 255, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 9};
  file_flags fc = image_flags(1, 4, 4, 0, true);
  prepare_transparent_for_resize(column.data(), &fc);
  EXPECT_EQ(column, (bytes{5, 6, 7, 255, 5, 6, 7, 0, 5, 6, 7, 0, 1, 1, 1, 9}));
}

TEST(ResizeImage, EachFrameOfAStripIsScaledOnItsOwn) {
  // Four 300 x 200 frames; frames 0 and 2 are flat colours, so any bleed from a neighbour shows.
  const int w = 300, fh = 200, frames = 4;
  bytes strip;
  std::vector<bytes> originals;
  for (int f = 0; f < frames; ++f) {
    bytes frame = f % 2 ? resize_judge::noise_image(w, fh, 4, uint32_t(f))
                        : bytes(size_t(w) * fh * 4, (unsigned char)(f == 0 ? 30 : 220));
    for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
    originals.push_back(frame);
    strip.insert(strip.end(), frame.begin(), frame.end());
  }
  file_flags ff = image_flags(w, fh * frames, 4, 100, true);
  ff.frame_count = frames;
  resize_image(strip.data(), &ff);
  ASSERT_EQ(ff.width, 150u);
  ASSERT_EQ(ff.height, 400u);
  const size_t frame_bytes = size_t(150) * 100 * 4;
  for (int f = 0; f < frames; ++f) {
    const bytes expect = direct_resize(originals[size_t(f)], w, fh, 4, 150, 100);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), strip.begin() + std::ptrdiff_t(f * frame_bytes)))
        << "frame " << f;
  }
  EXPECT_TRUE(std::all_of(strip.begin(), strip.begin() + std::ptrdiff_t(frame_bytes),
                          [i = 0](unsigned char b) mutable { return (i++ % 4 == 3) ? b == 255 : b == 30; }));
}

TEST(ResizeImage, AllocationFailureLeavesTheImageAndFailsTheFile) {
  const int w = 500, h = 400;
  const bytes src = alpha_fixture(w, h, 4);
  int failures = 0;
  for (int n = 0; n < 64; ++n) {
    bytes px = src;
    file_flags ff = image_flags(w, h, 4, 100, true);
    image_resizer_fail_allocation_after(n);
    resize_image(px.data(), &ff);
    image_resizer_fail_allocation_after(-1);
    if (ff.status == 0) {
      EXPECT_EQ(ff.width, 100u);
      break;
    }
    ++failures;
    EXPECT_EQ(ff.status, 1);
    EXPECT_EQ(ff.resize_target, 0);
    EXPECT_EQ(ff.width, uint32_t(w));
    EXPECT_EQ(ff.height, uint32_t(h));
    EXPECT_EQ(px, src) << "failure at allocation " << n;
  }
  // The filter block, the work buffer and the line buffer.
  EXPECT_GE(failures, 3);
}

}  // namespace
