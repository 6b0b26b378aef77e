// The PNG analysis: crafted headers and chunk sequences, the damaged corpus, and the colour-type
// steps that follow the decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/png/png_analysis.h"
#include "core/png/tests/png_e2e_support.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using png_fixtures::bytes;
using png_fixtures::chunk;
using png_fixtures::ihdr_data;
using png_fixtures::png;

// Drives the PNG analysis with crafted files and on-disk corpora, and checks both the returned
// code and the file_flags record it fills. Each crafted case builds a file from png_fixtures
// chunks, copies it into an exactly sized buffer, and passes it with a record built from default
// flags, so every call starts from the same state and only the bytes handed over may be read. The
// expected values pin down the header limits, which chunk orders count as complete, when
// transparency and colour chunks count, and when a file is refused just as libpng refuses it. The
// tests near the end call the steps that follow the decode directly on a hand-filled
// mirnpng::State.
file_flags fresh_record(uint8_t mode = 0, uint32_t file_size = 0) {
  default_flags df;
  // Defaults come first and mode overrides them; make_file_flags then builds the per-file record
  // from them and the listed size, which several tests set to a value unlike the buffer length.
  set_default_flags(&df);
  df.mode = mode;
  file_flags ff;
  make_file_flags(&ff, df, file_size);
  return ff;
}

// Exactly as large as its contents, so that any read past the end lands in the allocator's
// red zone under AddressSanitizer.
bytes exact(const bytes& b) { return bytes(b.begin(), b.end()); }

// Depth 8 and colour type 6 unless told otherwise; callers vary them to reach the header reader's
// depth and colour-type checks.
bytes ihdr(uint32_t w, uint32_t h, unsigned depth = 8, unsigned type = 6) {
  return chunk("IHDR", ihdr_data(w, h, depth, type));
}
// A stored zlib block holding a single zero byte, far short of the rows of any declared image; the
// tests still expect files built with it to be accepted, so the analysis does not judge the image
// data.
bytes idat() { return chunk("IDAT", png_fixtures::zlib_stored({0})); }
bytes iend() { return chunk("IEND", {}); }

// Carries the record as it stood after the call, so tests can check that status agrees with the
// returned code.
struct Result {
  uint32_t code;
  file_flags ff;
};

// A new State per call keeps chunk facts from one case out of the next; ff is taken by value, so
// the caller's record is never altered.
Result analyse(const bytes& file, file_flags ff) {
  mirnpng::State state;
  // The analysis reads this copy, not file, so the first byte past the end is outside the
  // allocation.
  const bytes data = exact(file);
  const uint32_t code = analyse_png(data, &state, &ff);
  return {code, ff};
}

// The listed size equals the bytes here; only tests that pass their own record give the analysis a
// wrong size.
Result analyse(const bytes& file, uint8_t mode = 0) { return analyse(file, fresh_record(mode, uint32_t(file.size()))); }

// An iCCP payload built from the profile cmsCreate_sRGBProfile returns, so the analysis sees a
// real RGB profile.
bytes srgb_iccp() { return png_e2e::iccp_data(tarno_test::saved_profile(cmsCreate_sRGBProfile())); }

TEST(PngAnalysis, HeaderSizesAndDepths) {
  struct Case {
    const char* what;
    bytes file;
    uint8_t mode;
    uint8_t to_grey;
    uint32_t code;
  };
  // Code 0 accepts, 1 refuses, and other values come from the header reader. Each side may be at
  // most 16383: 16384 on either side is refused though 16384 x 16383 fits 32 bits, and 65536 x
  // 65537 is 2^32 + 65536, which wraps to 65536. Depth 16 passes in mode 0; in mode 1 it passes
  // only with to_grey set, whether the header says grey or RGB.
  const std::vector<Case> cases = {
      {"valid 2x2", png({ihdr(2, 2), idat(), iend()}), 0, 0, 0},
      {"width 0", png({ihdr(0, 5), idat(), iend()}), 0, 0, 1},
      {"height 0", png({ihdr(5, 0), idat(), iend()}), 0, 0, 1},
      // A 32-bit product wraps to 0 here; it must still be refused.
      {"65536 x 65536", png({ihdr(65536, 65536), idat(), iend()}), 0, 0, 1},
      {"65536 x 65537 (65536 in 32 bits)", png({ihdr(65536, 65537), idat(), iend()}), 0, 0, 1},
      {"16383 x 16383", png({ihdr(16383, 16383), idat(), iend()}), 0, 0, 0},
      {"16384 x 16383", png({ihdr(16384, 16383), idat(), iend()}), 0, 0, 1},
      {"16383 x 16384", png({ihdr(16383, 16384), idat(), iend()}), 0, 0, 1},
      {"1 x 268,435,455", png({ihdr(1, 0xFFFFFFF), idat(), iend()}), 0, 0, 1},
      {"16-bit automatic", png({ihdr(4, 4, 16, 2), idat(), iend()}), 0, 0, 0},
      {"16-bit lossless", png({ihdr(4, 4, 16, 2), idat(), iend()}), 1, 0, 1},
      {"16-bit lossless to grey", png({ihdr(4, 4, 16, 2), idat(), iend()}), 1, 1, 0},
      {"16-bit grey lossless", png({ihdr(4, 4, 16, 0), idat(), iend()}), 1, 0, 1},
      {"8-bit lossless", png({ihdr(4, 4, 8, 2), idat(), iend()}), 1, 0, 0},
      // The header reader's own code goes out when the chunks are complete.
      {"IHDR CRC", png({chunk("IHDR", ihdr_data(2, 2, 8, 6), true), idat(), iend()}), 0, 0, 57},
      {"colour type 5", png({ihdr(2, 2, 8, 5), idat(), iend()}), 0, 0, 31},
      {"RGB 4-bit", png({ihdr(2, 2, 4, 2), idat(), iend()}), 0, 0, 37},
      {"signature", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b[0] = 0; return b; }(), 0, 0, 1},
      {"32 bytes", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b.resize(32); return b; }(), 0, 0, 1},
      {"empty", bytes(), 0, 0, 1},
  };
  // to_grey is set after the record is built, overriding whatever the defaults gave.
  for (const Case& c : cases) {
    file_flags ff = fresh_record(c.mode, uint32_t(c.file.size()));
    ff.to_grey = c.to_grey;
    const Result r = analyse(c.file, ff);
    EXPECT_EQ(r.code, c.code) << c.what;
    // The status field must hold the same value as the return, nonzero header codes such as 57
    // included.
    EXPECT_EQ(r.ff.status, c.code) << c.what;
  }
}

TEST(PngAnalysis, AcceptedFileFillsTheRecord) {
  // Type 2 is RGB, yet channels is expected to be 4; pixel_count is 300 x 200 = 60000, and the
  // critical count covers IHDR, IDAT and IEND.
  const Result r = analyse(png({ihdr(300, 200, 8, 2), idat(), iend()}));
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.ff.width, 300u);
  EXPECT_EQ(r.ff.height, 200u);
  EXPECT_EQ(r.ff.pixel_count, 60000u);
  EXPECT_EQ(r.ff.channels, 4);
  EXPECT_EQ(r.ff.colour_type, 2);
  EXPECT_EQ(r.ff.critical_chunk_count, 3);
  EXPECT_EQ(r.ff.animated, 0);
  EXPECT_EQ(r.ff.has_icc, 0);
  EXPECT_EQ(r.ff.keep_icc, 0);  // nothing to keep

  // The largest accepted image: the pixel count is exact.
  const Result big = analyse(png({ihdr(16383, 16383), idat(), iend()}));
  ASSERT_EQ(big.code, 0u);
  // 16383 * 16383 = 268402689, below 2^32, so the product is computed here without wrapping.
  EXPECT_EQ(big.ff.pixel_count, 16383u * 16383u);
}

// critical_chunk_count shows how far the walk got: 1 after IHDR, 2 once IDAT is seen, 3 after
// IEND, with repeated IDAT chunks counted once.
TEST(PngAnalysis, ChunkWalk) {
  // Index 5 is the second type letter, after the 4 length bytes and the first type byte.
  const bytes zero_type = [] {
    bytes c = chunk("tEXt", {1, 2, 3});
    c[5] = 0;
    return c;
  }();
  struct Case {
    const char* what;
    bytes file;
    uint32_t code;
    uint8_t critical;
  };
  const std::vector<Case> cases = {
      {"no IEND", png({ihdr(2, 2), idat()}), 1, 2},
      {"no IDAT", png({ihdr(2, 2), chunk("gAMA", {0, 0, 0, 1}), iend()}), 1, 2},
      // Several IDAT chunks are one stream: IHDR + IDAT x 3 is still one short.
      {"IDAT x 3, no IEND", png({ihdr(2, 2), idat(), idat(), idat()}), 1, 2},
      {"IDAT x 3 and IEND", png({ihdr(2, 2), idat(), idat(), idat(), iend()}), 0, 3},
      {"zero byte in a type before IDAT", png({ihdr(2, 2), zero_type, idat(), iend()}), 1, 1},
      {"zero byte in a type after IEND", png({ihdr(2, 2), idat(), iend(), zero_type}), 1, 3},
      {"data after IEND", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b.insert(b.end(), 3, 7); return b; }(), 0, 3},
      {"IEND with one CRC byte", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b.resize(b.size() - 3); return b; }(), 0, 3},
      // A chunk is looked at only when its data would start inside the bytes.
      {"IEND without its CRC", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b.resize(b.size() - 4); return b; }(), 1, 2},
      {"IEND cut inside its type", [] { bytes b = png({ihdr(2, 2), idat(), iend()}); b.resize(b.size() - 6); return b; }(), 1, 2},
  };
  // A zero byte in a type refuses the file even after IEND, while 3 stray bytes after IEND, too
  // few for a chunk header, are ignored. IEND is 12 bytes with no data: cut by 3, its data start
  // lies 1 byte before the end and counts; cut by 4, the data would start exactly at the end and
  // IEND is not seen.
  for (const Case& c : cases) {
    const Result r = analyse(c.file);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.ff.status, c.code) << c.what;
    EXPECT_EQ(r.ff.critical_chunk_count, c.critical) << c.what;
  }
}

// Every value here leaves the walk unable to continue: 0xFFFFFFF4 + 12 wraps to exactly 0, which
// would keep the walk in place, 0xFFFFFFFF + 12 wraps to 11, and 0x7FFFFFFF or 1000 point past the
// end of this small file.
TEST(PngAnalysis, LengthsThatPointOutsideTheBufferEndTheWalk) {
  // A length near 2^32 must neither wrap the walk back into the file (0xFFFFFFF8 + 12 is 4 in
  // 32 bits) nor read beyond the buffer; the file is judged by the chunks seen before it.
  for (uint32_t length : {0xFFFFFFF4u, 0xFFFFFFF8u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1000u}) {
    bytes bogus = chunk("tEXt", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    png_fixtures::bytes len;
    png_fixtures::put32(len, length);
    // Overwrites only the 4-byte length field, leaving type, data and CRC as chunk() built them.
    std::copy(len.begin(), len.end(), bogus.begin());
    // Placed before IDAT, the bad length ends the walk with only IHDR counted, so the file lacks
    // IDAT and is refused.
    const Result before = analyse(png({ihdr(2, 2), bogus, idat(), iend()}));
    EXPECT_EQ(before.code, 1u) << length;
    EXPECT_EQ(before.ff.critical_chunk_count, 1) << length;
    // Placed after IEND, the walk has already seen a complete file and the trailing chunk cannot
    // undo that.
    const Result after = analyse(png({ihdr(2, 2), idat(), iend(), bogus}));
    EXPECT_EQ(after.code, 0u) << length;
  }
}

TEST(PngAnalysis, UsesTheLoadedBytesNotTheListedSize) {
  const bytes file = png({ihdr(2, 2), idat(), iend()});
  // The listing said more (the file shrank) or less (it grew, or the size did not fit 32 bits).
  for (uint32_t listed : {0u, 10u, uint32_t(file.size()) + 1, 1000000u, 0xFFFFFFFFu}) {
    const Result r = analyse(file, fresh_record(0, listed));
    EXPECT_EQ(r.code, 0u) << listed;
    EXPECT_EQ(r.ff.critical_chunk_count, 3) << listed;
  }
  // Truncated to just the header: refused, and nothing past the 33 bytes is touched.
  const Result cut = analyse(bytes(file.begin(), file.begin() + 33), fresh_record(0, uint32_t(file.size())));
  EXPECT_EQ(cut.code, 1u);
}

TEST(PngAnalysis, AncillaryFactsAndAnimation) {
  const bytes actl = chunk("acTL", bytes(8, 0));
  const bytes fctl = chunk("fcTL", bytes(26, 0));
  const bytes fdat = chunk("fdAT", bytes(6, 0));
  {
    // acTL here declares zero frames, so the frame_count of 3 comes from the three fcTL chunks.
    const Result r = analyse(png({ihdr(2, 2), actl, fctl, idat(), fctl, fdat, fctl, fdat, iend()}));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.ff.animated, 1);
    EXPECT_EQ(r.ff.frame_count, 3);
  }
  // Any one of acTL, fcTL or fdAT on its own marks the file animated.
  for (const bytes& one : {actl, fctl, fdat}) {
    const Result r = analyse(png({ihdr(2, 2), one, idat(), iend()}));
    EXPECT_EQ(r.ff.animated, 1);
  }
  {
    // Palette image with a profile, PLTE, tRNS and bKGD: each data length lands in the record, and
    // the sRGB profile is both noted and marked to keep.
    const Result r = analyse(png({ihdr(2, 2, 8, 3), chunk("iCCP", srgb_iccp()), chunk("PLTE", bytes(9, 0)),
                                  chunk("tRNS", bytes(2, 0)), chunk("bKGD", bytes(1, 0)), idat(), iend()}));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.ff.has_icc, 1);
    EXPECT_EQ(r.ff.keep_icc, 1);
    EXPECT_EQ(r.ff.plte_length, 9);
    EXPECT_EQ(r.ff.trns_length, 2);
    EXPECT_EQ(r.ff.bkgd_length, 1);
    EXPECT_EQ(r.ff.colour_type, 3);
    EXPECT_EQ(r.ff.animated, 0);
  }
  {
    // A chunk longer than 16 bits still reads as present.
    const Result r = analyse(png({ihdr(2, 2, 8, 2), chunk("PLTE", bytes(65536 * 3, 0)), idat(), iend()}));
    // 65536 * 3 = 196608 would wrap to 0 in 16 bits and read as absent; the field stops at 0xFFFF
    // instead.
    EXPECT_EQ(r.ff.plte_length, 0xFFFF);
  }
}

// The transparency and colour chunks count as libpng reads them: one it ignores (out of its place,
// repeated, withdrawn, a profile that does not fit the image) counts for nothing. Where libpng's
// reading of them goes beyond that (a value or profile it rejects silencing the others, sRGB before
// a profile, a later profile taking the place of an earlier one), the file is refused, still or
// animated.
TEST(PngAnalysis, TransparencyAndColourChunksAsLibpngReadsThem) {
  const bytes rgb = ihdr(2, 2, 8, 2), pal = ihdr(2, 2, 8, 3), grey = ihdr(2, 2, 8, 0);
  // Whole rows for 2 x 2 RGB: a filter byte and two 3-byte pixels per row, 7 bytes, twice.
  const bytes rgb_idat = chunk("IDAT", png_fixtures::zlib_stored({0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 1, 2, 3}));
  // Two rows of a filter byte and two palette indices; both indices fit the 2-entry plte below.
  const bytes index_idat = chunk("IDAT", png_fixtures::zlib_stored({0, 0, 1, 0, 1, 0}));
  const bytes grey_idat = chunk("IDAT", png_fixtures::zlib_stored({0, 1, 2, 0, 3, 4}));
  // plte holds two entries; key is a 6-byte RGB colour key of three 16-bit samples.
  const bytes plte = chunk("PLTE", bytes(6, 9)), key = chunk("tRNS", {0, 1, 0, 2, 0, 3});
  const bytes srgb = chunk("sRGB", {0}), profile = chunk("iCCP", srgb_iccp());
  const bytes other_profile = chunk("iCCP", png_e2e::adobe_rgb_iccp());
  const bytes grey_profile = chunk("iCCP", png_e2e::iccp_data(tarno_test::grey_profile(2.2)));
  // gAMA holds one 32-bit value, gamma times 100000, so 100000 is a gamma of 1.0.
  auto gama = [](uint32_t v) {
    bytes d;
    png_fixtures::put32(d, v);
    return chunk("gAMA", d);
  };
  // num_frames 1 and num_plays 0.
  const bytes actl = chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0});
  // A 2 x 2 frame control at offset 0 with sequence number 0; byte 21 is the low byte of the delay
  // numerator, which becomes 1.
  const bytes fctl = [] {
    bytes d = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2};
    d.resize(26, 0);
    d[21] = 1;
    return chunk("fcTL", d);
  }();
  struct Case {
    const char* what;
    bytes file;
    bool refused;
    uint16_t trns_length;
    uint8_t has_icc;
  };
  // Per these cases, a palette tRNS counts only after PLTE and before the image data, and an RGB
  // colour key only after a suggested PLTE. A profile counts only before PLTE and the image data
  // and when its colour space matches the image's; the same profile repeated is kept, but a
  // different second profile is refused.
  const std::vector<Case> cases = {
      {"palette tRNS", png({pal, plte, chunk("tRNS", {0}), index_idat, iend()}), false, 1, 0},
      {"palette tRNS after the image data", png({pal, plte, index_idat, chunk("tRNS", {0}), iend()}), false, 0, 0},
      {"palette tRNS before PLTE", png({pal, chunk("tRNS", {0}), plte, index_idat, iend()}), false, 0, 0},
      {"colour key before a suggested PLTE", png({rgb, key, plte, rgb_idat, iend()}), false, 0, 0},
      {"colour key after a suggested PLTE", png({rgb, plte, key, rgb_idat, iend()}), false, 6, 0},
      {"profile", png({rgb, profile, rgb_idat, iend()}), false, 0, 1},
      {"profile after a suggested PLTE", png({rgb, plte, profile, rgb_idat, iend()}), false, 0, 0},
      {"profile after the image data", png({rgb, rgb_idat, profile, iend()}), false, 0, 0},
      {"grey profile of an RGB image", png({rgb, grey_profile, rgb_idat, iend()}), false, 0, 0},
      {"RGB profile of a grey image", png({grey, profile, grey_idat, iend()}), false, 0, 0},
      {"grey profile of a grey image", png({grey, grey_profile, grey_idat, iend()}), false, 0, 1},
      {"the same profile twice", png({rgb, profile, profile, rgb_idat, iend()}), false, 0, 1},
      {"two profiles", png({rgb, profile, other_profile, rgb_idat, iend()}), true, 0, 1},
      {"profile, then sRGB", png({rgb, profile, srgb, rgb_idat, iend()}), false, 0, 1},
      {"sRGB, then a profile", png({rgb, srgb, profile, rgb_idat, iend()}), true, 0, 0},
      {"sRGB twice", png({rgb, srgb, srgb, rgb_idat, iend()}), true, 0, 0},
      {"sRGB of intent 7, then gAMA", png({rgb, chunk("sRGB", {7}), gama(100000), rgb_idat, iend()}), true, 0, 0},
      {"gAMA 0, then gAMA", png({rgb, gama(0), gama(100000), rgb_idat, iend()}), true, 0, 0},
      {"gAMA 0, then a profile", png({rgb, gama(0), profile, rgb_idat, iend()}), true, 0, 1},
      {"gAMA after a suggested PLTE", png({rgb, plte, gama(100000), rgb_idat, iend()}), false, 0, 0},
      {"sRGB with its gAMA", png({rgb, srgb, gama(45455), rgb_idat, iend()}), false, 0, 0},
      {"animation: two profiles", png({rgb, actl, profile, other_profile, fctl, rgb_idat, iend()}), true, 0, 1},
      {"animation: profile after PLTE", png({rgb, actl, plte, profile, fctl, rgb_idat, iend()}), false, 0, 0},
  };
  // Here refusal is always 1 and acceptance 0; no case expects a header code.
  for (const Case& c : cases) {
    const Result r = analyse(c.file);
    EXPECT_EQ(r.code, c.refused ? 1u : 0u) << c.what;
    EXPECT_EQ(r.ff.trns_length, c.trns_length) << c.what;
    EXPECT_EQ(r.ff.has_icc, c.has_icc) << c.what;
  }
}

// Faults of chunk structure in a still image: refused exactly when libpng refuses the file, which
// judges every row here (the image data is whole, so only the structure can fail it).
TEST(PngAnalysis, StructureFaultsAsLibpngJudgesThem) {
  // Two rows of a filter byte and two 4-byte RGBA pixels, 9 bytes each, 18 in all.
  const bytes rgba_rows = png_fixtures::zlib_stored({0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 8, 7, 6, 5, 4, 3, 2, 1});
  const bytes index_rows = png_fixtures::zlib_stored({0, 0, 1, 0, 1, 0});  // filter 0, two indices
  const bytes whole = chunk("IDAT", rgba_rows), indices = chunk("IDAT", index_rows);
  // Split at byte 9 of the zlib stream rather than at a row, so the halves decode only as one
  // continuous stream.
  const bytes first_half = chunk("IDAT", bytes(rgba_rows.begin(), rgba_rows.begin() + 9));
  const bytes second_half = chunk("IDAT", bytes(rgba_rows.begin() + 9, rgba_rows.end()));
  const bytes rgba = ihdr(2, 2, 8, 6), pal = ihdr(2, 2, 8, 3), grey = ihdr(2, 2, 8, 0);
  const bytes plte = chunk("PLTE", bytes(6, 9)), text = chunk("tEXt", {'k', 0, 'v'});
  const bytes grey_rows = chunk("IDAT", png_fixtures::zlib_stored({0, 1, 2, 0, 3, 4}));
  // A one-byte chunk of any given type, for the type-letter checks.
  auto typed = [](const char* type) { return chunk(type, {1}); };
  struct Case {
    const char* what;
    bytes file;
    bool refused;
  };
  // A palette image needs exactly one PLTE before the image data, of 3 to 768 bytes in multiples
  // of 3; 771 bytes is 257 entries. An index past a 1-entry palette still passes, as the rows are
  // whole. A second PLTE refuses in every colour type; in the RGBA cases a 4-byte PLTE passes but
  // an empty one before the data is refused, while the grey case accepts an empty PLTE. Type bytes
  // other than letters refuse the file unless they come after IEND.
  const std::vector<Case> cases = {
      {"palette image", png({pal, plte, indices, iend()}), false},
      {"palette of 4 bytes", png({pal, chunk("PLTE", bytes(4, 0)), indices, iend()}), true},
      {"palette of 0 bytes", png({pal, chunk("PLTE", {}), indices, iend()}), true},
      {"palette of 771 bytes", png({pal, chunk("PLTE", bytes(771, 0)), indices, iend()}), true},
      {"palette of 768 bytes", png({pal, chunk("PLTE", bytes(768, 0)), indices, iend()}), false},
      {"index past a 1-entry palette", png({pal, chunk("PLTE", bytes(3, 9)), indices, iend()}), false},
      {"two palettes", png({pal, plte, plte, indices, iend()}), true},
      {"palette after the image data", png({pal, indices, plte, iend()}), true},
      {"palette before and after the image data", png({pal, plte, indices, plte, iend()}), true},
      {"palette image without a palette", png({pal, indices, iend()}), true},
      {"suggested palette of 4 bytes", png({rgba, chunk("PLTE", bytes(4, 0)), whole, iend()}), false},
      {"empty suggested palette", png({rgba, chunk("PLTE", {}), whole, iend()}), true},
      {"empty suggested palette after the image data", png({rgba, whole, chunk("PLTE", {}), iend()}), false},
      {"suggested palette after the image data", png({rgba, whole, plte, iend()}), false},
      {"two suggested palettes", png({rgba, plte, plte, whole, iend()}), true},
      {"empty palette in a grey image", png({grey, chunk("PLTE", {}), grey_rows, iend()}), false},
      {"two palettes in a grey image", png({grey, plte, plte, grey_rows, iend()}), true},
      {"second IHDR", png({rgba, rgba, whole, iend()}), true},
      {"IHDR after the image data", png({rgba, whole, rgba, iend()}), true},
      {"IHDR after IEND", png({rgba, whole, iend(), rgba}), false},
      {"image data in two IDAT chunks", png({rgba, first_half, second_half, iend()}), false},
      {"image data split by a tEXt chunk", png({rgba, first_half, text, second_half, iend()}), true},
      {"surplus IDAT after a tEXt chunk", png({rgba, whole, text, chunk("IDAT", {1, 2, 3}), iend()}), false},
      {"empty IDAT after a tEXt chunk", png({rgba, whole, text, chunk("IDAT", {}), iend()}), false},
      {"type with a digit", png({rgba, typed("tEX1"), whole, iend()}), true},
      {"type with a digit after the image data", png({rgba, whole, typed("abc1"), iend()}), true},
      {"type with a space", png({rgba, typed("tE t"), whole, iend()}), true},
      {"type with a byte above 127", png({rgba, typed("t\xe9Xt"), whole, iend()}), true},
      {"type with a digit after IEND", png({rgba, whole, iend(), typed("abc1")}), false},
      {"damaged ancillary chunk", png({rgba, chunk("tEXt", {'k', 0, 'v'}, true), whole, iend()}), false},
  };
  for (const Case& c : cases) {
    // libpng's verdict is checked first, so a case that no longer matches libpng fails on its own
    // line before the analysis result is compared.
    EXPECT_EQ(!png_e2e::libpng_reads(c.file), c.refused) << "libpng, " << c.what;
    const Result r = analyse(c.file);
    EXPECT_EQ(r.code, c.refused ? 1u : 0u) << c.what;
    EXPECT_EQ(r.ff.status, r.code) << c.what;
  }
}

TEST(PngAnalysis, DamagedCorpus) {
  TARNO_NEEDS_CORPUS();
  // File names in the table are relative to this directory, some with a subdirectory.
  const std::string dir = tarno_test::corpus_dir("png-broken");
  const auto files = tarno_test::list_files(dir, ".png");
  struct Expect {
    const char* name;
    uint32_t code;
    uint8_t has_icc;
  };
  // From each file's chunk structure: no signature or IHDR -> 1; no IDAT or IEND -> 1; a bad
  // header CRC, colour type or depth gives the header reader's code when the chunks are complete.
  const std::vector<Expect> expected = {
      {"apng_malformed_size.png", 1, 0},  // 524288 x 2048: refused before the walk
      {"broken_iccp.png", 0, 1},
      {"circle_trns_before_plte.png", 0, 0},
      {"invalid_palette_index.png", 0, 0},
      {"issue_1825.png", 1, 1},  // libpng takes its first profile for sRGB's and drops both
      {"issue_430.png", 1, 0},   // libpng takes its one profile, whose CRC is damaged
      {"pil_broken.png", 1, 0},
      {"pil_broken_data_stream.png", 1, 0},  // garbage chunk after IDAT, no IEND
      {"pil_exif_text.png", 0, 0},
      {"pil_hopper_idat_after_image_end.png", 0, 0},
      {"pil_png_decompression_dos.png", 0, 0},
      {"pil_tRNS_null_1x1.png", 0, 0},
      {"pil_truncated_end_chunk.png", 1, 0},
      {"pil_truncated_image.png", 1, 0},
      {"pil_unknown_compression_method.png", 0, 0},  // its profile is damaged
      {"pngsuite/xc1n0g08.png", 31, 0},
      {"pngsuite/xc9n2c08.png", 31, 0},
      {"pngsuite/xcrn0g04.png", 1, 0},
      {"pngsuite/xcsn0g01.png", 0, 0},  // bad IDAT CRC: not the analysis' business
      {"pngsuite/xd0n2c08.png", 37, 0},
      {"pngsuite/xd3n2c08.png", 37, 0},
      {"pngsuite/xd9n2c08.png", 37, 0},
      {"pngsuite/xdtn0g01.png", 1, 0},
      {"pngsuite/xhdn0g08.png", 57, 0},
      {"pngsuite/xlfn0g04.png", 1, 0},
      {"pngsuite/xs1n0g01.png", 1, 0},
      {"pngsuite/xs2n0g01.png", 1, 0},
      {"pngsuite/xs4n0g01.png", 1, 0},
      {"pngsuite/xs7n0g01.png", 1, 0},
      {"x_consecutive_idat.png", 1, 0},  // the image data goes on after a gAMA chunk
      {"x_ihdr_missing.png", 1, 0},
      {"x_image-issue_1075.png", 0, 0},
      {"x_interlaced_chck.png", 0, 0},
      {"x_issue_214.png", 1, 0},
      {"x_issue_230_0.png", 1, 0},
      {"x_unexpected_eof.png", 1, 0},
  };
  size_t checked = 0;
  for (const Expect& e : expected) {
    const std::string path = dir + "/" + e.name;
    bytes file;
    // An unreadable listed file is a failure, not a skip; checked then falls short, so the count
    // check below fails too.
    if (!tarno_test::read_file(path, file)) {
      ADD_FAILURE() << "missing corpus file " << path;
      continue;
    }
    // The listed size is deliberately wrong: only the loaded bytes may be read.
    const Result r = analyse(file, fresh_record(0, uint32_t(file.size()) + 4096));
    EXPECT_EQ(r.code, e.code) << e.name;
    EXPECT_EQ(r.ff.has_icc, e.has_icc) << e.name;
    ++checked;
  }
  // Guards against an Expect entry being silently skipped by the loop above.
  EXPECT_EQ(checked, expected.size());
  // Every other damaged file, and every one of them in lossless mode, is analysed without harm.
  for (const std::string& path : files) {
    const bytes file = tarno_test::read_file(path);
    for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
      const Result r = analyse(file, fresh_record(mode, 0xFFFFFFFFu));
      EXPECT_EQ(r.code, r.ff.status) << path;
    }
  }
}

TEST(PngAnalysis, AnimatedCorpus) {
  TARNO_NEEDS_CORPUS();
  const std::string dir = tarno_test::corpus_dir("apng");
  const struct {
    const char* name;
    uint16_t frames;
  } cases[] = {{"apngkit/spinfox.png", 25},       // three IDAT chunks, 85 fdAT
               {"apngkit/elephant_apng.png", 34},
               {"pillow/chunk_no_fctl.png", 0},  // acTL and fdAT alone still mean animated
               {"pillow/fctl_actl.png", 2}};
  for (const auto& c : cases) {
    bytes file;
    ASSERT_TRUE(tarno_test::read_file(dir + "/" + c.name, file)) << c.name;
    const Result r = analyse(file);
    EXPECT_EQ(r.code, 0u) << c.name;
    EXPECT_EQ(r.ff.animated, 1) << c.name;
    EXPECT_EQ(r.ff.frame_count, c.frames) << c.name;
    EXPECT_EQ(r.ff.critical_chunk_count, 3) << c.name;
  }
}

// The first argument picks the source: 0 reads png_info, 1 reads last_mode. Types 0, 2, 3, 4 and 6
// pass through and every other value becomes 6.
TEST(PngAnalysis, NoteColourType) {
  mirnpng::State state;
  file_flags ff = fresh_record();
  const struct {
    uint32_t type;
    uint8_t noted;
  } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {6, 6}, {1, 6}, {5, 6}, {7, 6}, {255, 6}};
  for (const auto& c : cases) {
    state.png_info.colour.colour_type = c.type;
    // The source not being read is held at 2, so a noted value other than 2 shows which source was
    // used.
    state.last_mode.colour_type = 2;
    note_colour_type(0, &state, &ff);
    EXPECT_EQ(ff.colour_type, c.noted) << c.type;
    state.png_info.colour.colour_type = 2;
    state.last_mode.colour_type = c.type;
    note_colour_type(1, &state, &ff);
    EXPECT_EQ(ff.colour_type, c.noted) << c.type;
  }
}

// Palette alphas are 255, 0, 128, 255, 0 and tRNS lists 4 of them: the trailing opaque fourth
// entry is trimmed, leaving length 3 up to the 128; the fifth entry, beyond the listed length,
// plays no part, and the 0 at index 1 sets has_transparent_pixel.
TEST(PngAnalysis, CountTrnsAlpha) {
  mirnpng::State state;
  state.png_info.colour.colour_type = 3;
  for (unsigned char a : {255, 0, 128, 255, 0})
    ASSERT_EQ(mirnpng_palette_add(&state.png_info.colour, 1, 2, 3, a), 0u);
  file_flags ff = fresh_record();
  ff.trns_length = 4;
  count_trns_alpha(&state, &ff);
  EXPECT_EQ(ff.trns_length, 3);
  EXPECT_EQ(ff.has_transparent_pixel, 1);

  // A tRNS listing only opaque entries ends at 0.
  mirnpng::State opaque;
  opaque.png_info.colour.colour_type = 3;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mirnpng_palette_add(&opaque.png_info.colour, 9, 9, 9, 255), 0u);
  ff = fresh_record();
  ff.trns_length = 2;
  count_trns_alpha(&opaque, &ff);
  EXPECT_EQ(ff.trns_length, 0);
  EXPECT_EQ(ff.has_transparent_pixel, 0);

  // Not a palette image: untouched.
  state.png_info.colour.colour_type = 2;
  ff = fresh_record();
  ff.trns_length = 6;
  count_trns_alpha(&state, &ff);
  EXPECT_EQ(ff.trns_length, 6);
}

// Opaque RGBA pixels cycling through n distinct colours (n at most 65535).
std::vector<unsigned char> colours_image(uint32_t pixels, uint32_t colours) {
  std::vector<unsigned char> px(size_t(pixels) * 4);
  for (uint32_t i = 0; i < pixels; ++i) {
    // c runs from 1 to colours and is never 0; its low byte goes in R and high byte in G with B
    // fixed at 77, so up to 65535 colours stay distinct.
    const uint32_t c = 1 + i % colours;
    px[4 * i] = (unsigned char)c;
    px[4 * i + 1] = (unsigned char)(c >> 8);
    px[4 * i + 2] = 77;
    px[4 * i + 3] = 255;
  }
  return px;
}

TEST(PngAnalysis, ChooseColourType) {
  struct Case {
    const char* what;
    uint32_t file_type;
    uint16_t plte_length;
    uint8_t is_grey;
    uint64_t non_opaque;
    uint8_t single_alpha;
    uint32_t colours;
    uint8_t type;
    uint32_t limit;
    uint32_t counted;
    uint16_t plte_after;
  };
  // colour_count stops at one past colour_limit, as 97 for 96, 258 for 257 and 8193 for 8192 show.
  // Limits by case: 96 for opaque grey, 257 for grey with alpha, 256 for a palette file, 8192 for
  // RGB and RGBA. RGB opaque becomes type 3 at 256 colours and stays 2 at 257; grey with several
  // alphas becomes 3 at 255 colours and 4 past the limit. A suggested palette in an RGB file is
  // cleared to 0, and a palette file's plte_length goes from 12 to 4.
  const std::vector<Case> cases = {
      {"grey opaque, many colours", 0, 0, 1, 0, 0, 200, 0, 96, 97, 0},
      {"grey opaque, few colours keeps type 0", 0, 0, 1, 0, 0, 5, 0, 96, 5, 0},
      {"grey, one alpha", 4, 0, 1, 3, 1, 200, 0, 257, 200, 0},
      {"grey, several alphas", 4, 0, 1, 3, 0, 255, 3, 257, 255, 0},
      {"grey, several alphas, many colours", 4, 0, 1, 3, 0, 255 + 10, 4, 257, 258, 0},
      {"palette file", 3, 12, 0, 0, 0, 4, 3, 256, 4, 4},
      {"RGB with a suggested palette", 2, 30, 0, 0, 0, 300, 2, 8192, 300, 0},
      {"RGB opaque, 256 colours", 2, 0, 0, 0, 0, 256, 3, 8192, 256, 0},
      {"RGB opaque, 257 colours", 2, 0, 0, 0, 0, 257, 2, 8192, 257, 0},
      {"RGB opaque, 9000 colours", 2, 0, 0, 0, 0, 9000, 2, 8192, 8193, 0},
      {"RGBA one alpha", 6, 0, 0, 5, 1, 1000, 2, 8192, 1000, 0},
      {"RGBA several alphas", 6, 0, 0, 5, 0, 1000, 6, 8192, 1000, 0},
  };
  for (const Case& c : cases) {
    mirnpng::State state;
    state.png_info.colour.colour_type = c.file_type;
    if (c.file_type == 3) {
      // Four opaque entries for the palette case; the other types keep an empty palette.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(mirnpng_palette_add(&state.png_info.colour, 0, 0, 0, 255), 0u);
    }
    file_flags ff = fresh_record();
    ff.plte_length = c.plte_length;
    ff.is_grey = c.is_grey;
    ff.non_opaque_count = c.non_opaque;
    ff.single_alpha = c.single_alpha;
    // The pixels are all opaque, yet non_opaque_count and single_alpha steer the outcome, so the
    // step goes by these fields rather than rescanning alpha.
    ff.pixel_count = 20000;
    // The step trusts is_grey; the pixels need not be grey for it.
    const auto px = colours_image(ff.pixel_count, c.colours);
    choose_colour_type(px.data(), &state, &ff);
    EXPECT_EQ(ff.colour_type, c.type) << c.what;
    EXPECT_EQ(ff.colour_limit, c.limit) << c.what;
    EXPECT_EQ(ff.colour_count, c.counted) << c.what;
    EXPECT_EQ(ff.plte_length, c.plte_after) << c.what;
  }

  // A fully transparent black image has no colour at all and stays truecolour.
  mirnpng::State state;
  file_flags ff = fresh_record();
  ff.is_grey = 0;
  ff.non_opaque_count = 100;
  ff.pixel_count = 100;
  // 100 pixels of 0,0,0,0: they count as no colour, so colour_count is 0 and the type stays 2 even
  // though 0 is below the 256 at which RGB otherwise became a palette.
  std::vector<unsigned char> clear(400, 0);
  choose_colour_type(clear.data(), &state, &ff);
  EXPECT_EQ(ff.colour_count, 0u);
  EXPECT_EQ(ff.colour_type, 2);
  // With no_alpha set, the count reports that it ignored alpha and still finds no colour.
  ff.no_alpha = 1;
  choose_colour_type(clear.data(), &state, &ff);
  EXPECT_EQ(ff.count_ignores_alpha, 1);
  EXPECT_EQ(ff.colour_count, 0u);
}

TEST(PngAnalysis, DisplayFilterWritesToTheGivenStream) {
  // 3 x 2 RGBA, rows filtered with Paeth and Sub.
  bytes rows = {4};
  rows.insert(rows.end(), 12, 1);
  rows.push_back(1);
  rows.insert(rows.end(), 12, 2);
  const bytes file = png_fixtures::simple_png(3, 2, 8, 6, rows);
  char* text = nullptr;
  size_t size = 0;
  // open_memstream updates text and size only on flush or close, so fclose must come before they
  // are read, and text is then freed by the caller.
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(png_analyse_display_filter(file, out), 0u);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_EQ(printed,
            "  ------------------------------------------------------------------------\n"
            "  png_analyse_display_filter (255 max!):\n"
            "4 1\n");
  // An empty buffer returns code 48, and this holds even with a null stream.
  EXPECT_EQ(png_analyse_display_filter(bytes(), nullptr), 48u);
}

}  // namespace
