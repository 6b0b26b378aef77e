/*
 * Checks the Adler-32 entry point and its separate kernels against zlib's adler32: first use from
 * eight threads at once, known values, every alignment and length up to 300, long buffers
 * continued from a start other than 1, and runs with wider processor features masked off. It also
 * checks that compressors run on four threads produce the same bytes as serial runs.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <utility>
#include <vector>

#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/level/level_testing.h"
#include "platform/cpu_features_testing.h"
#include "tests/support/test_support.h"

using namespace levelc;

// First use from many threads at once: the kernel choice is made safely and every caller gets the right sum.
TEST(LevelAdler32, FirstUseFromManyThreads) {
  tarno_test::bytes data = tarno_test::random_bytes(100000, 4);
  // zlib's adler32, starting from the usual value 1, is the reference.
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
  // Worked value: a = 1 + 97 + 98 + 99 = 295 (0x127) and b = 98 + 196 + 295 = 589 (0x24D).
  EXPECT_EQ(level_adler32(1, "abc", 3), 0x024D0127u);
  // Zero bytes leave any start value unchanged.
  EXPECT_EQ(level_adler32(0x12345678u, "", 0), 0x12345678u);
}

// Every kernel the processor can run, and the choice with the wider ones masked off.
TEST(LevelAdler32, KernelsAgreeWithZlib) {
  using kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);
  std::vector<std::pair<const char*, kernel>> kernels = {{"plain", adler32_plain}};
#if TARNO_CPU_X86
  if (cpu::has(cpu::sse2)) kernels.emplace_back("sse2", adler32_sse2);
  if (cpu::has(cpu::avx2)) kernels.emplace_back("avx2", adler32_avx2);
#endif
  // 364 bytes cover every offset up to 32 plus every length up to 300.
  tarno_test::bytes buf = tarno_test::random_bytes(300 + 64, 8);
  // All-0xFF bytes give the largest sums before reduction.
  tarno_test::bytes ff(300 + 64, 0xFF);
  for (const auto* b : {&buf, &ff}) {
    for (size_t align = 0; align < 33; ++align) {
      for (size_t len = 0; len <= 300; ++len) {
        const unsigned char* p = b->data() + align;
        uint32_t want = uint32_t(adler32(1, p, uInt(len)));
        for (const auto& [name, k] : kernels) ASSERT_EQ(k(1, p, len), want) << name << " " << align << " " << len;
      }
    }
  }
  // Large buffers of the worst bytes, continued from a non-trivial value, across many chunk boundaries.
  for (size_t n : {size_t(5536 * 3 + 17), size_t(1) << 22}) {
    tarno_test::bytes big(n + 1, 0xFF);
    tarno_test::bytes rnd = tarno_test::random_bytes(n + 1, 2);
    for (const auto* b : {&big, &rnd}) {
      // start is a checksum other than 1, so continuing from an arbitrary value is tested.
      uint32_t start = uint32_t(adler32(1, b->data(), 1000));
      uint32_t want = uint32_t(adler32(start, b->data() + 1, uInt(n)));
      for (const auto& [name, k] : kernels) EXPECT_EQ(k(start, b->data() + 1, n), want) << name;
      EXPECT_EQ(level_adler32(start, b->data() + 1, n), want);
      // Masking AVX2, then AVX2 together with SSE2, makes level_adler32 fall back to narrower
      // kernels.
      for (uint32_t absent : {uint32_t(cpu::avx2), uint32_t(cpu::avx2 | cpu::sse2)}) {
        cpu::testing::mask_features(absent);
        EXPECT_EQ(level_adler32(start, b->data() + 1, n), want) << absent;
      }
      // A mask of 0 restores the real features for the tests that follow.
      cpu::testing::mask_features(0);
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
    // The output is sized to the bound, then trimmed to the bytes actually written.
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
