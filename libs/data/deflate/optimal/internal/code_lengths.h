// Length-limited Huffman code lengths, count shaping for deflate's run-length header codes,
// and canonical codes.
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

}  // namespace optimal
