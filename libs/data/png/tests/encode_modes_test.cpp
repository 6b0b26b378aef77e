// The encoder on small made-up images: the colour mode it picks on its own, palette orders,
// chunk layout, stored blocks, the deflate hook contract and its refusals. Every written file is
// also read back by libpng.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/encode_helpers.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
using encode_helpers::chunks_of;
using encode_helpers::find_chunk;

struct Px {
  unsigned char r, g, b, a;
};

bytes rgba(const std::vector<Px>& px) {
  bytes out;
  for (const Px& p : px) out.insert(out.end(), {p.r, p.g, p.b, p.a});
  return out;
}

// Visible pixels must match; fully transparent ones may change colour.
void expect_same_visible(const bytes& png, const bytes& want, uint32_t w, uint32_t h) {
  bytes got;
  uint32_t gw = 0, gh = 0;
  ASSERT_TRUE(png_fixtures::libpng_rgba8(png, got, gw, gh)) << "libpng refused the file";
  ASSERT_EQ(gw, w);
  ASSERT_EQ(gh, h);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i += 4) {
    if (want[i + 3] == 0) {
      ASSERT_EQ(got[i + 3], 0) << "pixel " << i / 4;
    } else {
      ASSERT_EQ(0, std::memcmp(&got[i], &want[i], 4)) << "pixel " << i / 4;
    }
  }
}

uint32_t encode_with(bytes& out, const bytes& px, uint32_t w, uint32_t h, mirnpng::State& st,
                     encode_preset preset = encode_preset()) {
  st.encoder.compression.deflate_hook = encode_helpers::stream_hook;
  return mirnpng::encode(out, px, w, h, st, preset);
}

bytes palette_of(const bytes& png) {
  const auto cs = chunks_of(png);
  const auto* plte = find_chunk(cs, "PLTE");
  return plte ? plte->data : bytes();
}

TEST(EncodeAutoMode, PicksTheSmallestExactMode) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<Px> px;
    unsigned type, depth;
    size_t trns_bytes;     // 0: no tRNS
    bool no_grey = false;     // the caller keeps an RGB profile
    bool no_palette = false;  // the caller keeps a grey profile
  };
  auto grey_ramp = [](uint32_t n, uint32_t distinct, int transparent_index) {
    std::vector<Px> v;
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char g = (unsigned char)(i % distinct * (distinct <= 51 ? 5 : 1));
      v.push_back({g, g, g, (unsigned char)(int(i % distinct) == transparent_index ? 0 : 255)});
    }
    return v;
  };
  auto colours = [](uint32_t n, uint32_t distinct) {
    std::vector<Px> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({(unsigned char)(i % distinct * 7), 100, 30, 255});
    return v;
  };
  auto greys_of = [](std::vector<unsigned char> values, uint32_t n) {
    std::vector<Px> v;
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char g = values[i % values.size()];
      v.push_back({g, g, g, 255});
    }
    return v;
  };
  std::vector<Case> cases = {
      // 5 colours in 10 pixels: 2 x 5 <= 10 and 10 > 9, a 4-bit palette; 6 colours do not fit.
      {"5 colours in 10", 10, 1, colours(10, 5), 3, 4, 0},
      {"6 colours in 10", 10, 1, colours(10, 6), 2, 8, 0},
      // One transparent grey in a tiny image becomes an alpha channel, in a larger one a key.
      {"7x7 grey with key", 7, 7, grey_ramp(49, 30, 3), 4, 8, 0},
      {"8x7 grey with key", 8, 7, grey_ramp(56, 30, 3), 0, 8, 2},
      {"many greys never a palette", 20, 20, grey_ramp(400, 200, -1), 0, 8, 0},
      {"two greys: 1-bit palette", 4, 4, greys_of({0, 255}, 16), 3, 1, 0},
      {"four greys in 9 pixels", 3, 3, greys_of({0, 85, 170, 255}, 9), 0, 2, 0},
      {"sixteen greys", 10, 3, greys_of({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}, 30),
       0, 4, 0},
      {"colour key", 10, 5,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 50; ++i)
           v.push_back(i % 30 == 0 ? Px{1, 2, 3, 0} : Px{(unsigned char)(i % 30), 40, 90, 255});
         return v;
       }(),
       2, 8, 6},
      {"translucent colour", 10, 1,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 10; ++i) v.push_back({(unsigned char)(i * 20), 9, 9, (unsigned char)(i * 25)});
         return v;
       }(),
       6, 8, 0},
      {"translucent grey", 10, 1,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 10; ++i) v.push_back({(unsigned char)(i * 20), (unsigned char)(i * 20), (unsigned char)(i * 20), 128});
         return v;
       }(),
       4, 8, 0},
      {"palette with transparency", 12, 1,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 12; ++i) v.push_back(i % 3 == 0 ? Px{0, 0, 0, 0} : Px{200, (unsigned char)(i % 3), 0, 255});
         return v;
       }(),
       3, 2, 1},
      // Under an RGB profile grey pixels take a truecolour type (or a palette), never a grey one.
      {"many greys, no grey: a palette", 20, 20, grey_ramp(400, 200, -1), 3, 8, 0, true},
      {"sixteen greys, no grey", 10, 3,
       greys_of({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}, 30), 2, 8, 0, true},
      {"two greys, no grey", 4, 4, greys_of({0, 255}, 16), 3, 1, 0, true},
      {"grey with key, no grey", 8, 7, grey_ramp(56, 30, 3), 2, 8, 6, true},
      {"translucent grey, no grey", 10, 1,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 10; ++i) v.push_back({(unsigned char)(i * 20), (unsigned char)(i * 20), (unsigned char)(i * 20), 128});
         return v;
       }(),
       6, 8, 0, true},
      // Under a grey profile grey pixels keep a grey type, however few their levels.
      {"two greys, no palette", 4, 4, greys_of({0, 255}, 16), 0, 1, 0, false, true},
      {"five greys with one transparent, no palette", 12, 1,
       [] {
         std::vector<Px> v;
         for (int i = 0; i < 12; ++i) v.push_back(i % 6 == 0 ? Px{0, 0, 0, 0} : Px{(unsigned char)(i * 20), (unsigned char)(i * 20), (unsigned char)(i * 20), 255});
         return v;
       }(),
       4, 8, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirnpng::State st;
    st.encoder.no_grey = c.no_grey ? 1 : 0;
    st.encoder.no_palette = c.no_palette ? 1 : 0;
    bytes out, px = rgba(c.px);
    ASSERT_EQ(encode_with(out, px, c.w, c.h, st), 0u);
    ASSERT_GT(out.size(), 33u);
    EXPECT_EQ(out[25], c.type);
    EXPECT_EQ(out[24], c.depth);
    EXPECT_EQ(st.last_mode.colour_type, c.type);
    EXPECT_EQ(st.last_mode.bit_depth, c.depth);
    EXPECT_EQ(st.error, 0u);
    const auto cs = chunks_of(out);
    const auto* trns = find_chunk(cs, "tRNS");
    EXPECT_EQ(trns ? trns->data.size() : 0, c.trns_bytes);
    expect_same_visible(out, px, c.w, c.h);
  }
}

TEST(EncodeAutoMode, FreeTransparentColoursCountAsOne) {
  // Fully transparent pixels in six colours around opaque pixels. Where their colours are free,
  // a palette or a key holds them as the one colour given; an alpha channel keeps each its own.
  struct Case {
    const char* name;
    bool free;
    unsigned visible;    // distinct opaque colours
    bool translucent;    // one pixel of alpha 128 besides
    unsigned type, depth;
    size_t plte_entries;
  };
  const Case cases[] = {
      {"kept apart", false, 1, false, 3, 4, 7},
      {"one palette entry", true, 1, false, 3, 1, 2},
      {"one key", true, 300, false, 2, 8, 0},
      {"alpha channel", true, 300, true, 6, 8, 0},
  };
  const unsigned char given[3] = {9, 8, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t w = 100, h = 50;  // more pixels than the conversion takes at once
    std::vector<Px> px;
    for (uint32_t i = 0; i < w * h; ++i) {
      const unsigned char k = (unsigned char)(i % 6);
      px.push_back({k, k, k, 0});
    }
    for (unsigned i = 0; i < c.visible; ++i) px[2 * i] = {255, (unsigned char)(i % 256), (unsigned char)(i / 256), 255};
    px.back() = px[0];
    if (c.translucent) px[1] = {1, 2, 3, 128};
    mirnpng::State st;
    st.encoder.prepare_transparent = 0;  // as where those colours are kept
    st.encoder.one_transparent_colour = c.free ? 1 : 0;
    std::memcpy(st.encoder.transparent_rgb, given, 3);
    bytes out, pixels = rgba(px);
    ASSERT_EQ(encode_with(out, pixels, w, h, st), 0u);
    EXPECT_EQ(out[25], c.type);
    EXPECT_EQ(out[24], c.depth);
    const bytes plte = palette_of(out);
    EXPECT_EQ(plte.size(), 3 * c.plte_entries);
    expect_same_visible(out, pixels, w, h);
    bytes got;
    uint32_t gw = 0, gh = 0;
    ASSERT_TRUE(png_fixtures::libpng_rgba8(out, got, gw, gh));
    // What the written file holds in a fully transparent pixel of colour 5.
    const bytes fifth(got.begin() + 4 * 5, got.begin() + 4 * 5 + 3);
    const bool kept = !c.free || c.type == 6;
    EXPECT_EQ(fifth, kept ? bytes({5, 5, 5}) : bytes(given, given + 3));
  }
}

TEST(EncodeAutoMode, SixteenBitInput) {
  // 16-bit samples that are all multiples of 257 need only 8 bits; one other sample needs 16.
  mirnpng::State st;
  st.raw_mode.bit_depth = 16;
  bytes px;
  for (int i = 0; i < 20; ++i)
    for (int c = 0; c < 4; ++c) {
      unsigned v = c == 3 ? 65535 : (i * 13 + c * 50) % 256 * 257;
      px.push_back((unsigned char)(v >> 8));
      px.push_back((unsigned char)v);
    }
  bytes out;
  ASSERT_EQ(encode_with(out, px, 20, 1, st), 0u);
  EXPECT_EQ(out[25], 2);
  EXPECT_EQ(out[24], 8);
  px[1] = 0x34;  // first red sample 0x..34: not a multiple of 257
  out.clear();
  ASSERT_EQ(encode_with(out, px, 20, 1, st), 0u);
  EXPECT_EQ(out[25], 2);
  EXPECT_EQ(out[24], 16);
}

TEST(EncodePalette, OrdersOfThePreset) {
  // First-seen colours: white, translucent red, black, opaque green, grey.
  const std::vector<Px> colours = {{255, 255, 255, 255}, {255, 0, 0, 128}, {0, 0, 0, 255}, {0, 255, 0, 255},
                                   {128, 128, 128, 255}};
  std::vector<Px> px;
  for (int i = 0; i < 20; ++i) px.push_back(colours[i % 5]);
  const bytes pixels = rgba(px);
  auto plte_for = [&](encode_preset p) {
    mirnpng::State st;
    bytes out;
    EXPECT_EQ(encode_with(out, pixels, 20, 1, st, p), 0u);
    expect_same_visible(out, pixels, 20, 1);
    return palette_of(out);
  };
  EXPECT_EQ(plte_for({0, 0, 0, -1}), bytes({255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 0, 128, 128, 128}));
  // Order 4: translucent entries first, the rest in their order.
  EXPECT_EQ(plte_for({0, 0, 0, 4}), bytes({255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 128, 128, 128}));
  // The default key sort: translucent first, then opaque by luma (black, grey, green, white).
  EXPECT_EQ(plte_for({0, 0, 0, 0}), bytes({255, 0, 0, 0, 0, 0, 128, 128, 128, 0, 255, 0, 255, 255, 255}));
  // Descending colour part, alpha rule 1 (no opaque bit): white, green, grey, red, black by luma.
  EXPECT_EQ(plte_for({0, 1, 1, 0}), bytes({255, 255, 255, 0, 255, 0, 128, 128, 128, 255, 0, 0, 0, 0, 0}));
  // Order 6 chains from white by colour distance (alpha weighted 12): grey, green, black, red.
  EXPECT_EQ(plte_for({0, 0, 0, 6}), bytes({255, 255, 255, 128, 128, 128, 0, 255, 0, 0, 0, 0, 255, 0, 0}));
  // Every other order still writes a file that decodes to the same pixels.
  for (int order : {1, 2, 3, 5, 7, 8})
    for (int high : {0, 1})
      for (int rule : {0, 1, 2}) EXPECT_EQ(plte_for({0, high, rule, order}).size(), 15u);
}

TEST(EncodeLayout, ChunksInTheirPlaces) {
  mirnpng::State st;
  st.encoder.auto_colour_mode = 0;
  st.encoder.always_write_plte = 1;
  st.raw_mode.colour_type = 2;  // RGB in and out
  st.png_info.colour.colour_type = 2;
  ASSERT_EQ(mirnpng_palette_add(&st.png_info.colour, 1, 2, 3, 255), 0u);
  st.png_info.background_present = 1;
  st.png_info.background_r = 0x102;
  st.png_info.background_g = 3;
  st.png_info.background_b = 4;
  const bytes text[3] = {png_fixtures::chunk("tEXt", {'a', 0, 'b'}), png_fixtures::chunk("zzZz", {1}),
                         png_fixtures::chunk("tIME", {7, 0xE0, 1, 1, 0, 0, 0})};
  for (int i = 0; i < 3; ++i) {
    st.png_info.unknown_chunks[i] = static_cast<unsigned char*>(std::malloc(text[i].size()));
    std::memcpy(st.png_info.unknown_chunks[i], text[i].data(), text[i].size());
    st.png_info.unknown_sizes[i] = text[i].size();
  }
  bytes px = tarno_test::random_bytes(4 * 3 * 3, 5), out;
  ASSERT_EQ(encode_with(out, px, 4, 3, st), 0u);
  EXPECT_EQ(encode_helpers::chunk_order(out), "IHDR tEXt PLTE bKGD zzZz IDAT tIME IEND");
  const auto cs = chunks_of(out);
  EXPECT_EQ(find_chunk(cs, "bKGD")->data, bytes({1, 2, 0, 3, 0, 4}));
  EXPECT_EQ(find_chunk(cs, "PLTE")->data, bytes({1, 2, 3}));
  EXPECT_EQ(st.last_mode.colour_type, 2u);
  EXPECT_EQ(st.last_mode.palette_size, 1u);
  // The IEND chunk is the fixed 12 bytes.
  EXPECT_EQ(bytes(out.end() - 12, out.end()), bytes({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  bytes rgba_px;
  for (size_t i = 0; i < px.size(); i += 3) rgba_px.insert(rgba_px.end(), {px[i], px[i + 1], px[i + 2], 255});
  expect_same_visible(out, rgba_px, 4, 3);
}

TEST(EncodeLayout, BackgroundIndexFollowsThePaletteOrder) {
  mirnpng::State st;
  st.encoder.auto_colour_mode = 0;
  st.raw_mode.colour_type = 3;
  st.png_info.colour.colour_type = 3;
  for (auto* m : {&st.raw_mode, &st.png_info.colour}) {
    mirnpng_palette_add(m, 255, 255, 255, 255);  // sorts last
    mirnpng_palette_add(m, 0, 0, 0, 255);
  }
  st.png_info.background_present = 1;
  st.png_info.background_r = 0;  // white
  bytes px = {0, 1, 0, 1}, out;
  ASSERT_EQ(encode_with(out, px, 4, 1, st), 0u);
  const auto cs = chunks_of(out);
  EXPECT_EQ(find_chunk(cs, "PLTE")->data, bytes({0, 0, 0, 255, 255, 255}));
  EXPECT_EQ(find_chunk(cs, "bKGD")->data, bytes({1}));
  expect_same_visible(out, rgba({{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}), 4, 1);
}

TEST(EncodeStored, BlocksOfAtMost65535Bytes) {
  // 10 rows of 1 + 6999 bytes: 70,000 filtered bytes in two stored blocks.
  mirnpng::State st;
  st.encoder.auto_colour_mode = 0;
  st.encoder.compression.btype = 0;
  st.encoder.filter_strategy = 0;
  st.raw_mode.colour_type = 0;
  st.png_info.colour.colour_type = 0;
  bytes px = tarno_test::random_bytes(6999 * 10, 3), out;
  ASSERT_EQ(mirnpng::encode(out, px, 6999, 10, st), 0u);
  const auto cs = chunks_of(out);
  const bytes& idat = find_chunk(cs, "IDAT")->data;
  ASSERT_EQ(idat.size(), 2u + 5 + 65535 + 5 + 4465 + 4);
  EXPECT_EQ(idat[0], 0x78);
  EXPECT_EQ(idat[1], 0xDA);
  EXPECT_EQ(bytes(idat.begin() + 2, idat.begin() + 7), bytes({0, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(bytes(idat.begin() + 7 + 65535, idat.begin() + 12 + 65535), bytes({1, 0x71, 0x11, 0x8E, 0xEE}));
  bytes inflated;
  ASSERT_TRUE(tarno_test::zlib_inflate_wrapped(idat.data(), idat.size(), inflated));
  ASSERT_EQ(inflated.size(), 70000u);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(inflated[y * 7000], 0);
  // Empty input: one final empty block.
  unsigned char* buf = nullptr;
  size_t n = 0;
  ASSERT_EQ(mirnpng_deflate_stored(&buf, &n, nullptr, 0), 0u);
  ASSERT_EQ(n, 5u);
  bytes empty;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(buf, n, empty));
  EXPECT_TRUE(empty.empty());
  std::free(buf);
  // The same blocks into a block of their own.
  ASSERT_EQ(mirnpng_deflate_stored_alloc(&buf, &n, px.data(), px.size()), 0u);
  EXPECT_EQ(n, 5u + 65535 + 5 + 4455);
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(buf, n, inflated));
  EXPECT_EQ(inflated, px);
  std::free(buf);
}

TEST(EncodeStored, InterlacedSubByteImagesRoundTrip) {
  // Adam7 passes of every size, with packed rows of 1, 2 and 4 bits: libpng must see the same image.
  for (uint32_t depth : {1u, 2u, 4u, 8u, 16u})
    for (uint32_t w : {1u, 2u, 3u, 5u, 9u, 17u})
      for (uint32_t h : {1u, 2u, 7u, 10u}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth << " " << w << "x" << h);
        mirnpng::State st;
        st.encoder.auto_colour_mode = 0;
        st.encoder.compression.btype = 0;
        st.encoder.filter_strategy = 8;
        st.png_info.interlace_method = 1;
        st.raw_mode.colour_type = st.png_info.colour.colour_type = 0;
        st.raw_mode.bit_depth = st.png_info.colour.bit_depth = depth;
        bytes px = tarno_test::random_bytes(mirnpng_raw_size(w, h, &st.raw_mode), w * 31 + h), out;
        ASSERT_EQ(mirnpng::encode(out, px, w, h, st), 0u);
        bytes want(size_t(w) * h * 4);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
          unsigned char r, g, b, a;
          mirnpng_get_rgba8(&r, &g, &b, &a, px.data(), i, &st.raw_mode);
          want[i * 4] = r;
          want[i * 4 + 1] = g;
          want[i * 4 + 2] = b;
          want[i * 4 + 3] = a;
        }
        expect_same_visible(out, want, w, h);
      }
}

uint32_t failing_hook(unsigned char** out, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings* s) {
  *static_cast<int*>(s->hook_context) += 1;
  *out = nullptr;
  return 7;
}

TEST(EncodeErrors, RefusalsAndTheirCodes) {
  bytes px = rgba({{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {1, 1, 1, 255}});
  struct Case {
    const char* name;
    void (*setup)(mirnpng::State&);
    uint32_t w, h;
    uint32_t code;
    bool last_mode_set;
  } cases[] = {
      {"btype 3", [](mirnpng::State& s) { s.encoder.compression.btype = 3; }, 2, 2, 61, true},
      {"no hook for compressed blocks", [](mirnpng::State& s) { s.encoder.compression.deflate_hook = nullptr; }, 2,
       2, 61, true},
      {"interlace 2", [](mirnpng::State& s) { s.png_info.interlace_method = 2; }, 2, 2, 71, true},
      {"strategy 14", [](mirnpng::State& s) { s.encoder.filter_strategy = 14; }, 2, 2, 88, true},
      {"zero width", [](mirnpng::State&) {}, 0, 2, 93, false},
      {"zero height", [](mirnpng::State&) {}, 2, 0, 93, false},
      {"palette info without entries",
       [](mirnpng::State& s) {
         s.encoder.auto_colour_mode = 0;
         s.png_info.colour.colour_type = 3;
       },
       2, 2, 68, false},
      {"raw mode type 5",
       [](mirnpng::State& s) {
         s.encoder.auto_colour_mode = 0;
         s.raw_mode.colour_type = 5;
       },
       2, 2, 31, false},
      {"kept chunks that overrun their buffer",
       [](mirnpng::State& s) {
         // One chunk that claims 100 data bytes in a 16-byte buffer.
         s.png_info.unknown_chunks[1] = static_cast<unsigned char*>(std::calloc(16, 1));
         s.png_info.unknown_chunks[1][3] = 100;
         std::memcpy(s.png_info.unknown_chunks[1] + 4, "teXt", 4);
         s.png_info.unknown_sizes[1] = 16;
       },
       2, 2, 64, true},
      {"written depth 4 RGBA",
       [](mirnpng::State& s) {
         s.encoder.auto_colour_mode = 0;
         s.png_info.colour.bit_depth = 4;
       },
       2, 2, 37, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirnpng::State st;
    st.encoder.compression.deflate_hook = encode_helpers::stream_hook;
    c.setup(st);
    bytes out = {42};
    EXPECT_EQ(mirnpng::encode(out, px, c.w, c.h, st), c.code);
    EXPECT_EQ(st.error, c.code);
    EXPECT_EQ(out, bytes({42})) << "a failed encode appends nothing";
    EXPECT_EQ(st.last_mode.colour_type != 0, c.last_mode_set);
  }
  // A buffer one byte short: 84, and the state keeps its error.
  mirnpng::State st;
  bytes out, short_px(px.begin(), px.end() - 1);
  EXPECT_EQ(encode_with(out, short_px, 2, 2, st), 84u);
  EXPECT_EQ(st.error, 1u);
  EXPECT_TRUE(out.empty());
  // A hook's own code comes back unchanged.
  int calls = 0;
  st.encoder.compression.deflate_hook = failing_hook;
  st.encoder.compression.hook_context = &calls;
  EXPECT_EQ(mirnpng::encode(out, px, 2, 2, st), 7u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.empty());
}

TEST(EncodeState, RepeatedEncodesOnOneState) {
  // last_mode's palette is replaced, not leaked, and each encode stands alone.
  mirnpng::State st;
  std::vector<Px> a(12, Px{1, 2, 3, 255}), b(12, Px{9, 9, 9, 255});
  a[5] = {7, 7, 7, 0};
  bytes out1, out2;
  ASSERT_EQ(encode_with(out1, rgba(a), 12, 1, st), 0u);
  ASSERT_EQ(st.last_mode.colour_type, 3u);
  ASSERT_EQ(st.last_mode.palette_size, 2u);
  ASSERT_EQ(encode_with(out2, rgba(b), 12, 1, st), 0u);
  EXPECT_EQ(st.last_mode.palette_size, 1u);
  expect_same_visible(out1, rgba(a), 12, 1);
  expect_same_visible(out2, rgba(b), 12, 1);
}

}  // namespace
