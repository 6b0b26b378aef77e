// The block splitter: where cuts fall, how many statistics records it leaves, and when it
// does not search at all.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/data/deflate/optimal/internal/block_split.h"
#include "libs/data/deflate/optimal/internal/engine_memory.h"
#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;

namespace {

struct split_result {
  std::vector<uint64_t> cuts;
  std::vector<optimal::symbol_stats> stats;
};

// Runs the splitter with `prior` cuts already in the list (as after earlier master blocks).
split_result split(const optimal::OptimalOptions& o, const bytes& in, size_t start, size_t end, size_t prior,
                   int mode = 1, optimal::lz77_store* given = nullptr) {
  uint64_t* cuts = nullptr;
  size_t ncuts = 0;
  optimal::symbol_stats* stats = nullptr;
  for (size_t i = 0; i < prior; ++i) optimal::append_cut(&cuts, &ncuts, i + 1);
  stats = static_cast<optimal::symbol_stats*>(optimal::xcalloc(prior ? prior : 1, sizeof(optimal::symbol_stats)));
  optimal::lz77_store none;
  optimal::store_init(&none);
  optimal::split_blocks(&o, in.data(), start, end, &cuts, &ncuts, &stats, mode, given ? given : &none);
  split_result r;
  r.cuts.assign(cuts + prior, cuts + ncuts);
  r.stats.assign(stats + prior, stats + ncuts + 1);
  optimal::xfree(cuts);
  optimal::xfree(stats);
  return r;
}

uint64_t symbols_counted(const optimal::symbol_stats& s) {
  uint64_t n = 0;
  for (unsigned i = 0; i < 288; ++i) n += s.ll_counts[i];
  return n - 1;  // the end-of-block symbol
}

}  // namespace

TEST(BlockSplit, CutsLieInsideAndFollowTheData) {
  const bytes input = engine_test::concat(
      {tarno_test::text_bytes(20000), tarno_test::random_bytes(20000, 5), engine_test::periodic_bytes(20000, 6)});
  const size_t start = 1000, end = input.size();
  for (uint32_t level : {2u, 5u, 9u}) {
    const optimal::OptimalOptions o = engine_test::options(level, 1, 61);
    const split_result r = split(o, input, start, end, 2);
    ASSERT_FALSE(r.cuts.empty()) << level;
    ASSERT_EQ(r.stats.size(), r.cuts.size() + 1);
    uint64_t previous = start;
    for (uint64_t c : r.cuts) {
      EXPECT_GT(c, previous) << level;
      previous = c;
    }
    EXPECT_LT(previous, end);
    // The change from text to random bytes at 20000 is found.
    bool near_change = false;
    for (uint64_t c : r.cuts) near_change |= c > 18000 && c < 22000;
    EXPECT_TRUE(near_change) << level;
  }
}

TEST(BlockSplit, StatisticsCoverTheParse) {
  const bytes input = engine_test::concat({tarno_test::text_bytes(30000), tarno_test::random_bytes(10000, 6)});
  const optimal::OptimalOptions o = engine_test::options(5);
  optimal::lz77_store greedy;
  optimal::store_init(&greedy);
  optimal::greedy_parse(&o, input.data(), 0, input.size(), &greedy);
  const uint64_t items = greedy.size;
  optimal::store_free(&greedy);

  const split_result r = split(o, input, 0, input.size(), 0);
  uint64_t counted = 0;
  for (const optimal::symbol_stats& s : r.stats) {
    EXPECT_EQ(s.ll_counts[256], 1u);
    counted += symbols_counted(s);
  }
  EXPECT_EQ(counted, items);
}

TEST(BlockSplit, ShortMasterBlockIsOneBlock) {
  const bytes input = engine_test::concat({tarno_test::text_bytes(600), tarno_test::random_bytes(600, 7)});
  const optimal::OptimalOptions o = engine_test::options(5);  // split_min_length 1300
  const split_result r = split(o, input, 0, input.size(), 3);
  EXPECT_TRUE(r.cuts.empty());
  ASSERT_EQ(r.stats.size(), 1u);  // record 3, right after the three earlier blocks
  EXPECT_GT(symbols_counted(r.stats[0]), 0u);
}

TEST(BlockSplit, SearchNeedsSplitMinItems) {
  // Half zero bytes, half 0xFF bytes, as literals: a cut between the halves clearly pays
  // once there are enough items, so whether it appears tells whether the search ran.
  optimal::OptimalOptions o = engine_test::options(5);
  o.split_min_length = 10;
  o.split_min_items = 2000;
  for (size_t items : {size_t{2000}, size_t{1999}}) {
    bytes input(items);
    for (size_t i = 0; i < items; ++i) input[i] = i < items / 2 ? 0 : 0xFF;
    optimal::lz77_store store;
    optimal::store_init(&store);
    for (unsigned char b : input) optimal::store_append(b, 0, &store);
    const split_result r = split(o, input, 0, input.size(), 0, 2, &store);  // the splitter frees the store
    if (items == 2000) {
      ASSERT_EQ(r.cuts.size(), 1u);
      EXPECT_NEAR(double(r.cuts[0]), 1000.0, 60.0);
    } else {
      EXPECT_TRUE(r.cuts.empty());
    }
  }
}
