// Colour conversion and colour statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libs/data/png/mirnpng.h"

namespace {

using bytes = std::vector<unsigned char>;

// Starts from the library's initialised mode, so the palette and key fields hold their defaults,
// then sets only the type and the depth.
MirnPNGColorMode mode(uint32_t type, uint32_t depth) {
  MirnPNGColorMode m;
  mirnpng_colour_mode_init(&m);
  m.colour_type = type;
  m.bit_depth = depth;
  return m;
}

struct Rgba {
  unsigned char r, g, b, a;
};

// `i` counts pixels, not bytes: at depth 4, pixel 1 of {0x37} is the low nibble, 7.
Rgba rgba8(const bytes& in, size_t i, const MirnPNGColorMode& m) {
  Rgba p;
  mirnpng_get_rgba8(&p.r, &p.g, &p.b, &p.a, in.data(), i, &m);
  return p;
}

TEST(MirnpngConvert, ReadsEveryModeAsRgba8) {
  MirnPNGColorMode grey2 = mode(0, 2);
  Rgba p = rgba8({0x80}, 0, grey2);  // first pixel value 2
  // 2-bit grey scales by 255 / 3 = 85, so the value 2 reads as 170.
  EXPECT_EQ(p.r, 170);
  EXPECT_EQ(p.a, 255);

  MirnPNGColorMode grey16 = mode(0, 16);
  // With key 0x1234, pixel 0 (0x1234) matches and reads alpha 0, while pixel 1 (0x1235) differs
  // only in its low byte and stays opaque; the 8-bit red is the high byte, 0x12.
  grey16.key_present = 1;
  grey16.key_r = grey16.key_g = grey16.key_b = 0x1234;
  p = rgba8({0x12, 0x34, 0x12, 0x35}, 0, grey16);
  EXPECT_EQ(p.r, 0x12);
  EXPECT_EQ(p.a, 0);
  EXPECT_EQ(rgba8({0x12, 0x34, 0x12, 0x35}, 1, grey16).a, 255);  // key compares all 16 bits

  MirnPNGColorMode rgb = mode(2, 8);
  rgb.key_present = 1;
  rgb.key_r = 1;
  rgb.key_g = 2;
  rgb.key_b = 3;
  EXPECT_EQ(rgba8({1, 2, 3}, 0, rgb).a, 0);
  EXPECT_EQ(rgba8({1, 2, 4}, 0, rgb).a, 255);

  MirnPNGColorMode pal = mode(3, 4);
  // Entry i gets red 10 * i and alpha 100, so index 3 reads red 30 and alpha 100.
  for (int i = 0; i < 4; ++i) mirnpng_palette_add(&pal, 10 * i, 1, 2, 100);
  p = rgba8({0x37}, 0, pal);  // index 3
  EXPECT_EQ(p.r, 30);
  EXPECT_EQ(p.a, 100);
  // An index past the palette's end reads as opaque black instead of failing.
  p = rgba8({0x37}, 1, pal);  // index 7 of a 4-entry palette
  EXPECT_EQ(p.r, 0);
  EXPECT_EQ(p.g, 0);
  EXPECT_EQ(p.b, 0);
  EXPECT_EQ(p.a, 255);
  mirnpng_palette_clear(&pal);

  // Grey+alpha 16-bit keeps the high byte of each sample: grey 0xAB fills red, green and blue, and
  // alpha becomes 0x01.
  p = rgba8({0xAB, 0xCD, 0x01, 0x02}, 0, mode(4, 16));
  EXPECT_EQ(p.r, 0xAB);
  EXPECT_EQ(p.g, 0xAB);
  EXPECT_EQ(p.a, 0x01);
}

TEST(MirnpngConvert, RulesByTarget) {
  struct Case {
    uint32_t in_type, in_depth;
    bytes in;
    uint32_t out_type, out_depth;
    bytes expected;
  } cases[] = {
      {2, 8, {10, 20, 30}, 0, 8, {10}},                            // red stands for grey
      {0, 2, {0x80}, 6, 8, {170, 170, 170, 255}},
      {0, 2, {0x80}, 2, 8, {170, 170, 170}},
      {6, 8, {200, 1, 2, 3}, 0, 4, {0xC0}},                        // top 4 bits
      {6, 8, {200, 1, 2, 3}, 4, 16, {200, 200, 3, 3}},             // x 257
      {6, 16, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 16, {1, 2, 7, 8}},      // full precision kept
      {6, 16, {1, 2, 3, 4, 5, 6, 7, 8}, 6, 8, {1, 3, 5, 7}},       // high bytes
      {0, 8, {7, 8, 9}, 0, 1, {0x00}},
      {0, 8, {255, 0, 255}, 0, 1, {0xA0}},
  };
  for (const Case& c : cases) {
    MirnPNGColorMode in = mode(c.in_type, c.in_depth), out = mode(c.out_type, c.out_depth);
    // Only the two grey 8-bit inputs hold three pixels; every other input is a single pixel. The
    // result is prefilled with 0xEE so that any byte left unwritten shows.
    uint32_t w = c.in_type == 0 && c.in_depth == 8 ? 3 : 1;
    bytes result(mirnpng_raw_size(w, 1, &out), 0xEE);
    // For 1-bit grey the top bit of each 8-bit sample is packed MSB first: 255, 0, 255 gives 101
    // followed by zero bits, 0xA0, while 7, 8 and 9 all have a top bit of 0.
    ASSERT_EQ(mirnpng_convert(result.data(), c.in.data(), &out, &in, w, 1), 0u);
    EXPECT_EQ(result, c.expected) << c.in_type << "/" << c.in_depth << " -> " << c.out_type << "/" << c.out_depth;
  }
  // Layouts that are no colour mode are refused, not read.
  const MirnPNGColorMode grey0 = mode(0, 0), rgba = mode(6, 8), type5 = mode(5, 8);
  bytes px(8, 1);
  EXPECT_EQ(mirnpng_convert(px.data(), px.data() + 4, &rgba, &grey0, 1, 1), 37u);
  EXPECT_EQ(mirnpng_convert(px.data(), px.data() + 4, &type5, &rgba, 1, 1), 31u);
  MirnPNGColourStats stats;
  mirnpng_colour_stats_init(&stats);
  EXPECT_EQ(mirnpng_colour_stats(&stats, px.data(), 1, 1, &grey0), 37u);
}

TEST(MirnpngConvert, IntoPaletteFindsIndicesAndMarksMissingColours) {
  MirnPNGColorMode pal = mode(3, 8), rgba = mode(6, 8);
  mirnpng_palette_add(&pal, 1, 1, 1, 255);
  mirnpng_palette_add(&pal, 2, 2, 2, 255);
  mirnpng_palette_add(&pal, 1, 1, 1, 255);  // duplicate: the highest index wins
  bytes in = {2, 2, 2, 255, 2, 2, 2, 255, 1, 1, 1, 255, 9, 9, 9, 255, 9, 9, 9, 255};
  bytes out(5);
  ASSERT_EQ(mirnpng_convert(out.data(), in.data(), &pal, &rgba, 5, 1), 0u);
  // Colour 2,2,2 maps to index 1, colour 1,1,1 maps to index 2 (the later duplicate), and 9,9,9,
  // which is not in the palette, becomes 255.
  EXPECT_EQ(out, (bytes{1, 1, 2, 255, 255}));
  // Packed 2-bit output through the general rule.
  pal.bit_depth = 2;
  bytes packed(2);
  ASSERT_EQ(mirnpng_convert(packed.data(), in.data(), &pal, &rgba, 5, 1), 0u);
  EXPECT_EQ(packed, (bytes{0x5B, 0xC0}));  // 01 01 10 11 | 11
  mirnpng_palette_clear(&pal);
}

// The fast paths into RGBA and RGB 8-bit give what the single-pixel reader gives, for every
// valid mode, with and without a colour key or palette alpha.
TEST(MirnpngConvert, FastPathsAgreeWithSinglePixelReads) {
  const uint32_t pairs[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                               {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  // With 37 pixels, packed 1-, 2- and 4-bit rows end partway through a byte, so the converters'
  // tail handling is exercised too.
  const uint32_t count = 37;
  for (const auto& tp : pairs) {
    for (int keyed = 0; keyed < 2; ++keyed) {
      MirnPNGColorMode m = mode(tp[0], tp[1]);
      bytes in((count * mirnpng_bits_per_pixel(&m) + 7) / 8);
      // Byte i is (37 * i + 11) modulo 256, so the sub-byte pixels take many different values.
      for (size_t i = 0; i < in.size(); ++i) in[i] = (unsigned char)(i * 37 + 11);
      // Entry e gets red 40 * e; in the keyed runs its alpha is 17 * e, so palette alpha varies,
      // and otherwise every entry is opaque.
      if (tp[0] == 3) {
        // Fewer entries than indices, so some pixels fall outside the palette.
        for (int e = 0; e < 3 + (1 << (tp[1] - 1)); ++e) mirnpng_palette_add(&m, 40 * e, e, 255 - e, keyed ? 17 * e : 255);
      } else if (keyed && (tp[0] == 0 || tp[0] == 2)) {
        // The key is the first pixel's value, so it matches at least once.
        unsigned short r, g, b, a;
        // The key is pixel 0's own value: the library's 16-bit reader gives it at depth 16, the
        // raw bytes at depth 8, and the top `depth` bits of byte 0 below that.
        if (tp[1] == 16) {
          mirnpng_get_rgba16(&r, &g, &b, &a, in.data(), 0, &m);
        } else if (tp[1] == 8) {
          r = in[0], g = tp[0] == 2 ? in[1] : in[0], b = tp[0] == 2 ? in[2] : in[0];
        } else {
          r = g = b = in[0] >> (8 - tp[1]);
        }
        m.key_present = 1;
        m.key_r = r;
        m.key_g = g;
        m.key_b = b;
      }
      // with_alpha 0 asks for 3-byte RGB and 1 for 4-byte RGBA; only the first `step` bytes of
      // each single-pixel read are compared.
      for (uint32_t with_alpha = 0; with_alpha < 2; ++with_alpha) {
        const size_t step = with_alpha ? 4 : 3;
        bytes fast(count * step, 0xEE);
        mirnpng_convert_to_rgba8(fast.data(), count, with_alpha, in.data(), &m);
        for (uint32_t i = 0; i < count; ++i) {
          const Rgba p = rgba8(in, i, m);
          const unsigned char want[4] = {p.r, p.g, p.b, p.a};
          ASSERT_EQ(memcmp(fast.data() + step * i, want, step), 0)
              << tp[0] << "/" << tp[1] << " keyed " << keyed << " alpha " << with_alpha << " pixel " << i;
        }
      }
      // Releases the palette entries added for this mode before the next mode is built.
      mirnpng_palette_clear(&m);
    }
  }
}

// Fresh stats for every call, so nothing carries over from one image to the next; a nonzero code
// fails the test, but the stats are still returned.
MirnPNGColourStats stats_of(const bytes& px, uint32_t w, uint32_t h, const MirnPNGColorMode& m) {
  MirnPNGColourStats s;
  mirnpng_colour_stats_init(&s);
  EXPECT_EQ(mirnpng_colour_stats(&s, px.data(), w, h, &m), 0u);
  return s;
}

TEST(MirnpngColourStats, BitsOfGreyValues) {
  MirnPNGColorMode grey = mode(0, 8);
  // `bits` is the smallest depth that holds every grey value exactly: 0 and 255 fit 1 bit,
  // multiples of 85 fit 2, 17 (a multiple of 255 / 15) needs 4, and 1 needs 8.
  EXPECT_EQ(stats_of({0, 255, 0, 255}, 4, 1, grey).bits, 1u);
  EXPECT_EQ(stats_of({0, 85, 170, 255}, 4, 1, grey).bits, 2u);
  EXPECT_EQ(stats_of({0, 85, 170, 255, 17}, 5, 1, grey).bits, 4u);
  MirnPNGColourStats s = stats_of({0, 85, 170, 255, 17, 1}, 6, 1, grey);
  EXPECT_EQ(s.bits, 8u);
  EXPECT_EQ(s.has_colour, 0u);
  EXPECT_EQ(s.distinct_colours, 6u);
}

TEST(MirnpngColourStats, KeyAndAlpha) {
  MirnPNGColorMode rgba = mode(6, 8);
  bytes px = {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 0};
  MirnPNGColourStats s = stats_of(px, 3, 1, rgba);
  // Both transparent pixels are black and the opaque one is not, so a single key colour can stand
  // for the alpha: key is 1 and alpha is 0.
  EXPECT_EQ(s.key, 1u);
  EXPECT_EQ(s.alpha, 0u);
  EXPECT_EQ(s.has_colour, 1u);
  EXPECT_EQ(s.key_r, 0u);
  // An opaque black pixel rules the key out wherever it stands.
  bytes first = {0, 0, 0, 255, 0, 0, 0, 0, 10, 20, 30, 255};
  bytes last = {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 255};
  EXPECT_EQ(stats_of(first, 3, 1, rgba).alpha, 1u);
  EXPECT_EQ(stats_of(last, 3, 1, rgba).alpha, 1u);
  // Key samples come back in 16-bit scale.
  s = stats_of({5, 6, 7, 0, 1, 1, 1, 255}, 2, 1, rgba);
  EXPECT_EQ(s.key_r, 5 * 257);
  EXPECT_EQ(s.key_b, 7 * 257);
  // Partial alpha and a second transparent colour both need an alpha channel.
  EXPECT_EQ(stats_of({5, 6, 7, 128}, 1, 1, rgba).alpha, 1u);
  EXPECT_EQ(stats_of({5, 6, 7, 0, 1, 1, 1, 0}, 2, 1, rgba).alpha, 1u);
}

TEST(MirnpngColourStats, SixteenBitReducesOnlyWhenExact) {
  MirnPNGColorMode m = mode(6, 16);
  bytes px;
  // Every 16-bit sample has equal high and low bytes (v * 257), so reducing it to 8 bits loses
  // nothing.
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) px.insert(px.end(), {(unsigned char)(i * 40 + c), (unsigned char)(i * 40 + c)});
  MirnPNGColourStats s = stats_of(px, 4, 1, m);
  EXPECT_EQ(s.bits, 8u);
  EXPECT_EQ(s.distinct_colours, 4u);
  // Pixel 0's blue becomes 0x1234, whose bytes differ, so 8 bits can no longer hold the image
  // exactly.
  px[5] = 0x34;
  px[4] = 0x12;
  s = stats_of(px, 4, 1, m);
  EXPECT_EQ(s.bits, 16u);
  EXPECT_EQ(s.has_colour, 1u);
}

TEST(MirnpngColourStats, CountingStopsAtTheLimit) {
  MirnPNGColorMode m = mode(6, 8);
  bytes px;
  // Red is i's low byte and green its high byte, so all 300 colours differ. Counting stops at 257,
  // and the palette holds the first colours in order, so entry 255 is red 255, green 0.
  for (int i = 0; i < 300; ++i) px.insert(px.end(), {(unsigned char)i, (unsigned char)(i >> 8), 7, 255});
  MirnPNGColourStats s = stats_of(px, 300, 1, m);
  EXPECT_EQ(s.distinct_colours, 257u);
  EXPECT_EQ(s.palette[4 * 255], 255);
  EXPECT_EQ(s.palette[4 * 255 + 1], 0);
  // A 2-bit grey image counts at most 4.
  MirnPNGColorMode g2 = mode(0, 2);
  // 0x1B is 00 01 10 11, so all four 2-bit values appear and the count reaches the depth's maximum
  // of 4.
  EXPECT_EQ(stats_of({0x1B, 0x1B}, 8, 1, g2).distinct_colours, 4u);
}

TEST(MirnpngColourStats, SameFactsFromRgba8AndItsSixteenBitCopy) {
  // The direct RGBA 8-bit reader and the general one (through exact 16-bit samples) agree.
  MirnPNGColorMode m8 = mode(6, 8), m16 = mode(6, 16);
  uint32_t seed = 7;
  // A fixed linear congruential generator makes the 200 trials repeatable.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int trial = 0; trial < 200; ++trial) {
    const uint32_t w = 1 + next() % 20, h = 1 + next() % 20;
    const unsigned values = 1 + next() % 6;
    bytes px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      unsigned v = next() % values;
      // Grey levels are multiples of 51, so they are exact at low depths. Blue is 7 in two trials
      // of every three, which adds colour. Value 0 turns transparent in odd trials and value 5
      // half-transparent in every fifth, which covers the key, alpha and opaque outcomes.
      px[i] = px[i + 1] = (unsigned char)(v * 51);
      px[i + 2] = (unsigned char)(trial % 3 ? v * 51 : 7);
      px[i + 3] = (unsigned char)(v == 0 && trial % 2 ? 0 : v == 5 && trial % 5 == 0 ? 128 : 255);
    }
    bytes px16(px.size() * 2);
    // Writing each byte twice gives the exact 16-bit copy (v * 257), so both readers see the same
    // colours.
    for (size_t i = 0; i < px.size(); ++i) px16[2 * i] = px16[2 * i + 1] = px[i];
    MirnPNGColourStats a = stats_of(px, w, h, m8), b = stats_of(px16, w, h, m16);
    EXPECT_EQ(a.has_colour, b.has_colour) << trial;
    EXPECT_EQ(a.key, b.key) << trial;
    EXPECT_EQ(a.key_r, b.key_r) << trial;
    EXPECT_EQ(a.alpha, b.alpha) << trial;
    EXPECT_EQ(a.bits, b.bits) << trial;
    EXPECT_EQ(a.distinct_colours, b.distinct_colours) << trial;
    // Only the first distinct_colours palette entries are filled by the counting, so only those
    // are compared.
    EXPECT_EQ(0, memcmp(a.palette, b.palette, 4 * a.distinct_colours)) << trial;
  }
}

}  // namespace
