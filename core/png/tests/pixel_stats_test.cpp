// The pixel statistics on small crafted images: alpha facts, greyness, colour counting, the
// neighbour and extreme percentages and the decision flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "core/png/pixel_stats.h"

namespace {

struct Px {
  unsigned char r, g, b, a;
};

std::vector<unsigned char> pack(const std::vector<Px>& px) {
  std::vector<unsigned char> out;
  out.reserve(px.size() * 4);
  for (const Px& p : px) out.insert(out.end(), {p.r, p.g, p.b, p.a});
  return out;
}

file_flags record_for(size_t pixels) {
  default_flags df;
  set_default_flags(&df);
  file_flags ff;
  make_file_flags(&ff, df, 0);
  ff.width = uint32_t(pixels);
  ff.height = 1;
  ff.pixel_count = uint32_t(pixels);
  ff.channels = 4;
  return ff;
}

// The passes in the driver's order (the colour limit as the colour-type step would set it).
file_flags all_stats(const std::vector<unsigned char>& px, uint32_t colour_limit = 8192) {
  file_flags ff = record_for(px.size() / 4);
  gather_alpha_stats(px.data(), &ff);
  check_greyscale(px.data(), &ff);
  ff.colour_limit = colour_limit;
  count_colours(px.data(), &ff);
  gather_pixel_stats(px.data(), &ff);
  return ff;
}

TEST(PixelStats, CraftedRowGivesExactPercentages) {
  // Ten pixels; the comments give what each one and its pair with the next contributes.
  const std::vector<Px> row = {
      {0, 0, 0, 255},      // S 0: extreme. Pair: near (S 0 -> 2), diff
      {1, 1, 0, 255},      // S 2: extreme, near-extreme. Pair: same
      {1, 1, 0, 255},      // S 2: extreme, near-extreme. Pair: diff (S jumps by 13)
      {5, 5, 5, 255},      // S 15: extreme only. Pair: diff
      {255, 255, 255, 255},  // S 765: extreme only. Pair: diff (S 765 -> 755, not near)
      {250, 250, 255, 255},  // S 755: extreme, near-extreme. Pair: alphas differ
      {250, 250, 255, 0},  // invisible. Pair: near (alpha 0 pairs count)
      {252, 250, 255, 0},  // invisible. Pair: alphas differ
      {100, 100, 100, 128},  // S 300. Pair: same
      {100, 100, 100, 128},
  };
  const file_flags ff = all_stats(pack(row));
  EXPECT_EQ(ff.near_pair_pct, 20u);
  EXPECT_EQ(ff.diff_pair_pct, 40u);
  EXPECT_EQ(ff.same_pair_pct, 20u);
  EXPECT_EQ(ff.extreme_pct, 60u);
  EXPECT_EQ(ff.near_extreme_pct, 30u);
  EXPECT_EQ(ff.non_opaque_count, 4u);
  EXPECT_EQ(ff.non_opaque_pct, 40);
  EXPECT_EQ(ff.has_transparent_pixel, 1);
  EXPECT_EQ(ff.single_alpha, 0);
  EXPECT_EQ(ff.alpha_all_high, 0);
  EXPECT_EQ(ff.is_grey, 0);
  EXPECT_EQ(ff.colour_count, 6u);  // the two invisible pixels are not colours
  EXPECT_EQ(ff.faint_colour_pct, 0u);
}

TEST(PixelStats, ExtremeBands) {
  struct Case {
    unsigned sum;
    bool extreme, near_extreme;
  };
  const std::vector<Case> cases = {
      {0, true, false},   {1, true, true},     {3, true, true},     {4, true, true},
      {14, true, true},   {15, true, false},   {30, true, false},   {31, false, false},
      {734, false, false}, {735, true, false}, {750, true, false},  {751, true, true},
      {764, true, true},  {765, true, false},
  };
  for (const Case& c : cases) {
    // One pixel of channel sum c.sum (spread over R, G, B), alone in the image.
    const unsigned r = c.sum > 510 ? 255 : c.sum > 255 ? 255 : c.sum;
    const unsigned g = c.sum > 510 ? 255 : c.sum > 255 ? c.sum - 255 : 0;
    const unsigned b = c.sum > 510 ? c.sum - 510 : 0;
    const file_flags ff = all_stats(pack({{(unsigned char)r, (unsigned char)g, (unsigned char)b, 255}}));
    EXPECT_EQ(ff.extreme_pct, c.extreme ? 100u : 0u) << c.sum;
    EXPECT_EQ(ff.near_extreme_pct, c.near_extreme ? 100u : 0u) << c.sum;
    // Invisible pixels are never extreme.
    const file_flags clear = all_stats(pack({{(unsigned char)r, (unsigned char)g, (unsigned char)b, 0}}));
    EXPECT_EQ(clear.extreme_pct, 0u) << c.sum;
    EXPECT_EQ(clear.near_extreme_pct, 0u) << c.sum;
  }
}

TEST(PixelStats, NearPairs) {
  struct Case {
    const char* what;
    Px a, b;
    bool near;
  };
  const std::vector<Case> cases = {
      {"each channel +8 would move S by 24", {100, 100, 100, 255}, {108, 100, 100, 255}, false},
      {"one channel +7", {100, 100, 100, 255}, {107, 100, 100, 255}, true},
      {"channels +8 and -8: S unchanged", {100, 100, 100, 255}, {108, 92, 100, 255}, true},
      {"channel +9", {100, 100, 100, 255}, {109, 92, 100, 255}, false},
      {"S +8", {100, 100, 100, 255}, {104, 104, 100, 255}, false},
      {"equal colours", {100, 100, 100, 255}, {100, 100, 100, 255}, false},
      {"alphas differ", {100, 100, 100, 255}, {101, 100, 100, 254}, false},
      {"both invisible", {100, 100, 100, 0}, {101, 100, 100, 0}, true},
  };
  for (const Case& c : cases) {
    // Two pixels: one pair out of two pixels is 50 %.
    const file_flags ff = all_stats(pack({c.a, c.b}));
    EXPECT_EQ(ff.near_pair_pct, c.near ? 50u : 0u) << c.what;
  }
}

TEST(PixelStats, AlphaFacts) {
  {
    // Fully opaque.
    const file_flags ff = all_stats(pack({{1, 2, 3, 255}, {4, 5, 6, 255}}));
    EXPECT_EQ(ff.non_opaque_count, 0u);
    EXPECT_EQ(ff.single_alpha, 0);
    EXPECT_EQ(ff.alpha_all_high, 1);
    EXPECT_EQ(ff.non_opaque_pct, 0);
    EXPECT_EQ(ff.has_transparent_pixel, 0);
  }
  {
    // One pixel of alpha 254 in a million: rounds down to 0 %, reported as 1 %.
    std::vector<unsigned char> px(size_t(1000000) * 4, 200);
    for (size_t i = 0; i < 1000000; ++i) px[4 * i + 3] = 255;
    px[4 * 123456 + 3] = 254;
    const file_flags ff = all_stats(px);
    EXPECT_EQ(ff.non_opaque_count, 1u);
    EXPECT_EQ(ff.non_opaque_pct, 1);
    EXPECT_EQ(ff.single_alpha, 1);
    EXPECT_EQ(ff.alpha_all_high, 1);
  }
  {
    // 251 is still high, 250 is not; one shared alpha keeps single_alpha.
    EXPECT_EQ(all_stats(pack({{0, 0, 0, 251}, {0, 0, 0, 255}, {0, 0, 0, 251}})).alpha_all_high, 1);
    const file_flags ff = all_stats(pack({{0, 0, 0, 250}, {0, 0, 0, 250}, {9, 9, 9, 255}}));
    EXPECT_EQ(ff.alpha_all_high, 0);
    EXPECT_EQ(ff.single_alpha, 1);
    EXPECT_EQ(ff.non_opaque_pct, 66);
    EXPECT_EQ(all_stats(pack({{0, 0, 0, 250}, {0, 0, 0, 0}})).single_alpha, 0);
  }
  {
    // Faint colours: alpha 1 and not grey, as a share of the non-opaque pixels.
    const file_flags ff = all_stats(pack({{10, 20, 30, 1}, {5, 5, 5, 1}, {0, 0, 0, 255}, {1, 2, 3, 0}}));
    EXPECT_EQ(ff.non_opaque_count, 3u);
    EXPECT_EQ(ff.faint_colour_pct, 33u);
  }
}

TEST(PixelStats, EmptyImageDividesByNothing) {
  file_flags ff = record_for(0);
  const unsigned char none[4] = {0, 0, 0, 0};
  gather_alpha_stats(none, &ff);
  count_colours(none, &ff);
  gather_pixel_stats(none, &ff);
  EXPECT_EQ(ff.colour_count, 0u);
  EXPECT_EQ(ff.diff_pair_pct, 0u);
  EXPECT_EQ(ff.non_opaque_pct, 0);
}

TEST(PixelStats, Greyscale) {
  // An invisible coloured pixel does not spoil a grey image, unless the alpha is to be dropped.
  const auto px = pack({{7, 7, 7, 255}, {255, 0, 0, 0}, {9, 9, 9, 128}});
  file_flags ff = record_for(3);
  check_greyscale(px.data(), &ff);
  EXPECT_EQ(ff.is_grey, 1);
  ff.no_alpha = 1;
  check_greyscale(px.data(), &ff);
  EXPECT_EQ(ff.is_grey, 0);
  const auto coloured = pack({{7, 7, 7, 255}, {7, 7, 8, 255}});
  file_flags f2 = record_for(2);
  check_greyscale(coloured.data(), &f2);
  EXPECT_EQ(f2.is_grey, 0);
}

TEST(PixelStats, CountColours) {
  // 5 visible colours, one invisible pixel with colour, and all-zero pixels.
  const auto px = pack({{1, 0, 0, 255},
                        {1, 0, 0, 255},
                        {2, 0, 0, 255},
                        {0, 0, 0, 0},
                        {3, 0, 0, 255},
                        {1, 0, 0, 255},
                        {9, 9, 9, 0},
                        {4, 0, 0, 255},
                        {4, 0, 0, 254},
                        {0, 0, 0, 0}});
  file_flags ff = record_for(10);
  count_colours(px.data(), &ff);
  EXPECT_EQ(ff.colour_count, 5u);
  ff.count_ignores_alpha = 1;  // invisible pixels count too, but all-zero ones never
  count_colours(px.data(), &ff);
  EXPECT_EQ(ff.colour_count, 6u);
  ff.count_ignores_alpha = 0;
  ff.colour_limit = 3;  // stops one past the limit
  count_colours(px.data(), &ff);
  EXPECT_EQ(ff.colour_count, 4u);

  // Every pixel (0, 0, 0, 0): no colour at all.
  std::vector<unsigned char> clear(4000, 0);
  file_flags f2 = record_for(1000);
  count_colours(clear.data(), &f2);
  EXPECT_EQ(f2.colour_count, 0u);

  // Many colours, many pixels: exact below the limit, limit + 1 above it.
  std::vector<unsigned char> many(size_t(300000) * 4);
  for (size_t i = 0; i < 300000; ++i) {
    const uint32_t c = uint32_t(i % 50000);
    many[4 * i] = (unsigned char)c;
    many[4 * i + 1] = (unsigned char)(c >> 8);
    many[4 * i + 2] = 1;
    many[4 * i + 3] = 255;
  }
  file_flags f3 = record_for(300000);
  f3.colour_limit = 150000;
  count_colours(many.data(), &f3);
  EXPECT_EQ(f3.colour_count, 50000u);
  f3.colour_limit = 8192;
  count_colours(many.data(), &f3);
  EXPECT_EQ(f3.colour_count, 8193u);
}

// A w x h image whose pixels are given by f(x, y).
template <typename F>
std::vector<unsigned char> image(uint32_t w, uint32_t h, F f) {
  std::vector<unsigned char> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Px p = f(x, y);
      unsigned char* d = &px[(size_t(y) * w + x) * 4];
      d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
    }
  return px;
}

TEST(PixelStats, DecisionFlags) {
  {
    // Two-colour logo: few colours.
    const auto logo = image(100, 100, [](uint32_t x, uint32_t y) {
      return (x - 50) * (x - 50) + (y - 50) * (y - 50) < 900 ? Px{200, 30, 30, 255} : Px{255, 255, 255, 255};
    });
    const file_flags ff = all_stats(logo);
    EXPECT_EQ(ff.colour_count, 2u);
    EXPECT_EQ(ff.few_colours, 1);
    EXPECT_EQ(ff.photo_like, 0);
  }
  {
    // Two colours so close that nearly every neighbour pair is a near pair: not "few colours".
    const auto stripes = image(100, 100, [](uint32_t x, uint32_t) {
      return x % 2 ? Px{100, 100, 100, 255} : Px{102, 102, 102, 255};
    });
    const file_flags ff = all_stats(stripes);
    EXPECT_EQ(ff.near_pair_pct, 99u);
    EXPECT_EQ(ff.few_colours, 0);
  }
  {
    // A noisy colour field: photo-like once the count reaches the limit.
    uint32_t seed = 1;
    const auto noise = image(128, 128, [&](uint32_t, uint32_t) {
      seed = seed * 1103515245u + 12345u;
      return Px{(unsigned char)(seed >> 24), (unsigned char)(seed >> 16), (unsigned char)(seed >> 8), 255};
    });
    const file_flags ff = all_stats(noise);
    EXPECT_EQ(ff.colour_count, 8193u);
    EXPECT_EQ(ff.photo_like, 1);
    EXPECT_EQ(ff.few_colours, 0);
    const file_flags capped = all_stats(noise, 20000);
    EXPECT_EQ(capped.photo_like, 0);  // 16384 colours, limit not reached

    // The same noise, more than 4 % translucent: photo_like follows alpha_all_high.
    auto soft = noise;
    for (size_t i = 0; i < soft.size() / 4; i += 10) soft[4 * i + 3] = 252;
    EXPECT_EQ(all_stats(soft).photo_like, 1);
    for (size_t i = 0; i < soft.size() / 4; i += 10) soft[4 * i + 3] = 100;
    EXPECT_EQ(all_stats(soft).photo_like, 0);
  }
  {
    // Hidden smooth colours under a nearly transparent image: soft alpha.
    const auto hidden = image(64, 64, [](uint32_t x, uint32_t y) {
      const bool centre = x >= 28 && x < 36 && y >= 28 && y < 36;
      return Px{(unsigned char)(2 * x), (unsigned char)(3 * y), 50, (unsigned char)(centre ? 255 : 0)};
    });
    const file_flags ff = all_stats(hidden);
    EXPECT_EQ(ff.non_opaque_pct, 98);
    EXPECT_GT(ff.near_pair_pct, ff.diff_pair_pct);
    EXPECT_EQ(ff.soft_alpha, 1);
    // The same with a flat hidden colour has no near pairs: not soft.
    const auto flat = image(64, 64, [](uint32_t x, uint32_t y) {
      const bool centre = x >= 28 && x < 36 && y >= 28 && y < 36;
      return Px{10, 10, 50, (unsigned char)(centre ? 255 : 0)};
    });
    EXPECT_EQ(all_stats(flat).soft_alpha, 0);
  }
}

}  // namespace
