// The iterated optimal parse: every parse covers its block with valid items, best-keeping
// never loses to the first iteration, and the per-thread state behaves across blocks and calls.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/engine_memory.h"
#include "libs/data/deflate/optimal/internal/optimal_parse.h"
#include "libs/data/deflate/optimal/optimal_testing.h"
#include "libs/data/deflate/optimal/tests/engine_test_util.h"
#include "platform/cpu_features_testing.h"

using engine_test::bytes;

namespace {

// Checks that the store's items spell exactly in[start, end), matches reaching back at most
// 32768 bytes into the input (history before start included).
::testing::AssertionResult covers(const optimal::lz77_store& s, const bytes& in, size_t start, size_t end) {
  size_t pos = start;
  for (size_t i = 0; i < s.size; ++i) {
    const unsigned v = s.litlens[i], d = s.dists[i];
    if (d == 0) {
      if (v > 255 || pos >= end || in[pos] != v) return ::testing::AssertionFailure() << "literal " << i;
      ++pos;
      continue;
    }
    if (v < 3 || v > 258 || d > 32768 || d > pos || pos + v > end) {
      return ::testing::AssertionFailure() << "match " << i << " (" << v << ", " << d << ") at " << pos;
    }
    for (unsigned k = 0; k < v; ++k) {
      if (in[pos + k] != in[pos + k - d]) return ::testing::AssertionFailure() << "match bytes " << i;
    }
    pos += v;
  }
  if (pos != end) return ::testing::AssertionFailure() << "ends at " << pos << ", not " << end;
  return ::testing::AssertionSuccess();
}

optimal::symbol_stats block_stats(const bytes& in, size_t start, size_t end) {
  optimal::lz77_store greedy;
  optimal::store_init(&greedy);
  optimal::greedy_parse_limit(258, in.data(), start, end, &greedy);
  optimal::symbol_stats s;
  optimal::store_stats(&greedy, &s);
  optimal::store_free(&greedy);
  return s;
}

double dynamic_cost(const optimal::lz77_store& s) {
  return optimal::store_cost_dynamic(s.litlens, s.dists, 0, s.size, 2, 1, 0);
}

}  // namespace

TEST(OptimalParse, ParsesCoverTheirBlocks) {
  const auto table = engine_test::input_table();
  for (int tuned : {0, 1}) {
    for (unsigned char no_seed : {0, 1}) {
      optimal::OptimalOptions o;
      optimal::init_options_for_level(&o, 5, 1, tuned, 4, no_seed);
      for (const auto& [name, input] : table) {
        optimal::reset_thread_parse_state();
        // The first third as history where there is one.
        const size_t start = input.size() / 3, end = input.size();
        const optimal::symbol_stats stats = block_stats(input, start, end);
        optimal::lz77_store store;
        optimal::store_init(&store);
        optimal::optimal_parse_iterated(&o, input.data(), start, end, &store, 1, &stats, 0);
        EXPECT_TRUE(covers(store, input, start, end)) << name << " tuned " << tuned << " no_seed " << int(no_seed);
        optimal::parse_fixed(&o, input.data(), start, end, &store, 0);
        EXPECT_TRUE(covers(store, input, start, end)) << name << " fixed";
        optimal::store_clear(&store);
      }
    }
  }
}

TEST(OptimalParse, EmptyRangeGivesEmptyStore) {
  const bytes input = tarno_test::text_bytes(500);
  optimal::OptimalOptions o;
  optimal::init_options_for_level(&o, 5, 1, 0, -1, 0);
  const optimal::symbol_stats stats = block_stats(input, 0, 500);
  optimal::lz77_store store;
  optimal::store_init(&store);
  optimal::optimal_parse_iterated(&o, input.data(), 200, 200, &store, 1, &stats, 0);
  EXPECT_EQ(store.size, 0u);
  optimal::parse_fixed(&o, input.data(), 200, 200, &store, 0);
  EXPECT_EQ(store.size, 0u);
}

TEST(OptimalParse, IterationsNeverLoseToTheFirst) {
  const bytes input = engine_test::concat({tarno_test::text_bytes(20000), engine_test::image_rows("pil_hopper.png", 30000)});
  const optimal::symbol_stats stats = block_stats(input, 0, input.size());
  double previous = 0;
  for (int32_t iterations : {1, 2, 8, 20}) {
    optimal::OptimalOptions o;
    optimal::init_options_for_level(&o, 5, 2, 0, iterations, 0);  // two threads: no carried model
    optimal::lz77_store store;
    optimal::store_init(&store);
    optimal::optimal_parse_iterated(&o, input.data(), 0, input.size(), &store, 1, &stats, 0);
    ASSERT_TRUE(covers(store, input, 0, input.size()));
    const double cost = dynamic_cost(store);
    // Every count of iterations starts with the same first parse and keeps the cheapest.
    if (iterations == 1) {
      previous = cost;
    } else {
      EXPECT_LE(cost, previous) << iterations;
    }
    optimal::store_clear(&store);
  }
}

TEST(OptimalParse, SavedFinderCarriesIntoTheNextBlock) {
  // Block pairs parsed in order on one thread, the second continuing the first one's finder:
  // a normal follower, a tiny one (which never searches), and one after a long run.
  struct pair_case {
    const char* name;
    bytes input;
    size_t cut;
  };
  const pair_case cases[] = {
      {"text", tarno_test::text_bytes(12000), 7000},
      {"two-byte follower", tarno_test::text_bytes(3002), 3000},
      {"one-byte follower", tarno_test::text_bytes(3001), 3000},
      {"after a long run", engine_test::concat({tarno_test::run_bytes(50000, 1), tarno_test::text_bytes(5000)}), 50000},
      {"run across the cut", engine_test::concat({tarno_test::text_bytes(500), tarno_test::run_bytes(90000, 4)}), 60000},
  };
  for (const pair_case& c : cases) {
    optimal::reset_thread_parse_state();
    const size_t n = c.input.size();
    uint32_t* lengths = new uint32_t[n + 1];
    optimal::lz77_store a, b;
    optimal::store_init(&a);
    optimal::store_init(&b);
    for (int fixed : {0, 1}) {
      optimal::symbol_stats stats = block_stats(c.input, 0, n);
      const optimal::symbol_stats* model = fixed ? nullptr : &stats;
      for (auto [s, e, code, store] : {std::tuple{size_t{0}, c.cut, int{optimal::block_followed}, &a},
                                       std::tuple{c.cut, n, int{optimal::block_preceded}, &b}}) {
        optimal::parse_core(c.input.data(), s, e, model, lengths, 0, nullptr, code);
        uint32_t* path = nullptr;
        size_t path_length = 0;
        optimal::trace_path(e - s, lengths, &path, &path_length);
        optimal::store_clear(store);
        optimal::store_from_path(path, path_length, store);
        optimal::xfree(path);
        EXPECT_TRUE(covers(*store, c.input, s, e)) << c.name << " from " << s;
      }
    }
    optimal::store_clear(&a);
    optimal::store_clear(&b);
    delete[] lengths;
  }
}

TEST(OptimalParse, ThreadWithoutHistorySeedsFromTheBlock) {
  // A later block on a thread that has not carried a model yet (its earlier blocks were too
  // short for the iterated parse) starts from its own statistics, not from all-zero costs.
  const bytes input = engine_test::concat({tarno_test::text_bytes(20000), engine_test::image_rows("paris_icc_exif_xmp.png", 20000)});
  const optimal::OptimalOptions o = engine_test::options(5, 1, 3);
  ASSERT_EQ(o.carry_costs, 1u);
  const optimal::symbol_stats stats = block_stats(input, 0, input.size());
  std::vector<std::vector<uint16_t>> parses;
  for (int first : {1, 0}) {
    optimal::reset_thread_parse_state();
    optimal::lz77_store store;
    optimal::store_init(&store);
    optimal::optimal_parse_iterated(&o, input.data(), 0, input.size(), &store, first, &stats, 0);
    parses.emplace_back(store.litlens, store.litlens + store.size);
    parses.back().insert(parses.back().end(), store.dists, store.dists + store.size);
    optimal::store_clear(&store);
  }
  EXPECT_EQ(parses[0], parses[1]);
}

TEST(OptimalParse, CarriedModelFollowsTheThreadAcrossCalls) {
  // One iteration on one thread carries a blended model from block to block and from call to
  // call, so a second call differs until the thread's state is forgotten.
  const bytes input = engine_test::concat({tarno_test::text_bytes(30000), engine_test::image_rows("paris_icc_exif_xmp.png", 30000),
                                           tarno_test::text_bytes(20000)});
  const optimal::OptimalOptions o = engine_test::options(2, 1);
  ASSERT_EQ(o.carry_costs, 1u);
  optimal::reset_thread_parse_state();
  const bytes first = engine_test::compress(o, input);
  const bytes second = engine_test::compress(o, input);
  optimal::reset_thread_parse_state();
  const bytes again = engine_test::compress(o, input);
  EXPECT_TRUE(engine_test::round_trips(first, input));
  EXPECT_TRUE(engine_test::round_trips(second, input));
  EXPECT_NE(first, second);
  EXPECT_EQ(first, again);
}

TEST(OptimalParse, VectorRelaxationMatchesThePlainLoop) {
  for (const auto& [name, input] : engine_test::input_table()) {
    for (uint32_t level : {2u, 5u}) {
      const optimal::OptimalOptions o = engine_test::options(level, 2);
      const bytes fast = engine_test::compress(o, input);
      cpu::testing::mask_features(cpu::avx2);
      const bytes plain = engine_test::compress(o, input);
      cpu::testing::mask_features(0);
      EXPECT_EQ(fast, plain) << name << ", level " << level;
    }
  }
}
