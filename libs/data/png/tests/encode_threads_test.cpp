// Encodes on several threads at once, each with a state of its own (as the parallel trials of the
// optimiser run them), give exactly the bytes of the same encodes made one after another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/encode_helpers.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes encode_once(const bytes& px, uint32_t w, uint32_t h, uint32_t strategy, int order) {
  mirnpng::State st;
  st.encoder.filter_strategy = strategy;
  st.encoder.compression.deflate_hook = encode_helpers::stream_hook;
  bytes out;
  EXPECT_EQ(mirnpng::encode(out, px, w, h, st, encode_preset{0, 0, 0, order}), 0u);
  return out;
}

TEST(EncodeThreads, ParallelEncodesMatchSerialOnes) {
  const uint32_t w = 96, h = 64;
  bytes px = tarno_test::random_bytes(size_t(w) * h * 4, 9);
  for (size_t i = 0; i < px.size(); ++i) px[i] = (unsigned char)((px[i] & 3) * 85);  // few colours: a palette image
  for (size_t i = 3; i < px.size(); i += 4) px[i] = px[i] < 4 ? 0 : 255;
  const uint32_t strategies[] = {5, 8, 9, 10, 11, 12, 13};
  std::vector<bytes> serial, parallel(std::size(strategies));
  for (size_t i = 0; i < std::size(strategies); ++i) serial.push_back(encode_once(px, w, h, strategies[i], int(i) - 1));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(strategies); ++i)
    threads.emplace_back([&, i] { parallel[i] = encode_once(px, w, h, strategies[i], int(i) - 1); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(parallel, serial);
}

}  // namespace
