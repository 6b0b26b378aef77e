/*
 * Exercises the multi-pass quality search, which re-encodes at different qualities and reports
 * each pass's measure to a SearchHook. The hook's Feedback decides whether to stop, and its q and
 * value hold the current quality and the last result. The tests set size targets (kind 1, in
 * bytes) and distortion targets (kind 0). They cover pass limits, early stopping, a target that
 * cannot be reached, the tables finally written, and memory failures at each allocation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;
using jpeg_judge::FailingMemory;
using coding_judge::decode;
using coding_judge::psnr;
using coding_judge::segments;
using coding_judge::test_image;

namespace {

// Counts the passes; stops only when asked to.
class CountingHook : public SearchHook {
 public:
  // Number of Feedback calls, which equals the number of passes run.
  int calls = 0;
  // When true, the base class's stopping logic decides.
  bool delegate = false;
  bool Feedback(float result) override {
    ++calls;
    if (delegate) return SearchHook::Feedback(result);
    value = result;
    // Steps the quality by 3 towards 50 and never stops, so the pass limit alone ends the search.
    q = q > 50 ? q - 3 : q + 3;
    return false;
  }
};

// Test image size used for the size and distortion searches.
constexpr int kW = 128, kH = 96;

// A reference single-pass encode at a fixed quality. The optimise flag turns on both Huffman
// optimisation and trellis.
std::string encode_at(float quality, bool optimise) {
  const auto px = test_image(kW, kH, 2);
  EncodingOptions o;
  o.chroma_mode = 1;
  o.optimize_huffman = optimise;
  o.trellis_on = optimise;
  o.ApplyQuality(quality);
  std::string jpg;
  EXPECT_TRUE(EncodeRGBToString(px.data(), kW, kH, 3 * kW, o, &jpg));
  return jpg;
}

}  // namespace

TEST(QualitySearch, MeetsASizeTarget) {
  const auto px = test_image(kW, kH, 2);
  for (bool optimise : {false, true}) {
    const double low = double(encode_at(40, optimise).size()), high = double(encode_at(92, optimise).size());
    // Midway between the sizes at qualities 40 and 92, so the chosen quality should land between
    // them.
    const float target = float((low + high) / 2);
    EncodingOptions o;
    o.chroma_mode = 1;
    o.optimize_huffman = optimise;
    o.trellis_on = optimise;
    o.passes = 12;
    o.search_target_kind = 1;
    o.search_target = target;
    o.tolerance = 2.0f;
    CountingHook hook;
    hook.delegate = true;
    o.search_hook = &hook;
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(px.data(), kW, kH, 3 * kW, o, &jpg));
    EXPECT_LE(hook.calls, 12);
    // The estimate is close to the real size, and the real size close to the target.
    EXPECT_NEAR(double(jpg.size()), double(hook.value), 0.01 * target + 8) << optimise;
    EXPECT_NEAR(double(jpg.size()), target, 0.05 * target) << optimise;
    EXPECT_GT(hook.q, 40.0f);
    EXPECT_LT(hook.q, 92.0f);
    const auto d = decode(jpg);
    ASSERT_TRUE(d.ok);
    EXPECT_GT(psnr(d.rgb, px), 24.0);
  }
}

TEST(QualitySearch, PassLimitsAndEarlyStop) {
  const auto px = test_image(40, 24, 4);
  struct Case { int passes; bool delegate; float tolerance; int want_calls; };
  // 2 passes run two trials, 25 are limited to 20; a target met within the tolerance at once
  // stops after one.
  const Case cases[] = {{2, false, 1, 2}, {25, false, 1, 20}, {5, true, 1000, 1}};
  for (const Case& c : cases) {
    EncodingOptions o;
    o.chroma_mode = 3;
    o.passes = c.passes;
    o.search_target_kind = 0;
    o.search_target = 30;
    o.tolerance = c.tolerance;
    CountingHook hook;
    hook.delegate = c.delegate;
    o.search_hook = &hook;
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(px.data(), 40, 24, 120, o, &jpg));
    EXPECT_EQ(hook.calls, c.want_calls) << c.passes;
    EXPECT_TRUE(decode(jpg).ok);
  }
}

TEST(QualitySearch, UnreachableSizeDrivesTheQualityDown) {
  const auto px = test_image(kW, kH, 2);
  EncodingOptions o;
  o.chroma_mode = 1;
  o.optimize_huffman = true;
  o.passes = 20;
  o.search_target_kind = 1;
  // A 10-byte file cannot be reached, so the search keeps lowering q until it reaches quality_min,
  // 5.
  o.search_target = 10;
  o.quality_min = 5;
  CountingHook hook;
  hook.delegate = true;
  o.search_hook = &hook;
  std::string jpg;
  ASSERT_TRUE(EncodeRGBToString(px.data(), kW, kH, 3 * kW, o, &jpg));
  EXPECT_LT(hook.calls, 20);  // stopped by the shrinking steps
  EXPECT_LT(hook.q, 5.5f);
  EXPECT_GE(hook.q, 5.0f);
  // The written tables are those of the best (smallest) pass.
  EXPECT_LT(jpg.size(), encode_at(20, true).size());
  ASSERT_TRUE(decode(jpg).ok);
}

TEST(QualitySearch, DistortionTargetAndWrittenTables) {
  const auto px = test_image(kW, kH, 6);
  EncodingOptions o;
  o.chroma_mode = 4;
  o.adaptive_quant = false;
  o.passes = 15;
  o.search_target_kind = 0;
  o.search_target = 38;
  o.tolerance = 1;
  CountingHook hook;
  hook.delegate = true;
  o.search_hook = &hook;
  std::string jpg;
  ASSERT_TRUE(EncodeRGBToString(px.data(), kW, kH, 3 * kW, o, &jpg));
  EXPECT_NEAR(hook.value, 38.0, 1.5);
  // Without adaptation the DQT holds the standard matrix of the chosen quality.
  uint8_t m[64];
  // Builds the matrix in natural order. DQT stores zigzag order, so payload entry 1 + j is
  // compared with m[kZigzag[j]].
  BuildStandardMatrix(0, hook.q, m);
  const auto segs = segments(jpg);
  ASSERT_EQ(segs[0].marker, 0xDB);
  for (int j = 0; j < 64; ++j) EXPECT_EQ(uint8_t(segs[0].payload[1 + j]), m[kZigzag[j]]) << j;
  ASSERT_TRUE(decode(jpg).ok);
}

TEST(QualitySearch, MethodChosenAfterTheOptionsStillKeepsEveryBlock) {
  // SelectMethod(0) after ApplyOptions turns off keeping the blocks that the search relies on.
  const int w = 50, h = 34;
  const auto px = test_image(w, h, 8);
  EncodingOptions o;
  o.passes = 3;
  o.search_target = 35;
  std::string jpg;
  Sink sink(&jpg);
  Encoder420 e(w, h, 3 * w, px.data(), &sink);
  ASSERT_TRUE(e.ApplyOptions(o));
  e.SelectMethod(0);
  ASSERT_TRUE(e.EncodeImage());
  const auto d = decode(jpg);
  ASSERT_TRUE(d.ok);
  EXPECT_GT(psnr(d.rgb, px), 24.0);
}

TEST(QualitySearch, AllocationFailuresFailTheEncodeCleanly) {
  const int w = 300, h = 200;  // enough run/levels to outgrow the first store
  const auto px = test_image(w, h, 5);
  for (int kind : {0, 1}) {
    EncodingOptions o;
    o.chroma_mode = 1;
    o.optimize_huffman = true;
    o.passes = 3;
    o.search_target_kind = kind;
    // Kind 1 takes a size in bytes, kind 0 a distortion measure.
    o.search_target = kind == 1 ? 5000.0f : 35.0f;
    bool reached = false;
    for (int n = 1; n < 40 && !reached; ++n) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " allocation " << n);
      // Allocation budgets grow until one is large enough for the encode to finish.
      FailingMemory mem(n);
      o.memory = &mem;
      std::string jpg;
      const bool ok = EncodeRGBToString(px.data(), w, h, 3 * w, o, &jpg);
      // Whether the encode succeeds or fails, no allocation may be left outstanding.
      EXPECT_EQ(mem.live, 0);
      reached = mem.left > 0;
      // A budget that still has allocations left must have produced a success, and one that ran
      // out must have produced a failure.
      EXPECT_EQ(ok, reached);
      if (ok) {
        EXPECT_TRUE(decode(jpg).ok);
      }
    }
    EXPECT_TRUE(reached);
  }
}
