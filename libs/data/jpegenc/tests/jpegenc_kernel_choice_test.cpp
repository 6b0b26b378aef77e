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

TEST(JpegencKernelChoice, CoefficientHistogramBothForms) {
  std::mt19937 rng(5);
  std::vector<int16_t> blocks(64 * 4000);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Small values, values about the last bin, and the extremes of the 16-bit range.
    const int pick = static_cast<int>(rng() % 10);
    blocks[i] = static_cast<int16_t>(pick == 0   ? -32768
                                     : pick == 1 ? 32767
                                     : pick < 5  ? static_cast<int>(rng() % 1200) - 600
                                                 : static_cast<int>(rng() % 41) - 20);
  }
  std::vector<uint32_t> with(64 * 129), without(64 * 129);
  for (int count : {1, 4, 4000}) {
    std::fill(with.begin(), with.end(), 0);
    std::fill(without.begin(), without.end(), 0);
    AccumulateHistogramC(blocks.data(), with.data(), count);
    {
      masked m(cpu::ssse3);
      AccumulateHistogramC(blocks.data(), without.data(), count);
    }
    ASSERT_EQ(with, without) << count;
  }
}

// Every RGB colour, 64 to a block, converted with and without SSE4.1: the same samples in each
// layout's blocks.
TEST(JpegencKernelChoice, ColourConversionBothFormsForEveryColour) {
  std::vector<uint8_t> rgb(3 * 16 * 16);
  int16_t with[6 * 64], without[6 * 64];
  for (uint32_t first = 0; first < (1u << 24); first += 256) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t c = first + i;
      rgb[3 * i] = static_cast<uint8_t>(c >> 16);
      rgb[3 * i + 1] = static_cast<uint8_t>(c >> 8);
      rgb[3 * i + 2] = static_cast<uint8_t>(c);
    }
    using convert = void (*)(const uint8_t*, int, int16_t*);
    // An 8x8 layout takes the 256 colours as four blocks, 4:2:0 as one macroblock.
    const struct {
      convert fn;
      int stride, samples, parts;
    } forms[] = {{RgbToY400, 24, 64, 4}, {RgbToYuv444, 24, 192, 4}, {RgbToYuv420, 48, 384, 1}};
    for (const auto& f : forms)
      for (int part = 0; part < f.parts; ++part) {
        const uint8_t* px = rgb.data() + 192 * part;
        f.fn(px, f.stride, with);
        {
          masked m(cpu::sse41);
          f.fn(px, f.stride, without);
        }
        for (int k = 0; k < f.samples; ++k) ASSERT_EQ(with[k], without[k]) << first << " " << k << " " << f.samples;
      }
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
