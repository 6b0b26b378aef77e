#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;
using coding_judge::decode;
using coding_judge::psnr;
using coding_judge::test_image;

namespace {

QuantRecord record_of(uint8_t q) {
  QuantRecord r;
  std::memset(r.matrix, q, 64);
  std::memset(r.floor_matrix, 1, 64);
  PrepareQuantizer(r, 120);
  r.codes = nullptr;
  return r;
}

// A small encoder writing into a string, with the standard tables in place.
struct Bench {
  uint8_t px[3] = {0, 0, 0};
  std::string out;
  Sink sink{&out};
  Encoder400 enc{1, 1, 3, px, &sink};
  Bench() {
    enc.component_count = 3;
    enc.quant_index[0] = 0;
    enc.quant_index[1] = enc.quant_index[2] = 1;
    for (int i = 0; i < 4; ++i) enc.huffman_tables[i] = &kStandardTables[i];
    enc.BuildCodes(false);
    EXPECT_TRUE(enc.ReserveOutput());
  }
  std::string finish() {
    enc.FlushBits();
    uint8_t* unused;
    EXPECT_TRUE(sink.Reserve(enc.len, 0, &unused));
    EXPECT_TRUE(sink.Finish());
    return out;
  }
};

std::string hex(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return h;
}

}  // namespace

TEST(StandardTables, CanonicalCodesMatchTheStandard) {
  Bench b;
  struct Case { int table; int symbol; uint32_t code; int length; };
  const Case cases[] = {
      {0, 0, 0b00, 2},          {0, 11, 0b111111110, 9},  {1, 0, 0b00, 2},
      {1, 11, 0b11111111110, 11}, {2, 0x00, 0b1010, 4},   {2, 0x01, 0b00, 2},
      {2, 0xF0, 0b11111111001, 11}, {2, 0x31, 0b111010, 6}, {2, 0xFA, 0xFFFE, 16},
      {3, 0x00, 0b00, 2},       {3, 0xF0, 0b1111111010, 10}, {3, 0xFA, 0xFFFE, 16}};
  for (const Case& c : cases) {
    const uint32_t e = c.table < 2 ? b.enc.dc_codes[c.table][c.symbol] : b.enc.ac_codes[c.table - 2][c.symbol];
    EXPECT_EQ(e, (c.code << 16) | uint32_t(c.length)) << "table " << c.table << " symbol " << c.symbol;
  }
  // Every (run, size 1..10) symbol, EOB and ZRL has a code in both AC tables.
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 256; ++s) {
      const bool valid = s == 0 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10);
      EXPECT_EQ((b.enc.ac_codes[t][s] & 0xFFFF) != 0, valid) << t << " " << s;
    }
}

TEST(Quantise, ThresholdsLevelsAndRuns) {
  const QuantRecord q1 = record_of(1);
  int16_t c[64] = {};
  BlockRecord rec;
  RunLevel rl[64];

  // With a step of 1 a magnitude of 8 (16x units) is 0 and 9 is 1.
  c[kZigzag[1]] = 8;
  c[kZigzag[2]] = 9;
  c[kZigzag[5]] = -9;
  EXPECT_EQ(QuantizeBlockC(c, 2, q1, &rec, rl), 0);
  ASSERT_EQ(rec.coeff_count, 2);
  EXPECT_EQ(rec.last, 5);
  EXPECT_EQ(rec.idx, 2);
  EXPECT_EQ(rl[0].run, 1);
  EXPECT_EQ(rl[0].code, (1 << 4) | 1);
  EXPECT_EQ(rl[1].run, 2);
  EXPECT_EQ(rl[1].code, (0 << 4) | 1);  // -1: one value bit 0

  // Value bits of -3, 3 and a lone coefficient at the last position.
  std::memset(c, 0, sizeof c);
  c[0] = -16 * 40;
  c[kZigzag[1]] = -16 * 3;
  c[kZigzag[2]] = 16 * 3;
  c[kZigzag[63]] = 16 * 5;
  EXPECT_EQ(QuantizeBlockC(c, 0, q1, &rec, rl), -40);
  ASSERT_EQ(rec.coeff_count, 3);
  EXPECT_EQ(rl[0].code, (0b00 << 4) | 2);
  EXPECT_EQ(rl[1].code, (0b11 << 4) | 2);
  EXPECT_EQ(rl[2].run, 60);
  EXPECT_EQ(rec.last, 63);

  // Bigger steps: rounding of the DC to nearest, of the AC with the 0.47 bias.
  const QuantRecord q10 = record_of(10);
  std::memset(c, 0, sizeof c);
  c[0] = 16 * 15;             // 1.5 steps -> 2
  c[kZigzag[1]] = 16 * 15;    // 1.5 steps + 0.47 -> 1
  c[kZigzag[2]] = 16 * 16;    // 1.6 + 0.47 -> 2
  EXPECT_EQ(QuantizeBlockC(c, 0, q10, &rec, rl), 2);
  ASSERT_EQ(rec.coeff_count, 2);
  EXPECT_EQ(rl[0].code, (1 << 4) | 1);
  EXPECT_EQ(rl[1].code, (2 << 4) | 2);
}

TEST(Quantise, AgreesWithTheDefinitionOnRandomBlocks) {
  std::mt19937 rng(5);
  for (int quality : {1, 30, 75, 95, 100}) {
    QuantRecord q;
    BuildStandardMatrix(quality % 2, float(quality), q.matrix);
    std::memset(q.floor_matrix, 1, 64);
    PrepareQuantizer(q, quality == 30 ? 300 : 120);  // also a bias beyond one step
    for (int n = 0; n < 2000; ++n) {
      int16_t c[64];
      const double spread = 30.0 * (1 + n % 50);
      std::normal_distribution<double> g(0, spread);
      for (int k = 0; k < 64; ++k) c[k] = int16_t(std::max(-16384.0, std::min(16384.0, g(rng))));
      if (n % 7 == 0) std::fill(c + 1, c + 64, int16_t(0));
      BlockRecord rec;
      RunLevel rl[64];
      const int dc = QuantizeBlockC(c, 1, q, &rec, rl);
      // The definition: level = ((|c| + bias) x inverse) >> 20, zero when below the threshold.
      auto level = [&](int k) {
        const int a = std::abs(int(c[k]));
        if (k && a < q.zero_thresholds[k]) return 0;
        return int((uint32_t(std::min(a + q.bias[k], 32767)) * q.inverse_steps[k]) >> 20);
      };
      ASSERT_EQ(dc, c[0] < 0 ? -level(0) : level(0));
      int i = 0, prev = 0;
      for (int j = 1; j < 64; ++j) {
        const int l = level(kZigzag[j]);
        if (!l) continue;
        ASSERT_LT(i, rec.coeff_count);
        ASSERT_EQ(rl[i].run, j - prev - 1);
        const int v = c[kZigzag[j]] < 0 ? -l : l;
        const int bits = 32 - __builtin_clz(unsigned(l));
        ASSERT_EQ(rl[i].code, ((unsigned(v < 0 ? v - 1 : v) & ((1u << bits) - 1)) << 4) | unsigned(bits));
        prev = j;
        ++i;
      }
      ASSERT_EQ(i, rec.coeff_count);
      ASSERT_EQ(rec.last, prev);
    }
    // Whatever the bias, a zero coefficient stays zero.
    for (int k = 1; k < 64; ++k) ASSERT_GE(q.zero_thresholds[k], 1) << quality << " " << k;
  }
}

TEST(BlockCoding, ZeroRunsEndOfBlockAndDcDifference) {
  Bench b;
  // DC difference -1: category 1, value bit 0.
  EXPECT_EQ(b.enc.DCDifference(0, -1), 1);
  EXPECT_EQ(b.enc.DCDifference(0, -1), 0);
  EXPECT_EQ(b.enc.DCDifference(0, 2), (3 << 4) | 2);

  // A run of 35 zeros: two ZRL codes, then run 3 size 1; then EOB.
  BlockRecord rec{36, 1, 0, 0};
  RunLevel rl{35, (1 << 4) | 1};
  b.enc.EncodeBlock(rec, &rl);
  // 00 | 11111111001 | 11111111001 | 111010 | 1 | 1010 | padding 11111
  EXPECT_EQ(hex(b.finish()), "3FCFF9EB5F");
}

TEST(BlockCoding, NoEndOfBlockAfterPosition63) {
  Bench b;
  BlockRecord rec{63, 1, 0, 0};
  RunLevel rl{62, (1 << 4) | 1};  // three ZRL codes, then run 14 size 1 (a 16-bit code)
  b.enc.EncodeBlock(rec, &rl);
  const std::string s = b.finish();
  // 2 + 3 x 11 + 16 + 1 = 52 bits: 7 bytes with the padding (the fourth, FF, is stuffed); an
  // EOB code (4 more bits) would make it 8 bytes before stuffing.
  EXPECT_EQ(s.size(), 8u);
  EXPECT_EQ(hex(s.substr(0, 5)), "3FCFF9FF00");
}

TEST(BitWriter, StuffsEveryFFAndPadsWithOnes) {
  Bench b;
  b.enc.PutBits(0xFF, 8);
  b.enc.PutBits(0x7F, 7);
  b.enc.PutBits(1, 1);
  b.enc.PutBits(1, 1);
  const std::string s = b.finish();
  EXPECT_EQ(hex(s), "FF00FF00FF00");
}

TEST(Scan, DecodesWithLibjpegInEveryLayout) {
  struct Size { int w, h; };
  const Size sizes[] = {{1, 1}, {16, 16}, {17, 17}, {33, 20}, {70, 9}};
  for (int mode : {1, 3, 4}) {
    for (const Size& sz : sizes) {
      const auto px = test_image(sz.w, sz.h, uint32_t(sz.w + 7 * mode));
      EncodingOptions o;
      o.chroma_mode = mode;
      o.adaptive_quant = false;
      o.ApplyQuality(95);
      std::string jpg;
      ASSERT_TRUE(EncodeRGBToString(px.data(), sz.w, sz.h, 3 * sz.w, o, &jpg)) << mode;
      const auto d = decode(jpg);
      ASSERT_TRUE(d.ok) << "mode " << mode << " " << sz.w << "x" << sz.h;
      EXPECT_EQ(d.width, sz.w);
      EXPECT_EQ(d.height, sz.h);
      if (mode == 3) {
        EXPECT_GT(psnr(d.rgb, px), 32.0) << sz.w << "x" << sz.h;
      } else if (mode == 1) {
        EXPECT_GT(psnr(d.rgb, px), 24.0) << sz.w << "x" << sz.h;
      }
    }
  }
}

TEST(Scan, ExtremePixelsStayWithinBaselineSizes) {
  // Full-scale checkerboards give the largest AC values; quality 100 keeps every one of them.
  const int w = 48, h = 40;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px[(size_t(y) * w + x) * 3 + c] = ((x + y + c * (x / 8)) & 1) ? 255 : 0;
  for (int mode : {1, 3, 4}) {
    EncodingOptions o;
    o.chroma_mode = mode;
    o.adaptive_quant = false;
    o.ApplyQuality(100);
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &jpg));
    const auto d = decode(jpg);
    ASSERT_TRUE(d.ok) << mode;
    if (mode == 3) {
      EXPECT_GT(psnr(d.rgb, px), 30.0);
    }
  }
}
