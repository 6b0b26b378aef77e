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
void optimize_counts_for_rle_32(uint64_t* counts);

// Canonical codes (RFC 1951 3.2.2) for the given lengths; maxbits is 7 or 15. Symbols of
// length 0 get code 0. Codes are in their natural (most significant bit first) order.
void lengths_to_codes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes);

// Entropy-based lengths: min(15, log2(total) - log2(count)) truncated, a zero count getting
// min(15, log2(total)); all-zero counts give all-zero lengths. Returns sum of count x length.
uint64_t entropy_code_lengths(const uint64_t* counts, size_t n, unsigned* lengths);

// Deflate's length code table, indexed by the length itself (entries 0 to 2 are 0).
extern const uint32_t length_symbol_table[259];
extern const uint32_t length_extra_bits_table[259];
extern const uint32_t length_extra_value_table[259];

// length 3..258 -> symbol 257..285
inline unsigned length_symbol(unsigned length) { return length_symbol_table[length]; }
inline unsigned length_extra_bits(unsigned length) { return length_extra_bits_table[length]; }
inline unsigned length_extra_value(unsigned length) { return length_extra_value_table[length]; }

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
