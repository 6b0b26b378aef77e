// The automatic mode choice: its rule groups on records with known statistics, the trial
// quantisation, and the whole statistics chain on real and synthetic images.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/png/pixel_stats.h"
#include "core/png/png_analysis.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using png_fixtures::bytes;

file_flags automatic_record(uint32_t file_size = 0) {
  default_flags df;
  set_default_flags(&df);
  file_flags ff;
  make_file_flags(&ff, df, file_size);
  return ff;
}

// A record as the statistics would leave it for a large opaque photo: nothing scores.
file_flags plain_record() {
  file_flags ff = automatic_record();
  ff.width = 1000;
  ff.height = 100;
  ff.pixel_count = 100000;
  ff.channels = 4;
  ff.colour_type = 2;
  ff.colour_limit = 8192;
  ff.colour_count = 8193;
  ff.is_grey = 0;
  return ff;
}

// Pixels for the trial quantisation: one colour (any quantiser keeps it alone), or thousands of
// colours spread over the whole cube (no 256 of them come near the error budget).
std::vector<unsigned char> one_colour(uint32_t pixels) {
  std::vector<unsigned char> px(size_t(pixels) * 4);
  for (size_t i = 0; i < pixels; ++i) {
    px[4 * i] = 90, px[4 * i + 1] = 140, px[4 * i + 2] = 40, px[4 * i + 3] = 255;
  }
  return px;
}

std::vector<unsigned char> spread_colours(uint32_t pixels) {
  std::vector<unsigned char> px(size_t(pixels) * 4);
  for (uint32_t i = 0; i < pixels; ++i) {
    const uint32_t c = i % 4913;  // 17^3 colours on a grid with step 15
    px[4 * i] = (unsigned char)(15 * (c % 17));
    px[4 * i + 1] = (unsigned char)(15 * (c / 17 % 17));
    px[4 * i + 2] = (unsigned char)(15 * (c / 289));
    px[4 * i + 3] = 255;
  }
  return px;
}

TEST(ChooseMode, RuleGroups) {
  struct Case {
    const char* what;
    std::function<void(file_flags&)> set;
    uint8_t score;
    uint8_t mode;
  };
  // Scores worked out by hand from the rules; the comments give the terms.
  const std::vector<Case> cases = {
      {"nothing scores", [](file_flags&) {}, 0, 2},
      {"palette type +1", [](file_flags& f) { f.colour_type = 3; }, 1, 2},
      {"257..4095 colours +1", [](file_flags& f) { f.colour_count = 4095; }, 1, 2},
      {"4096 colours", [](file_flags& f) { f.colour_count = 4096; }, 0, 2},
      {"256 colours +2", [](file_flags& f) { f.colour_count = 256; }, 2, 3},
      {"256 grey colours", [](file_flags& f) { f.colour_count = 256; f.is_grey = 1; }, 0, 2},
      {"3000 grey colours", [](file_flags& f) { f.colour_count = 3000; f.is_grey = 1; }, 0, 2},
      // same 50, diff 5: +1; ext below 40; diff - ext 5: near-extreme 55 gives +2.
      {"flat areas, near-extreme band", [](file_flags& f) {
         f.same_pair_pct = 50, f.diff_pair_pct = 5, f.near_extreme_pct = 55;
       }, 3, 3},
      // same 50, diff 5, ext 65: +1, +1 (ext 40), +1 (ext 60), +1 (flag2); flag3: 65+50-5 >= 90 +1.
      {"flat and extreme", [](file_flags& f) {
         f.same_pair_pct = 50, f.diff_pair_pct = 5, f.extreme_pct = 65;
       }, 5, 3},
      // same 70, diff 5: +2; ext 30 below 40; flag3: 30+70-5 = 95 +1; near-extreme 70 +2.
      {"very flat", [](file_flags& f) {
         f.same_pair_pct = 70, f.diff_pair_pct = 5, f.extreme_pct = 30, f.near_extreme_pct = 70;
       }, 5, 3},
      // same 70, diff 12: +1; ext 45: +1; flag3: 45+70-12 +1.
      {"flat, some edges", [](file_flags& f) {
         f.same_pair_pct = 70, f.diff_pair_pct = 12, f.extreme_pct = 45;
       }, 3, 3},
      // same 45, diff 30, ext 70: ext 40 +1, extreme block +1 +1 (flag2); flag3: 70+45-30 = 85.
      {"extreme block from the common tail", [](file_flags& f) {
         f.same_pair_pct = 45, f.diff_pair_pct = 30, f.extreme_pct = 70;
       }, 3, 3},
      // same 20, diff 70, ext 65: block without flag2 skips on; 65 < 70 within 16: near 30 +1.
      {"extreme block, busy", [](file_flags& f) {
         f.same_pair_pct = 20, f.diff_pair_pct = 70, f.extreme_pct = 65, f.near_extreme_pct = 30;
       }, 1, 2},
      // As above with same 40: ext 40 +1; block with flag2 +1; near 30 +1.
      {"extreme block, busy, flag2", [](file_flags& f) {
         f.same_pair_pct = 40, f.diff_pair_pct = 70, f.extreme_pct = 65, f.near_extreme_pct = 30;
       }, 3, 3},
      // same 10, diff 80, ext 70: skip; diff - ext 10: near 50 +2, 70 +3.
      {"near band 50", [](file_flags& f) {
         f.same_pair_pct = 10, f.diff_pair_pct = 80, f.extreme_pct = 70, f.near_extreme_pct = 50;
       }, 2, 3},
      {"near band 70", [](file_flags& f) {
         f.same_pair_pct = 10, f.diff_pair_pct = 80, f.extreme_pct = 70, f.near_extreme_pct = 70;
       }, 3, 3},
      // ext far below diff: the last near-extreme rule: 25 +1, 70 +2.
      {"near-extreme 25, photo", [](file_flags& f) { f.diff_pair_pct = 90, f.near_extreme_pct = 25; }, 1, 2},
      {"near-extreme 70, photo", [](file_flags& f) { f.diff_pair_pct = 90, f.near_extreme_pct = 70; }, 2, 3},
      // same 50, diff 10: nothing from the neighbours; nop 85: +1 (diff below 15), +2 (flag4, 80).
      {"translucent 85", [](file_flags& f) {
         f.same_pair_pct = 50, f.diff_pair_pct = 10, f.non_opaque_pct = 85;
       }, 3, 3},
      {"translucent 72", [](file_flags& f) {
         f.same_pair_pct = 50, f.diff_pair_pct = 10, f.non_opaque_pct = 72;
       }, 2, 3},
      {"translucent 65", [](file_flags& f) {
         f.same_pair_pct = 50, f.diff_pair_pct = 10, f.non_opaque_pct = 65;
       }, 1, 2},
      {"16384 pixels +2", [](file_flags& f) { f.pixel_count = 16384; }, 2, 3},
      {"36864 pixels +1", [](file_flags& f) { f.pixel_count = 36864; }, 1, 2},
      {"36865 pixels", [](file_flags& f) { f.pixel_count = 36865; }, 0, 2},
      // Animated: 4500 colours +1 (below 5120), +1 (at most 8191).
      {"animated 4500 colours", [](file_flags& f) { f.animated = 1, f.colour_count = 4500; }, 2, 3},
      {"animated grey", [](file_flags& f) { f.animated = 1, f.colour_count = 4500, f.is_grey = 1; }, 0, 2},
      {"animated to grey", [](file_flags& f) { f.animated = 1, f.colour_count = 8000, f.to_grey = 1; }, 0, 2},
      {"smooth image", [](file_flags& f) { f.smooth_image = 1; }, 2, 3},
      // Lossless overrides.
      {"few colours", [](file_flags& f) { f.few_colours = 1, f.colour_count = 12; }, 2, 1},
      {"soft alpha", [](file_flags& f) { f.soft_alpha = 1; }, 0, 1},
      {"few colours, resized", [](file_flags& f) { f.few_colours = 1, f.colour_count = 12, f.resize_target = 64; }, 2, 3},
      {"soft alpha, resized", [](file_flags& f) { f.soft_alpha = 1, f.resize_target = 64; }, 0, 2},
      {"animated palette", [](file_flags& f) { f.animated = 1, f.colour_type = 3; }, 1, 1},
      {"animated 256 colours", [](file_flags& f) { f.animated = 1, f.colour_count = 256; }, 3, 1},
      {"animated 256 colours, resized", [](file_flags& f) {
         f.animated = 1, f.colour_count = 256, f.resize_target = 10;
       }, 3, 3},
  };
  // Whenever a case wrongly reached the trial quantisation, one colour would change its result.
  for (const Case& c : cases) {
    file_flags ff = plain_record();
    c.set(ff);
    ff.width = ff.pixel_count;
    ff.height = 1;
    const std::vector<unsigned char> px = one_colour(ff.pixel_count);
    choose_mode(px.data(), &ff);
    EXPECT_EQ(ff.lossy_score, c.score) << c.what;
    EXPECT_EQ(ff.mode, c.mode) << c.what;
  }
}

TEST(ChooseMode, PaletteDecisionForModeratelyColourfulImages) {
  // 5000 colours, flag4, score at most 1 before the result: t = min(same + nop, 100) - diff.
  struct Case {
    const char* what;
    uint64_t same, diff, nop;
    uint8_t smooth, to_grey, is_grey;
    bool spread;  // the pixels the trial sees
    uint8_t score, mode;
  };
  const std::vector<Case> cases = {
      // same 60, diff 10: +1; t = 100 - 10 = 90: +2, palette without a trial.
      {"t 90", 60, 10, 50, 0, 0, 0, false, 3, 3},
      // t = 90 - 10 = 80: +1, score 2: palette.
      {"t 80", 60, 10, 30, 0, 0, 0, false, 2, 3},
      // same 35, diff 10: score 0; t = 80 makes it exactly 1: the trial decides.
      {"t 80, score 1, trial keeps one colour", 35, 10, 55, 0, 0, 0, false, 2, 3},
      {"t 80, score 1, trial needs 256", 35, 10, 55, 0, 0, 0, true, 1, 2},
      // t below 80.
      {"t 50, trial keeps one colour", 60, 10, 0, 0, 0, 0, false, 2, 3},
      {"t 50, trial needs 256", 60, 10, 0, 0, 0, 0, true, 1, 2},
      {"t 50, trial needs 256, smooth", 60, 10, 0, 1, 0, 0, true, 2, 3},
      {"t 90, smooth", 60, 10, 50, 1, 0, 0, false, 2, 3},
      // Turned grey, or grey: the plain rule alone.
      {"to grey", 60, 10, 0, 0, 1, 0, false, 1, 2},
      {"grey", 60, 10, 0, 0, 0, 1, false, 1, 2},
  };
  const auto one = one_colour(100000);
  const auto spread = spread_colours(100000);
  for (const Case& c : cases) {
    file_flags ff = plain_record();
    ff.colour_count = 5000;
    ff.same_pair_pct = c.same, ff.diff_pair_pct = c.diff, ff.non_opaque_pct = uint8_t(c.nop);
    ff.smooth_image = c.smooth, ff.to_grey = c.to_grey, ff.is_grey = c.is_grey;
    choose_mode(c.spread ? spread.data() : one.data(), &ff);
    EXPECT_EQ(ff.lossy_score, c.score) << c.what;
    EXPECT_EQ(ff.mode, c.mode) << c.what;
  }
}

// The driver's statistics chain on a PNG file, as far as it reaches the mode choice. Steps that
// rewrite pixels (flattening, snapping near black and white) or probe smoothness are not part
// of these images' paths; the chain checks that.
file_flags statistics_chain(const bytes& file, const std::string& what) {
  file_flags ff = automatic_record(uint32_t(file.size()));
  mirnpng::State state;
  EXPECT_EQ(analyse_png(file, &state, &ff), 0u) << what;
  std::vector<unsigned char> px;
  uint32_t w = 0, h = 0;
  EXPECT_EQ(mirnpng::decode(px, w, h, state, file), 0u) << what;
  if (px.size() != size_t(ff.pixel_count) * 4) {
    ADD_FAILURE() << what << ": decode";
    return ff;
  }
  note_colour_type(0, &state, &ff);
  gather_alpha_stats(px.data(), &ff);
  if (ff.colour_type == 3 && ff.trns_length) count_trns_alpha(&state, &ff);
  EXPECT_FALSE(ff.alpha_all_high && ff.non_opaque_count) << what << ": would be flattened first";
  check_greyscale(px.data(), &ff);
  choose_colour_type(px.data(), &state, &ff);
  gather_pixel_stats(px.data(), &ff);
  EXPECT_LE(ff.near_extreme_pct, 14u) << what << ": would be snapped first";
  reconcile_alpha_flag(&ff);
  reconcile_metadata_flags(&ff);
  EXPECT_FALSE(ff.diff_pair_pct > 80 && ff.pixel_count > 589823) << what << ": would be probed first";
  choose_mode(px.data(), &ff);
  return ff;
}

template <typename F>
bytes synthetic_png(uint32_t w, uint32_t h, F pixel) {
  bytes rows;
  rows.reserve(size_t(h) * (1 + 4 * size_t(w)));
  for (uint32_t y = 0; y < h; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      const std::array<unsigned char, 4> p = pixel(x, y);
      rows.insert(rows.end(), p.begin(), p.end());
    }
  }
  return png_fixtures::simple_png(w, h, 8, 6, rows);
}

TEST(ChooseMode, SyntheticImages) {
  struct Case {
    const char* what;
    bytes file;
    uint8_t mode;
  };
  const std::vector<Case> cases = {
      // Two colours: few colours, lossless.
      {"two-colour logo", synthetic_png(200, 120, [](uint32_t x, uint32_t y) {
         const bool ink = (x / 20 + y / 20) % 3 == 0;
         return ink ? std::array<unsigned char, 4>{200, 20, 40, 255} : std::array<unsigned char, 4>{255, 255, 255, 255};
       }), 1},
      // 65536 colours in steps of one: photo-like, nothing scores: posterise.
      {"gradient", synthetic_png(256, 256, [](uint32_t x, uint32_t y) {
         return std::array<unsigned char, 4>{(unsigned char)x, (unsigned char)y, 128, 255};
       }), 2},
      // Smooth colours hidden under alpha 0 around an opaque core: soft alpha, lossless.
      {"icon over hidden colours", synthetic_png(64, 64, [](uint32_t x, uint32_t y) {
         const bool core = x >= 28 && x < 36 && y >= 28 && y < 36;
         return std::array<unsigned char, 4>{(unsigned char)(2 * x), (unsigned char)(3 * y), 50,
                                             (unsigned char)(core ? 255 : 0)};
       }), 1},
      // 10,000 opaque pixels in 1,000 colours: +1 (colours) and +2 (size) whatever the layout.
      {"1000 colours in runs", synthetic_png(100, 100, [](uint32_t x, uint32_t y) {
         const uint32_t c = (y * 100 + x) / 10;
         return std::array<unsigned char, 4>{(unsigned char)c, (unsigned char)(c >> 8), 9, 255};
       }), 3},
      {"1000 colours scattered", synthetic_png(100, 100, [](uint32_t x, uint32_t y) {
         const uint32_t c = (y * 100 + x) * 7919 % 1000;
         return std::array<unsigned char, 4>{(unsigned char)(c * 37), (unsigned char)(c >> 2), (unsigned char)c, 255};
       }), 3},
  };
  for (const Case& c : cases) {
    const file_flags ff = statistics_chain(c.file, c.what);
    EXPECT_EQ(ff.mode, c.mode) << c.what << " (score " << int(ff.lossy_score) << ")";
  }
}

TEST(ChooseMode, CorpusImages) {
  TARNO_NEEDS_CORPUS();
  const std::string dir = tarno_test::corpus_dir("png");
  struct Case {
    const char* name;
    const char* why;
    uint8_t mode;
  };
  const std::vector<Case> cases = {
      {"pil_hopper_bw_500.png", "2-colour image: few colours", 1},
      {"kodim23.png", "photo, 8193+ colours, busy: nothing scores", 2},
      {"kodim02.png", "photo", 2},
      {"pil_hopper.png", "small photo: +2 for 16384 pixels", 3},
      {"tango_icon_128.png", "icon with soft alpha edges: 2766 colours +1, 16384 pixels +2", 3},
      {"lorem_ipsum_screenshot.png", "grey text screenshot: flat and extreme", 3},
      {"transparency_demo.png", "alpha gradient, 152 colours", 3},
  };
  for (const Case& c : cases) {
    bytes file;
    ASSERT_TRUE(tarno_test::read_file(dir + "/" + c.name, file)) << c.name;
    const file_flags ff = statistics_chain(file, c.name);
    EXPECT_EQ(ff.mode, c.mode) << c.name << ": " << c.why << " (score " << int(ff.lossy_score) << ")";
  }
}

}  // namespace
