// The encoder's kernel choice through the processor-feature probe: the quantiser's two forms of
// the zero-threshold mask agree, and with SSE2 masked off whole encodes give the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"
#include "platform/cpu_features_testing.h"

using namespace jpegenc;

namespace {

// Masks the given features for the fixture's lifetime.
struct masked {
  explicit masked(uint32_t absent) { cpu::testing::mask_features(absent); }
  ~masked() { cpu::testing::mask_features(0); }
};

TEST(JpegencKernelChoice, ZeroThresholdMaskBothForms) {
  std::mt19937 rng(9);
  for (int round = 0; round < 2000; ++round) {
    QuantRecord q{};
    alignas(16) int16_t c[64];
    for (int k = 0; k < 64; ++k) {
      q.zero_thresholds[k] = static_cast<uint16_t>(1 + rng() % (round % 3 == 0 ? 4 : 300));
      // Values around the thresholds, and the extremes of the 16-bit range.
      const int pick = static_cast<int>(rng() % 8);
      c[k] = static_cast<int16_t>(pick == 0 ? -32768 : pick == 1 ? 32767 : static_cast<int>(rng() % 601) - 300);
    }
    const uint64_t portable = nonzero_natural_portable(c, q);
#if TARNO_CPU_X86
    if (cpu::has(cpu::sse2)) {
      ASSERT_EQ(nonzero_natural_sse2(c, q), portable) << round;
    }
#endif
    const uint64_t chosen = nonzero_zigzag_mask(c, q);
    masked m(cpu::sse2);
    ASSERT_EQ(nonzero_zigzag_mask(c, q), chosen) << round;
  }
}

TEST(JpegencKernelChoice, WholeEncodesWithoutSse2AreTheSameBytes) {
  const int w = 90, h = 54;
  std::vector<uint8_t> px(3 * w * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 131) ^ (i >> 4) ^ (i / (3 * w)) * 7);
  for (int mode : {1, 3, 4}) {
    for (bool trellis : {false, true}) {
      EncodingOptions o;
      o.chroma_mode = mode;
      o.optimize_huffman = o.trellis_on = trellis;
      std::string with, without;
      ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &with));
      {
        masked m(cpu::sse2);
        ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &without));
      }
      EXPECT_EQ(with, without) << "mode " << mode << ", trellis " << trellis;
    }
  }
}

}  // namespace
