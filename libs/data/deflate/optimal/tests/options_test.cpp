// Level table and option rules of the optimal engine.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/data/deflate/optimal/optimal_deflate.h"

using optimal::OptimalOptions;
using optimal::init_options_for_level;

namespace {

// Returns the options for a level, with one thread, untuned, no iteration override (-1) and
// seeding on unless the caller says otherwise.
OptimalOptions make(uint32_t level, uint32_t threads = 1, int32_t tuned = 0, int32_t override_iterations = -1,
                    unsigned char no_seed = 0) {
  OptimalOptions o;
  std::memset(&o, 0xAB, sizeof o);  // every field must be written
  init_options_for_level(&o, level, threads, tuned, override_iterations, no_seed);
  return o;
}

// Two option sets count as the same when every field listed here matches; a field missing from
// this list is not compared.
bool same(const OptimalOptions& a, const OptimalOptions& b) {
  return a.iterations == b.iterations && a.min_iterated_length == b.min_iterated_length &&
         a.fixed_retry_items == b.fixed_retry_items && a.split_min_length == b.split_min_length &&
         a.split_min_items == b.split_min_items && a.split_probes == b.split_probes &&
         a.tree_search == b.tree_search && a.carry_costs == b.carry_costs && a.cache_matches == b.cache_matches &&
         a.threads == b.threads && a.tuned == b.tuned && a.tree_tries == b.tree_tries && a.passes == b.passes &&
         a.refine_mode == b.refine_mode && a.greedy_max_length == b.greedy_max_length &&
         a.mark_near_splits == b.mark_near_splits && a.writer_full_cost == b.writer_full_cost &&
         a.no_seed == b.no_seed;
}

}  // namespace

// Besides each level's own values, every level from 2 to 9 passes threads, tuned and no_seed
// through unchanged and sets passes to 0, cache_matches to 1, and refine_mode and mark_near_splits
// to 0.
TEST(OptimalOptions, LevelRows) {
  struct row {
    uint32_t level, iterations, tree_search, split_min_length, fixed_retry_items, min_iterated_length,
        split_min_items, split_probes, tree_tries, writer_full_cost;
  };
  // Reading one row: level 5 gives 8 iterations, tree search 1, split length 1300, 800 fixed-retry
  // items, iterated minimum 80, 200 split items, 3 probes, 1001 tree tries and full writer cost;
  // level 6 differs from it only in 9 probes.
  const row rows[] = {
      {2, 1, 0, 800, 0, 80, 100, 3, 1, 0},       {3, 1, 1, 2000, 0, 180, 512, 3, 1001, 0},
      {4, 2, 1, 2000, 0, 180, 512, 3, 1001, 0},  {5, 8, 1, 1300, 800, 80, 200, 3, 1001, 1},
      {6, 8, 1, 1300, 800, 80, 200, 9, 1001, 1}, {7, 13, 1, 1000, 1800, 80, 200, 9, 1001, 1},
      {8, 60, 1, 800, 2000, 80, 120, 9, 1001, 1}, {9, 60, 2, 800, 3000, 80, 100, 9, 1001, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.level);
    const OptimalOptions o = make(r.level, 3, 1, -1, 1);
    EXPECT_EQ(o.iterations, r.iterations);
    EXPECT_EQ(o.tree_search, r.tree_search);
    EXPECT_EQ(o.split_min_length, r.split_min_length);
    EXPECT_EQ(o.fixed_retry_items, r.fixed_retry_items);
    EXPECT_EQ(o.min_iterated_length, r.min_iterated_length);
    EXPECT_EQ(o.split_min_items, r.split_min_items);
    EXPECT_EQ(o.split_probes, r.split_probes);
    EXPECT_EQ(o.tree_tries, r.tree_tries);
    EXPECT_EQ(o.writer_full_cost, r.writer_full_cost);
    EXPECT_EQ(o.passes, 0u);
    EXPECT_EQ(o.threads, 3u);
    EXPECT_EQ(o.tuned, 1u);
    EXPECT_EQ(o.no_seed, 1);
    EXPECT_EQ(o.cache_matches, 1u);
    EXPECT_EQ(o.refine_mode, 0u);
    EXPECT_EQ(o.mark_near_splits, 0u);
  }
}

TEST(OptimalOptions, LevelArithmetic) {
  // Levels below 2 give exactly level 2's options.
  EXPECT_TRUE(same(make(0), make(2)));
  EXPECT_TRUE(same(make(1), make(2)));

  // Level 15 with an override of 4 still gets 15 iterations and takes level 9's tree search and
  // fixed-retry count.
  const OptimalOptions l15 = make(15, 1, 0, 4);
  EXPECT_EQ(l15.iterations, 15u);  // 10 and above is the count itself, over any override
  EXPECT_EQ(l15.tree_search, 2u);
  EXPECT_EQ(l15.fixed_retry_items, 3000u);

  // Level 20005 gives 2 passes and otherwise level 5's iteration count and split length.
  const OptimalOptions l20005 = make(20005);
  EXPECT_EQ(l20005.passes, 2u);
  EXPECT_EQ(l20005.iterations, 8u);
  EXPECT_EQ(l20005.split_min_length, 1300u);
}

// -1 keeps the level's own count; a positive override replaces it at levels up to 9 and at 20009.
TEST(OptimalOptions, IterationOverride) {
  EXPECT_EQ(make(5, 1, 0, -1).iterations, 8u);
  EXPECT_EQ(make(5, 1, 0, 2).iterations, 2u);
  EXPECT_EQ(make(9, 1, 0, 4).iterations, 4u);
  EXPECT_EQ(make(20009, 1, 0, 4).iterations, 4u);
  // Zero (or any other value below 1 but -1) would parse nothing: it counts as one.
  EXPECT_EQ(make(5, 1, 0, 0).iterations, 1u);
  EXPECT_EQ(make(5, 1, 0, -7).iterations, 1u);
}

// Costs are carried with one thread (0 counts as one) when untuned, or tuned at levels 7 to 9; two
// threads turn carrying off. The greedy limit drops to 50 at tuned level 3 and stays 258 otherwise
// here.
TEST(OptimalOptions, CarryCostsAndGreedyLimit) {
  EXPECT_EQ(make(5, 1, 0).carry_costs, 1u);
  EXPECT_EQ(make(5, 0, 0).carry_costs, 1u);
  EXPECT_EQ(make(5, 1, 1).carry_costs, 0u);
  EXPECT_EQ(make(5, 2, 0).carry_costs, 0u);
  for (uint32_t level : {7u, 8u, 9u}) EXPECT_EQ(make(level, 1, 1).carry_costs, 1u) << level;
  EXPECT_EQ(make(9, 2, 1).carry_costs, 0u);

  EXPECT_EQ(make(3, 1, 1).greedy_max_length, 50u);
  EXPECT_EQ(make(3, 1, 0).greedy_max_length, 258u);
  EXPECT_EQ(make(4, 1, 1).greedy_max_length, 258u);
}
