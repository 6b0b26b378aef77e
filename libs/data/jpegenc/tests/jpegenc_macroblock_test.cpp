/*
 * Checks how the encoder turns RGB pixels into the level-shifted sample blocks of one macroblock,
 * for the 4:2:0, sharp 4:2:0, 4:4:4 and grey layouts. Each test builds an encoder with no sink and
 * calls LoadMacroblock for one macroblock position. It then compares the output with fixed-point
 * reference formulas or with the sharp encoder's own planes. The output array holds the luma
 * blocks first, in row order, then one Cb block and one Cr block. At edge macroblocks loaded with
 * clipped set to true, the last valid pixel is replicated, and in 4:2:0 the luma blocks lying
 * wholly outside the image are flattened.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

namespace {

std::vector<uint8_t> random_rgb(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(3) * w * h);
  for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
  return px;
}

// Luma minus the level shift: 8355840 is 128 * 65536 minus the rounding half 32768, so white gives
// 127 and black gives -128. Chroma stays centred on zero, so no 128 is added.
int ref_y(const uint8_t* p) { return (19595 * p[0] + 38469 * p[1] + 7471 * p[2] - 8355840) >> 16; }
int ref_cb(const uint8_t* p) { return (-11059 * p[0] - 21709 * p[1] + 32768 * p[2] + 32768) >> 16; }
int ref_cr(const uint8_t* p) { return (32768 * p[0] - 27439 * p[1] - 5329 * p[2] + 32768) >> 16; }

// No sink is given because these tests only load macroblocks and never write a file.
std::unique_ptr<Encoder> make(const std::vector<uint8_t>& px, int w, int h, int mode) {
  return std::unique_ptr<Encoder>(CreateEncoder(px.data(), w, h, 3 * w, mode, nullptr));
}

}  // namespace

TEST(Macroblocks, SolidColoursInEveryLayout) {
  struct Case { uint8_t r, g, b; int y, cb, cr; };
  // Pure red gives Cb of -43, since (-2820045 + 32768) >> 16 is floored.
  const Case cases[] = {{255, 255, 255, 127, 0, 0}, {0, 0, 0, -128, 0, 0}, {255, 0, 0, -52, -43, 128}};
  for (const Case& c : cases) {
    std::vector<uint8_t> px;
    for (int i = 0; i < 16 * 16; ++i) px.insert(px.end(), {c.r, c.g, c.b});
    for (int mode : {1, 3, 4}) {
      auto e = make(px, 16, 16, mode);
      ASSERT_TRUE(e);
      int16_t out[6 * 64];
      e->LoadMacroblock(0, 0, false, out);
      // 4:2:0 loads a 16x16 macroblock with four luma blocks. 4:4:4 and grey load 8x8 macroblocks
      // with one luma block, so the same 16x16 image is read at position 0,0 in each layout.
      const int luma_blocks = mode == 1 ? 4 : 1;
      for (int i = 0; i < 64 * luma_blocks; ++i) ASSERT_EQ(out[i], c.y) << mode;
      // Grey output carries no chroma blocks.
      if (mode == 4) continue;
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(out[64 * luma_blocks + i], c.cb) << mode;
        ASSERT_EQ(out[64 * luma_blocks + 64 + i], c.cr) << mode;
      }
    }
  }
}

TEST(Macroblocks, UnclippedMatchesPerPixelConversion) {
  const int w = 32, h = 32;
  const auto px = random_rgb(w, h, 3);
  auto at = [&](int x, int y) { return &px[3 * (static_cast<size_t>(y) * w + x)]; };
  int16_t out[6 * 64];
  auto e420 = make(px, w, h, 1);
  e420->LoadMacroblock(1, 1, false, out);
  // The block index (y/8)*2 + x/8 puts the four 8x8 luma blocks in row order.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(out[(y / 8) * 128 + (x / 8) * 64 + (y % 8) * 8 + x % 8], ref_y(at(16 + x, 16 + y)));
  // Each 4:2:0 chroma sample sums a 2x2 pixel square. The shift by 18 divides by four as well as
  // by 65536, and adding 131072 rounds the result.
  for (int cy = 0; cy < 8; ++cy)
    for (int cx = 0; cx < 8; ++cx) {
      int s[3] = {0, 0, 0};
      for (int d = 0; d < 4; ++d)
        for (int c = 0; c < 3; ++c) s[c] += at(16 + 2 * cx + d % 2, 16 + 2 * cy + d / 2)[c];
      ASSERT_EQ(out[256 + 8 * cy + cx], (-11059 * s[0] - 21709 * s[1] + 32768 * s[2] + 131072) >> 18);
      ASSERT_EQ(out[320 + 8 * cy + cx], (32768 * s[0] - 27439 * s[1] - 5329 * s[2] + 131072) >> 18);
    }
  auto e444 = make(px, w, h, 3);
  // A 4:4:4 macroblock is 8x8, so position 3,2 starts at pixel 24,16.
  e444->LoadMacroblock(3, 2, false, out);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = at(24 + x, 16 + y);
      ASSERT_EQ(out[8 * y + x], ref_y(p));
      ASSERT_EQ(out[64 + 8 * y + x], ref_cb(p));
      ASSERT_EQ(out[128 + 8 * y + x], ref_cr(p));
    }
}

TEST(Macroblocks, ClippedEdgesReplicateAndFlatten) {
  // 17 x 17 in 4:2:0: the right column and bottom row of macroblocks hold one valid column / row.
  const int w = 17, h = 17;
  const auto px = random_rgb(w, h, 5);
  auto at = [&](int x, int y) { return &px[3 * (static_cast<size_t>(y) * w + x)]; };
  auto e = make(px, w, h, 1);
  // With 17 pixels, only the first macroblock in each direction lies wholly inside the image.
  EXPECT_FALSE(e->clipped(0, 0));
  EXPECT_TRUE(e->clipped(1, 0));
  EXPECT_TRUE(e->clipped(0, 1));
  int16_t out[6 * 64];
  // Rounded block mean: adding 32 before the shift by 6 rounds the sum of 64 samples.
  auto block_avg = [&](int k) {
    int s = 0;
    for (int i = 0; i < 64; ++i) s += out[64 * k + i];
    return (s + 32) >> 6;
  };

  // Right column: every row repeats pixel (16, y); blocks 1 and 3 flatten to blocks 0 and 2.
  e->LoadMacroblock(1, 0, true, out);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(out[8 * y + x], ref_y(at(16, y)));
      ASSERT_EQ(out[128 + 8 * y + x], ref_y(at(16, 8 + y)));
    }
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(out[64 + i], block_avg(0));
    ASSERT_EQ(out[192 + i], block_avg(2));
  }
  // The chroma is not flattened: it is the replicated column's own chroma.
  const int s0r = 2 * (at(16, 0)[0] + at(16, 1)[0]), s0g = 2 * (at(16, 0)[1] + at(16, 1)[1]),
            s0b = 2 * (at(16, 0)[2] + at(16, 1)[2]);
  // Chroma sample 7 of row 0 covers macroblock columns 14 and 15, both replicated from column 16,
  // so each of that column's two pixels counts twice in the sum.
  EXPECT_EQ(out[256 + 7], (-11059 * s0r - 21709 * s0g + 32768 * s0b + 131072) >> 18);

  // Bottom-right: one pixel; the three outer luma blocks equal the top-left block's average.
  e->LoadMacroblock(1, 1, true, out);
  // The single valid pixel fills all of block 0, so the other three luma blocks take that block's
  // mean, which is the same value.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], ref_y(at(16, 16)));
  for (int i = 64; i < 256; ++i) ASSERT_EQ(out[i], block_avg(0));

  // 4:4:4 and grey replicate without flattening.
  auto g = make(px, w, h, 4);
  // Grey macroblocks are 8x8, so position 2,0 holds only column 16, and every row repeats that
  // pixel.
  g->LoadMacroblock(2, 0, true, out);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out[8 * y + x], ref_y(at(16, y)));
}

TEST(Macroblocks, FlattenCases) {
  struct Case { int w, h; int want[4]; };  // block values after flattening; -1 = unchanged
  // Each expected value matches the mean of the block just before it in row order, taken after
  // that block is itself flattened. At 12x5, block 2 takes block 1's mean, and block 3 then takes
  // the same value.
  const Case cases[] = {{8, 8, {0, 0, 0, 0}},   {3, 12, {0, 0, 2, 2}},
                        {12, 5, {0, 1, 1, 1}},  {9, 9, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    int16_t b[4 * 64];
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 64; ++i) b[64 * k + i] = static_cast<int16_t>(10 * k + (i % 2));  // avg 10k+1
    Encoder420::FlattenClippedBlocks(c.w, c.h, b);
    for (int k = 0; k < 4; ++k) {
      const int src = c.want[k];
      // An unchanged block still alternates, so its first two samples tell it apart from a
      // flattened one.
      if (src == k) {
        EXPECT_EQ(b[64 * k + 1], 10 * k + 1) << c.w << "x" << c.h;
        EXPECT_EQ(b[64 * k], 10 * k);
      } else {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(b[64 * k + i], 10 * src + 1) << c.w << "x" << c.h << " block " << k;
      }
    }
  }
}

TEST(Macroblocks, SharpPlanesFeedTheBlocks) {
  const int w = 21, h = 19;
  const auto px = random_rgb(w, h, 9);
  auto base = make(px, w, h, 2);
  ASSERT_TRUE(base);
  auto* e = static_cast<EncoderSharp420*>(base.get());
  // The chroma width is 21 halved and rounded up.
  ASSERT_EQ(e->chroma_width, 11);
  int16_t out[6 * 64];
  e->LoadMacroblock(0, 0, false, out);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(out[(y / 8) * 128 + (x / 8) * 64 + (y % 8) * 8 + x % 8], e->y_plane[y * w + x] - 128);
  // The planes hold unsigned samples, so each block value is the plane value minus 128.
  EXPECT_EQ(out[256 + 9], e->cb_plane[1 * 11 + 1] - 128);
  // Right edge: 5 valid luma columns, 3 valid chroma columns (11 - 8).
  e->LoadMacroblock(1, 1, true, out);
  EXPECT_EQ(out[0], e->y_plane[16 * w + 16] - 128);
  // Column 7 of the first block lies past column 20, the last valid one, so it repeats that
  // column.
  EXPECT_EQ(out[7], e->y_plane[16 * w + 20] - 128);
  EXPECT_EQ(out[256 + 7], e->cb_plane[8 * 11 + 10] - 128);
  // Chroma column 6 of row 1 lies past chroma column 10, the last valid one, and repeats it.
  EXPECT_EQ(out[320 + 8 * 1 + 6], e->cr_plane[9 * 11 + 10] - 128);
}
