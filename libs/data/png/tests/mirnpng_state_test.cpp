// Codec state, colour modes and the chunk layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/png_fixtures.h"

namespace {

using png_fixtures::bytes;

TEST(MirnpngState, ConstructorValues) {
  mirnpng::State s;
  EXPECT_EQ(s.error, 1u);
  EXPECT_EQ(s.raw_mode.colour_type, 6u);
  EXPECT_EQ(s.raw_mode.bit_depth, 8u);
  EXPECT_EQ(s.encoder.filter_strategy, 8u);
  EXPECT_EQ(s.encoder.compression.btype, 2u);
  EXPECT_EQ(s.encoder.compression.deflate_hook, nullptr);
  EXPECT_EQ(s.decoder.colour_convert, 1u);
  EXPECT_EQ(s.last_mode.colour_type, 0u);
  EXPECT_EQ(s.last_mode.bit_depth, 0u);
  EXPECT_EQ(s.png_info.colour.palette, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.png_info.unknown_sizes[i], 0u);
}

// Each case gives colour type, bit depth and expected code: 0 for an allowed pair, 37 for a known
// type with a depth it does not allow (palette at 16 bits, RGB at 4), and 31 for any type outside
// 0, 2, 3, 4 and 6, even at the otherwise valid depth 8.
TEST(MirnpngState, CheckColourType) {
  struct Case {
    uint32_t type, depth, code;
  } cases[] = {{0, 1, 0},  {0, 16, 0},  {0, 3, 37}, {2, 8, 0},  {2, 16, 0}, {2, 4, 37},
               {3, 8, 0},  {3, 16, 37}, {4, 8, 0},  {4, 1, 37}, {6, 16, 0}, {6, 2, 37},
               {1, 8, 31}, {5, 8, 31},  {7, 8, 31}, {255, 8, 31}};
  for (const Case& c : cases)
    EXPECT_EQ(mirnpng_check_colour_type(c.type, c.depth), c.code) << c.type << "/" << c.depth;
}

TEST(MirnpngState, ColourModeEqualityIgnoresPointersAndUnusedKeys) {
  MirnPNGColorMode a, b;
  mirnpng_colour_mode_init(&a);
  mirnpng_colour_mode_init(&b);
  a.colour_type = b.colour_type = 3;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(mirnpng_palette_add(&a, i, 2 * i, 3 * i, 255), 0u);
    ASSERT_EQ(mirnpng_palette_add(&b, i, 2 * i, 3 * i, 255), 0u);
  }
  // The palettes are separate allocations, so the equality that follows compares their contents
  // rather than their pointers.
  EXPECT_NE(a.palette, b.palette);
  EXPECT_EQ(mirnpng_colour_mode_equal(&a, &b), 1u);
  b.palette[4] = 99;
  EXPECT_EQ(mirnpng_colour_mode_equal(&a, &b), 0u);
  b.palette[4] = 1;
  // Bytes past palette_size do not count.
  b.palette[4 * 3] = 42;
  EXPECT_EQ(mirnpng_colour_mode_equal(&a, &b), 1u);
  mirnpng_palette_clear(&a);
  mirnpng_palette_clear(&b);

  MirnPNGColorMode k1, k2;
  mirnpng_colour_mode_init(&k1);
  mirnpng_colour_mode_init(&k2);
  k1.colour_type = k2.colour_type = 2;
  k1.key_r = 5;
  k2.key_r = 9;
  // The keys differ, but with key_present still 0 they are not compared.
  EXPECT_EQ(mirnpng_colour_mode_equal(&k1, &k2), 1u);
  k1.key_present = k2.key_present = 1;
  EXPECT_EQ(mirnpng_colour_mode_equal(&k1, &k2), 0u);
}

TEST(MirnpngState, PaletteHolds256EntriesAndCopies) {
  MirnPNGColorMode m, copy;
  mirnpng_colour_mode_init(&m);
  mirnpng_colour_mode_init(&copy);
  m.colour_type = 3;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mirnpng_palette_add(&m, i, i, i, i), 0u);
  EXPECT_EQ(m.palette_size, 256u);
  // After 256 entries a further add returns nonzero and palette_size stays 256.
  EXPECT_NE(mirnpng_palette_add(&m, 1, 1, 1, 1), 0u);  // refused, never written past the block
  EXPECT_EQ(m.palette_size, 256u);
  // Entry i was given alpha i, so most entries (entry 0 has alpha 0) are below 255 and the palette
  // counts as having alpha.
  EXPECT_EQ(mirnpng_has_palette_alpha(&m), 1u);
  ASSERT_EQ(mirnpng_colour_mode_copy(&copy, &m), 0u);
  // The copy owns its own block, so each mode is cleared separately below.
  EXPECT_NE(copy.palette, m.palette);
  EXPECT_EQ(mirnpng_colour_mode_equal(&copy, &m), 1u);
  mirnpng_palette_clear(&m);
  mirnpng_palette_clear(&copy);
}

TEST(MirnpngState, RawSize) {
  MirnPNGColorMode m;
  mirnpng_colour_mode_init(&m);
  // Freshly initialised, the mode is 4 bytes per pixel, 8-bit RGBA, giving 3 × 2 × 4 = 24.
  EXPECT_EQ(mirnpng_raw_size(3, 2, &m), 24u);
  m.colour_type = 0;
  m.bit_depth = 1;
  // The 9 bits are rounded up once for the whole image; padding each row would give 3 bytes.
  EXPECT_EQ(mirnpng_raw_size(3, 3, &m), 2u);  // 9 bits, rows not padded
  m.colour_type = 6;
  m.bit_depth = 16;
  // 10^10 pixels at 8 bytes each is 8 × 10^10, which needs the product taken in size_t, not 32
  // bits.
  EXPECT_EQ(mirnpng_raw_size(100000, 100000, &m), size_t(100000) * 100000 * 8);  // 64-bit product
  m.colour_type = 7;
  // An invalid colour type yields a size of 0.
  EXPECT_EQ(mirnpng_raw_size(10, 10, &m), 0u);
}

TEST(MirnpngState, DecodeAgainDoesNotLeakInfo) {
  // Run under ASan: the second decode must free the first decode's palette and kept chunks.
  mirnpng::State s;
  s.decoder.keep_unknown_chunks = 1;
  bytes file = png_fixtures::simple_png(
      1, 1, 8, 3, {0, 0},
      {png_fixtures::chunk("tEXt", {'a', 0, 'b'}), png_fixtures::chunk("PLTE", {1, 2, 3})});
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> px;
    uint32_t w, h;
    ASSERT_EQ(mirnpng::decode(px, w, h, s, file), 0u);
    // The kept tEXt chunk, placed before PLTE, is 12 frame bytes plus 3 data bytes and lands in
    // slot 0; the same value on the second pass shows it was replaced, not appended.
    EXPECT_EQ(s.png_info.unknown_sizes[0], 15u);
    EXPECT_EQ(s.png_info.colour.palette_size, 1u);
  }
}

// ---- chunk layer ----

TEST(MirnpngChunk, CreateIendAndWalk) {
  unsigned char* buf = nullptr;
  size_t size = 0;
  // With a null buffer and size 0 the call allocates, and IEND's CRC over the type alone is the
  // fixed value below.
  ASSERT_EQ(mirnpng_chunk_create(&buf, &size, 0, "IEND", nullptr), 0u);
  const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  ASSERT_EQ(size, 12u);
  EXPECT_EQ(memcmp(buf, iend, 12), 0);
  EXPECT_EQ(mirnpng_chunk_next(buf), buf + 12);
  const unsigned char data[3] = {1, 2, 3};
  ASSERT_EQ(mirnpng_chunk_create(&buf, &size, 3, "abCd", data), 0u);
  // Appending grows the run to 12 + (12 + 3) = 27 bytes.
  ASSERT_EQ(size, 27u);
  unsigned char* second = mirnpng_chunk_next(buf);
  EXPECT_EQ(mirnpng_chunk_length(second), 3u);
  char type[5];
  mirnpng_chunk_type(type, second);
  EXPECT_STREQ(type, "abCd");
  EXPECT_EQ(mirnpng_chunk_type_equals(second, "abCd"), 1u);
  EXPECT_EQ(mirnpng_chunk_type_equals(second, "abC"), 0u);
  // Ancillary means the first type letter is lowercase: 'a' in "abCd", 'I' in "IEND".
  EXPECT_EQ(mirnpng_chunk_is_ancillary(second), 1u);
  EXPECT_EQ(mirnpng_chunk_is_ancillary(buf), 0u);
  EXPECT_EQ(mirnpng_chunk_check_crc(second), 0u);
  EXPECT_EQ(memcmp(mirnpng_chunk_data(second), data, 3), 0);
  // Offset 9 is the second data byte; check_crc answers 1 on a mismatch and set_crc recomputes it.
  second[9] ^= 1;
  EXPECT_EQ(mirnpng_chunk_check_crc(second), 1u);
  mirnpng_chunk_set_crc(second);
  EXPECT_EQ(mirnpng_chunk_check_crc(second), 0u);

  // Copying the run of both chunks reproduces it byte for byte.
  unsigned char* copy = nullptr;
  size_t copy_size = 0;
  ASSERT_EQ(mirnpng_append_chunks(&copy, &copy_size, buf, size), 0u);
  ASSERT_EQ(copy_size, size);
  EXPECT_EQ(memcmp(copy, buf, size), 0);
  EXPECT_EQ(mirnpng_append_chunks(&copy, &copy_size, buf, 0), 0u);
  EXPECT_EQ(copy_size, size);
  // A run cut inside its second chunk, or inside a chunk frame, is refused without appending.
  for (size_t cut : {size - 1, size_t(13), size_t(5)}) {
    EXPECT_EQ(mirnpng_append_chunks(&copy, &copy_size, buf, cut), 64u) << cut;
    EXPECT_EQ(copy_size, size) << cut;
  }
  free(copy);
  free(buf);
}

TEST(MirnpngChunk, CreateRefusesSizeOverflowAndLeavesBufferAlone) {
  unsigned char* buf = nullptr;
  size_t size = SIZE_MAX - 5;
  // Adding a 12-byte chunk to SIZE_MAX - 5 would wrap, so the call returns 77 before touching size
  // or buf.
  EXPECT_EQ(mirnpng_chunk_create(&buf, &size, 0, "IEND", nullptr), 77u);
  EXPECT_EQ(size, SIZE_MAX - 5);
  EXPECT_EQ(buf, nullptr);
}

TEST(MirnpngChunk, PlteAndTrns) {
  struct Case {
    uint32_t type;
    std::vector<unsigned> alphas;  // palette alphas (type 3)
    uint32_t key_present, kr, kg, kb;
    bytes trns;
  } cases[] = {
      {3, {0, 255, 255}, 0, 0, 0, 0, {0}},
      {3, {255, 0, 255}, 0, 0, 0, 0, {255, 0}},
      {3, {255, 255}, 0, 0, 0, 0, {}},
      {0, {}, 1, 300, 300, 300, {0x01, 0x2C}},
      {2, {}, 1, 1, 0x203, 0xFFFF, {0, 1, 2, 3, 0xFF, 0xFF}},
      {2, {}, 0, 1, 2, 3, {}},
  };
  for (const Case& c : cases) {
    MirnPNGColorMode m;
    mirnpng_colour_mode_init(&m);
    m.colour_type = c.type;
    for (size_t i = 0; i < c.alphas.size(); ++i)
      mirnpng_palette_add(&m, (unsigned char)(10 + i), 20, 30, (unsigned char)c.alphas[i]);
    m.key_present = c.key_present;
    m.key_r = c.kr;
    m.key_g = c.kg;
    m.key_b = c.kb;
    unsigned char* buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(mirnpng_write_trns(&buf, &size, &m), 0u);
    ASSERT_EQ(size, 12 + c.trns.size());
    // Data starts at offset 8, after length and type.
    EXPECT_EQ(bytes(buf + 8, buf + 8 + c.trns.size()), c.trns) << "type " << c.type;
    EXPECT_EQ(mirnpng_chunk_check_crc(buf), 0u);
    if (c.type == 3) {
      size_t tsize = size;
      ASSERT_EQ(mirnpng_write_plte(&buf, &size, &m), 0u);
      // PLTE is appended after tRNS in the same buffer, so it begins at the old size.
      const unsigned char* plte = buf + tsize;
      ASSERT_EQ(mirnpng_chunk_length(plte), 3 * c.alphas.size());
      EXPECT_TRUE(mirnpng_chunk_type_equals(plte, "PLTE"));
      // PLTE stores three bytes per entry with alpha dropped: entry 0's red 10 at 8, entry 1's red
      // 11 at 11 and green 20 at 12.
      EXPECT_EQ(plte[8], 10);
      EXPECT_EQ(plte[8 + 3], 11);
      EXPECT_EQ(plte[8 + 4], 20);
    }
    free(buf);
    mirnpng_palette_clear(&m);
  }
}

}  // namespace
