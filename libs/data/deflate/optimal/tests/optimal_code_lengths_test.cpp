// Length-limited code lengths, count shaping, canonical codes and the symbol functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "libs/data/deflate/optimal/internal/code_lengths.h"

namespace {

using namespace optimal;

// Optimal cost of a length-limited prefix code by plain package-merge, written without the
// boundary technique, as an independent judge.
uint64_t reference_cost(const std::vector<uint64_t>& counts, unsigned maxbits) {
  // Only used symbols take part. With zero used symbols the cost is 0. With one used symbol it is
  // that symbol's count, since it gets length 1.
  std::vector<uint64_t> leaves;
  for (uint64_t c : counts)
    if (c) leaves.push_back(c);
  if (leaves.size() <= 1) return leaves.empty() ? 0 : leaves[0];
  std::sort(leaves.begin(), leaves.end());
  std::vector<uint64_t> list = leaves;
  // Each of the maxbits - 1 rounds pairs adjacent items of the list into packages and merges them
  // back with the sorted leaves.
  for (unsigned level = 1; level < maxbits; ++level) {
    std::vector<uint64_t> packages;
    for (size_t i = 0; i + 1 < list.size(); i += 2) packages.push_back(list[i] + list[i + 1]);
    std::vector<uint64_t> merged;
    std::merge(leaves.begin(), leaves.end(), packages.begin(), packages.end(), std::back_inserter(merged));
    list = merged;
  }
  uint64_t cost = 0;
  // The optimal cost is the sum of the first 2n - 2 items. For counts {1, 1, 2} the list settles
  // at [1, 1, 2, 2, 4], and 1 + 1 + 2 + 2 = 6 matches lengths 2, 2, 1.
  for (size_t i = 0; i < 2 * leaves.size() - 2; ++i) cost += list[i];
  return cost;
}

// Holds the lengths from one build together with what they imply: total bits, the Kraft sum and
// the longest length.
struct built {
  std::vector<unsigned> lengths;
  uint64_t cost = 0;
  double kraft = 0;
  unsigned max = 0;
};

built build(const std::vector<uint64_t>& counts, unsigned maxbits) {
  built b;
  // 99 marks any entry the function leaves unwritten, since the next check needs zero counts to
  // come out as exactly zero lengths.
  b.lengths.assign(counts.size(), 99);
  length_limited_code_lengths(counts.data(), counts.size(), maxbits, b.lengths.data());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i] == 0, b.lengths[i] == 0) << "symbol " << i;
    b.cost += counts[i] * b.lengths[i];
    if (b.lengths[i]) b.kraft += 1.0 / double(uint64_t{1} << b.lengths[i]);
    b.max = std::max(b.max, b.lengths[i]);
  }
  return b;
}

TEST(OptimalCodeLengths, OptimalUnderEveryLimit) {
  std::vector<std::pair<const char*, std::vector<uint64_t>>> inputs;
  inputs.push_back({"equal 288", std::vector<uint64_t>(288, 7)});
  std::vector<uint64_t> fib(30);
  fib[0] = 1;
  fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  inputs.push_back({"fibonacci 30", fib});
  std::vector<uint64_t> skew(288, 0);
  uint32_t x = 12345;
  for (size_t i = 0; i < skew.size(); ++i) {
    // Roughly four in five symbols are used, with counts spread over powers of two up to 2^23.
    x = x * 1103515245u + 12345u;
    if (x % 5) skew[i] = 1 + (uint64_t{1} << ((x >> 8) % 24)) + (x >> 16) % 7;
  }
  inputs.push_back({"skewed sparse 288", skew});
  std::vector<uint64_t> geo(19);
  // Counts 2^0 to 2^18 make an unlimited code a chain of depth 18, so every limit tested here must
  // cut it.
  for (size_t i = 0; i < geo.size(); ++i) geo[i] = uint64_t{1} << i;
  inputs.push_back({"powers of two 19", geo});

  for (const auto& [name, counts] : inputs) {
    for (unsigned limit : {7u, 9u, 14u, 15u}) {
      size_t used = std::count_if(counts.begin(), counts.end(), [](uint64_t c) { return c != 0; });
      // A limit leaves room for at most 2^limit used symbols. For example, "equal 288" is skipped
      // at limit 7 (128) but runs at limit 9.
      if (used > (size_t{1} << limit)) continue;
      built b = build(counts, limit);
      EXPECT_LE(b.max, limit) << name << " limit " << limit;
      // A Kraft sum of exactly 1 means the code is complete.
      EXPECT_DOUBLE_EQ(b.kraft, 1.0) << name << " limit " << limit;
      EXPECT_EQ(b.cost, reference_cost(counts, limit)) << name << " limit " << limit;
    }
  }
}

TEST(OptimalCodeLengths, SmallAlphabetsAndTies) {
  // One used symbol gets length 1, two get 1 and 1.
  EXPECT_EQ(build({0, 0, 5, 0}, 15).lengths, (std::vector<unsigned>{0, 0, 1, 0}));
  EXPECT_EQ(build({3, 0, 9}, 15).lengths, (std::vector<unsigned>{1, 0, 1}));
  // With no used symbols, every length is 0.
  EXPECT_EQ(build({0, 0, 0}, 15).lengths, (std::vector<unsigned>{0, 0, 0}));
  // Equal counts: the higher index counts as heavier and gets the shorter code.
  EXPECT_EQ(build({5, 5, 5}, 15).lengths, (std::vector<unsigned>{2, 2, 1}));
  // 288 equal counts: an optimal complete code of lengths 8 and 9 only.
  built b = build(std::vector<uint64_t>(288, 1), 15);
  // 224 / 256 + 64 / 512 = 1, a complete code.
  EXPECT_EQ(std::count(b.lengths.begin(), b.lengths.end(), 8u), 224);
  EXPECT_EQ(std::count(b.lengths.begin(), b.lengths.end(), 9u), 64);
}

TEST(OptimalCodeLengthsDeathTest, TooManySymbolsForTheLimit) {
  std::vector<uint64_t> counts(200, 1);
  std::vector<unsigned> lengths(200);
  // 200 used symbols cannot fit in 7-bit codes, which allow at most 128.
  EXPECT_DEATH(length_limited_code_lengths(counts.data(), counts.size(), 7, lengths.data()),
               "\\(1 << maxbits\\) >= numsymbols, file length_limited");
}

TEST(OptimalCodeLengths, RleShaping) {
  struct row {
    std::vector<uint64_t> in, out;
  };
  const std::vector<row> rows = {
      {{100, 0, 100}, {100, 0, 100}},            // fewer than 4 close neighbours
      {{10, 11, 10, 11, 10}, {10, 10, 10, 10, 10}},  // (52 + 2) / 5
      {{10, 11, 10, 11, 10, 0, 0, 0}, {10, 10, 10, 10, 10, 0, 0, 0}},  // zero tail untouched
      {{0, 0, 0, 0, 0, 0, 1, 2}, {0, 0, 0, 0, 0, 0, 1, 2}},  // a good zero stretch stays
      {{1}, {1}},
      {{0, 0}, {0, 0}},
  };
  for (const row& r : rows) {
    std::vector<uint64_t> c = r.in;
    optimize_counts_for_rle(c.size(), c.data());
    EXPECT_EQ(c, r.out);
  }
  // The fixed-size forms match the general one.
  std::vector<uint64_t> a(288), b;
  // Only the first 200 entries are nonzero, with higher counts below 100.
  for (size_t i = 0; i < 200; ++i) a[i] = (i * 37) % 11 + (i < 100 ? 40 : 3);
  b = a;
  optimize_counts_for_rle(288, a.data());
  // The 288-entry form must give the same counts as the general form.
  optimize_counts_for_rle_288(b.data());
  EXPECT_EQ(a, b);
  for (size_t i = 200; i < 288; ++i) EXPECT_EQ(a[i], 0u);
}

TEST(OptimalCodeLengths, CanonicalCodes) {
  // RFC 1951 3.2.2's example.
  const unsigned lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  unsigned codes[8];
  lengths_to_codes(lengths, 8, 15, codes);
  // Length 2 starts at code 0, length 3 at 2 (binary 010), and length 4 at 14 (binary 1110).
  const unsigned expect[8] = {2, 3, 4, 5, 6, 0, 14, 15};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], expect[i]) << i;
}

TEST(OptimalCodeLengths, EntropyLengths) {
  unsigned l[4];
  // Counts 8, 4, 2, 2 out of 16 are probabilities 1/2, 1/4, 1/8, 1/8, giving lengths 1, 2, 3, 3.
  // The return value is the total, 28 bits.
  EXPECT_EQ(entropy_code_lengths(std::vector<uint64_t>{8, 4, 2, 2}.data(), 4, l), 8u * 1 + 4 * 2 + 2 * 3 + 2 * 3);
  EXPECT_EQ(l[0], 1u);
  EXPECT_EQ(l[3], 3u);
  // All-zero counts give 0 bits and zero lengths.
  EXPECT_EQ(entropy_code_lengths(std::vector<uint64_t>{0, 0, 0, 0}.data(), 4, l), 0u);
  EXPECT_EQ(l[0], 0u);
}

}  // namespace
