// Helpers shared by the optimal engine's tests: one-call compression and the input table.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "libs/data/deflate/optimal/optimal_deflate.h"
#include "tests/support/test_support.h"

namespace engine_test {

using tarno_test::bytes;

// The whole input as one complete raw deflate stream.
inline bytes compress(const optimal::OptimalOptions& o, const bytes& in) {
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  EXPECT_TRUE(optimal::optimal_deflate(&o, 1, in.data(), in.size(), &bp, &out, &outsize));
  bytes result(out, out + outsize);
  std::free(out);
  return result;
}

inline optimal::OptimalOptions options(uint32_t level, uint32_t threads = 1, int32_t iterations = -1,
                                       int32_t tuned = 0) {
  optimal::OptimalOptions o;
  optimal::init_options_for_level(&o, level, threads, tuned, iterations, 0);
  return o;
}

inline bool round_trips(const bytes& compressed, const bytes& original) {
  bytes back;
  return tarno_test::zlib_inflate_raw(compressed.data(), compressed.size(), back) && back == original;
}

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Data with a short period: long matches at small distances everywhere.
inline bytes periodic_bytes(size_t n, size_t period) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i % period) * 37 + 11);
  return b;
}

// Filtered image rows of a fixture PNG, cut to at most `limit` bytes (a missing file fails the test).
inline bytes image_rows(const char* name, size_t limit) {
  bytes b = tarno_test::png_idat_inflated(tarno_test::fixture(std::string("png/") + name));
  if (b.size() > limit) b.resize(limit);
  return b;
}

// The engine's input table: sizes around its thresholds and the kinds of data it meets.
inline std::vector<std::pair<std::string, bytes>> input_table() {
  std::vector<std::pair<std::string, bytes>> t;
  t.emplace_back("one byte", bytes{0x41});
  t.emplace_back("two bytes", bytes{7, 7});
  t.emplace_back("three equal", tarno_test::run_bytes(3, 9));
  t.emplace_back("random 80", tarno_test::random_bytes(80, 1));
  t.emplace_back("random 81", tarno_test::random_bytes(81, 2));
  t.emplace_back("run 258", tarno_test::run_bytes(258, 0));
  t.emplace_back("run 259", tarno_test::run_bytes(259, 0));
  t.emplace_back("text 1300", tarno_test::text_bytes(1300));
  t.emplace_back("text 30000", tarno_test::text_bytes(30000));
  t.emplace_back("random 20000", tarno_test::random_bytes(20000, 3));
  t.emplace_back("run 70000", tarno_test::run_bytes(70000, 0xFF));
  t.emplace_back("period 3", periodic_bytes(20000, 3));
  t.emplace_back("mixed",
                 concat({tarno_test::text_bytes(9000), tarno_test::run_bytes(45000, 0), tarno_test::random_bytes(4000, 4),
                         periodic_bytes(5000, 7), tarno_test::text_bytes(3000)}));
  t.emplace_back("image rows", image_rows("paris_icc_exif_xmp.png", 60000));
  return t;
}

}  // namespace engine_test
