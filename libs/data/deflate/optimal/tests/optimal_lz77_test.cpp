// The LZ77 store, histograms, entropy costs and the greedy parse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/lz77.h"
#include "tests/support/test_support.h"

namespace {

using namespace optimal;
using tarno_test::bytes;

struct item {
  size_t pos;
  unsigned len;   // 1 for a literal
  unsigned dsym;  // distance symbol + 1, 0 for a literal
  bool operator==(const item&) const = default;
};

// The items of a symbol-form store with the input position each starts at.
std::vector<item> items_of(const lz77_store& s, size_t start) {
  EXPECT_EQ(s.symbol_form, 1);
  std::vector<item> out;
  size_t pos = start;
  for (size_t i = 0; i < s.size; ++i) {
    const unsigned len = s.dsyms[i] ? symbol_item_length(s.litlens[i]) : 1;
    out.push_back({pos, len, s.dsyms[i]});
    pos += len;
  }
  return out;
}

std::vector<item> parse(const bytes& d, size_t start = 0, unsigned max_length = 258) {
  lz77_store s;
  store_init(&s);
  greedy_parse_limit(max_length, d.data(), start, d.size(), &s);
  std::vector<item> out = items_of(s, start);
  store_free(&s);
  return out;
}

TEST(OptimalLz77, StoreOperations) {
  lz77_store s;
  store_init(&s);
  for (int i = 0; i < 1000; ++i) store_append_symbol(static_cast<uint16_t>(i % 300), static_cast<unsigned char>(i % 31), &s);
  ASSERT_EQ(s.size, 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(s.litlens[i], i % 300);
    ASSERT_EQ(s.dsyms[i], i % 31);
  }
  store_free(&s);

  // A path lists its last step first: a literal carries its byte in the top bits.
  const uint32_t path[] = {(300u << 9) | 5u, (uint32_t{'b'} << 24) | 1u, (uint32_t{'a'} << 24) | 2u};
  lz77_store p;
  store_init(&p);
  store_from_path(path, 3, &p);
  ASSERT_EQ(p.size, 3u);
  EXPECT_EQ(p.litlens[0], 'a');
  EXPECT_EQ(p.dists[0], 0);
  EXPECT_EQ(p.litlens[1], 'b');
  EXPECT_EQ(p.litlens[2], 5);
  EXPECT_EQ(p.dists[2], 300);

  lz77_store q;
  store_init(&q);
  store_copy(&p, &q);
  store_append_store(&p, &q);
  ASSERT_EQ(q.size, 6u);
  EXPECT_EQ(q.litlens[5], 5);
  EXPECT_EQ(q.dists[5], 300);

  uint64_t ll[288], d[32];
  store_histogram(q.litlens, q.dists, 0, q.size, ll, d, 0);
  EXPECT_EQ(ll['a'], 2u);
  EXPECT_EQ(ll[dfl::length_symbol(5)], 2u);
  EXPECT_EQ(d[dfl::distance_slot(300)], 2u);
  EXPECT_EQ(ll[256], 1u);
  // An empty range still counts the end-of-block symbol once.
  store_histogram(q.litlens, q.dists, 3, 3, ll, d, 0);
  uint64_t total = 0;
  for (uint64_t c : ll) total += c;
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(ll[256], 1u);
  // Adding and removing items moves the counts and leaves the end-of-block count alone.
  store_histogram_add(q.litlens, q.dists, 0, 3, ll, d, 0);
  EXPECT_EQ(ll['b'], 1u);
  store_histogram_add(q.litlens, q.dists, 0, 3, ll, d, 0, true);
  EXPECT_EQ(ll['b'], 0u);
  EXPECT_EQ(ll[256], 1u);
  store_free(&p);
  store_free(&q);
}

TEST(OptimalLz77, SymbolFormHistogramMatchesItsMatches) {
  const bytes d = tarno_test::text_bytes(30000);
  lz77_store s;
  store_init(&s);
  greedy_parse_limit(258, d.data(), 0, d.size(), &s);
  uint64_t ll[288], dc[32], ll2[288] = {0}, dc2[32] = {0};
  store_histogram(s.litlens, s.dsyms, 0, s.size, ll, dc, 1);
  for (size_t i = 0; i < s.size; ++i) {
    if (s.dsyms[i]) {
      ++ll2[dfl::length_symbol(symbol_item_length(s.litlens[i]))];
      ++dc2[s.dsyms[i] - 1];
    } else {
      ++ll2[s.litlens[i]];
    }
  }
  ll2[256] = 1;
  EXPECT_EQ(std::memcmp(ll, ll2, sizeof ll), 0);
  EXPECT_EQ(std::memcmp(dc, dc2, sizeof dc), 0);
  // Short ranges take another counting path: pieces must add up to the whole.
  ASSERT_GT(s.size, 1500u);
  store_histogram(s.litlens, s.dsyms, 0, 1500, ll, dc, 1);
  store_histogram(s.litlens, s.dsyms, 0, 700, ll2, dc2, 1);
  store_histogram_add(s.litlens, s.dsyms, 700, 1100, ll2, dc2, 1);
  store_histogram_add(s.litlens, s.dsyms, 1100, 1500, ll2, dc2, 1);
  EXPECT_EQ(std::memcmp(ll, ll2, sizeof ll), 0);
  EXPECT_EQ(std::memcmp(dc, dc2, sizeof dc), 0);
  store_free(&s);
}

TEST(OptimalLz77, EntropyCosts) {
  uint64_t d[32] = {0};
  float costs[32];
  entropy_costs(d, 32, costs);
  for (float c : costs) EXPECT_NEAR(c, std::log(32.0), 1e-5);

  uint64_t ll[288] = {0};
  float llc[288];
  ll[65] = 1000;
  entropy_costs(ll, 288, llc);
  EXPECT_EQ(llc[65], 0.0f);
  EXPECT_NEAR(llc[0], std::log2(1000.0), 1e-5);

  // Distance alphabet with more than 1024 items: unused symbols cost 10, not log2 of the total.
  d[0] = 4096;
  d[1] = 4096;
  entropy_costs(d, 32, costs);
  EXPECT_NEAR(costs[0], 1.0, 1e-6);
  EXPECT_EQ(costs[5], 10.0f);
}

TEST(OptimalLz77, GreedyRun) {
  const std::vector<item> got = parse(tarno_test::run_bytes(1000, 'a'));
  const std::vector<item> want = {{0, 1, 0}, {1, 258, 1}, {259, 258, 1}, {517, 258, 1}, {775, 225, 1}};
  EXPECT_EQ(got, want);
}

// Builds distinct-byte inputs around lettered segments so that only the planted matches exist.
struct planted {
  bytes d;
  unsigned char sep = 0xC0;
  void filler(size_t n, uint32_t seed) {
    bytes r = tarno_test::random_bytes(n, seed);
    for (auto c : r) d.push_back(c % 64);
  }
  size_t segment(const char* s) {
    d.push_back(sep++);
    const size_t at = d.size();
    d.insert(d.end(), s, s + std::strlen(s));
    d.push_back(sep++);
    return at;
  }
};

const item* item_at(const std::vector<item>& items, size_t pos) {
  for (const item& it : items)
    if (it.pos == pos) return &it;
  return nullptr;
}

TEST(OptimalLz77, LazyMatching) {
  struct row {
    const char* name;
    const char* first;   // planted earlier
    const char* second;  // planted earlier, farther or nearer
    size_t gap;          // filler between the second segment and the probe
    const char* probe;
    std::vector<std::pair<unsigned, bool>> want;  // (length, is match) from the probe on
  };
  const std::vector<row> rows = {
      // Pending 4 at W; 5 at X is not above 4 + 1: the pending match is taken.
      {"4 then 5", "WXYZ", "XYZAB", 100, "WXYZAB", {{4, true}, {1, false}, {1, false}}},
      // 6 at X replaces it: W goes out as a literal.
      {"4 then 6", "WXYZ", "XYZABC", 100, "WXYZABC", {{1, false}, {6, true}}},
      // Pending 3 from the short table; a 5 more than 4096 back counts as 4 and loses.
      {"3 then far 5", "PQR", "QRSTU", 5000, "PQRSTU", {{3, true}, {1, false}, {1, false}, {1, false}}},
      // The same 5 within 4096 wins.
      {"3 then near 5", "PQR", "QRSTU", 2000, "PQRSTU", {{1, false}, {5, true}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    planted pl;
    pl.filler(50, 1);
    const bool far_short = r.gap > 1000;
    // The short table only looks 1023 back, so a far second segment goes before the first.
    if (far_short) {
      pl.segment(r.second);
      pl.filler(r.gap, 2);
      pl.segment(r.first);
      pl.filler(100, 3);
    } else {
      pl.segment(r.first);
      pl.filler(100, 2);
      pl.segment(r.second);
      pl.filler(r.gap, 3);
    }
    const size_t probe = pl.segment(r.probe);
    pl.filler(20, 4);
    const std::vector<item> items = parse(pl.d);
    size_t pos = probe;
    for (const auto& [len, is_match] : r.want) {
      const item* it = item_at(items, pos);
      ASSERT_NE(it, nullptr) << "no item starts at " << pos;
      EXPECT_EQ(it->len, len) << pos;
      EXPECT_EQ(it->dsym != 0, is_match) << pos;
      pos += len;
    }
  }
}

TEST(OptimalLz77, GreedyCoversEveryInput) {
  std::vector<bytes> inputs = {tarno_test::random_bytes(70000, 1), tarno_test::text_bytes(120000),
                               tarno_test::run_bytes(50000, 0)};
  bytes mix = tarno_test::text_bytes(40000);
  bytes run = tarno_test::run_bytes(45000, 'q');
  mix.insert(mix.end(), run.begin(), run.end());
  mix.insert(mix.end(), mix.begin(), mix.begin() + 30000);
  inputs.push_back(mix);
  inputs.push_back(tarno_test::png_idat_inflated(tarno_test::fixture("png/pil_transparent.png")));
  ASSERT_FALSE(inputs.back().empty());
  for (const bytes& d : inputs) {
    for (size_t start : {size_t{0}, size_t{1000}, d.size() / 2}) {
      for (unsigned maxlen : {258u, 50u}) {
        const std::vector<item> items = parse(d, start, maxlen);
        size_t covered = 0;
        for (const item& it : items) covered += it.len;
        EXPECT_EQ(covered, d.size() - start);
      }
    }
  }
  EXPECT_TRUE(parse(bytes{}, 0).empty());
  EXPECT_EQ(parse(bytes{'a', 'b'}).size(), 2u);
}

TEST(OptimalLz77, GreedyParseCostPrefersRedundancy) {
  const bytes r = tarno_test::random_bytes(20000, 4);
  const bytes t = tarno_test::run_bytes(20000, 9);
  const double cr = greedy_parse_cost(r.data(), 0, r.size(), 0);
  const double ct = greedy_parse_cost(t.data(), 0, t.size(), 0);
  EXPECT_GT(cr, 8.0 * r.size());
  EXPECT_LT(ct, 2000.0);
  // Mode 3 measures the whole engine's output in bytes.
  const double br = greedy_parse_cost(r.data(), 0, r.size(), 3);
  const double bt = greedy_parse_cost(t.data(), 0, t.size(), 3);
  EXPECT_GT(br, double(r.size()));
  EXPECT_LT(br, r.size() * 1.01);
  EXPECT_LT(bt, 100.0);
}

}  // namespace

namespace {

TEST(OptimalLz77DeathTest, BrokenMatchAbortsInEveryBuild) {
  const unsigned char data[] = {'a', 'b', 'c', 'a', 'b', 'd'};
  verify_match(data, 6, 3, 3, 2);  // "ab" repeats: fine
  EXPECT_DEATH(verify_match(data, 6, 3, 3, 3), "data\\[pos - dist \\+ i\\] == data\\[pos \\+ i\\].*lz77");
  EXPECT_DEATH(verify_match(data, 6, 4, 3, 3), "pos \\+ length <= datasize.*lz77");
}

}  // namespace
