// The threaded form: same bytes for every thread count and every run, and no lost block
// when worker threads cannot be started.
#include <gtest/gtest.h>

#include <thread>

#include "libs/data/deflate/optimal/master_block.h"
#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;
using engine_test::compress;
using engine_test::options;
using engine_test::round_trips;

namespace {

// Enough varied data to split into many blocks.
bytes many_blocks_input() {
  return engine_test::concat({tarno_test::text_bytes(30000), tarno_test::random_bytes(6000, 9),
                              engine_test::image_rows("kodim23.png", 40000), tarno_test::run_bytes(42000, 3),
                              engine_test::periodic_bytes(8000, 11), tarno_test::text_bytes(12000)});
}

}  // namespace

TEST(OptimalDeflateThreads, SameBytesForEveryThreadCount) {
  const bytes input = many_blocks_input();
  for (uint32_t level : {2u, 5u, 20004u}) {
    const bytes reference = compress(options(level, 2), input);
    ASSERT_TRUE(round_trips(reference, input)) << level;
    for (uint32_t threads : {2u, 4u, 32u, 2u}) {
      EXPECT_EQ(compress(options(level, threads), input), reference) << "level " << level << ", " << threads;
    }
  }
}

TEST(OptimalDeflateThreads, RoundTripInputTable) {
  for (const auto& [name, input] : engine_test::input_table()) {
    for (uint32_t threads : {2u, 4u}) {
      EXPECT_TRUE(round_trips(compress(options(5, threads, 2), input), input)) << name << ", " << threads;
    }
  }
}

TEST(OptimalDeflateThreads, ConcurrentCallsAreIndependent) {
  const bytes input = many_blocks_input();
  const bytes reference = compress(options(4, 4), input);
  std::vector<bytes> results(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = compress(options(4, 4), input); });
  }
  for (std::thread& t : callers) t.join();
  for (const bytes& r : results) EXPECT_EQ(r, reference);
}

TEST(OptimalDeflateThreads, ThreadsThatCannotStartChangeNothing) {
  const bytes input = many_blocks_input();
  const bytes reference = compress(options(4, 4), input);
  for (int limit : {0, 1, 3}) {
    optimal::set_thread_start_limit(limit);
    const bytes packed = compress(options(4, 4), input);
    optimal::set_thread_start_limit(-1);
    EXPECT_EQ(packed, reference) << limit;
  }
}
