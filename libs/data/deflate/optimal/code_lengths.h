// Length-limited Huffman code lengths, count shaping for deflate's run-length header codes,
// canonical codes, and the deflate length/distance symbol functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace optimal {

// Optimal prefix-code lengths for n symbols with no length above maxbits (boundary
// package-merge). Symbols with count 0 get length 0; ties between equal counts are broken
// by index, so the result is fully deterministic. Allocates nothing. Aborts when more than
// 2^maxbits symbols are used.
void length_limited_code_lengths(const uint64_t* counts, size_t n, unsigned maxbits, unsigned* lengths);

// Reshapes counts in place so that neighbouring symbols tend to share code lengths, which
// the dynamic header sends cheaply as runs. Trailing zero counts are never touched.
void optimize_counts_for_rle(size_t n, uint64_t* counts);
void optimize_counts_for_rle_288(uint64_t* counts);
// Marks in good[0..length) the stretches that already code well as runs: at least 5 zeros, or
// at least 7 equal non-zero counts. Both count shapings leave those stretches alone.
void mark_long_runs(const uint64_t* counts, size_t length, unsigned char* good);
void optimize_counts_for_rle_32(uint64_t* counts);

// Canonical codes (RFC 1951 3.2.2) for the given lengths; maxbits is 7 or 15. Symbols of
// length 0 get code 0. Codes are in their natural (most significant bit first) order.
void lengths_to_codes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes);

// Entropy-based lengths: min(15, log2(total) - log2(count)) truncated, a zero count getting
// min(15, log2(total)); all-zero counts give all-zero lengths. Returns sum of count x length.
uint64_t entropy_code_lengths(const uint64_t* counts, size_t n, unsigned* lengths);

// Deflate's length code table (RFC 1951 3.2.5), indexed by the length itself (entries 0 to 2
// are 0): symbol, extra-bit count and extra-bit value of every length.
struct length_code_tables {
  uint32_t symbol[259];
  uint32_t extra_bits[259];
  uint32_t extra_value[259];
};

constexpr length_code_tables make_length_code_tables() {
  length_code_tables t{};
  constexpr unsigned base[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
  constexpr unsigned extra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  for (unsigned s = 0; s < 28; ++s) {
    for (unsigned v = 0; v < (1u << extra[s]); ++v) {
      unsigned len = base[s] + v;
      if (len > 257) break;  // 258 has a symbol of its own
      t.symbol[len] = 257 + s;
      t.extra_bits[len] = extra[s];
      t.extra_value[len] = v;
    }
  }
  t.symbol[258] = 285;
  return t;
}

inline constexpr length_code_tables length_tables = make_length_code_tables();

// length 3..258 -> symbol 257..285
inline unsigned length_symbol(unsigned length) { return length_tables.symbol[length]; }
inline unsigned length_extra_bits(unsigned length) { return length_tables.extra_bits[length]; }
inline unsigned length_extra_value(unsigned length) { return length_tables.extra_value[length]; }

inline unsigned highest_bit(unsigned v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

// distance 1..32768 -> symbol 0..29
inline unsigned distance_symbol(unsigned dist) {
  if (dist <= 4) return dist - 1;
  unsigned d = dist - 1, l = highest_bit(d);
  return 2 * l + ((d >> (l - 1)) & 1);
}
inline unsigned distance_extra_bits(unsigned dist) {
  if (dist <= 4) return 0;
  return highest_bit(dist - 1) - 1;
}
inline unsigned distance_extra_value(unsigned dist) {
  if (dist <= 4) return 0;
  unsigned d = dist - 1, l = highest_bit(d);
  return (d - (1u << l)) & ((1u << (l - 1)) - 1);
}
// Extra-bit count of a distance symbol (0..29).
inline unsigned distance_symbol_extra_bits(unsigned sym) { return sym < 4 ? 0 : (sym >> 1) - 1; }
// Extra-bit count of a literal/length symbol (257..285; 0 otherwise).
inline unsigned length_symbol_extra_bits(unsigned sym) {
  if (sym < 265 || sym == 285) return 0;
  return (sym - 261) >> 2;
}

}  // namespace optimal
