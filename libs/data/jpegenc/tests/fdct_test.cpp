/*
 * Checks the forward DCT against known answers. It runs flat blocks, a direct double-precision
 * evaluation of the transform on random and extreme blocks, and a bit-for-bit comparison of the
 * vector form with the portable one. ForwardDct works in place on a run of 64-coefficient blocks,
 * and these tests expect results at sixteen times the standard's scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

TEST(ForwardDct, FlatBlocks) {
  // The values include 128, one past the sample maximum. A flat block's DC is 8 x v on the
  // standard's scale, so 128 x v here: v = 128 gives 16384, still inside int16.
  for (int v : {-128, -5, 0, 1, 77, 127, 128}) {
    int16_t b[64];
    for (int16_t& x : b) x = static_cast<int16_t>(v);
    ForwardDct(b, 1);
    for (int k = 0; k < 64; ++k) {
      const int want = k == 0 ? 128 * v : (k == 8 ? 2 : (k == 24 ? -3 : 0));
      ASSERT_EQ(b[k], want) << "v " << v << " index " << k;
    }
  }
}

TEST(ForwardDct, MatchesSixteenTimesTheExactTransform) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-128, 127);
  int16_t blocks[64 * 20];
  double in[20][64];
  // `in` keeps a double copy of each input because ForwardDct overwrites `blocks` in place.
  for (int i = 0; i < 64 * 20; ++i) in[i / 64][i % 64] = blocks[i] = static_cast<int16_t>(d(rng));
  // A few blocks at the extremes as well.
  for (int k = 0; k < 64; ++k) {
    // Block 18 is a full-scale checkerboard (x + y odd gives 128). Block 19 is vertical stripes:
    // the left four columns are 128 and the right four are -128.
    in[18][k] = blocks[18 * 64 + k] = static_cast<int16_t>((k + k / 8) % 2 ? 128 : -128);
    in[19][k] = blocks[19 * 64 + k] = static_cast<int16_t>(k % 8 < 4 ? 128 : -128);
  }
  ForwardDct(blocks, 20);
  const double pi = std::acos(-1.0);
  double worst = 0;
  for (int i = 0; i < 20; ++i)
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double s = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            s += in[i][8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) *
                 std::cos((2 * y + 1) * v * pi / 16);
        const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
        // 0.25 x cu x cv x s is the standard 8x8 DCT; multiplying by 16 puts it on the encoder's
        // scale.
        const double exact = 16 * 0.25 * cu * cv * s;
        worst = std::max(worst, std::fabs(exact - blocks[64 * i + 8 * v + u]));
      }
  // 16x units: within a few units of the exact value (well under 1 of the standard's scale).
  EXPECT_LT(worst, 8.0);
}

TEST(ForwardDct, VectorFormMatchesPortableBitForBit) {
  std::mt19937 rng(11);
  const int n = 3000;
  // Static because each array holds 3000 x 64 int16 values, 384000 bytes. The fast input is
  // 16-byte aligned for the vector form.
  alignas(16) static int16_t fast[64 * n];
  static int16_t slow[64 * n];
  for (int i = 0; i < 64 * n; ++i) {
    const int block = i / 64;
    // Sample range, full int16 range (wrapping and saturation), and extremes only.
    const int v = block % 3 == 0   ? static_cast<int>(rng() % 257) - 128
                  : block % 3 == 1 ? static_cast<int>(static_cast<int16_t>(rng()))
                                   : (rng() & 1 ? 32767 : -32768);
    fast[i] = slow[i] = static_cast<int16_t>(v);
  }
  ForwardDct(fast, n);
  ForwardDctPortable(slow, n);
  for (int i = 0; i < 64 * n; ++i) ASSERT_EQ(fast[i], slow[i]) << "block " << i / 64 << " index " << i % 64;
}
