// The decoder: crafted inputs and their error codes, the real corpus against libpng, native
// and converted output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using png_fixtures::bytes;
using png_fixtures::chunk;
using png_fixtures::ihdr_data;
using png_fixtures::png;
using png_fixtures::simple_png;
using png_fixtures::zlib_stored;

// Decodes into the caller's state, or a local one if none is given, and returns the code; on
// failure it also checks that no pixels came back.
uint32_t decode_code(const bytes& file, mirnpng::State* state_out = nullptr) {
  mirnpng::State local;
  mirnpng::State& s = state_out ? *state_out : local;
  bytes px;
  uint32_t w = 0, h = 0;
  uint32_t code = mirnpng::decode(px, w, h, s, file);
  if (code) {
    EXPECT_TRUE(px.empty());
  }
  return code;
}

// A valid 2 x 2 grey 8-bit file whose chunks the cases below rearrange.
const bytes kGreyRows = {0, 10, 20, 0, 30, 40};
bytes grey_ihdr() { return chunk("IHDR", ihdr_data(2, 2, 8, 0)); }
bytes grey_idat() { return chunk("IDAT", zlib_stored(kGreyRows)); }
bytes iend() { return chunk("IEND", {}); }
bytes idat_raw(const bytes& zlib) { return chunk("IDAT", zlib); }

// Overwrites the two zlib header bytes (CMF and FLG) of an otherwise valid stream, so that each
// case trips one header check.
bytes with_zlib_header(unsigned char cmf, unsigned char flg) {
  bytes z = zlib_stored(kGreyRows);
  z[0] = cmf;
  z[1] = flg;
  return png({grey_ihdr(), idat_raw(z), iend()});
}

TEST(MirnpngDecode, CraftedInputsGiveTheirErrorCodes) {
  const bytes valid = png({grey_ihdr(), grey_idat(), iend()});
  struct Case {
    const char* what;
    std::function<bytes()> make;
    uint32_t code;
  };
  // Each case builds its file in a lambda, so files are made one at a time as the loop reaches
  // them.
  const std::vector<Case> cases = {
      {"valid", [&] { return valid; }, 0},
      {"empty", [] { return bytes(); }, 48},
      {"32 bytes", [&] { return bytes(valid.begin(), valid.begin() + 32); }, 27},
      {"signature", [&] { bytes b = valid; b[1] = 'Q'; return b; }, 28},
      {"IHDR length 12", [] {
         // The IHDR data is one byte short (12 instead of 13). The 30 zero bytes after it keep the
         // file longer than the 32-byte case, so the chunk's length is what gets refused.
         bytes d = ihdr_data(2, 2, 8, 0);
         d.pop_back();
         bytes c = chunk("IHDR", d);
         c.insert(c.end(), 30, 0);
         return png({c});
       }, 94},
      {"first chunk not IHDR", [] { return png({chunk("IHDX", ihdr_data(2, 2, 8, 0)), grey_idat(), iend()}); }, 29},
      {"width 0 with bad CRC", [] { return png({chunk("IHDR", ihdr_data(0, 2, 8, 0), true), grey_idat(), iend()}); }, 93},
      {"height 0", [] { return png({chunk("IHDR", ihdr_data(2, 0, 8, 0)), grey_idat(), iend()}); }, 93},
      {"IHDR CRC", [] { return png({chunk("IHDR", ihdr_data(2, 2, 8, 0), true), grey_idat(), iend()}); }, 57},
      {"compression method", [] { return png({chunk("IHDR", ihdr_data(2, 2, 8, 0, 0, 1)), grey_idat(), iend()}); }, 32},
      {"filter method", [] { return png({chunk("IHDR", ihdr_data(2, 2, 8, 0, 0, 0, 1)), grey_idat(), iend()}); }, 33},
      {"interlace method", [] { return png({chunk("IHDR", ihdr_data(2, 2, 8, 0, 2)), grey_idat(), iend()}); }, 34},
      {"colour type 5", [] { return png({chunk("IHDR", ihdr_data(2, 2, 8, 5)), grey_idat(), iend()}); }, 31},
      {"RGB 4-bit", [] { return png({chunk("IHDR", ihdr_data(2, 2, 4, 2)), grey_idat(), iend()}); }, 37},
      {"too many pixels", [] {
         // 16384 x 16384 = 268,435,456: refused before any IDAT is read (there is none).
         return png({chunk("IHDR", ihdr_data(16384, 16384, 8, 0)), iend()});
       }, 92},
      {"32-bit product wraps", [] { return png({chunk("IHDR", ihdr_data(65536, 65536, 1, 0)), iend()}); }, 92},
      {"no IEND", [] { return png({grey_ihdr(), grey_idat()}); }, 30},
      {"truncated chunk header", [&] { return bytes(valid.begin(), valid.end() - 5); }, 30},
      {"chunk length above 2^31-1", [] {
         // The length field becomes 0x80000000, one past 2^31 - 1, while the chunk's real bytes
         // stay unchanged.
         bytes c = chunk("tEXt", {1, 2, 3});
         c[0] = 0x80;
         c[1] = c[2] = c[3] = 0;
         return png({grey_ihdr(), c, grey_idat(), iend()});
       }, 63},
      {"chunk data past the end", [] {
         // The low length byte is set to 200, but only 3 data bytes follow; as the last chunk its
         // data runs past the file's end.
         bytes c = chunk("tEXt", {1, 2, 3});
         c[3] = 200;
         return png({grey_ihdr(), grey_idat(), c});
       }, 64},
      {"unknown critical chunk", [] { return png({grey_ihdr(), chunk("IDAX", {1}), grey_idat(), iend()}); }, 69},
      {"second IHDR", [] { return png({grey_ihdr(), grey_ihdr(), grey_idat(), iend()}); }, 69},
      {"unknown ancillary chunk skipped", [] { return png({grey_ihdr(), chunk("iDOT", {1, 2}), grey_idat(), iend()}); }, 0},
      {"skipped chunk's CRC not tested", [] { return png({grey_ihdr(), chunk("tEXt", {1}, true), grey_idat(), iend()}); }, 0},
      {"IDAT CRC", [] { return png({grey_ihdr(), chunk("IDAT", zlib_stored(kGreyRows), true), iend()}); }, 57},
      {"IDAT CRC after a skipped chunk", [] {
         // The skipped tEXt in front must not stop the IDAT's CRC from being tested.
         return png({grey_ihdr(), chunk("tEXt", {'a'}), chunk("IDAT", zlib_stored(kGreyRows), true), iend()});
       }, 57},
      {"IEND CRC", [] { return png({grey_ihdr(), grey_idat(), chunk("IEND", {}, true)}); }, 57},
      {"PLTE 771 bytes", [] { return simple_png(1, 1, 8, 3, {0, 0}, {chunk("PLTE", bytes(771, 1))}); }, 38},
      {"PLTE 770 bytes", [] { return simple_png(1, 1, 8, 3, {0, 255}, {chunk("PLTE", bytes(770, 1))}); }, 0},
      {"tRNS longer than palette", [] {
         // A 12-byte PLTE holds 4 entries, so a 5-byte tRNS has one alpha more than there are
         // entries.
         return simple_png(1, 1, 8, 3, {0, 0}, {chunk("PLTE", bytes(12, 1)), chunk("tRNS", bytes(5, 0))});
       }, 38},
      {"damaged tRNS", [] {
         // The tRNS CRC is tested, unlike that of a skipped tEXt, so a damaged one fails with 57.
         return simple_png(1, 1, 8, 3, {0, 0}, {chunk("PLTE", bytes(12, 1)), chunk("tRNS", bytes(1, 0), true)});
       }, 57},
      {"tRNS in RGBA", [] { return simple_png(1, 1, 8, 6, {0, 1, 2, 3, 4}, {chunk("tRNS", bytes(6, 0))}); }, 42},
      {"tRNS in grey+alpha", [] { return simple_png(1, 1, 8, 4, {0, 1, 2}, {chunk("tRNS", bytes(2, 0))}); }, 42},
      {"grey tRNS of 3 bytes ignored", [] { return png({grey_ihdr(), chunk("tRNS", {0, 0, 0}), grey_idat(), iend()}); }, 0},
      {"palette image without PLTE", [] { return simple_png(1, 1, 8, 3, {0, 0}); }, 96},
      {"empty PLTE", [] { return simple_png(1, 1, 8, 3, {0, 0}, {chunk("PLTE", {})}); }, 96},
      {"zlib data of 1 byte", [] { return png({grey_ihdr(), idat_raw({0x78}), iend()}); }, 53},
      {"no IDAT", [] { return png({grey_ihdr(), iend()}); }, 53},
      {"zlib check value", [] { return with_zlib_header(0x78, 0x00); }, 24},
      {"zlib method 9", [] { return with_zlib_header(0x79, 24); }, 25},
      {"zlib window 64 KiB", [] { return with_zlib_header(0x88, 0x1C); }, 25},
      {"zlib preset dictionary", [] { return with_zlib_header(0x78, 0x20); }, 26},
      {"Adler-32", [] {
         // Flipping the stream's last bit damages its Adler-32 trailer while the stored block
         // stays intact.
         bytes z = zlib_stored(kGreyRows);
         z.back() ^= 1;
         return png({grey_ihdr(), idat_raw(z), iend()});
       }, 58},
      {"one byte too many", [] {
         // Rows one byte longer or one byte shorter than 2 * (1 + 2) = 6 both give 91, so the
         // inflated size must match exactly.
         bytes rows = kGreyRows;
         rows.push_back(0);
         return png({grey_ihdr(), chunk("IDAT", zlib_stored(rows)), iend()});
       }, 91},
      {"one byte too few", [] {
         bytes rows = kGreyRows;
         rows.pop_back();
         return png({grey_ihdr(), chunk("IDAT", zlib_stored(rows)), iend()});
       }, 91},
      {"huge image from a tiny stream", [] {
         // 16000 x 16000 grey: the few bytes cannot fill it; refused without inflating gigabytes.
         return png({chunk("IHDR", ihdr_data(16000, 16000, 8, 0)), chunk("IDAT", zlib_stored(bytes(100, 0))), iend()});
       }, 91},
      {"truncated deflate stream", [] {
         // Cutting after 10 bytes ends the stream inside the stored block's data.
         const bytes z = zlib_stored(kGreyRows);  // header, block header and 3 of the 6 bytes
         return png({grey_ihdr(), idat_raw(bytes(z.begin(), z.begin() + 10)), iend()});
       }, 95},
      {"invalid deflate block type", [] { return png({grey_ihdr(), idat_raw({0x78, 0x01, 0x07, 0, 0, 0, 0, 0}), iend()}); }, 95},
      {"filter type 5", [] {
         // Offset 3 is row 1's filter byte (row 0 is 1 + 2 bytes), and it becomes 5, one past the
         // last defined type.
         bytes rows = kGreyRows;
         rows[3] = 5;
         return png({grey_ihdr(), chunk("IDAT", zlib_stored(rows)), iend()});
       }, 36},
  };
  // The codes show the order of checks: width 0 with a bad CRC gives 93, not 57, so the IHDR
  // values are tested before its CRC. An unknown critical chunk and a second IHDR share 69, and a
  // skipped ancillary chunk needs no valid CRC.
  for (const Case& c : cases) EXPECT_EQ(decode_code(c.make()), c.code) << c.what;
}

// A tRNS chunk is read where libpng reads it and ignored where libpng ignores it (out of its place,
// repeated, of a length that means nothing, withdrawn by a later suggested PLTE): every row decodes
// to libpng's pixels, and its transparency shows exactly when libpng shows it.
TEST(MirnpngDecode, TransparencyAsLibpngReadsIt) {
  // 2 x 2 images whose pixels all take the keyed or first palette colour but one.
  const bytes index_rows = {0, 0, 0, 0, 0, 1}, grey_rows = {0, 10, 10, 0, 10, 20};
  const bytes rgb_rows = {0, 10, 20, 30, 10, 20, 30, 0, 10, 20, 30, 40, 50, 60};
  const bytes plte = chunk("PLTE", {200, 0, 0, 0, 0, 200, 9, 9, 9});
  auto trns = [](const bytes& d) { return chunk("tRNS", d); };
  // The keys are written as 16-bit big-endian samples: grey 10 and RGB (10, 20, 30), which the
  // rows' pixels match all but once.
  const bytes grey_key = trns({0, 10}), rgb_key = trns({0, 10, 0, 20, 0, 30});
  // A file of the IHDR, the chunks before the image data, its IDAT and the chunks after it.
  auto file = [&](const bytes& ihdr, const bytes& rows) {
    // Returns a builder for which only the chunks before and after the IDAT vary per case; the
    // IHDR and the rows are fixed.
    return [=](const std::vector<bytes>& before, const std::vector<bytes>& after = {}) {
      std::vector<bytes> c = {ihdr};
      c.insert(c.end(), before.begin(), before.end());
      c.push_back(chunk("IDAT", zlib_stored(rows)));
      c.insert(c.end(), after.begin(), after.end());
      c.push_back(iend());
      return png(c);
    };
  };
  const auto palette = file(chunk("IHDR", ihdr_data(2, 2, 8, 3)), index_rows);
  const auto grey = file(grey_ihdr(), grey_rows);
  const auto rgb = file(chunk("IHDR", ihdr_data(2, 2, 8, 2)), rgb_rows);
  const auto rgba = file(chunk("IHDR", ihdr_data(1, 1, 8, 6)), {0, 1, 2, 3, 255});
  struct Case {
    const char* what;
    bytes file;
    bool transparent;
  };
  const std::vector<Case> cases = {
      {"palette, tRNS after PLTE", palette({plte, trns({0})}), true},
      {"palette, tRNS after the image data", palette({plte}, {trns({0})}), false},
      {"palette, tRNS after image data and text", palette({plte}, {chunk("tEXt", {'a', 0, 'b'}), trns({0})}), false},
      {"palette, tRNS before PLTE", palette({trns({0}), plte}), false},
      {"palette, two tRNS: the first counts", palette({plte, trns({255}), trns({0})}), false},
      {"palette, an empty tRNS before one that counts", palette({plte, trns({}), trns({0})}), true},
      {"palette, a damaged tRNS after one that counts", palette({plte, trns({0}), chunk("tRNS", {255}, true)}), true},
      {"grey, key", grey({grey_key}), true},
      {"grey, key after the image data", grey({}, {grey_key}), false},
      {"grey, key of 3 bytes", grey({trns({0, 10, 0})}), false},
      {"grey, key of 3 bytes before one of 2", grey({trns({0, 10, 0}), grey_key}), true},
      {"grey, two keys: the first counts", grey({trns({0, 99}), grey_key}), false},
      {"grey, key before an ignored PLTE", grey({grey_key, plte}), true},
      {"RGB, key", rgb({rgb_key}), true},
      {"RGB, key after the image data", rgb({}, {rgb_key}), false},
      {"RGB, key after a suggested PLTE", rgb({plte, rgb_key}), true},
      {"RGB, key before a suggested PLTE", rgb({rgb_key, plte}), false},
      {"RGB, key withdrawn by PLTE, then again", rgb({rgb_key, plte, rgb_key}), false},
      {"RGBA, tRNS after the image data", rgba({}, {trns({0, 1, 0, 2, 0, 3})}), false},
  };
  for (const Case& c : cases) {
    bytes ref, px;
    uint32_t rw = 0, rh = 0, w = 0, h = 0;
    // libpng's RGBA 8-bit output is the reference. Transparency counts as shown when any alpha is
    // not 255, and the case table says whether that must happen.
    ASSERT_TRUE(png_fixtures::libpng_rgba8(c.file, ref, rw, rh)) << c.what;
    bool shown = false;
    for (size_t i = 3; i < ref.size(); i += 4) shown |= ref[i] != 255;
    EXPECT_EQ(shown, c.transparent) << "libpng, " << c.what;
    mirnpng::State s;
    // mirnpng's default RGBA 8-bit output must equal libpng's byte for byte, including where a
    // tRNS is ignored.
    ASSERT_EQ(mirnpng::decode(px, w, h, s, c.file), 0u) << c.what;
    EXPECT_EQ(px, ref) << c.what;
  }
}

TEST(MirnpngDecode, IdatSplitOverChunksAndStatesError) {
  bytes z = zlib_stored(kGreyRows);
  // The zlib stream is split after its third byte over two IDAT chunks with a tEXt between them,
  // and the pieces must join into one stream.
  bytes file = png({grey_ihdr(), idat_raw(bytes(z.begin(), z.begin() + 3)), chunk("tEXt", {'x'}),
                    idat_raw(bytes(z.begin() + 3, z.end())), iend()});
  mirnpng::State s;
  bytes px;
  uint32_t w, h;
  ASSERT_EQ(mirnpng::decode(px, w, h, s, file), 0u);
  EXPECT_EQ(s.error, 0u);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  // Grey 8-bit decodes by default to RGBA 8-bit: each grey sample is repeated three times and
  // alpha is 255.
  EXPECT_EQ(px, (bytes{10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255}));
}

TEST(MirnpngDecode, UnsupportedTargetGives56WithoutStoringIt) {
  mirnpng::State s;
  s.raw_mode.colour_type = 0;
  s.raw_mode.bit_depth = 16;
  bytes file = simple_png(1, 1, 8, 6, {0, 1, 2, 3, 4});
  bytes px = {9};
  uint32_t w, h;
  EXPECT_EQ(mirnpng::decode(px, w, h, s, file), 56u);
  // The 56 is only returned, not kept in the state, and px keeps its earlier content.
  EXPECT_EQ(s.error, 0u);
  EXPECT_EQ(px, bytes{9});
  // A target that is no valid colour mode is refused the same way.
  s.raw_mode.colour_type = 2;
  s.raw_mode.bit_depth = 3;
  EXPECT_EQ(mirnpng::decode(px, w, h, s, file), 56u);
}

TEST(MirnpngDecode, NativeModeKeepsIndicesAndPalette) {
  mirnpng::State s;
  // With colour_convert 0 the file's own samples come back: palette indices rather than colours.
  s.decoder.colour_convert = 0;
  bytes file = simple_png(3, 1, 8, 3, {0, 2, 0, 1},
                          {chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}), chunk("tRNS", {100})});
  bytes px;
  uint32_t w, h;
  ASSERT_EQ(mirnpng::decode(px, w, h, s, file), 0u);
  EXPECT_EQ(px, (bytes{2, 0, 1}));
  EXPECT_EQ(s.raw_mode.colour_type, 3u);
  EXPECT_EQ(s.raw_mode.bit_depth, 8u);
  ASSERT_EQ(s.raw_mode.palette_size, 3u);
  // The raw mode gets its own copy of the palette, apart from png_info's, with the tRNS alpha 100
  // merged into entry 0 and the other entries at 255.
  ASSERT_NE(s.raw_mode.palette, s.png_info.colour.palette);
  EXPECT_EQ(bytes(s.raw_mode.palette, s.raw_mode.palette + 12), (bytes{1, 2, 3, 100, 4, 5, 6, 255, 7, 8, 9, 255}));
}

// Sub-byte rows lose their padding; the bits after the last pixel are 0 whatever the padding
// bits of the file held, interlaced or not.
TEST(MirnpngDecode, PackedNativeRowsEndInZeroBits) {
  // 3 x 2 grey 1-bit: pixels 1 0 1 / 0 1 1, padding bits set in both rows.
  const bytes rows = {0, 0xBF, 0, 0x7F};
  for (unsigned interlace : {0u, 1u}) {
    bytes filtered = rows;
    // Each pass row sets its own padding bits: 0xFF gives pixel 1 followed by seven set bits, and
    // 0x7F gives 0 (pass 6) or 0 1 1 (pass 7).
    if (interlace) {
      // Adam7 of 3 x 2: pass 1 holds (0,0); pass 4 holds (2,0); pass 6 holds (1,0); pass 7 row 1.
      filtered = {0, 0xFF, 0, 0xFF, 0, 0x7F, 0, 0x7F};
    }
    mirnpng::State s;
    s.decoder.colour_convert = 0;
    bytes px;
    uint32_t w, h;
    // Native 1-bit output packs all 6 pixels with no padding between the rows.
    ASSERT_EQ(mirnpng::decode(px, w, h, s, simple_png(3, 2, 1, 0, filtered, {}, interlace)), 0u) << interlace;
    EXPECT_EQ(px, bytes{0xAC}) << interlace;  // 101 011 00
  }
}

TEST(MirnpngDecode, PaletteSizeFromPlteLength) {
  struct Case {
    size_t plte_bytes, entries;
  } cases[] = {{770, 256}, {768, 256}, {7, 2}, {3, 1}};
  // A PLTE length that is not a multiple of 3 keeps only its whole entries: 770 bytes give 256 and
  // 7 give 2. Entry i has every byte set to i, so the last entry's red is entries - 1 and its
  // alpha defaults to 255.
  for (const Case& c : cases) {
    mirnpng::State s;
    bytes plte(c.plte_bytes);
    for (size_t i = 0; i < plte.size(); ++i) plte[i] = (unsigned char)(i / 3);
    EXPECT_EQ(decode_code(simple_png(1, 1, 8, 3, {0, 0}, {chunk("PLTE", plte)}), &s), 0u) << c.plte_bytes;
    ASSERT_EQ(s.png_info.colour.palette_size, c.entries) << c.plte_bytes;
    const unsigned char* last = s.png_info.colour.palette + 4 * (c.entries - 1);
    EXPECT_EQ(last[0], (unsigned char)(c.entries - 1));
    EXPECT_EQ(last[3], 255);
  }
}

TEST(MirnpngDecode, KeepsSkippedChunksByPosition) {
  mirnpng::State s;
  // Skipped chunks are kept whole (length, type, data and CRC) in three lists by position: before
  // PLTE, between PLTE and IDAT, and after IDAT. The grey file's PLTE still marks the first
  // boundary.
  s.decoder.keep_unknown_chunks = 1;
  bytes a = chunk("tEXt", {'a'}), b = chunk("zzZz", {'b', 'b'}), c = chunk("tIME", bytes(7, 3));
  bytes file = png({grey_ihdr(), a, chunk("PLTE", {1, 2, 3}), b, grey_idat(), c, iend()});
  EXPECT_EQ(decode_code(file, &s), 0u);
  EXPECT_EQ(bytes(s.png_info.unknown_chunks[0], s.png_info.unknown_chunks[0] + s.png_info.unknown_sizes[0]), a);
  EXPECT_EQ(bytes(s.png_info.unknown_chunks[1], s.png_info.unknown_chunks[1] + s.png_info.unknown_sizes[1]), b);
  EXPECT_EQ(bytes(s.png_info.unknown_chunks[2], s.png_info.unknown_chunks[2] + s.png_info.unknown_sizes[2]), c);
}

TEST(MirnpngDecode, InspectReadsHeaderOnly) {
  mirnpng::State s;
  // The IHDR is followed by an IDAT with a bad CRC and no IEND; inspect still succeeds, so it
  // reads no further than the header.
  bytes file = png({chunk("IHDR", ihdr_data(300, 200, 16, 4, 1)), chunk("IDAT", {1, 2, 3}, true)});
  uint32_t w = 0, h = 0;
  EXPECT_EQ(mirnpng_inspect(&w, &h, &s, file.data(), file.size()), 0u);
  EXPECT_EQ(s.error, 0u);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 200u);
  EXPECT_EQ(s.png_info.colour.colour_type, 4u);
  EXPECT_EQ(s.png_info.colour.bit_depth, 16u);
  EXPECT_EQ(s.png_info.interlace_method, 1u);
}

TEST(MirnpngDecode, ZlibDecompressAppends) {
  // Decompression appends after the 3 bytes already in `out`, so the call must grow the malloc'd
  // buffer and update out and size; both buffers are freed with free at the end.
  bytes data = tarno_test::text_bytes(100000);
  bytes z = zlib_stored(data);
  unsigned char* out = (unsigned char*)malloc(3);
  memcpy(out, "abc", 3);
  size_t size = 3;
  // A 10 x 10 hint gives a 400-byte work buffer: the output grows over many passes.
  ASSERT_EQ(mirnpng_zlib_decompress(&out, &size, z.data(), z.size(), 0, 10, 10), 0u);
  ASSERT_EQ(size, 3 + data.size());
  EXPECT_EQ(memcmp(out, "abc", 3), 0);
  EXPECT_EQ(memcmp(out + 3, data.data(), data.size()), 0);
  // Damaging the last byte makes the checked call give 58. Passing 1 as the fifth argument accepts
  // the same stream in full, into a buffer that starts out null and empty.
  z[z.size() - 1] ^= 0xFF;
  EXPECT_EQ(mirnpng_zlib_decompress(&out, &size, z.data(), z.size(), 0, 10, 10), 58u);
  size_t size2 = 0;
  unsigned char* out2 = nullptr;
  EXPECT_EQ(mirnpng_zlib_decompress(&out2, &size2, z.data(), z.size(), 1, 0, 0), 0u);
  EXPECT_EQ(size2, data.size());
  free(out);
  free(out2);
}

TEST(MirnpngDecode, AdamSevenGeometry) {
  MirnPNGAdam7Passes p;
  mirnpng_adam7_passes(&p, 1, 1, 8);
  EXPECT_EQ(p.width[0], 1u);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(p.width[i] * p.height[i], 0u) << i;
  // For a 1 x 1 image only pass 1 has a pixel, so the total filtered size is one filter byte plus
  // one pixel byte: 2.
  EXPECT_EQ(p.filter_start[7], 2u);
  mirnpng_adam7_passes(&p, 9, 9, 1);
  // The widths and heights follow each pass's start and step over 9: pass 1 covers columns 0 and
  // 8, so it is 2 wide; pass 7 covers every column of rows 1, 3, 5 and 7, so it is 9 x 4.
  const uint32_t w[7] = {2, 1, 3, 2, 5, 4, 9}, h[7] = {2, 2, 1, 3, 2, 5, 4};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(p.width[i], w[i]) << i;
    EXPECT_EQ(p.height[i], h[i]) << i;
  }
  EXPECT_EQ(mirnpng_filtered_size(9, 9, 1, 1), p.filter_start[7]);
  // Each row takes 1 filter byte plus ceil(width / 8) bytes at 1 bit: widths up to 5 take one data
  // byte per row and width 9 takes two, so the total matches mirnpng_filtered_size.
  EXPECT_EQ(p.filter_start[7], 2u * 2 + 2 * 2 + 1 * 2 + 3 * 2 + 2 * 2 + 5 * 2 + 4 * 3);
}

// Padding moved a byte at a time must equal a plain bit-by-bit copy, for every alignment of the
// packed rows, in place too, and without touching bits outside the rows.
TEST(MirnpngDecode, PaddingMatchesBitByBitCopy) {
  // Reads bit i counting from the most significant bit of byte 0, the order in which PNG packs
  // sub-byte pixels.
  auto bit = [](const bytes& b, size_t i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; };
  for (size_t packed : {1, 2, 3, 4, 7, 9, 12, 15, 17, 30, 60, 100}) {
    for (uint32_t rows : {1u, 2u, 3u, 9u}) {
      // Padded rows round up to whole bytes, so packed 9 becomes 16 bits.
      const size_t padded = (packed + 7) / 8 * 8;
      bytes in = tarno_test::random_bytes(padded / 8 * rows, unsigned(packed * 31 + rows));
      // Removing: separate buffers, with the bytes after the packed bits left as they were.
      const size_t packed_bytes = (packed * rows + 7) / 8;
      // Two spare bytes of 0xA5 reveal any write past the packed bits.
      bytes out(packed_bytes + 2, 0xA5);
      mirnpng_remove_padding(out.data(), in.data(), packed, padded, rows);
      for (uint32_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < packed; ++x)
          ASSERT_EQ(bit(out, y * packed + x), bit(in, y * padded + x)) << packed << " " << rows;
      // Every bit after packed * rows, including the rest of the last partial byte, must keep the
      // 0xA5 pattern.
      for (size_t i = packed * rows; i < out.size() * 8; ++i)
        ASSERT_EQ(bit(out, i), (0xA5 >> (7 - (i & 7))) & 1) << packed << " " << rows << " tail bit " << i;
      // In place gives the same packed bits.
      bytes same = in;
      // Working in place is possible because each packed row starts no later than its padded
      // source row.
      mirnpng_remove_padding(same.data(), same.data(), packed, padded, rows);
      for (size_t i = 0; i < packed * rows; ++i) ASSERT_EQ(bit(same, i), bit(out, i)) << packed << " " << rows;
      // Adding restores the rows with zero padding bits.
      bytes back(padded / 8 * rows, 0xFF);
      // add_padding must clear every padding bit; `back` starts as all ones so that a padding bit
      // left untouched shows.
      mirnpng_add_padding(back.data(), out.data(), padded, packed, rows);
      for (uint32_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < padded; ++x)
          ASSERT_EQ(bit(back, y * padded + x), x < packed ? bit(in, y * padded + x) : 0u) << packed << " " << rows;
    }
  }
}

// Every pixel of a file through both decoders.
void expect_same_as_libpng(const std::string& path, const bytes& file) {
  bytes ref;
  uint32_t rw = 0, rh = 0;
  ASSERT_TRUE(png_fixtures::libpng_rgba8(file, ref, rw, rh)) << path;
  bytes px;
  uint32_t w = 0, h = 0;
  mirnpng::State s;
  ASSERT_EQ(mirnpng::decode(px, w, h, s, file), 0u) << path;
  ASSERT_EQ(w, rw) << path;
  ASSERT_EQ(h, rh) << path;
  ASSERT_EQ(px.size(), ref.size()) << path;
  size_t first = 0;
  while (first < px.size() && px[first] == ref[first]) ++first;
  EXPECT_EQ(first, px.size()) << path << ": first difference at pixel " << first / 4;
}

TEST(MirnpngDecode, FixturesMatchLibpngRgba8) {
  std::vector<std::string> files = tarno_test::list_files(tarno_test::fixture_dir("png"), ".png");
  // Requiring more than 150 files makes a missing or empty fixture directory fail instead of
  // passing with nothing checked.
  ASSERT_GT(files.size(), 150u);
  for (const std::string& f : files) expect_same_as_libpng(f, tarno_test::read_file(f));
}

TEST(MirnpngDecode, CorpusMatchesLibpngRgba8) {
  TARNO_NEEDS_CORPUS();
  std::vector<std::string> files = tarno_test::list_files(tarno_test::corpus_dir("png"), ".png");
  ASSERT_GT(files.size(), 150u);
  for (const std::string& f : files) expect_same_as_libpng(f, tarno_test::read_file(f));
}

using png_fixtures::libpng_native;

TEST(MirnpngDecode, PngSuiteNativeSamplesMatchLibpng) {
  std::vector<std::string> files = tarno_test::list_files(tarno_test::fixture_dir("png/pngsuite"), ".png");
  ASSERT_GT(files.size(), 150u);
  for (const std::string& f : files) {
    bytes file = tarno_test::read_file(f), ref;
    size_t row_bytes = 0;
    uint32_t bpp = 0;
    // libpng returns its own row stride in row_bytes, while mirnpng packs rows with no padding, so
    // the bits are compared one by one at their different offsets.
    ASSERT_TRUE(libpng_native(file, ref, row_bytes, bpp)) << f;
    mirnpng::State s;
    s.decoder.colour_convert = 0;
    bytes px;
    uint32_t w, h;
    ASSERT_EQ(mirnpng::decode(px, w, h, s, file), 0u) << f;
    // The native bits per pixel must match libpng's before the sizes and bits can be compared.
    ASSERT_EQ(mirnpng_bits_per_pixel(&s.raw_mode), bpp) << f;
    ASSERT_EQ(px.size(), (size_t(w) * h * bpp + 7) / 8) << f;
    bool same = true;
    for (uint32_t y = 0; y < h && same; ++y)
      for (size_t bit = 0; bit < size_t(w) * bpp; ++bit) {
        // ob is the bit offset in mirnpng's unpadded buffer; libpng's side is indexed row by row
        // through row_bytes.
        size_t ob = (size_t(y) * w * bpp) + bit;
        unsigned ours = (px[ob >> 3] >> (7 - (ob & 7))) & 1;
        unsigned theirs = (ref[y * row_bytes + (bit >> 3)] >> (7 - (bit & 7))) & 1;
        if (ours != theirs) {
          same = false;
          break;
        }
      }
    EXPECT_TRUE(same) << f;
  }
}

}  // namespace
