#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/level/level_internal.h"
#include "tests/support/test_support.h"

using namespace levelc;

// First use from many threads at once: the selection happens once and every caller gets the right sum.
TEST(LevelAdler32, FirstUseFromManyThreads) {
  tarno_test::bytes data = tarno_test::random_bytes(100000, 4);
  uint32_t expect = uint32_t(adler32(1, data.data(), uInt(data.size())));
  std::vector<uint32_t> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = level_adler32(1, data.data(), data.size()); });
  for (auto& th : threads) th.join();
  for (uint32_t g : got) EXPECT_EQ(g, expect);
}

TEST(LevelAdler32, KnownValues) {
  EXPECT_EQ(level_adler32(1, nullptr, 10), 1u);
  EXPECT_EQ(level_adler32(1, "abc", 3), 0x024D0127u);
  EXPECT_EQ(level_adler32(0x12345678u, "", 0), 0x12345678u);
}

TEST(LevelAdler32, KernelsAgreeWithZlib) {
  tarno_test::bytes buf = tarno_test::random_bytes(300 + 64, 8);
  tarno_test::bytes ff(300 + 64, 0xFF);
  bool avx2 = cpu_has_avx2();
  for (const auto* b : {&buf, &ff}) {
    for (size_t align = 0; align < 33; ++align) {
      for (size_t len = 0; len <= 300; ++len) {
        const unsigned char* p = b->data() + align;
        uint32_t want = uint32_t(adler32(1, p, uInt(len)));
        ASSERT_EQ(adler32_sse2(1, p, len), want) << align << " " << len;
        if (avx2) {
          ASSERT_EQ(adler32_avx2(1, p, len), want) << align << " " << len;
        }
      }
    }
  }
  // Large buffers of the worst bytes, continued from a non-trivial value, across many chunk boundaries.
  for (size_t n : {size_t(5536 * 3 + 17), size_t(1) << 22}) {
    tarno_test::bytes big(n + 1, 0xFF);
    tarno_test::bytes rnd = tarno_test::random_bytes(n + 1, 2);
    for (const auto* b : {&big, &rnd}) {
      uint32_t start = uint32_t(adler32(1, b->data(), 1000));
      uint32_t want = uint32_t(adler32(start, b->data() + 1, uInt(n)));
      EXPECT_EQ(adler32_sse2(start, b->data() + 1, n), want);
      if (avx2) {
        EXPECT_EQ(adler32_avx2(start, b->data() + 1, n), want);
      }
      EXPECT_EQ(level_adler32(start, b->data() + 1, n), want);
    }
  }
}

// Compressors on several threads at once share nothing but the checksum selection.
TEST(LevelCompressorThreads, ConcurrentCompressorsGiveTheSerialBytes) {
  tarno_test::bytes in = tarno_test::text_bytes(60000);
  const int levels[] = {1, 6, 9, 77};
  std::vector<tarno_test::bytes> serial, parallel(4);
  auto run = [&](int level, tarno_test::bytes& out) {
    level_compressor* c = alloc_level_compressor(level);
    out.resize(level_zlib_bound(c, in.size()));
    out.resize(level_zlib_compress(c, in.data(), in.size(), out.data(), out.size()));
    free_level_compressor(c);
  };
  for (int level : levels) {
    serial.emplace_back();
    run(level, serial.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { run(levels[t], parallel[t]); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(parallel[t] == serial[t]) << levels[t];
}
