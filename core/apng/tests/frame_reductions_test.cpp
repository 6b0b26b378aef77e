/*
 * Tests the reductions applied to frames before writing. reduce_frame_colours chooses a smaller
 * colour type under the colour_types and transparent_rule options; clear_transparent_colour,
 * merge_identical_frames and choose_transparent_key are tested too, along with the sort order of
 * compare_palette_entries. Most tests build frames with rgba_frames or keyed_rgb_frame and record
 * what they show with shown_all. They then reduce the frames and check both the chosen type and
 * that every frame still shows the same pixels. Type, palette and tRNS checks read the first
 * frame.
 */
#include "core/apng/frame_reductions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/apng/tests/reduced_frames.h"

namespace {

using namespace reduced_frames;

// RGBA frames from a list of colours: pixel i of frame k takes colours[(i * 7 + k * 3) % n].
std::vector<ReducedFrame> rgba_frames(const std::vector<std::array<unsigned char, 4>>& colours, int count,
                                      uint32_t w = 16, uint32_t h = 16) {
  std::vector<ReducedFrame> frames;
  for (int k = 0; k < count; ++k) {
    bytes p;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      // Steps of 7 across pixels and 3 across frames, so that neighbouring frames differ.
      const auto& c = colours[(i * 7 + size_t(k) * 3) % colours.size()];
      p.insert(p.end(), c.begin(), c.end());
    }
    frames.push_back(make_frame(w, h, 6, p));
  }
  return frames;
}

// A 16 x 10 RGB frame keyed on 7, 8, 9: `rgb` as given, or 150 opaque greys then pixels of the key.
ReducedFrame keyed_rgb_frame(bytes rgb = {}) {
  if (rgb.empty()) {
    for (int i = 0; i < 160; ++i) {
      // The first 150 pixels are greys 20 to 169; the last 10 pixels are the key colour.
      const unsigned char v = (unsigned char)(i + 20);
      if (i < 150) rgb.insert(rgb.end(), {v, v, v});
      else rgb.insert(rgb.end(), {7, 8, 9});
    }
  }
  ReducedFrame f = make_frame(16, 10, 2, rgb);
  // The key 7, 8, 9 as three 16-bit big-endian samples.
  const unsigned char key[6] = {0, 7, 0, 8, 0, 9};
  memcpy(f.trns, key, 6);
  f.trns_count = 6;
  return f;
}

TEST(ReduceFrameColours, GreyNeedsMoreThan128GreyValues) {
  // Grey values 0 to n - 1: 128 greys give a palette, and 129 turn the frames to grey with a key.
  for (int n : {128, 129}) {
    std::vector<std::array<unsigned char, 4>> colours;
    for (int i = 0; i < n; ++i) colours.push_back({(unsigned char)i, (unsigned char)i, (unsigned char)i, 255});
    std::vector<ReducedFrame> frames = rgba_frames(colours, 2);
    const std::vector<bytes> before = shown_all(frames);
    reduce_frame_colours(frames);
    EXPECT_EQ(frames[0].colour_type, n == 129 ? 0u : 3u) << n;
    EXPECT_EQ(frames[0].bytes_per_pixel, 1u);
    // No reduction may change what a frame shows.
    EXPECT_EQ(shown_all(frames), before);
    if (n == 129) {
      // The first unused grey (129) is the key, used by no pixel.
      EXPECT_EQ(frames[0].trns_count, 2);
      EXPECT_EQ(frames[0].trns[1], 129);
    }
  }
}

TEST(ReduceFrameColours, AnOpaquePaletteGetsAnUnusedTransparentEntryFirst) {
  std::vector<std::array<unsigned char, 4>> colours;
  // 200 opaque colours: the palette gets 201 entries, with entry 0 transparent and used by no
  // pixel, so every index is at least 1.
  for (int i = 0; i < 200; ++i) colours.push_back({(unsigned char)i, (unsigned char)(i * 3), 9, 255});
  std::vector<ReducedFrame> frames = rgba_frames(colours, 2);
  const std::vector<bytes> before = shown_all(frames);
  reduce_frame_colours(frames);
  ASSERT_EQ(frames[0].colour_type, 3u);
  EXPECT_EQ(frames[0].palette_count, 201);
  EXPECT_EQ(frames[0].trns_count, 1);
  EXPECT_EQ(frames[0].trns[0], 0);
  for (const ReducedFrame& f : frames)
    for (size_t i = 0; i < f.byte_size(); ++i) EXPECT_NE(f.pixels()[i], 0);
  EXPECT_EQ(shown_all(frames), before);

  colours.clear();
  // 256 colours fill the palette and leave no room for a transparent entry, so no tRNS is written.
  for (int i = 0; i < 256; ++i) colours.push_back({(unsigned char)i, 1, 2, 255});
  frames = rgba_frames(colours, 1, 16, 16);
  reduce_frame_colours(frames);
  ASSERT_EQ(frames[0].colour_type, 3u);
  EXPECT_EQ(frames[0].palette_count, 256);
  EXPECT_EQ(frames[0].trns_count, 0);
}

TEST(ReduceFrameColours, FreeTransparentColoursAreOnePaletteEntry) {
  // Translucent colours (so no key can serve) beside fully transparent pixels in five colours, as
  // RGBA and as grey + alpha frames: where those colours are free the palette holds them as one
  // entry, 0, 0, 0, 0; else each keeps its own.
  struct Case {
    uint32_t type;
    bool free;
    int entries;
  } cases[] = {{6, false, 8}, {6, true, 4}, {4, false, 8}, {4, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << (c.free ? " free" : " kept"));
    const uint32_t bpp = c.type == 6 ? 4 : 2;
    std::vector<ReducedFrame> frames;
    for (int k = 0; k < 2; ++k) {
      bytes p;
      for (int i = 0; i < 64; ++i) {
        // Eight values in each frame: 10 to 14 fully transparent, 105 to 107 at alpha 128.
        const unsigned char v = (unsigned char)((i + k) % 8 < 5 ? 10 + (i + k) % 8 : 100 + (i + k) % 8);
        const unsigned char a = (i + k) % 8 < 5 ? 0 : 128;
        if (bpp == 4)
          p.insert(p.end(), {v, v, v, a});
        else
          p.insert(p.end(), {v, a});
      }
      frames.push_back(make_frame(8, 8, c.type, p));
    }
    const std::vector<bytes> before = shown_all(frames);
    reduce_frame_colours(frames, colour_types::any, c.free ? transparent_rule::as_one : transparent_rule::as_given);
    ASSERT_EQ(frames[0].colour_type, 3u);
    EXPECT_EQ(frames[0].palette_count, c.entries);
    EXPECT_EQ(shown_all(frames), before);
    if (c.free) {
      // The folded entry is black with alpha 0.
      EXPECT_EQ(bytes(frames[0].palette, frames[0].palette + 3), bytes({0, 0, 0}));
      EXPECT_EQ(frames[0].trns[0], 0);
    }
  }
}

TEST(ReduceFrameColours, ManyColoursBecomeGreyAlphaOrKeyedRgbOrStay) {
  std::mt19937 rng(5);
  // 600 random colours in 20 by 20 frames, too many for a palette. alpha_kind 1 makes every ninth
  // colour fully transparent, and 2 gives it an alpha from 1 to 200.
  auto many = [&](bool grey, int alpha_kind) {
    std::vector<std::array<unsigned char, 4>> colours;
    for (int i = 0; i < 600; ++i) {
      const unsigned char v = (unsigned char)rng(), g = grey ? v : (unsigned char)rng(), b = grey ? v : (unsigned char)rng();
      unsigned char a = 255;
      if (alpha_kind == 1 && i % 9 == 0) a = 0;
      if (alpha_kind == 2 && i % 9 == 0) a = (unsigned char)(1 + i % 200);
      colours.push_back({v, g, b, a});
    }
    return rgba_frames(colours, 3, 20, 20);
  };
  struct {
    bool grey;
    int alpha;
    uint32_t type;
  } cases[] = {{true, 2, 4}, {false, 1, 2}, {false, 0, 2}, {false, 2, 6}};
  for (const auto& c : cases) {
    std::vector<ReducedFrame> frames = many(c.grey, c.alpha);
    const std::vector<bytes> before = shown_all(frames);
    reduce_frame_colours(frames);
    EXPECT_EQ(frames[0].colour_type, c.type) << c.grey << c.alpha;
    EXPECT_EQ(shown_all(frames), before);
    if (c.type == 2) {
      // The key is the first grid colour no opaque pixel has.
      EXPECT_EQ(frames[0].trns_count, 6);
      // Every key sample is a multiple of 16.
      EXPECT_EQ(frames[0].trns[1] % 16 + frames[0].trns[3] % 16 + frames[0].trns[5] % 16, 0);
    }
  }
}

// A kept RGB profile keeps grey frames out of the grey types, a kept grey profile keeps them grey;
// every frame still shows what it showed.
TEST(ReduceFrameColours, AKeptProfileLimitsTheColourTypes) {
  // n opaque greys (every third half transparent when asked) and `hidden` fully transparent
  // pixels of colours of their own.
  auto greys = [](int n, bool translucent, int hidden = 1) {
    std::vector<std::array<unsigned char, 4>> colours;
    for (int i = 0; i < n; ++i) {
      // n greys spread evenly from 0 to 255.
      const unsigned char v = (unsigned char)(i * 255 / std::max(1, n - 1));
      colours.push_back({v, v, v, (unsigned char)(translucent && i % 3 == 0 ? 128 : 255)});
    }
    // Fully transparent pixels of colour i, 0, 0, each with a colour of its own.
    for (int i = 0; i < hidden; ++i) colours.push_back({(unsigned char)i, 0, 0, 0});
    return colours;
  };
  struct {
    const char* name;
    int greys, hidden;
    bool translucent;
    colour_types allowed;
    // any_type is the result under colour_types::any and limited_type the result under allowed.
    // 200 greys become grey with any but a palette under the RGB profile. 256 greys plus 8
    // transparent colours become grey + alpha or RGB. 20 greys become a palette or grey, or grey +
    // alpha when some are translucent.
    uint32_t any_type, limited_type;
  } cases[] = {
      {"many greys, RGB profile", 200, 1, false, colour_types::colour, 0, 3},
      {"more values than a palette, RGB profile", 256, 8, false, colour_types::colour, 4, 2},
      {"few greys, grey profile", 20, 1, false, colour_types::grey, 3, 0},
      {"few translucent greys, grey profile", 20, 1, true, colour_types::grey, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReducedFrame> any = rgba_frames(greys(c.greys, c.translucent, c.hidden), 2, 20, 20);
    std::vector<ReducedFrame> limited = rgba_frames(greys(c.greys, c.translucent, c.hidden), 2, 20, 20);
    const std::vector<bytes> before = shown_all(any);
    reduce_frame_colours(any);
    reduce_frame_colours(limited, c.allowed);
    EXPECT_EQ(any[0].colour_type, c.any_type);
    EXPECT_EQ(limited[0].colour_type, c.limited_type);
    // colour_type_allowed confirms that the limited result fits its profile.
    EXPECT_TRUE(colour_type_allowed(limited, c.allowed));
    EXPECT_EQ(shown_all(limited), before);
  }

  // A palette of grey entries, one of them half transparent: a grey profile takes grey + alpha.
  const unsigned char plte[] = {10, 10, 10, 50, 50, 50, 80, 80, 80};
  std::vector<ReducedFrame> frames;
  for (int k = 0; k < 2; ++k) {
    // Six pixels of entries 0 to 2; the last pixel of frame k is entry k.
    frames.push_back(make_frame(3, 2, 3, bytes{0, 1, 2, 1, 0, uint8_t(k)}));
    memcpy(frames.back().palette, plte, sizeof plte);
    frames.back().palette_count = 3;
    // Entry 0 is opaque, 1 half transparent, 2 fully transparent.
    frames.back().trns[0] = 255, frames.back().trns[1] = 128, frames.back().trns[2] = 0;
    frames.back().trns_count = 3;
  }
  const std::vector<bytes> before = shown_all(frames);
  // The RGB profile keeps the palette; the grey profile then turns it into grey + alpha at two
  // bytes a pixel.
  reduce_frame_colours(frames, colour_types::colour);
  EXPECT_EQ(frames[0].colour_type, 3u);
  reduce_frame_colours(frames, colour_types::grey);
  EXPECT_EQ(frames[0].colour_type, 4u);
  EXPECT_EQ(frames[1].bytes_per_pixel, 2u);
  EXPECT_EQ(shown_all(frames), before);
}

TEST(ReduceFrameColours, PalettesBecomeGreyOnlyWhenEveryUsedEntryIsOpaqueGreyOrTransparent) {
  // Entries: greys 10 and 50 opaque, colour 1, 2, 3 at alpha 128, and grey 80 at alpha 0.
  const unsigned char plte[] = {10, 10, 10, 50, 50, 50, 1, 2, 3, 80, 80, 80};
  for (int half_used : {0, 1}) {
    std::vector<ReducedFrame> frames;
    for (int k = 0; k < 2; ++k) {
      bytes idx = {0, 1, 3, 1, 0, 3};
      // Only with half_used does a pixel use the translucent colour entry, which keeps the frames
      // a palette.
      if (half_used && k == 1) idx[2] = 2;
      frames.push_back(make_frame(3, 2, 3, idx));
      memcpy(frames.back().palette, plte, sizeof plte);
      frames.back().palette_count = 4;
      frames.back().trns[0] = 255, frames.back().trns[1] = 255, frames.back().trns[2] = 128, frames.back().trns[3] = 0;
      frames.back().trns_count = 4;
    }
    const std::vector<bytes> before = shown_all(frames);
    reduce_frame_colours(frames);
    EXPECT_EQ(frames[0].colour_type, half_used ? 3u : 0u);
    EXPECT_EQ(shown_all(frames), before);
    if (!half_used) {
      EXPECT_EQ(frames[0].trns_count, 2);
      EXPECT_EQ(frames[0].trns[1], 0);  // the first grey not used: 0
      // Grey frames carry no palette.
      EXPECT_EQ(frames[0].palette_count, 0);
    }
  }
}

TEST(ReduceFrameColours, RgbAndGreyAlphaFrames) {
  // RGB with a key: 150 greys and the key -> grey with its own key.
  std::vector<ReducedFrame> frames;
  frames.push_back(keyed_rgb_frame());
  std::vector<bytes> before = shown_all(frames);
  reduce_frame_colours(frames);
  EXPECT_EQ(frames[0].colour_type, 0u);
  // Greys 20 to 169 leave 0 free as the grey key.
  EXPECT_EQ(frames[0].trns[1], 0);
  EXPECT_EQ(shown_all(frames), before);
  // Few RGB colours -> palette with the key as a transparent entry.
  bytes rgb(3 * 160, 0);
  for (size_t i = 0; i < 160; ++i) {
    // Five reds, with every seventh pixel the key colour.
    rgb[3 * i] = (unsigned char)(i % 5 * 40);
    if (i % 7 == 0) rgb[3 * i] = 7, rgb[3 * i + 1] = 8, rgb[3 * i + 2] = 9;
  }
  frames.clear();
  frames.push_back(keyed_rgb_frame(rgb));
  before = shown_all(frames);
  reduce_frame_colours(frames);
  EXPECT_EQ(frames[0].colour_type, 3u);
  // The key colour becomes entry 0, which is transparent.
  EXPECT_EQ(frames[0].trns[0], 0);
  EXPECT_EQ(shown_all(frames), before);
  // Grey + alpha: two-level alpha -> grey with a key; soft alpha -> palette.
  for (unsigned char soft : {0, 100}) {
    bytes ga;
    // Every fourth pixel has alpha soft: 0 allows a grey key, while 100 needs palette entries with
    // their own alpha.
    for (int i = 0; i < 40; ++i) ga.insert(ga.end(), {(unsigned char)(i * 3), (unsigned char)(i % 4 ? 255 : soft)});
    frames.clear();
    frames.push_back(make_frame(8, 5, 4, ga));
    before = shown_all(frames);
    reduce_frame_colours(frames);
    EXPECT_EQ(frames[0].colour_type, soft ? 3u : 0u);
    EXPECT_EQ(shown_all(frames), before);
  }
}

// "-noalpha": every conversion keeps the colours of fully transparent pixels too. A key stands
// for them only where they all share one colour that no visible pixel has, and that colour is then
// the key; otherwise the frames take a type that holds every colour.
TEST(ReduceFrameColours, KeptTransparentColoursStayInEveryConversion) {
  using colour = std::array<unsigned char, 4>;
  // `greys` opaque greys from 20 on, or `many` colours that never repeat a transparent one.
  auto greys = [](int n, std::vector<colour> clear) {
    // The transparent colours come first in the list, then n opaque greys from 20 on.
    for (int i = 0; i < n; ++i) clear.push_back({(unsigned char)(20 + i), (unsigned char)(20 + i), (unsigned char)(20 + i), 255});
    return rgba_frames(clear, 2, 20, 20);
  };
  auto many = [](const std::vector<colour>& clear, bool soft_grey = false) {
    std::mt19937 rng(3);
    std::vector<colour> colours;
    for (int i = 0; i < 600; ++i) {
      const unsigned char v = (unsigned char)(100 + rng() % 150), g = soft_grey ? v : (unsigned char)(100 + rng() % 150);
      const unsigned char b = soft_grey ? v : (unsigned char)(100 + rng() % 150);
      // Every 20th colour is one of the transparent ones in turn. The others have samples from 100
      // to 249 and are opaque, or with soft_grey are greys whose alpha alternates between 60 and
      // 255.
      colours.push_back(i % 20 ? colour{v, g, b, (unsigned char)(soft_grey ? 60 + i % 2 * 195 : 255)}
                               : clear[size_t(i / 20) % clear.size()]);
    }
    return rgba_frames(colours, 3, 20, 20);
  };
  auto grey_alpha = [] {
    bytes ga;
    // Every fourth pixel is transparent with grey value i, so they all differ; the rest are opaque
    // at 30 + i.
    for (int i = 0; i < 40; ++i) ga.insert(ga.end(), {(unsigned char)(i % 4 ? 30 + i : i), (unsigned char)(i % 4 ? 255 : 0)});
    std::vector<ReducedFrame> frames;
    frames.push_back(make_frame(8, 5, 4, ga));
    return frames;
  };
  // Opaque greys 50 and 80, transparent entries of the colours given.
  auto palette = [](std::vector<colour> clear) {
    std::vector<ReducedFrame> frames;
    for (int k = 0; k < 2; ++k) {
      bytes idx;
      // Indices cycle through the transparent entries and then the two greys.
      for (int i = 0; i < 12; ++i) idx.push_back((unsigned char)((i + k) % (clear.size() + 2)));
      frames.push_back(make_frame(4, 3, 3, idx));
    }
    ReducedFrame& f = frames[0];
    for (size_t i = 0; i < clear.size(); ++i) {
      memcpy(f.palette + 3 * i, clear[i].data(), 3);
      f.trns[i] = 0;
    }
    const size_t n = clear.size();
    f.palette[3 * n] = f.palette[3 * n + 1] = f.palette[3 * n + 2] = 50;
    f.palette[3 * n + 3] = f.palette[3 * n + 4] = f.palette[3 * n + 5] = 80;
    f.palette_count = int(n + 2);
    f.trns_count = int(n);
    return frames;
  };
  // 150 opaque greys and pixels of the RGB key 7, 8, 9.
  auto keyed_rgb = [] {
    std::vector<ReducedFrame> frames;
    frames.push_back(keyed_rgb_frame());
    return frames;
  };
  struct {
    const char* name;
    std::function<std::vector<ReducedFrame>()> make;
    uint32_t free_type, kept_type;
    std::array<int, 3> kept_key;  // the key the kept type takes, or -1
  } cases[] = {
      {"greys, transparent pixels of two colours", [&] { return greys(150, {{1, 2, 3, 0}, {40, 40, 40, 0}}); }, 0, 3,
       {-1, -1, -1}},
      {"greys, one transparent grey", [&] { return greys(150, {{7, 7, 7, 0}}); }, 0, 0, {7, 7, 7}},
      {"greys, the transparent grey shown too", [&] { return greys(150, {{30, 30, 30, 0}}); }, 0, 3, {-1, -1, -1}},
      {"many colours, transparent pixels of two colours", [&] { return many({{1, 2, 3, 0}, {4, 5, 6, 0}}); }, 2, 6,
       {-1, -1, -1}},
      {"many colours, one transparent colour", [&] { return many({{1, 2, 3, 0}}); }, 2, 2, {1, 2, 3}},
      {"many translucent greys, a coloured transparent pixel", [&] { return many({{1, 2, 3, 0}}, true); }, 4, 6,
       {-1, -1, -1}},
      {"grey and alpha, transparent greys", grey_alpha, 0, 3, {-1, -1, -1}},
      {"a palette of greys, transparent entries of two colours", [&] { return palette({{1, 2, 3, 0}, {9, 9, 9, 0}}); }, 0,
       3, {-1, -1, -1}},
      {"a palette of greys, one transparent grey", [&] { return palette({{9, 9, 9, 0}}); }, 0, 0, {9, 9, 9}},
      {"greys under a colour key", keyed_rgb, 0, 3, {-1, -1, -1}},
  };
  // free is reduced with transparent colours free to change. kept is reduced with
  // transparent_rule::kept and must still show the same full RGBA bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReducedFrame> free = c.make(), kept = c.make();
    const std::vector<bytes> shown_before = shown_all(free), exact_before = shown_all(kept, true);
    reduce_frame_colours(free);
    reduce_frame_colours(kept, colour_types::any, transparent_rule::kept);
    EXPECT_EQ(free[0].colour_type, c.free_type);
    EXPECT_EQ(shown_all(free), shown_before);
    EXPECT_EQ(kept[0].colour_type, c.kept_type);
    EXPECT_EQ(shown_all(kept, true), exact_before);
    // Where a key is expected, it must be exactly the shared transparent colour: one 16-bit sample
    // for grey, three for RGB.
    if (c.kept_key[0] >= 0) {
      if (c.kept_type == 0) {
        ASSERT_EQ(kept[0].trns_count, 2);
        EXPECT_EQ(kept[0].trns[1], c.kept_key[0]);
      } else {
        ASSERT_EQ(kept[0].trns_count, 6);
        EXPECT_EQ((std::array<int, 3>{kept[0].trns[1], kept[0].trns[3], kept[0].trns[5]}), c.kept_key);
      }
    }
  }
}

TEST(ClearTransparentColour, ZeroesTheColourOfInvisiblePixelsOnly) {
  ReducedFrame f = make_frame(3, 1, 6, {1, 2, 3, 0, 4, 5, 6, 1, 7, 8, 9, 255});
  // Only the alpha 0 pixel becomes all zero; the pixel at alpha 1 keeps its colour.
  clear_transparent_colour(f);
  EXPECT_EQ(bytes(f.pixels(), f.pixels() + 12), (bytes{0, 0, 0, 0, 4, 5, 6, 1, 7, 8, 9, 255}));
  ReducedFrame g = make_frame(2, 1, 4, {9, 0, 9, 9});
  clear_transparent_colour(g);
  // In grey + alpha, the grey of the alpha 0 pixel is zeroed as well.
  EXPECT_EQ(bytes(g.pixels(), g.pixels() + 4), (bytes{0, 0, 9, 9}));
}

TEST(MergeIdenticalFrames, SumsTheDelaysOfIdenticalNeighbours) {
  // Delays add as fractions: 1/10 + 1/20 = 3/20, 0/10 + 0/30 gives 0/1, and 65535/65535 + 1/65521
  // is 65522/65521. 40000/100 twice is 800/100, reduced to 800/1. When the sum fits no pair of
  // 16-bit values, the frames stay apart.
  struct {
    uint32_t a, b, c, d, num, den;
    bool merged;
  } cases[] = {
      {1, 10, 1, 10, 2, 10, true},
      {1, 10, 1, 20, 3, 20, true},
      {3, 0, 7, 0, 10, 100, true},            // a denominator of 0 reads as 100
      {1, 0, 1, 10, 11, 100, true},
      {0, 10, 0, 30, 0, 1, true},
      {65535, 65535, 1, 65521, 65522, 65521, true},
      {65535, 1, 1, 65521, 0, 0, false},  // the sum does not fit 16 bits
      {65535, 1, 65535, 1, 0, 0, false},
      {40000, 100, 40000, 100, 800, 1, true},  // reduced to fit
  };
  for (const auto& c : cases) {
    std::vector<ReducedFrame> frames;
    frames.push_back(make_frame(2, 1, 0, {5, 6}, c.a, c.b));
    frames.push_back(make_frame(2, 1, 0, {5, 6}, c.c, c.d));
    // A first index of 0 lets merging start at the first frame.
    merge_identical_frames(frames, 0);
    ASSERT_EQ(frames.size(), c.merged ? 1u : 2u) << c.a << "/" << c.b << " + " << c.c << "/" << c.d;
    if (c.merged) {
      EXPECT_EQ(frames[0].delay_num, c.num);
      EXPECT_EQ(frames[0].delay_den, c.den);
    }
  }
}

TEST(MergeIdenticalFrames, RunsAndTheFirstIndex) {
  std::vector<ReducedFrame> frames;
  // Values 1, 1, 1, 2, 1, 1, each with a delay of 1/10. With first index 1, frame 0 is never
  // merged into frame 1.
  for (unsigned char v : {1, 1, 1, 2, 1, 1}) frames.push_back(make_frame(2, 1, 0, {v, v}, 1, 10));
  merge_identical_frames(frames, 1);
  ASSERT_EQ(frames.size(), 4u);  // frame 0 stays alone; 1+1 merged, 2, 1+1 merged
  EXPECT_EQ(frames[0].delay_num, 1u);
  EXPECT_EQ(frames[1].delay_num, 2u);
  EXPECT_EQ(frames[2].pixels()[0], 2);
  EXPECT_EQ(frames[3].delay_num, 2u);
}

TEST(ChooseTransparentKey, GivesUnkeyedGreyAndRgbAnUnusedValue) {
  std::vector<ReducedFrame> frames;
  frames.push_back(make_frame(3, 1, 0, {0, 1, 3}));
  // Greys 0, 1 and 3 are used, so the first unused value, 2, becomes the key, stored as a 16-bit
  // sample.
  choose_transparent_key(frames);
  EXPECT_EQ(frames[0].trns_count, 2);
  EXPECT_EQ(frames[0].trns[1], 2);
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = (unsigned char)i;
  frames.clear();
  frames.push_back(make_frame(16, 16, 0, all));
  choose_transparent_key(frames);
  // With all 256 greys used, no key is possible.
  EXPECT_EQ(frames[0].trns_count, 0);
  frames.clear();
  // RGB 0, 0, 0 and 0, 0, 16 are used; candidates step by 16 in the last sample, so the key is 0,
  // 0, 32.
  frames.push_back(make_frame(2, 1, 2, {0, 0, 0, 0, 0, 16}));
  choose_transparent_key(frames);
  EXPECT_EQ(frames[0].trns_count, 6);
  EXPECT_EQ(bytes(frames[0].trns, frames[0].trns + 6), (bytes{0, 0, 0, 0, 0, 32}));
}

TEST(ComparePaletteEntries, OrdersTotallyAndTheSameWay) {
  std::vector<ColourCount> entries;
  // 60 entries with many ties: counts 0 to 2 and alpha 255, 0 or 128.
  for (int i = 0; i < 60; ++i)
    entries.push_back({uint32_t(i % 3), (unsigned char)(i * 37), (unsigned char)(i * 11), (unsigned char)i,
                       (unsigned char)(i % 2 ? 255 : (i % 4 ? 0 : 128))});
  std::vector<ColourCount> a = entries, b = entries;
  std::shuffle(b.begin(), b.end(), std::mt19937(9));
  qsort(a.data(), a.size(), sizeof(ColourCount), compare_palette_entries);
  // Sorting the list and a shuffled copy must give identical bytes, which needs a total order; it
  // runs by alpha ascending, then count descending.
  qsort(b.data(), b.size(), sizeof(ColourCount), compare_palette_entries);
  ASSERT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(ColourCount)), 0);
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_LE(a[i - 1].alpha, a[i].alpha);
    if (a[i - 1].alpha == a[i].alpha) {
      EXPECT_GE(a[i - 1].count, a[i].count);
    }
  }
}

}  // namespace
