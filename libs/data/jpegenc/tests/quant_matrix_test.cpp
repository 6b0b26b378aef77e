#include <gtest/gtest.h>

#include <cstring>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

TEST(QualityFactor, FollowsTheQualityScale) {
  struct Case { float q, factor; };
  const Case cases[] = {{-3, 5000}, {0, 5000}, {33, 151}, {49.9f, 100}, {50, 100},
                        {74.5f, 51}, {75, 50}, {99, 2}, {100, 0}, {250, 0}};
  for (const Case& c : cases) EXPECT_EQ(QualityToFactor(c.q), c.factor) << "quality " << c.q;
}

TEST(QualityMatrices, ScaleRoundAndClamp) {
  EncodingOptions o;  // quality 75 by default
  const uint8_t row75[8] = {8, 6, 5, 8, 12, 20, 26, 31};
  EXPECT_EQ(0, std::memcmp(o.quant_matrices[0], row75, 8));

  o.ApplyQuality(50);
  EXPECT_EQ(0, std::memcmp(o.quant_matrices[0], kBaseMatrices[0], 64));
  EXPECT_EQ(0, std::memcmp(o.quant_matrices[1], kBaseMatrices[1], 64));

  for (float q : {100.0f, 250.0f}) {
    o.ApplyQuality(q);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(o.quant_matrices[0][k], 1) << q;
  }
  o.ApplyQuality(-3);
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 64; ++k) ASSERT_EQ(o.quant_matrices[t][k], std::min(255, 50 * kBaseMatrices[t][k]));

  // A quality just above 0 divides 5000 by almost nothing: every entry is at the maximum.
  for (float q : {1e-7f, 1e-30f}) {
    o.ApplyQuality(q);
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 64; ++k) ASSERT_EQ(o.quant_matrices[t][k], 255) << q;
  }
  // A tiny scale rounds small entries to 0, which is stored as 1.
  uint8_t m[64];
  ScaleQuantMatrix(kBaseMatrices[0], 2.0f, m);  // 0.02: 10 x 0.02 = 0.2
  EXPECT_EQ(m[2], 1);
  ScaleQuantMatrix(nullptr, 50, m);  // no crash, nothing written
}

TEST(QualityMatrices, FloorMatrixTolerance) {
  uint8_t in[64], out[64];
  std::memset(in, 10, 64);
  in[1] = 1;
  in[2] = 255;
  ScaleFloorMatrix(in, out, 0);
  EXPECT_EQ(0, std::memcmp(in, out, 64));
  ScaleFloorMatrix(in, out, 100);
  EXPECT_EQ(out[0], 6);  // (10 x 156) >> 8
  EXPECT_EQ(out[1], 1);  // clamped up from 0
  ScaleFloorMatrix(in, out, 500);  // clamped to 100
  EXPECT_EQ(out[0], 6);
}

TEST(QualityMatrices, GuessQuality) {
  uint8_t m[64];
  for (int q : {2, 10, 50, 75, 90, 97}) {
    BuildStandardMatrix(0, static_cast<float>(q), m);
    EXPECT_EQ(GuessQuality(m, 0), static_cast<float>(q));
    BuildStandardMatrix(1, static_cast<float>(q), m);
    // Chroma matrices of neighbouring qualities can coincide; the lowest one wins.
    const float g = GuessQuality(m, 1);
    uint8_t again[64];
    BuildStandardMatrix(1, g, again);
    EXPECT_EQ(0, std::memcmp(m, again, 64));
    EXPECT_LE(g, static_cast<float>(q));
  }
  // Qualities 0 and 1 share a scale of 50: the lower wins.
  BuildStandardMatrix(0, 1, m);
  EXPECT_EQ(GuessQuality(m, 0), 0.0f);
  // Only quality 100 gives an all-1 matrix (99 still has entries of 2).
  std::memset(m, 1, 64);
  EXPECT_EQ(GuessQuality(m, 0), 100.0f);
  // Equal distances: quality 1 and 2 both clamp every chroma entry to 255; the lower wins.
  std::memset(m, 255, 64);
  EXPECT_EQ(GuessQuality(m, 1), 0.0f);
  // Nothing close at all.
  std::memset(m, 0, 64);
  m[0] = 255;
  EXPECT_GE(GuessQuality(m, 0), 0.0f);
}

TEST(OptionsRecord, SettersAndInitialize) {
  EncodingOptions o(90);
  o.exif.assign(1, 'x');  // (assigning a short literal trips a false g++ 12 warning)
  o.passes = 7;
  o.Initialize(50);
  EXPECT_EQ(o.passes, 1);
  EXPECT_EQ(o.exif, "x");  // strings survive
  EXPECT_EQ(0, std::memcmp(o.quant_matrices[0], kBaseMatrices[0], 64));
  o.ClearMetadata();
  EXPECT_TRUE(o.exif.empty());

  uint8_t base[64];
  std::memset(base, 10, 64);
  base[0] = 0;
  o.SetMatrices(base, nullptr, 0.5f);  // reduction below 1 counts as 1
  EXPECT_EQ(o.quant_matrices[0][1], 255);  // 10 x 100 clamped
  EXPECT_EQ(o.quant_matrices[0][0], 1);
  o.SetMatrices(base, base, 400);
  EXPECT_EQ(o.quant_matrices[1][5], 3);  // 2.5 rounds to 3

  o.UseFloorMatrices(true, 150);
  EXPECT_TRUE(o.use_floor_matrices);
  EXPECT_EQ(o.floor_tolerance, 100);
  EXPECT_EQ(0, std::memcmp(o.floor_matrices, o.quant_matrices, sizeof o.floor_matrices));
  o.SetFloorMatrices(base, base, -5);
  EXPECT_EQ(o.floor_tolerance, 0);
}
