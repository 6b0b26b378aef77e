/*
 * Tests the per-position adaptation of quantisation steps (AdaptOne) and trellis quantisation.
 * Unit tests build a one-pixel grey encoder with the standard Huffman tables, fill its coefficient
 * histogram or a hand-made block, and call AdaptOne or TrellisQuantize directly. They then compare
 * the result with expected matrices or with QuantizeBlockC on the same input. Whole-image tests
 * encode synthetic images or halved corpus photos, measure how far each step moved from the matrix
 * the options chose, and require the output to decode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;
using coding_judge::decode;
using coding_judge::Decoded;
using coding_judge::psnr;
using coding_judge::test_image;

namespace {

// Minimal encoder on one black pixel; the tests use only its tables, quantisation records and
// histograms. BuildCodes(false) fills dc_codes and ac_codes from the standard tables, and the
// histogram is zeroed so each test sets every bin it relies on.
struct Bench {
  uint8_t px[3] = {0, 0, 0};
  std::string out;
  Sink sink{&out};
  Encoder400 enc{1, 1, 3, px, &sink};
  Bench() {
    enc.component_count = 1;
    for (int i = 0; i < 4; ++i) enc.huffman_tables[i] = &kStandardTables[i];
    enc.BuildCodes(false);
    std::memset(enc.coeff_hist, 0, sizeof(enc.coeff_hist));
  }
};

}  // namespace

TEST(AdaptiveQuant, PositionsWithOnlyHugeMagnitudesDropToTheLowestStep) {
  Bench b;
  QuantRecord& q = b.enc.quant[0];
  std::memset(q.matrix, 50, 64);
  std::memset(q.floor_matrix, 1, 64);
  q.matrix[9] = 5;         // nothing below 1 is a candidate
  q.floor_matrix[10] = 45; // the lower limit holds
  q.matrix[11] = 255;
  // Every position gets 100 counts, all in bin 128 and none in any other bin.
  for (int k = 0; k < 64; ++k) b.enc.coeff_hist[0][k][128] = 100;
  b.enc.AdaptOne(0);
  for (int k = 0; k < 64; ++k) {
    // Worked: 50 moves down by the limit of 12 to 38. For 5, 5 - 12 = -7 is held at the step of 1.
    // For 50 with a floor of 45, 38 is below the floor, so 45. For 255, 255 - 12 = 243.
    int want = k == 9 ? 1 : k == 10 ? 45 : k == 11 ? 243 : 38;
    // Positions 0, 1 and 8 (the DC and the two lowest-frequency AC positions) keep their step.
    if (k == 0 || k == 1 || k == 8) want = 50;  // never adapted
    EXPECT_EQ(q.matrix[k], want) << k;
  }
  // AdaptOne also leaves the record pointing at the first AC code table.
  EXPECT_EQ(q.codes, b.enc.ac_codes[0]);

  // A delta limit of -13 or less leaves every entry alone.
  std::memset(q.matrix, 50, 64);
  b.enc.delta_limit[0] = -13;
  b.enc.AdaptOne(0);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(q.matrix[k], 50) << k;
}

TEST(AdaptiveQuant, CountsOfAVeryLargeImage) {
  // Millions of blocks per bin: the weighted error sums must not overflow. The same histogram
  // a thousand times smaller must adapt the matrix the same way.
  uint8_t adapted[2][64];
  for (uint32_t scale : {1000u, 1u}) {
    Bench b;
    QuantRecord& q = b.enc.quant[0];
    std::memset(q.matrix, 20, 64);
    std::memset(q.floor_matrix, 1, 64);
    // Bin counts rise with both bin and position; at scale 1000 the largest is (3000 + 39 x 63) x
    // 1000 = 5457000.
    for (int k = 0; k < 64; ++k)
      for (int bin = 0; bin < 40; ++bin) b.enc.coeff_hist[0][k][bin] = scale * (3000u + uint32_t(bin * k));
    b.enc.AdaptOne(0);
    // adapted[0] holds the scale-1000 result and adapted[1] the scale-1 one.
    std::memcpy(adapted[scale == 1], q.matrix, 64);
  }
  EXPECT_EQ(0, std::memcmp(adapted[0], adapted[1], 64));
  for (int k = 2; k < 64; ++k) {
    if (k == 8) continue;
    // Starting from 20, a move of at most 12 either way bounds each step to 8..32.
    EXPECT_GE(adapted[0][k], 8) << k;
    EXPECT_LE(adapted[0][k], 32) << k;
  }
}

namespace {

// A corpus photo halved with a 2x2 box average, so that its blocks do not line up with the
// 8x8 grid and the quantisation of its source; empty when the corpus is absent.
Decoded halved_corpus_photo(const std::string& name) {
  const Decoded src = coding_judge::decode_file(tarno_test::corpus_dir("jpeg/" + name));
  Decoded d;
  if (!src.ok) return d;
  d.ok = true;
  // Odd widths and heights drop their last column or row.
  d.width = src.width / 2;
  d.height = src.height / 2;
  d.rgb.resize(size_t(d.width) * d.height * 3);
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x)
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return int(src.rgb[(size_t(yy) * src.width + xx) * 3 + c]); };
        // Adding 2 before dividing by 4 rounds the box average to nearest, e.g. 1 + 1 + 2 + 2 = 6
        // gives 8 / 4 = 2.
        d.rgb[(size_t(y) * d.width + x) * 3 + c] = uint8_t(
            (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
      }
  return d;
}

}  // namespace

TEST(AdaptiveQuant, HighQualitiesKeepTheFineStepsOfAPhoto) {
  TARNO_NEEDS_CORPUS();
  // The adaptation once weighed magnitudes in the transform's 16x units against steps in
  // natural units, which pulled every step of a quality 95 matrix to about 8 and turned the 1s
  // of quality 100 into 2s and 3s.
  for (const char* name : {"large_photo_2268x1512_444.jpg", "flower.jpg"}) {
    const Decoded photo = halved_corpus_photo(name);
    if (!photo.ok) {
      GTEST_SKIP() << "corpus photo " << name << " not found";
    }
    for (float quality : {95.0f, 100.0f}) {
      std::string jpg;
      Sink sink(&jpg);
      Encoder420 e(photo.width, photo.height, 3 * photo.width, photo.rgb.data(), &sink);
      EncodingOptions o;
      o.ApplyQuality(quality);
      o.optimize_huffman = o.trellis_on = true;
      ASSERT_TRUE(e.ApplyOptions(o));
      ASSERT_TRUE(e.EncodeImage());
      // base is the matrix ApplyQuality chose; adapted is what the encoder held after EncodeImage.
      const uint8_t* base = o.quant_matrices[0];
      const uint8_t* adapted = e.quant[0].matrix;
      double fine = 0, coarse = 0;
      int fine_n = 0, coarse_n = 0, ones = 0;
      for (int k = 0; k < 64; ++k) {
        ones += adapted[k] == 1;
        // A step of 1 may grow to at most 2.
        if (base[k] == 1) {
          EXPECT_LE(adapted[k], 2) << name << " q" << quality << " index " << k;
        }
        // fine gathers steps whose base is 1 or 2, and coarse those whose base is 8 or more, so
        // their means can be compared.
        if (base[k] <= 2) fine += adapted[k], ++fine_n;
        if (base[k] >= 8) coarse += adapted[k], ++coarse_n;
      }
      if (quality == 100.0f) {
        // At quality 100 at least 60 of the 64 steps must still be 1.
        EXPECT_GE(ones, 60) << name;
      } else {
        // The matrix keeps its shape: high frequencies stay well coarser than low ones.
        ASSERT_GT(fine_n, 0);
        ASSERT_GT(coarse_n, 0);
        EXPECT_GE(coarse / coarse_n, 1.5 * fine / fine_n) << name;
      }
      EXPECT_TRUE(decode(jpg).ok);
    }
  }
}

TEST(AdaptiveQuant, StepsMoveWithinTheirLimitsOnARealImage) {
  const int w = 96, h = 64;
  const auto px = test_image(w, h, 5);
  for (int chroma_limit : {1, 0, 30}) {
    std::string jpg;
    Sink sink(&jpg);
    Encoder444 e(w, h, 3 * w, px.data(), &sink);
    EncodingOptions o;
    o.chroma_delta_limit = chroma_limit;
    ASSERT_TRUE(e.ApplyOptions(o));
    uint8_t before[2][64];
    std::memcpy(before[0], o.quant_matrices[0], 64);
    std::memcpy(before[1], o.quant_matrices[1], 64);
    ASSERT_TRUE(e.EncodeImage());
    // Luma steps may rise by 12, chroma steps by the limit clamped to 12. Limits 1, 0 and 30
    // therefore allow chroma rises of 1, 0 and 12.
    const int up[2] = {12, chroma_limit > 12 ? 12 : chroma_limit};
    int changed = 0;
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 64; ++k) {
        const int d = int(e.quant[t].matrix[k]) - before[t][k];
        changed += d != 0;
        // Every step may fall by up to 12, whatever the chroma limit.
        EXPECT_GE(d, -12);
        EXPECT_LE(d, up[t]) << "table " << t << " index " << k;
        if (k == 0 || k == 1 || k == 8) {
          EXPECT_EQ(d, 0);
        }
      }
    // At least one step must have moved, so the adaptation did run.
    EXPECT_GT(changed, 0);
    const auto dec = decode(jpg);
    ASSERT_TRUE(dec.ok);
    EXPECT_GT(psnr(dec.rgb, px), 28.0);
  }
}

TEST(Trellis, DropsACostlyLoneCoefficientAndKeepsStrongOnes) {
  Bench b;
  QuantRecord& q = b.enc.quant[0];
  std::memset(q.matrix, 16, 64);
  std::memset(q.floor_matrix, 1, 64);
  PrepareQuantizer(q, 120);
  q.codes = b.enc.ac_codes[0];
  int16_t c[64] = {};
  // A DC of 768 in 16x units is 48 in natural units, 3 steps of 16.
  c[0] = 16 * 16 * 3;
  c[kZigzag[60]] = 300;  // level 1 after a run of 59 zeros
  BlockRecord plain, trellis;
  RunLevel rp[64], rt[64];
  // Plain quantisation keeps the lone level-1 coefficient, so its block ends at position 60. The
  // trellis drops it and leaves no AC coefficient at all. Both return the DC level 3.
  EXPECT_EQ(QuantizeBlockC(c, 0, q, &plain, rp), 3);
  EXPECT_EQ(plain.last, 60);
  EXPECT_EQ(TrellisQuantize(c, 0, q, &trellis, rt), 3);
  EXPECT_EQ(trellis.last, 0);
  EXPECT_EQ(trellis.coeff_count, 0);

  // Strong coefficients early in the block survive unchanged.
  c[kZigzag[1]] = 16 * 16 * 9;
  c[kZigzag[2]] = -16 * 16 * 4;
  TrellisQuantize(c, 0, q, &trellis, rt);
  ASSERT_GE(trellis.coeff_count, 2);
  EXPECT_EQ(rt[0].run, 0);
  EXPECT_EQ(rt[0].code, (9 << 4) | 4);
  // -4 has size 3 and value bits (-4 - 1) & 7 = 3, i.e. 011.
  EXPECT_EQ(rt[1].code, ((uint16_t(-4 - 1) & 7) << 4) | 3);
}

TEST(Trellis, NeverRaisesALevelAndKeepsRunsConsistent) {
  Bench b;
  std::mt19937 rng(11);
  for (int quality : {30, 75, 95}) {
    QuantRecord& q = b.enc.quant[0];
    BuildStandardMatrix(0, float(quality), q.matrix);
    std::memset(q.floor_matrix, 1, 64);
    PrepareQuantizer(q, 120);
    q.codes = b.enc.ac_codes[0];
    for (int n = 0; n < 300; ++n) {
      int16_t c[64];
      // The spread shrinks with n, from 400 down to 80 when n % 5 = 4, so blocks range from dense
      // to sparse.
      std::normal_distribution<double> g(0, 400.0 / (1 + n % 5));
      // DC draws are eight times larger, and every value is clamped to plus or minus 16000.
      for (int k = 0; k < 64; ++k) c[k] = int16_t(std::max(-16000.0, std::min(16000.0, g(rng) * (k ? 1.0 : 8.0))));
      BlockRecord p, t;
      RunLevel rp[64], rt[64];
      // Both quantisers must return the same DC level.
      ASSERT_EQ(QuantizeBlockC(c, 0, q, &p, rp), TrellisQuantize(c, 0, q, &t, rt));
      // Walk the trellis output: positions advance, levels never exceed the plain level.
      int pos = 0;
      for (int i = 0; i < t.coeff_count; ++i) {
        pos += rt[i].run + 1;
        ASSERT_LE(pos, 63);
        const int k = kZigzag[pos];
        const int size = rt[i].code & 15;
        const int a = c[k] < 0 ? -c[k] : c[k];
        // The plain level here omits the zero threshold, so any trellis level at this position
        // must be at most this.
        const int plain_level = ((std::min(a + q.bias[k], 32767)) * q.inverse_steps[k]) >> 20;
        ASSERT_GE(size, 1);
        // A size-s value has magnitude at least 2^(s-1), and that bound must not exceed the plain
        // level.
        ASSERT_LE(1 << (size - 1), plain_level);
      }
      EXPECT_EQ(pos, t.last);
      // The trellis may drop coefficients but never adds one.
      EXPECT_LE(t.coeff_count, p.coeff_count);
    }
  }
}

TEST(Trellis, NoisyImagesDecodeInEveryLayout) {
  // Uniform random bytes on an odd-sized image, encoded in modes 1, 3 and 4 at three qualities
  // each, with optimised Huffman codes and trellis on.
  const int w = 57, h = 43;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  std::mt19937 rng(3);
  for (auto& v : px) v = uint8_t(rng());
  for (int mode : {1, 3, 4}) {
    for (float quality : {20.0f, 80.0f, 99.0f}) {
      EncodingOptions o;
      o.chroma_mode = mode;
      o.optimize_huffman = true;
      o.trellis_on = true;
      o.ApplyQuality(quality);
      std::string jpg;
      ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &jpg));
      EXPECT_TRUE(decode(jpg).ok) << mode << " " << quality;
    }
  }
}
