// The threaded form: same bytes for every thread count and every run, and no lost block
// when worker threads cannot be started.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "libs/data/deflate/optimal/optimal_testing.h"
#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;
using engine_test::compress;
using engine_test::options;
using engine_test::round_trips;

namespace {

// Enough varied data to split into many blocks.
bytes many_blocks_input() {
  return engine_test::concat({tarno_test::text_bytes(30000), tarno_test::random_bytes(6000, 9),
                              engine_test::image_rows("paris_icc_exif_xmp.png", 40000), tarno_test::run_bytes(42000, 3),
                              engine_test::periodic_bytes(8000, 11), tarno_test::text_bytes(12000)});
}

}  // namespace

TEST(OptimalDeflateThreads, SameBytesForEveryThreadCount) {
  const bytes input = many_blocks_input();
  struct setting {
    uint32_t level;
    int32_t iterations, tuned;
  };
  // Tuned with an override is how the image optimisers call the engine.
  for (const setting& s : {setting{2, -1, 0}, setting{5, 3, 0}, setting{20004, -1, 0}, setting{5, 2, 1}}) {
    const bytes reference = compress(options(s.level, 2, s.iterations, s.tuned), input);
    ASSERT_TRUE(round_trips(reference, input)) << s.level;
    // The repeated 2 checks that runs repeat, not only thread counts.
    for (uint32_t threads : {4u, 32u, 2u}) {
      EXPECT_EQ(compress(options(s.level, threads, s.iterations, s.tuned), input), reference)
          << "level " << s.level << ", tuned " << s.tuned << ", " << threads;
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

TEST(OptimalDeflateThreads, SeveralMasterBlocks) {
  // One iteration without tuning makes master blocks of 2,000,000 bytes: two of them here,
  // split side by side before their blocks are parsed. Mostly cheap periodic data, with
  // changes of content that make the splitter cut.
  bytes input = engine_test::periodic_bytes(2100000, 1021);
  const bytes text = tarno_test::text_bytes(40000);
  for (size_t at : {size_t{0}, size_t{700000}, size_t{1990000}}) std::copy(text.begin(), text.end(), input.begin() + at);
  for (size_t i = 0; i < input.size(); i += 4099) input[i] ^= 0x5A;
  const bytes reference = compress(options(2, 2), input);
  EXPECT_TRUE(round_trips(reference, input));
  EXPECT_EQ(compress(options(2, 8), input), reference);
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

TEST(OptimalDeflateThreads, ACapOnRunningThreadsChangesNoByte) {
  // The caller may let fewer threads run than the options name (a memory grant): the blocks are
  // cut and parsed by the options alone, one running thread writes what four write.
  const bytes input = many_blocks_input();
  for (uint32_t level : {4u, 20004u}) {
    optimal::OptimalOptions o = options(level, 4);
    const bytes reference = compress(o, input);
    for (uint32_t cap : {1u, 2u, 3u}) {
      o.max_running = cap;
      EXPECT_EQ(compress(o, input), reference) << "level " << level << ", cap " << cap;
    }
  }
}

TEST(OptimalDeflateThreads, AppendsAtBitPosition) {
  // Blocks encoded by the workers are joined at whatever bit the output stands.
  const bytes second = many_blocks_input();
  bool saw_partial_byte = false;
  for (size_t n : {size_t{1}, size_t{17}, size_t{300}}) {
    const bytes first = engine_test::periodic_bytes(n, 5);
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    const optimal::OptimalOptions one = options(4, 1), four = options(4, 4);
    EXPECT_TRUE(optimal::optimal_deflate(&one, 0, first.data(), first.size(), &bp, &out, &outsize));
    const bytes before(out, out + outsize);
    saw_partial_byte |= bp != 0;
    if (bp) out[outsize - 1] = static_cast<unsigned char>(out[outsize - 1] | (0xFF << bp));  // not ours
    EXPECT_TRUE(optimal::optimal_deflate(&four, 1, second.data(), second.size(), &bp, &out, &outsize));
    EXPECT_EQ(0, std::memcmp(out, before.data(), before.size() - 1)) << n;
    bytes back;
    EXPECT_TRUE(tarno_test::zlib_inflate_raw(out, outsize, back)) << n;
    EXPECT_EQ(back, engine_test::concat({first, second})) << n;
    std::free(out);
  }
  EXPECT_TRUE(saw_partial_byte);
}
