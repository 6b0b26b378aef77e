// Encoders on several threads at once: the process-wide tables are set up once and safely,
// and every thread gets the bytes a lone encode gives.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

TEST(EncoderThreads, ConcurrentEncodesMatchSerialOnes) {
  const int w = 72, h = 40;
  std::vector<uint8_t> px(3 * w * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 31) ^ (i >> 5));
  auto run = [&](int mode) {
    EncodingOptions o;
    o.chroma_mode = mode;
    o.optimize_huffman = o.trellis_on = true;
    std::string out;
    EncodeRGBToString(px.data(), w, h, 3 * w, o, &out);
    return out;
  };
  const int modes[8] = {2, 1, 3, 4, 2, 0, 1, 2};
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = run(modes[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(results[i].empty()) << i;
    EXPECT_EQ(results[i], run(modes[i])) << i;
  }
}
