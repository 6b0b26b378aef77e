// Whole-buffer compression by the optimal engine, judged by zlib's inflate.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;
using engine_test::compress;
using engine_test::options;
using engine_test::round_trips;

TEST(OptimalDeflate, EmptyInputIsOneFixedBlock) {
  const optimal::OptimalOptions o = options(5);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  // Empty input gives a final fixed block: BFINAL 1 and BTYPE 01 make 0x03, then end-of-block is 7
  // zero bits. That is 10 bits, or 2 bytes with bp 2.
  EXPECT_TRUE(optimal::optimal_deflate(&o, 1, nullptr, 0, &bp, &out, &outsize));
  ASSERT_EQ(outsize, 2u);
  EXPECT_EQ(out[0], 0x03);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(bp, 2);
  std::free(out);
}

TEST(OptimalDeflate, RoundTripEveryLevel) {
  const auto table = engine_test::input_table();
  for (uint32_t level = 0; level <= 9; ++level) {
    for (const auto& [name, input] : table) {
      // Keep the 60-iteration levels to the smaller inputs.
      if (level >= 8 && input.size() > 30000) continue;
      const bytes packed = compress(options(level), input);
      EXPECT_TRUE(round_trips(packed, input)) << "level " << level << ", " << name;
    }
  }
}

TEST(OptimalDeflate, RoundTripPassesTunedAndOverrides) {
  const auto table = engine_test::input_table();
  struct setting {
    uint32_t level;
    int32_t iterations, tuned;
  };
  // Levels above 9 are passed as they stand, alongside iteration overrides and the tuned flag.
  const setting settings[] = {{20005, -1, 0}, {10002, -1, 1}, {3, -1, 1}, {5, 1, 1}, {5, 2, 0},
                              {5, 4, 1},      {5, 8, 0},      {7, -1, 1}, {9, 80, 0}, {15, -1, 0}};
  for (const setting& s : settings) {
    for (const auto& [name, input] : table) {
      if (s.iterations >= 60 && input.size() > 30000) continue;
      const bytes packed = compress(options(s.level, 1, s.iterations, s.tuned), input);
      EXPECT_TRUE(round_trips(packed, input)) << "level " << s.level << " it " << s.iterations << " tuned "
                                              << s.tuned << ", " << name;
    }
  }
}

TEST(OptimalDeflate, AppendsAtBitPositionWithoutTouchingEarlierBits) {
  const optimal::OptimalOptions o = options(4);
  bool saw_partial_byte = false;
  const bytes seconds[] = {tarno_test::text_bytes(5000), bytes{}};
  for (size_t n : {0, 1, 5, 17, 300, 2500}) {
    for (const bytes& second : seconds) {
      const bytes first = engine_test::periodic_bytes(n, 5);
      unsigned char* out = nullptr;
      size_t outsize = 0;
      unsigned char bp = 0;
      // A non-final first call leaves the stream open at bit position bp for the final second
      // call, even when first is empty.
      EXPECT_TRUE(optimal::optimal_deflate(&o, 0, first.data(), first.size(), &bp, &out, &outsize));
      const bytes before(out, out + outsize);
      const unsigned char bp_before = bp;
      saw_partial_byte |= bp_before != 0;
      // The caller's bits past bp are not part of the stream: whatever they hold is replaced.
      if (bp) out[outsize - 1] = static_cast<unsigned char>(out[outsize - 1] | (0xFF << bp));
      EXPECT_TRUE(optimal::optimal_deflate(&o, 1, second.data(), second.size(), &bp, &out, &outsize));

      ASSERT_GE(outsize, before.size());
      if (!before.empty()) {
        EXPECT_EQ(0, std::memcmp(out, before.data(), before.size() - 1)) << n << " + " << second.size();
        // Only the low bp_before bits of the last earlier byte must survive. When bp_before is 0
        // the whole byte must survive.
        const unsigned char mask = bp_before ? static_cast<unsigned char>((1u << bp_before) - 1) : 0xFF;
        EXPECT_EQ(out[before.size() - 1] & mask, before.back() & mask) << n << " + " << second.size();
      }
      bytes back;
      EXPECT_TRUE(tarno_test::zlib_inflate_raw(out, outsize, back)) << n << " + " << second.size();
      EXPECT_EQ(back, engine_test::concat({first, second})) << n << " + " << second.size();
      std::free(out);
    }
  }
  // At least one n must end on a partial byte, or the masking path above would go unused.
  EXPECT_TRUE(saw_partial_byte);
}

TEST(OptimalDeflate, MoreIterationsCompressBetterOnText) {
  const bytes input = engine_test::concat({tarno_test::text_bytes(40000), engine_test::image_rows("pil_hopper.png", 40000)});
  const size_t one = compress(options(5, 1, 1), input).size();
  // Eight iterations must beat one iteration on the same mix of text and image rows.
  const size_t eight = compress(options(5, 1, 8), input).size();
  EXPECT_LT(eight, one);
}

TEST(OptimalDeflate, ShortBlocksUseTheFixedCode) {
  // A block of min_iterated_length bytes or fewer is parsed for the fixed code only; a longer
  // one gets dynamic codes when no fixed-code retry is asked (fixed_retry_items 0 at level 2).
  struct block_case {
    uint32_t level;
    size_t size;
    int btype;
  };
  // Each level has a pair of sizes one byte apart, fixed below and dynamic above: 80 and 81 at
  // level 2, 180 and 181 at level 3.
  const block_case cases[] = {{2, 80, 1}, {2, 81, 2}, {3, 180, 1}, {3, 181, 2}};
  for (const block_case& c : cases) {
    const bytes input = tarno_test::random_bytes(c.size, 21);
    const bytes packed = compress(options(c.level), input);
    ASSERT_TRUE(round_trips(packed, input));
    EXPECT_EQ(packed[0] & 1, 1);  // final
    // Bit 0 of the first byte is BFINAL, and bits 1-2 are BTYPE (1 fixed, 2 dynamic).
    EXPECT_EQ((packed[0] >> 1) & 3, c.btype) << "level " << c.level << ", " << c.size << " bytes";
  }
}
