// The smoothness probe of large images: where it starts, what it samples, what it decides.
#include <gtest/gtest.h>

#include "core/png/image_resizer_testing.h"
#include "core/png/resize_image.h"
#include "core/png/tests/resize_judge.h"

namespace {

using resize_judge::bytes;

file_flags probe_flags(uint32_t w, uint32_t h) {
  file_flags ff{};
  ff.width = w;
  ff.height = h;
  ff.pixel_count = w * h;
  ff.channels = 4;
  ff.colour_limit = 8192;
  return ff;
}

// A slow ramp along the rows, constant down the columns: after the probe's shrink to 64 x 64
// nearly every neighbour pair differs by at most 2 in R + G + B.
void ramp(bytes& px, uint32_t w, uint32_t x0, uint32_t x1, uint32_t h) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 4];
      p[0] = (unsigned char)(x / 6);
      p[1] = 90;
      p[2] = 40;
      p[3] = 255;
    }
}

TEST(ProbeSmoothness, RunsFromExactly589824Pixels) {
  // 767 x 769 is one pixel short of 768 x 768.
  for (uint32_t side : {767u, 768u}) {
    const uint32_t w = side, h = side == 767 ? 769 : 768;
    bytes px(size_t(w) * h * 4);
    ramp(px, w, 0, w, h);
    file_flags ff = probe_flags(w, h);
    probe_smoothness(px.data(), &ff);
    if (side == 767) {
      EXPECT_EQ(ff.colour_limit, 8192u);
      EXPECT_EQ(ff.colour_count, 0u);
      EXPECT_EQ(ff.smooth_image, 0);
    } else {
      EXPECT_EQ(ff.colour_limit, 150000u);
      EXPECT_EQ(ff.colour_count, 128u);
      EXPECT_EQ(ff.smooth_image, 1);
    }
  }
}

TEST(ProbeSmoothness, NoiseIsNotSmooth) {
  const uint32_t w = 1024, h = 768;
  bytes px = resize_judge::noise_image(int(w), int(h), 4, 9);
  file_flags ff = probe_flags(w, h);
  probe_smoothness(px.data(), &ff);
  EXPECT_EQ(ff.smooth_image, 0);
  EXPECT_EQ(ff.colour_count, 150001u);
}

TEST(ProbeSmoothness, SamplesTheFirstRunOfPixelsNotASquare) {
  // 2000 x 1000: a smooth band 768 wide on the left, two-colour noise on the right. A 768 x 768
  // crop would be all smooth; the first 589,824 pixels re-wrapped at 768 are mostly noise.
  const uint32_t w = 2000, h = 1000;
  bytes px = resize_judge::noise_image(int(w), int(h), 4, 21);
  for (size_t i = 0; i < px.size(); i += 4) {
    const unsigned char v = px[i] & 1 ? 255 : 0;
    px[i] = px[i + 1] = px[i + 2] = v;
    px[i + 3] = 255;
  }
  ramp(px, w, 0, 768, h);
  file_flags ff = probe_flags(w, h);
  probe_smoothness(px.data(), &ff);
  EXPECT_LE(ff.colour_count, 149998u);
  EXPECT_EQ(ff.smooth_image, 0);

  // The smooth band alone is smooth.
  bytes band(size_t(768) * h * 4);
  ramp(band, 768, 0, 768, h);
  file_flags fb = probe_flags(768, h);
  probe_smoothness(band.data(), &fb);
  EXPECT_EQ(fb.smooth_image, 1);
}

TEST(ProbeSmoothness, NeverClearsTheHint) {
  bytes px = resize_judge::noise_image(1024, 768, 4, 3);
  file_flags ff = probe_flags(1024, 768);
  ff.smooth_image = 1;
  probe_smoothness(px.data(), &ff);
  EXPECT_EQ(ff.smooth_image, 1);
}

TEST(ProbeSmoothness, AllocationFailureFailsTheFile) {
  bytes px(size_t(768) * 768 * 4);
  ramp(px, 768, 0, 768, 768);
  file_flags ff = probe_flags(768, 768);
  image_resizer_fail_allocation_after(0);
  probe_smoothness(px.data(), &ff);
  image_resizer_fail_allocation_after(-1);
  EXPECT_EQ(ff.status, 1);
  EXPECT_EQ(ff.smooth_image, 0);
}

}  // namespace
