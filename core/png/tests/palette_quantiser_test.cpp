#include "core/png/palette_quantiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/png/tests/quantiser_fixtures.h"

namespace {

using namespace quant_fixtures;

struct result {
  int slots = 0;
  bytes indices, palette;
};

result quantise(const image& im, uint16_t n, uint8_t quality, uint8_t animated = 0) {
  result r;
  r.indices.assign(im.pixels(), 0xEE);
  r.palette.assign(1024, 0xEE);
  const int bytes_written = quantize_to_palette(im.rgba.data(), r.indices.data(), r.palette.data(), im.width,
                                                im.height, n, quality, animated, 0);
  EXPECT_EQ(bytes_written % 4, 0);
  r.slots = bytes_written / 4;
  return r;
}

int trial_slots(const image& im, uint16_t n, uint8_t quality, uint8_t animated = 0) {
  return quantize_to_palette(im.rgba.data(), nullptr, nullptr, im.width, im.height, n, quality, animated, 1);
}

// What every result must satisfy: at most n slots, each a distinct colour of the image, every
// index in range, and every pixel mapped to a slot nearest to it in the weighted space.
void check_result(const image& im, const result& r, uint16_t n, size_t nearest_samples = SIZE_MAX) {
  ASSERT_GE(r.slots, 1);
  ASSERT_LE(r.slots, n > 256 ? 256 : n);
  std::unordered_map<uint32_t, std::vector<unsigned char>> colours;  // key -> first pixel of that key
  for (size_t i = 0; i < im.pixels(); ++i) {
    const unsigned char* p = &im.rgba[4 * i];
    colours.emplace(key_of(p), std::vector<unsigned char>(p, p + 4));
  }
  std::unordered_set<uint32_t> seen;
  for (int k = 0; k < r.slots; ++k) {
    const unsigned char* e = &r.palette[4 * k];
    const uint32_t key = key_of(e);
    auto it = colours.find(key);
    ASSERT_NE(it, colours.end()) << "slot " << k << " is not a colour of the image";
    // The transparent colour keeps the R, G, B of the first transparent pixel.
    EXPECT_EQ(0, std::memcmp(e, it->second.data(), 4)) << "slot " << k;
    EXPECT_TRUE(seen.insert(key).second) << "slot " << k << " repeats a colour";
  }
  if (r.slots < 256) {
    EXPECT_EQ(r.palette[4 * r.slots], 0xEE) << "palette written past its slots";
  }
  const size_t step = nearest_samples >= im.pixels() ? 1 : im.pixels() / nearest_samples;
  for (size_t i = 0; i < im.pixels(); ++i) {
    ASSERT_LT(r.indices[i], r.slots) << "pixel " << i;
    if (i % step) continue;
    const unsigned char* p = &im.rgba[4 * i];
    int best = INT_MAX;
    for (int k = 0; k < r.slots; ++k) best = std::min(best, weighted_distance(p, &r.palette[4 * k]));
    ASSERT_EQ(weighted_distance(p, &r.palette[4 * r.indices[i]]), best) << "pixel " << i << " not at its nearest";
  }
}

size_t distinct_keys(const image& im) {
  std::vector<uint32_t> k = keys_of(im);
  std::sort(k.begin(), k.end());
  return size_t(std::unique(k.begin(), k.end()) - k.begin());
}

// An image of few colours: every one kept exactly; transparent pixels of any RGB count as one.
TEST(Quantiser, FewColoursKeptExactly) {
  image im{37, 23, bytes(37 * 23 * 4)};
  const unsigned char colours[6][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 128},
                                       {9, 9, 9, 0},     {200, 1, 1, 0},   {17, 34, 51, 1}};
  for (size_t i = 0; i < im.pixels(); ++i) std::memcpy(&im.rgba[4 * i], colours[(i * 5 + i / 7) % 6], 4);
  ASSERT_EQ(distinct_keys(im), 5u);  // two transparent colours are one
  for (uint16_t n : {5, 16, 256}) {
    result r = quantise(im, n, 95);
    ASSERT_EQ(r.slots, 5) << "n " << n;
    check_result(im, r, n);
    for (size_t i = 0; i < im.pixels(); ++i) {
      const unsigned char* p = &im.rgba[4 * i];
      const unsigned char* e = &r.palette[4 * r.indices[i]];
      if (p[3] == 0)
        EXPECT_EQ(e[3], 0);
      else
        ASSERT_EQ(0, std::memcmp(p, e, 4)) << "pixel " << i;
    }
    EXPECT_EQ(trial_slots(im, n, 95), 5);
  }
  // At any quality: with at most 256 colours, every colour used by more pixels than there are
  // colours is taken before the stop rule is ever consulted.
  result low = quantise(im, 256, 10);
  EXPECT_EQ(low.slots, 5);
  check_result(im, low, 256);
}

// Two flat colours and 198 rare ones near them: at a low quality the error of the rare ones stays
// under the budget once the flats are in. When the palette has room for every colour they are all
// kept all the same (the quantiser leaves its own output unchanged); when it has not, the budget
// still ends the choice early.
TEST(Quantiser, EveryColourKeptWhenThePaletteHoldsThemAll) {
  image im{100, 60, bytes(100 * 60 * 4)};
  for (size_t i = 0; i < im.pixels(); ++i) {
    unsigned char* p = &im.rgba[4 * i];
    const bool left = i % 100 < 50;
    p[0] = left ? 40 : 200, p[1] = left ? 60 : 190, p[2] = left ? 90 : 180, p[3] = 255;
  }
  for (int k = 1; k <= 198; ++k) {
    unsigned char* p = &im.rgba[4 * (k * 29)];
    p[0] = uint8_t(40 + k % 5), p[1] = uint8_t(60 + k / 5 % 5), p[2] = uint8_t(90 + k / 25), p[3] = 255;
  }
  ASSERT_EQ(distinct_keys(im), 200u);
  for (uint8_t q : {10, 50, 90}) {
    for (uint16_t n : {200, 256}) {
      result r = quantise(im, n, q);
      ASSERT_EQ(r.slots, 200) << "quality " << int(q) << " n " << n;
      for (size_t i = 0; i < im.pixels(); ++i)
        ASSERT_EQ(0, std::memcmp(&im.rgba[4 * i], &r.palette[4 * r.indices[i]], 4)) << "pixel " << i;
    }
    EXPECT_LT(trial_slots(im, 150, q), 150) << "quality " << int(q);
  }
}

TEST(Quantiser, GrayRampOfAllLevelsAtHighQualityKeepsEveryLevel) {
  image im{256, 4, bytes(256 * 4 * 4)};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      unsigned char* p = &im.rgba[(y * 256 + x) * 4];
      p[0] = p[1] = p[2] = (unsigned char)x;
      p[3] = 255;
    }
  result r = quantise(im, 256, 99);
  ASSERT_EQ(r.slots, 256);
  for (size_t i = 0; i < im.pixels(); ++i) ASSERT_EQ(0, std::memcmp(&im.rgba[4 * i], &r.palette[4 * r.indices[i]], 4));
}

// Many colours: the palette fills up to n at quality 95 and above, a lower quality never keeps
// more, and the animation flag's lighter weights at low quality never keep more either.
TEST(Quantiser, StopRuleFollowsQuality) {
  struct picture {
    const char* name;
    image im;
  } pictures[] = {{"gradient", gradient(300, 200, true)}, {"ui", ui_like(300, 200)}};
  for (const picture& pic : pictures) {
    SCOPED_TRACE(pic.name);
    const image& im = pic.im;
    ASSERT_GT(distinct_keys(im), 400u);
    for (uint16_t n : {16, 64, 256}) {
      int previous = INT_MAX;
      for (uint8_t q : {100, 95, 90, 70, 40, 10}) {
        result r = quantise(im, n, q);
        check_result(im, r, n);
        if (q >= 95) {
          EXPECT_EQ(r.slots, n) << "quality " << int(q);
        }
        EXPECT_LE(r.slots, previous) << "n " << n << " quality " << int(q);
        EXPECT_EQ(trial_slots(im, n, q), r.slots);
        EXPECT_LE(trial_slots(im, n, q, 1), r.slots);
        previous = r.slots;
      }
    }
  }
  // Flat areas with rare near colours: once the flats are in, the error is under the budget and
  // the choice ends long before the palette is full, later at a higher quality.
  const image ui = ui_like(300, 200);
  const int q20 = trial_slots(ui, 256, 20), q90 = trial_slots(ui, 256, 90);
  std::printf("ui picture: %d slots at quality 20, %d at quality 90\n", q20, q90);
  EXPECT_LT(q20, 64);
  EXPECT_LT(q20, q90);
  EXPECT_LT(q90, 256);
  EXPECT_LT(trial_slots(ui, 256, 30, 1), trial_slots(ui, 256, 30, 0));
  // From quality 50 up the animation flag changes nothing.
  EXPECT_EQ(trial_slots(ui, 256, 60, 1), trial_slots(ui, 256, 60, 0));
}

TEST(Quantiser, TrialWritesNothingAndCountsSlots) {
  const image im = gradient(64, 64);
  bytes indices(im.pixels(), 0x5A), palette(1024, 0x5A);
  const int slots = quantize_to_palette(im.rgba.data(), indices.data(), palette.data(), 64, 64, 256, 90, 0, 1);
  EXPECT_EQ(slots, quantise(im, 256, 90).slots);
  EXPECT_TRUE(std::all_of(indices.begin(), indices.end(), [](unsigned char b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(palette.begin(), palette.end(), [](unsigned char b) { return b == 0x5A; }));
}

TEST(Quantiser, AllTransparentAndDegenerateSizes) {
  image im = gradient(40, 30);
  for (size_t i = 0; i < im.pixels(); ++i) im.rgba[4 * i + 3] = 0;
  result r = quantise(im, 256, 90);
  ASSERT_EQ(r.slots, 1);
  EXPECT_EQ(0, std::memcmp(&r.palette[0], &im.rgba[0], 3)) << "RGB of the first transparent pixel";
  EXPECT_EQ(r.palette[3], 0);
  EXPECT_TRUE(std::all_of(r.indices.begin(), r.indices.end(), [](unsigned char b) { return b == 0; }));

  // No pixels: no slots, nothing written.
  bytes palette(1024, 0x77);
  EXPECT_EQ(quantize_to_palette(im.rgba.data(), nullptr, palette.data(), 0, 30, 256, 90, 0, 0), 0);
  EXPECT_EQ(quantize_to_palette(im.rgba.data(), nullptr, palette.data(), 40, 0, 256, 90, 0, 1), 0);
  EXPECT_EQ(palette[0], 0x77);

  // One pixel; and palette sizes outside 1..256 are held to that range.
  image one{1, 1, {1, 2, 3, 4}};
  r = quantise(one, 256, 90);
  ASSERT_EQ(r.slots, 1);
  EXPECT_EQ(0, std::memcmp(r.palette.data(), one.rgba.data(), 4));
  const image many = gradient(50, 50);
  r = quantise(many, 0, 95);
  EXPECT_EQ(r.slots, 1);
  check_result(many, r, 1);
  r = quantise(many, 1000, 95);
  EXPECT_EQ(r.slots, 256);
  check_result(many, r, 256);
}

// With at most 256 colours every colour used more often than the colour count qualifies for the
// first choice; a small palette must still get no more slots than asked.
TEST(Quantiser, FirstChoiceNeverOverfillsThePalette) {
  image im{100, 60, bytes(100 * 60 * 4)};
  for (size_t i = 0; i < im.pixels(); ++i) {
    const unsigned c = unsigned(i % 40);  // 40 colours, 150 pixels each
    unsigned char px[4] = {(unsigned char)(c * 6), (unsigned char)(255 - c * 5), (unsigned char)(c * 3), 255};
    std::memcpy(&im.rgba[4 * i], px, 4);
  }
  for (uint16_t n : {1, 2, 8, 39, 40}) {
    result r = quantise(im, n, 95);
    EXPECT_EQ(r.slots, n);
    check_result(im, r, n);
    EXPECT_EQ(trial_slots(im, n, 95), n);
  }
}

// Priorities of colours with millions of pixels far from the palette exceed 32 bits; they must
// still rank above a colour of a few pixels (and land in the top bucket, not a wrapped one).
TEST(Quantiser, HugeCountsRankAboveSmallOnes) {
  const uint32_t w = 4096, h = 4096;
  image im{w, h, bytes(size_t(w) * h * 4)};
  const size_t total = im.pixels();
  // 300 near-white colours of ~44,000 pixels each (13.4 M pixels in all), 2.8 M transparent
  // pixels (the most frequent colour, so slot 0), and a few hundred black ones.
  for (size_t i = 0; i < total; ++i) {
    unsigned char* p = &im.rgba[4 * i];
    if (i < 2800000) {
      p[0] = p[1] = p[2] = p[3] = 0;
    } else if (i < 2800000 + 500) {
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    } else {
      const unsigned c = unsigned(i % 300);
      p[0] = (unsigned char)(255 - c % 6);
      p[1] = (unsigned char)(255 - (c / 6) % 5);
      p[2] = (unsigned char)(255 - c / 30);
      p[3] = 255;
    }
  }
  result r = quantise(im, 2, 100);
  ASSERT_EQ(r.slots, 2);
  EXPECT_EQ(r.palette[3], 0) << "slot 0 is the most frequent colour";
  EXPECT_GE(r.palette[4], 245) << "slot 1 should be one of the near-white colours, not black";
  EXPECT_EQ(r.palette[7], 255);
}

// quant_add_centre against a plain recomputation: distances, nearest slots and the 64-bit error
// total, with counts large enough that count x distance passes 32 bits (their sum stays within
// the 32-bit pixel count, as in an image), over lengths around the eight-colour steps.
TEST(Quantiser, AddCentreMatchesRecomputation) {
  std::mt19937 rng(7);
  for (size_t n : {1u, 7u, 8u, 9u, 31u, 1000u}) {
    std::vector<uint8_t> w[4];
    for (auto& v : w) {
      v.resize(n);
      for (auto& x : v) x = uint8_t(rng());
    }
    std::vector<uint32_t> counts(n);
    for (size_t i = 0; i < n; ++i) counts[i] = i % 5 == 2 && i < 15 ? 1200000000u + rng() % 1000 : rng() % 1000 + 1;
    std::vector<int32_t> best(n, INT32_MAX);
    std::vector<uint8_t> nearest(n, 0);
    uint32_t slots[256];
    int64_t total = 0;
    std::vector<uint32_t> centres;
    for (int round = 0; round < 12 && centres.size() < n; ++round) {
      const uint32_t c = uint32_t(rng() % n);
      if (std::find(centres.begin(), centres.end(), c) != centres.end()) continue;
      const uint32_t slot = uint32_t(centres.size());
      quant_add_centre(w[0].data(), w[1].data(), w[2].data(), w[3].data(), counts.data(), c, slot, n, best.data(),
                       nearest.data(), slots, &total);
      centres.push_back(c);
      ASSERT_EQ(slots[slot], c);
      int64_t expected_total = 0;
      for (size_t i = 0; i < n; ++i) {
        int32_t d_best = INT32_MAX;
        uint32_t s_best = 0;
        for (uint32_t s = 0; s < centres.size(); ++s) {
          int32_t d = 0;
          for (int j = 0; j < 4; ++j) d += (int(w[j][i]) - w[j][centres[s]]) * (int(w[j][i]) - w[j][centres[s]]);
          if (d < d_best || centres[s] == i) d_best = d, s_best = s;
          if (centres[s] == i) break;
        }
        ASSERT_EQ(best[i], d_best) << "n " << n << " colour " << i;
        ASSERT_EQ(nearest[i], s_best) << "n " << n << " colour " << i;
        expected_total += int64_t(counts[i]) * d_best;
      }
      // The first slot starts from "infinitely far"; from then on the total is the plain sum.
      if (slot > 0) {
        ASSERT_EQ(total, expected_total) << "n " << n << " slot " << slot;
      }
      total = expected_total;
    }
  }
}

TEST(Quantiser, PaletteSizeAfterResize) {
  struct row {
    uint32_t colours;
    uint8_t quality;
    uint16_t expected;
  } rows[] = {{20, 80, 128}, {20, 60, 48},  {20, 75, 88},  {20, 85, 168}, {20, 90, 208}, {20, 95, 256},
              {29, 74, 48},  {30, 74, 48},  {100, 90, 160}, {100, 95, 256}, {160, 90, 256}, {161, 50, 256},
              {1000, 10, 256}, {0, 99, 256}};
  for (const row& t : rows) {
    file_flags ff{};
    ff.mode = 3;
    ff.resize_target = 500;
    ff.palette_size = 7;
    ff.colour_count = t.colours;
    ff.quality = t.quality;
    choose_palette_size(&ff);
    EXPECT_EQ(ff.palette_size, t.expected) << t.colours << " colours at quality " << int(t.quality);
  }
  // Only after a resize, and only in palette mode.
  file_flags ff{};
  ff.mode = 3;
  ff.palette_size = 256;
  ff.colour_count = 20;
  ff.quality = 80;
  choose_palette_size(&ff);
  EXPECT_EQ(ff.palette_size, 256);
  ff.mode = 2;
  ff.resize_target = 500;
  choose_palette_size(&ff);
  EXPECT_EQ(ff.palette_size, 256);
}

TEST(Quantiser, StepForCountAndInPlace) {
  EXPECT_EQ(quant_step_for_count(0), 1023);
  EXPECT_EQ(quant_step_for_count(1), 1023);
  EXPECT_EQ(quant_step_for_count(2), 511);
  EXPECT_EQ(quant_step_for_count(1000), 0);
  EXPECT_EQ(quant_step_for_count(1024), 0);
  EXPECT_EQ(quant_step_for_count(1025), 0);

  image im = gradient(80, 60, true);
  result r = quantise(im, 32, 95);
  file_flags ff{};
  ff.width = 80;
  ff.height = 60;
  ff.palette_size = 32;
  ff.quality = 95;
  bytes px = im.rgba;
  quantize_in_place(px.data(), &ff);
  for (size_t i = 0; i < im.pixels(); ++i) {
    unsigned char e[4];
    std::memcpy(e, &r.palette[4 * r.indices[i]], 4);
    if (e[3] == 0) e[0] = e[1] = e[2] = 0;
    ASSERT_EQ(0, std::memcmp(&px[4 * i], e, 4)) << "pixel " << i;
  }
}

// Photos and UI images of the corpus.
TEST(Quantiser, CorpusImages) {
  const char* names[] = {"kodim23.png", "cat_photo_rgba_gama_srgb.png", "lorem_ipsum_screenshot.png",
                         "tango_icon_128.png", "pil_transparent.png", "transparency_demo.png",
                         "lorem_ipsum_palette.png", "pil_pil123rgba.png"};
  TARNO_NEEDS_CORPUS();
  int tested = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const image im = corpus_image(name);
    ASSERT_GT(im.pixels(), 0u) << "cannot read " << name;
    ++tested;
    const size_t colours = distinct_keys(im);
    for (uint16_t n : {256, 48}) {
      int previous = INT_MAX;
      for (uint8_t q : {95, 80, 40}) {
        result r = quantise(im, n, q);
        check_result(im, r, n, 20000);
        EXPECT_LE(r.slots, previous);
        previous = r.slots;
        if (q >= 95) {
          EXPECT_EQ(size_t(r.slots), std::min<size_t>(colours, n));
        }
        if (q >= 95 && colours <= n) {
          for (size_t i = 0; i < im.pixels(); ++i)
            ASSERT_EQ(key_of(&im.rgba[4 * i]), key_of(&r.palette[4 * r.indices[i]])) << "pixel " << i;
        }
      }
    }
  }
  EXPECT_EQ(tested, int(sizeof(names) / sizeof(names[0])));
}

// The largest images of the corpus, timed (the report of the run shows the times).
TEST(Quantiser, LargestCorpusImagesTimed) {
  const char* names[] = {"exoplanet_diagram_rgb.png", "pil_itxt_chunks.png", "paletted_photo_2048.png",
                         "weld_16bit.png"};
  TARNO_NEEDS_CORPUS();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const image im = corpus_image(name);
    ASSERT_GT(im.pixels(), 0u) << "cannot read " << name;
    for (uint8_t q : {95, 70}) {
      result r;
      const auto t0 = std::chrono::steady_clock::now();
      r = quantise(im, 256, q);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      check_result(im, r, 256, 5000);
      const std::string note = std::string(name) + " q" + std::to_string(q) + ": " + std::to_string(im.width) + "x" +
                               std::to_string(im.height) + ", " + std::to_string(distinct_keys(im)) + " colours, " +
                               std::to_string(r.slots) + " slots, " + std::to_string(int(ms)) + " ms";
      RecordProperty(std::string(name) + "_q" + std::to_string(q), note);
      std::printf("%s\n", note.c_str());
    }
  }
}

}  // namespace
