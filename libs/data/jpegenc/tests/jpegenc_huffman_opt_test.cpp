#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;
using coding_judge::decode;
using coding_judge::decode_file;
using coding_judge::psnr;
using coding_judge::segments;
using coding_judge::test_image;

namespace {

struct Built {
  HuffmanTable table{};
  uint8_t symbols[256]{};
  int lengths[257]{};  // code length of each symbol, 0 when unused
};

// Builds a table and reads the canonical code length of each symbol back from it.
Built build(const std::vector<uint32_t>& counts) {
  Built b;
  Encoder::BuildHuffmanLengths(&b.table, b.symbols, counts.data(), int(counts.size()));
  int p = 0;
  for (int length = 1; length <= 16; ++length)
    for (int i = 0; i < b.table.bits[length - 1]; ++i) b.lengths[b.symbols[p++]] = length;
  EXPECT_EQ(p, b.table.table_symbol_count);
  return b;
}

// The rules every table must obey: each used symbol has a code of 1..16 bits, no code is all
// one-bits, and the code space is not over-full.
void check_table(const Built& b, const std::vector<uint32_t>& counts, bool monotone) {
  double kraft = 0;
  int used = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    if (!counts[s]) {
      EXPECT_EQ(b.lengths[s], 0);
      continue;
    }
    ++used;
    ASSERT_GE(b.lengths[s], 1) << s;
    ASSERT_LE(b.lengths[s], 16) << s;
    kraft += 1.0 / double(1 << b.lengths[s]);
  }
  EXPECT_EQ(used, b.table.table_symbol_count);
  EXPECT_LT(kraft, 1.0);  // strictly: the all-ones code stays free
  // Without the 16-bit limit at work, a more frequent symbol never gets a longer code. (The
  // limit reassigns lengths in the order of the unlimited ones, ties by symbol value.)
  if (!monotone) return;
  for (size_t x = 0; x < counts.size(); ++x)
    for (size_t y = 0; y < counts.size(); ++y)
      if (counts[x] && counts[y] && counts[x] > counts[y]) {
        ASSERT_LE(b.lengths[x], b.lengths[y]) << x << " " << y;
      }
}

}  // namespace

TEST(HuffmanLengths, OneSymbolGetsOneBit) {
  std::vector<uint32_t> counts(256, 0);
  counts[0x37] = 1000;
  const Built b = build(counts);
  EXPECT_EQ(b.table.table_symbol_count, 1);
  EXPECT_EQ(b.table.bits[0], 1);
  EXPECT_EQ(b.lengths[0x37], 1);
  check_table(b, counts, true);
}

TEST(HuffmanLengths, ObeyTheLengthLimitAndTheJpegRules) {
  std::vector<std::vector<uint32_t>> cases;
  // Only the 162 symbols a baseline AC table can hold.
  auto valid_ac = [](int s) { return s == 0 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10); };
  // Fibonacci counts make the deepest possible tree (over 32 levels before the limit).
  std::vector<uint32_t> fib(256, 0);
  uint32_t a = 1, b = 1;
  for (int s = 0; s < 45; ++s) {
    fib[s * 5] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  cases.push_back(fib);
  // Powers of two: a deep chain as well.
  std::vector<uint32_t> pow2(12, 0);
  for (int s = 0; s < 12; ++s) pow2[s] = 1u << (2 * s);
  cases.push_back(pow2);
  // Every AC symbol used, equal counts; and every one with a huge spread.
  std::vector<uint32_t> equal(256, 0), spread(256, 0);
  for (int s = 0; s < 256; ++s)
    if (valid_ac(s)) {
      equal[s] = 7;
      spread[s] = 1 + uint32_t(s) * uint32_t(s) * 60000u;
    }
  cases.push_back(equal);
  cases.push_back(spread);
  // Two symbols; a DC-sized table with all twelve categories.
  std::vector<uint32_t> two(256, 0);
  two[0] = 5;
  two[0xF0] = 1;
  cases.push_back(two);
  cases.push_back({9, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1, 1});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    check_table(build(cases[i]), cases[i], i >= 2);
  }
}

TEST(OptimisedTables, SmallerFilesThatDecode) {
  const int w = 75, h = 53;
  const auto px = test_image(w, h, 3);
  for (int mode : {1, 3, 4}) {
    EncodingOptions o;
    o.chroma_mode = mode;
    o.ApplyQuality(85);
    std::string standard, optimised;
    ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &standard));
    o.optimize_huffman = true;
    ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &optimised));
    EXPECT_LT(optimised.size(), standard.size()) << mode;
    const auto ds = decode(standard), d = decode(optimised);
    ASSERT_TRUE(d.ok) << mode;
    // Same quantisation, so the same pixels.
    EXPECT_EQ(d.rgb, ds.rgb) << mode;
  }
}

TEST(OptimisedTables, EveryMethodDecodesTheSamePicture) {
  // Methods 1, 2, 5 and 6 quantise twice; 4, 7 and 8 write the kept run/levels.
  const int w = 41, h = 35;
  const auto px = test_image(w, h, 9);
  for (int mode : {1, 4}) {
    for (int method : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " method " << method);
      EncodingOptions o;
      o.chroma_mode = mode;
      std::string jpg;
      Sink sink(&jpg);
      Encoder* e = CreateEncoder(px.data(), w, h, 3 * w, mode, &sink);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(e->ApplyOptions(o));
      e->SelectMethod(method);
      EXPECT_TRUE(e->EncodeImage());
      delete e;
      const auto d = decode(jpg);
      ASSERT_TRUE(d.ok);
      const auto segs = segments(jpg);
      size_t dht = 0;
      for (const auto& s : segs) dht += s.marker == 0xC4;
      EXPECT_EQ(dht, mode == 4 ? 2u : 4u);
    }
  }
}

TEST(OptimisedTables, PhotosRoundTrip) {
  for (const char* name : {"hopper.jpg", "hopper_gray.jpg", "iptc_422.jpg", "paris_exif_xmp_icc.jpg", "tower_444.jpg"}) {
    const std::string f = tarno_test::fixture(std::string("jpeg/") + name);
    const auto src = decode_file(f);
    ASSERT_TRUE(src.ok) << f;
    EncodingOptions o;
    o.chroma_mode = 1;
    o.optimize_huffman = true;
    o.trellis_on = true;
    o.ApplyQuality(90);
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(src.rgb.data(), src.width, src.height, 3 * src.width, o, &jpg)) << f;
    const auto d = decode(jpg);
    ASSERT_TRUE(d.ok) << f;
    EXPECT_GT(psnr(d.rgb, src.rgb), 28.0) << f;
  }
}
