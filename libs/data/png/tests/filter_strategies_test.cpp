// Row filters and the filter strategies: each filter undoes exactly through the decoder's
// unfilter, and each strategy picks what its rule says on rows where the answer is plain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

MirnPNGColorMode mode_of(uint32_t type, uint32_t depth) {
  MirnPNGColorMode m;
  mirnpng_colour_mode_init(&m);
  m.colour_type = type;
  m.bit_depth = depth;
  return m;
}

MirnPNGEncoderSettings settings_for(uint32_t strategy, bool prepare = false) {
  MirnPNGEncoderSettings s;
  mirnpng_encoder_settings_init(&s);
  s.filter_strategy = strategy;
  s.prepare_transparent = prepare ? 1 : 0;
  return s;
}

// Runs the scanline filter; returns the code, fills `out` with the filtered rows.
uint32_t filter(bytes& out, const bytes& pixels, uint32_t w, uint32_t h, const MirnPNGColorMode& m,
                const MirnPNGEncoderSettings& s) {
  size_t rb = (size_t(w) * mirnpng_bits_per_pixel(&m) + 7) / 8;
  out.assign(h * (rb + 1), 0xEE);
  return mirnpng_filter_scanlines(out.data(), pixels.data(), w, h, &m, &s);
}

std::vector<unsigned> row_types(const bytes& filtered, size_t rb) {
  std::vector<unsigned> t;
  for (size_t off = 0; off < filtered.size(); off += rb + 1) t.push_back(filtered[off]);
  return t;
}

TEST(FilterRow, EveryTypeUndoesThroughTheDecoder) {
  // Two rows so that the row above is both absent (first row) and present (second row).
  for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
    const size_t rb = 301 * bpp;  // many (left, above, upper-left) triples for Paeth
    bytes image = tarno_test::random_bytes(2 * rb, uint32_t(bpp));
    for (uint32_t t = 0; t <= 4; ++t) {
      bytes filtered(2 * (rb + 1));
      for (int y = 0; y < 2; ++y) {
        filtered[y * (rb + 1)] = (unsigned char)t;
        mirnpng_filter_row(&filtered[y * (rb + 1) + 1], &image[y * rb], y ? &image[0] : nullptr, rb, bpp, t);
      }
      bytes back(2 * rb);
      ASSERT_EQ(mirnpng_unfilter(back.data(), filtered.data(), 301, 2, uint32_t(bpp * 8)), 0u);
      EXPECT_EQ(back, image) << "type " << t << " bpp " << bpp;
    }
  }
}

TEST(FilterRow, TypeAboveFourWritesNothing) {
  bytes row = {1, 2, 3}, out = {9, 9, 9};
  mirnpng_filter_row(out.data(), row.data(), nullptr, 3, 1, 5);
  EXPECT_EQ(out, bytes({9, 9, 9}));
}

TEST(PredictTransparent, RewritesOnlyFullyTransparentPixels) {
  const bytes above = {10, 20, 30, 255, 40, 50, 60, 0};
  const bytes row = {1, 2, 3, 0, 7, 7, 7, 0};
  struct Case {
    uint32_t type;
    bool with_above;
    bytes want;
  } cases[] = {
      {2, true, {10, 20, 30, 0, 40, 50, 60, 0}},
      {2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      // Average: first pixel (0 + above) / 2, then (left as rewritten + above) / 2.
      {3, true, {5, 10, 15, 0, 22, 30, 37, 0}},
      {3, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, true, row},
      {4, true, row},
  };
  for (const Case& c : cases) {
    bytes r = row;
    mirnpng_predict_transparent_pixels(r.data(), c.with_above ? above.data() : nullptr, r.size(), c.type);
    EXPECT_EQ(r, c.want) << "type " << c.type << " above " << c.with_above;
  }
  // Opaque and translucent pixels keep their colour.
  bytes keep = {1, 2, 3, 255, 4, 5, 6, 1};
  bytes r = keep;
  mirnpng_predict_transparent_pixels(r.data(), above.data(), r.size(), 3);
  EXPECT_EQ(r, keep);
  // Without a row above, later transparent pixels take half their left neighbour.
  bytes chain = {100, 50, 20, 255, 9, 9, 9, 0};
  mirnpng_predict_transparent_pixels(chain.data(), nullptr, chain.size(), 3);
  EXPECT_EQ(chain, bytes({100, 50, 20, 255, 50, 25, 10, 0}));
}

TEST(FilterStrategies, FixedAndListStrategies) {
  MirnPNGColorMode grey = mode_of(0, 8);
  bytes px = {5, 6, 7, 8, 9, 10};  // 3 x 2
  bytes out;
  // Up on the first row copies it.
  ASSERT_EQ(filter(out, px, 3, 2, grey, settings_for(2)), 0u);
  EXPECT_EQ(out, bytes({2, 5, 6, 7, 2, 3, 3, 3}));
  MirnPNGEncoderSettings s = settings_for(6);
  const unsigned char list[] = {4, 1};
  s.row_filter_list = list;
  ASSERT_EQ(filter(out, px, 3, 2, grey, s), 0u);
  EXPECT_EQ(row_types(out, 3), (std::vector<unsigned>{4, 1}));
}

TEST(FilterStrategies, RefusedSettings) {
  MirnPNGColorMode grey = mode_of(0, 8);
  bytes px(6, 1), out;
  EXPECT_EQ(filter(out, px, 3, 2, grey, settings_for(14)), 88u);
  EXPECT_EQ(out[0], 0xEE) << "nothing is written for an unknown strategy";
  // The list strategy needs a list, and only types 0..4 in it.
  EXPECT_EQ(filter(out, px, 3, 2, grey, settings_for(6)), 88u);
  MirnPNGEncoderSettings s = settings_for(6);
  const unsigned char bad[] = {0, 5};
  s.row_filter_list = bad;
  EXPECT_EQ(filter(out, px, 3, 2, grey, s), 88u);
  MirnPNGColorMode undefined = mode_of(7, 8);
  EXPECT_EQ(filter(out, px, 3, 2, undefined, settings_for(0)), 31u);
}

TEST(FilterStrategies, TiesKeepTheRuleOrder) {
  // A one-pixel row reads the same under every type (there is no left or upper neighbour), so
  // every measure ties: the row-alone trials and the estimates keep the lowest type, the running
  // trials the first tried (Paeth).
  MirnPNGColorMode grey = mode_of(0, 8);
  bytes px = {77}, out;
  struct Case {
    uint32_t strategy;
    unsigned want;
  } cases[] = {{5, 0}, {7, 0}, {8, 0}, {9, 0}, {13, 0}, {10, 4}, {11, 4}, {12, 4}};
  for (const Case& c : cases) {
    ASSERT_EQ(filter(out, px, 1, 1, grey, settings_for(c.strategy)), 0u);
    EXPECT_EQ(out, bytes({(unsigned char)c.want, 77})) << "strategy " << c.strategy;
  }
}

TEST(FilterStrategies, EstimatesFollowTheData) {
  // Two equal ramp rows: Sub makes the first constant, Up (tied with Paeth) zeroes the second.
  MirnPNGColorMode grey = mode_of(0, 8);
  bytes px;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 64; ++x) px.push_back((unsigned char)(3 * x));
  bytes out;
  for (uint32_t strategy : {7u, 8u}) {
    ASSERT_EQ(filter(out, px, 64, 2, grey, settings_for(strategy)), 0u);
    EXPECT_EQ(row_types(out, 64), (std::vector<unsigned>{1, 2})) << "strategy " << strategy;
  }
}

TEST(FilterStrategies, TrialStrategiesFindTheCheapRow) {
  // Noise rows repeated: the second row should be coded against the first (Up or Paeth give
  // zeros), whichever deflate trial is used.
  MirnPNGColorMode rgb = mode_of(2, 8);
  bytes row = tarno_test::random_bytes(300 * 3, 7);
  bytes px = row;
  px.insert(px.end(), row.begin(), row.end());
  bytes out;
  for (uint32_t strategy : {5u, 9u, 10u, 11u, 12u, 13u}) {
    ASSERT_EQ(filter(out, px, 300, 2, rgb, settings_for(strategy)), 0u);
    unsigned t = out[300 * 3 + 1];
    EXPECT_TRUE(t == 2 || t == 4) << "strategy " << strategy << " chose " << t;
  }
}

TEST(FilterStrategies, PredictionZeroesTransparentColours) {
  // Every pixel fully transparent with a stray colour: with prediction the row becomes zeros
  // under type 0; without it the colours stay.
  MirnPNGColorMode rgba = mode_of(6, 8);
  bytes px;
  for (int x = 0; x < 16; ++x) px.insert(px.end(), {(unsigned char)(17 * x), 200, (unsigned char)x, 0});
  bytes out;
  ASSERT_EQ(filter(out, px, 16, 1, rgba, settings_for(8, true)), 0u);
  EXPECT_EQ(out, bytes(65, 0));
  for (uint32_t strategy : {5u, 7u, 9u, 10u, 11u, 12u, 13u}) {
    ASSERT_EQ(filter(out, px, 16, 1, rgba, settings_for(strategy, true)), 0u);
    bytes unfiltered(64);
    ASSERT_EQ(mirnpng_unfilter(unfiltered.data(), out.data(), 16, 1, 32), 0u);
    for (size_t i = 0; i < 64; i += 4) EXPECT_EQ(unfiltered[i + 3], 0) << "alpha is never touched";
  }
  ASSERT_EQ(filter(out, px, 16, 1, rgba, settings_for(8, false)), 0u);
  bytes unfiltered(64);
  ASSERT_EQ(mirnpng_unfilter(unfiltered.data(), out.data(), 16, 1, 32), 0u);
  EXPECT_EQ(unfiltered, px);
}

TEST(FilterStrategies, PredictionKeepsVisiblePixels) {
  // Mixed alpha over several rows: whatever each strategy rewrites, unfiltering gives back every
  // pixel with alpha above 0 exactly, and transparent ones stay transparent.
  MirnPNGColorMode rgba = mode_of(6, 8);
  const uint32_t w = 23, h = 9;
  bytes px = tarno_test::random_bytes(size_t(w) * h * 4, 11);
  for (size_t i = 3; i < px.size(); i += 4)
    if (px[i] < 128) px[i] = 0;
  for (uint32_t strategy = 5; strategy <= 13; ++strategy) {
    if (strategy == 6) continue;
    bytes out;
    ASSERT_EQ(filter(out, px, w, h, rgba, settings_for(strategy, true)), 0u);
    bytes back(px.size());
    ASSERT_EQ(mirnpng_unfilter(back.data(), out.data(), w, h, 32), 0u);
    for (size_t i = 0; i < px.size(); i += 4) {
      if (px[i + 3] == 0) {
        EXPECT_EQ(back[i + 3], 0);
      } else {
        ASSERT_EQ(0, std::memcmp(&back[i], &px[i], 4)) << "strategy " << strategy << " pixel " << i / 4;
      }
    }
  }
}

}  // namespace
