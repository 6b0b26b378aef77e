// Length-limited code lengths (boundary package-merge), count shaping and canonical codes.
#include "libs/data/deflate/optimal/internal/code_lengths.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"

namespace optimal {

namespace {

// Nodes of the package-merge: a chain is a node and the chain behind its tail.
struct pm_node {
  uint64_t weight;
  uint32_t count;  // leaves of the lightest-first order active in this list
  int32_t tail;    // index of the node in the next lower list, -1 for none
};

constexpr size_t max_leaves = 288;
constexpr unsigned max_limit = 15;

}  // namespace

void length_limited_code_lengths(const uint64_t* counts, size_t n, unsigned maxbits, unsigned* lengths) {
  for (size_t i = 0; i < n; ++i) lengths[i] = 0;

  uint64_t leaves[max_leaves];
  size_t numsymbols = 0;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i]) {
      OPTIMAL_ASSERT(numsymbols < max_leaves, "length_limited");
      leaves[numsymbols++] = (counts[i] << 9) | i;
    }
  }
  OPTIMAL_ASSERT_TEXT(maxbits >= 63 || (uint64_t{1} << maxbits) >= numsymbols, "(1 << maxbits) >= numsymbols",
                      "length_limited");
  if (numsymbols == 0) return;
  if (numsymbols <= 2) {
    for (size_t i = 0; i < numsymbols; ++i) lengths[leaves[i] & 511] = 1;
    return;
  }

  // Weight holds the index in its low bits, so the order is fully determined.
  std::sort(leaves, leaves + numsymbols);
  uint16_t index[max_leaves];
  for (size_t i = 0; i < numsymbols; ++i) {
    index[i] = static_cast<uint16_t>(leaves[i] & 511);
    leaves[i] >>= 9;
  }

  if (maxbits > numsymbols - 1) maxbits = static_cast<unsigned>(numsymbols - 1);
  OPTIMAL_ASSERT(maxbits <= max_limit, "length_limited");

  pm_node pool[max_limit * 2 * max_leaves];
  const size_t pool_size = static_cast<size_t>(maxbits) * 2 * numsymbols;
  size_t used = 0;
  int32_t lists[max_limit][2];

  auto make = [&](uint64_t weight, uint32_t count, int32_t tail) -> int32_t {
    OPTIMAL_ASSERT(used < pool_size, "length_limited");
    pool[used] = {weight, count, tail};
    return static_cast<int32_t>(used++);
  };

  int32_t first = make(leaves[0], 1, -1);
  int32_t second = make(leaves[1], 2, -1);
  for (unsigned k = 0; k < maxbits; ++k) {
    lists[k][0] = first;
    lists[k][1] = second;
  }

  // One boundary step on list k; a packaging step on k schedules two steps on k - 1, which
  // the explicit stack runs depth first as recursion would.
  unsigned stack[2 * max_limit + 2];
  const uint32_t nleaves = static_cast<uint32_t>(numsymbols);
  const size_t steps = 2 * numsymbols - 5;
  const unsigned last = maxbits - 1;
  for (size_t step = 0; step < steps; ++step) {
    size_t sp = 0;
    stack[sp++] = last;
    while (sp) {
      unsigned k = stack[--sp];
      int32_t old = lists[k][1];
      uint32_t lastcount = pool[old].count;
      if (k == 0) {
        if (lastcount >= nleaves) continue;
        lists[0][0] = old;
        lists[0][1] = make(leaves[lastcount], lastcount + 1, -1);
        continue;
      }
      uint64_t sum = pool[lists[k - 1][0]].weight + pool[lists[k - 1][1]].weight;
      lists[k][0] = old;
      if (lastcount < nleaves && leaves[lastcount] < sum) {
        lists[k][1] = make(leaves[lastcount], lastcount + 1, pool[old].tail);
      } else {
        lists[k][1] = make(sum, lastcount, lists[k - 1][1]);
        stack[sp++] = k - 1;
        stack[sp++] = k - 1;
      }
    }
  }

  // Final step on the last list: only its second chain matters.
  {
    int32_t old = lists[last][1];
    uint32_t lastcount = pool[old].count;
    uint64_t sum = pool[lists[last - 1][0]].weight + pool[lists[last - 1][1]].weight;
    if (lastcount < nleaves && leaves[lastcount] < sum) {
      lists[last][1] = make(leaves[lastcount], lastcount + 1, pool[old].tail);
    } else {
      pool[old].tail = lists[last - 1][1];
    }
  }

  // Each list a leaf is active in adds one bit; the lightest leaves are active in the most.
  for (int32_t node = lists[last][1]; node >= 0; node = pool[node].tail) {
    uint32_t c = pool[node].count;
    for (uint32_t i = 0; i < c; ++i) ++lengths[index[i]];
  }
}

void mark_long_runs(const uint64_t* counts, size_t length, unsigned char* good) {
  uint64_t symbol = counts[0];
  size_t stride = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || counts[i] != symbol) {
      if ((symbol == 0 && stride >= 5) || stride >= 7) {
        for (size_t k = 0; k < stride; ++k) good[i - k - 1] = 1;
      }
      stride = 1;
      if (i != length) symbol = counts[i];
    } else {
      ++stride;
    }
  }
}

void optimize_counts_for_rle(size_t n, uint64_t* counts) {
  size_t length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;

  // The engine's alphabets fit the stack buffer; anything longer gets zeroed heap memory.
  unsigned char local[288];
  unsigned char* good = length <= sizeof local ? local : static_cast<unsigned char*>(xcalloc(length, 1));
  if (good == local) std::memset(local, 0, length);
  mark_long_runs(counts, length, good);

  // Past `length` every count is zero; reading through this keeps short alphabets in bounds.
  auto at = [&](size_t i) -> int64_t { return i < length ? static_cast<int64_t>(counts[i]) : 0; };
  // 8.8 fixed point; 64-bit so that very large counts cannot overflow.
  int64_t limit = ((at(0) + at(1) + at(2)) << 8) / 3 + 420;
  int64_t stride = 0;
  int64_t sum = 0;
  for (size_t i = 0; i <= length; ++i) {
    bool ends = i == length || good[i] || (i > 0 && good[i - 1]);
    if (!ends) {
      int64_t diff = (at(i) << 8) - limit;
      ends = (diff < 0 ? -diff : diff) >= 1240;
    }
    if (ends) {
      if (stride >= 4) {
        int64_t v = (sum + stride / 2) / stride;
        if (sum != 0 && v < 1) v = 1;
        for (int64_t k = 0; k < stride; ++k) counts[i - static_cast<size_t>(k) - 1] = static_cast<uint64_t>(v);
      }
      stride = 1;
      sum = at(i);
      if (length >= 3 && i < length - 2) {
        limit = ((at(i) + at(i + 1) + at(i + 2)) << 8) / 3 + 420;
      } else {
        limit = at(i) << 8;
      }
    } else {
      ++stride;
      sum += at(i);
      if (stride >= 4) {
        limit = ((sum << 8) + stride / 2) / stride;
        if (stride == 4) limit += 120;
      }
    }
  }
  if (good != local) xfree(good);
}

void optimize_counts_for_rle_288(uint64_t* counts) { optimize_counts_for_rle(288, counts); }
void optimize_counts_for_rle_32(uint64_t* counts) { optimize_counts_for_rle(32, counts); }

void lengths_to_codes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes) {
  OPTIMAL_ASSERT(maxbits <= 15, "deflate");
  unsigned bl_count[16] = {0};
  uint32_t next_code[16] = {0};
  for (size_t i = 0; i < n; ++i) {
    OPTIMAL_ASSERT(lengths[i] <= maxbits, "deflate");
    ++bl_count[lengths[i]];
  }
  dfl::first_codes(bl_count, maxbits, next_code);
  for (size_t i = 0; i < n; ++i) {
    codes[i] = lengths[i] ? next_code[lengths[i]]++ : 0;
  }
}

uint64_t entropy_code_lengths(const uint64_t* counts, size_t n, unsigned* lengths) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += counts[i];
  if (total == 0) {
    for (size_t i = 0; i < n; ++i) lengths[i] = 0;
    return 0;
  }
  const double log_total = std::log2(static_cast<double>(total));
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    double l = counts[i] ? log_total - std::log2(static_cast<double>(counts[i])) : log_total;
    if (l > 15) l = 15;
    lengths[i] = static_cast<unsigned>(l);
    bits += counts[i] * lengths[i];
  }
  return bits;
}

}  // namespace optimal
