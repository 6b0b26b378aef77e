// Inputs around the master block size and beyond, on one thread and on several.
#include <gtest/gtest.h>

#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;
using engine_test::compress;
using engine_test::options;
using engine_test::round_trips;

namespace {

// Varied data of exactly n bytes: text, image rows, random bytes, long runs.
bytes big_input(size_t n) {
  const bytes rows = engine_test::image_rows("paris_icc_exif_xmp.png", 3000000);
  bytes b = engine_test::concat({tarno_test::text_bytes(1500000), rows, tarno_test::random_bytes(300000, 11),
                                 tarno_test::run_bytes(200000, 0), engine_test::periodic_bytes(400000, 13)});
  while (b.size() < n) b.insert(b.end(), b.begin(), b.begin() + std::min(b.size(), n - b.size()));
  b.resize(n);
  return b;
}

}  // namespace

TEST(OptimalDeflateSlow, MasterBlockBoundaries) {
  // Exactly one master block of 5,000,000 bytes, then one byte more (a one-byte second one).
  // One iteration keeps it quick; tuning keeps the master block at 5,000,000 bytes.
  for (size_t n : {size_t{5000000}, size_t{5000001}}) {
    const bytes input = big_input(n);
    EXPECT_TRUE(round_trips(compress(options(5, 1, 1, 1), input), input)) << n;
    EXPECT_TRUE(round_trips(compress(options(5, 8, 2), input), input)) << n;
  }
}

TEST(OptimalDeflateSlow, TenMillionBytes) {
  const bytes input = big_input(10000001);
  EXPECT_TRUE(round_trips(compress(options(2, 1), input), input));
  EXPECT_TRUE(round_trips(compress(options(10002, 4), input), input));
  const bytes eight = compress(options(5, 8, 2), input);
  EXPECT_TRUE(round_trips(eight, input));
  EXPECT_EQ(compress(options(5, 3, 2), input), eight);
}

TEST(OptimalDeflateSlow, LongRuns) {
  const bytes input = engine_test::concat({tarno_test::run_bytes(3000000, 0x80), tarno_test::text_bytes(1000),
                                           tarno_test::run_bytes(70001, 1), engine_test::periodic_bytes(100000, 2)});
  for (uint32_t threads : {1u, 8u}) {
    const bytes packed = compress(options(9, threads, 4), input);
    EXPECT_TRUE(round_trips(packed, input)) << threads;
    EXPECT_LT(packed.size(), 30000u) << threads;
  }
}
