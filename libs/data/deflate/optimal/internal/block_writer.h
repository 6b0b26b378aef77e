// Writing one deflate block (fixed or dynamic codes) from an LZ77-form store, and the cost
// estimates by which the engine compares parses, blocks and split points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/deflate/optimal/internal/lz77.h"

namespace optimal {

// Code-length header options ("header flags").
enum : int {
  header_use16 = 1,   // code 16: repeat previous length 3..6 times
  header_use17 = 2,   // code 17: 3..10 zeros
  header_use18 = 4,   // code 18: 11..138 zeros
  header_fuse8 = 8,   // a run of 8 repeats as two 16-codes of 4
  header_fuse7 = 16,  // a run of 7 repeats as two 16-codes, 4 then 3
};

// Appends one block of type 1 (fixed) or 2 (dynamic) for `store` (LZ77 form) covering
// block_length input bytes starting at in[block_start]. With tree_tries non-zero, short
// matches may be rewritten as literals first, and the store's arrays are freed (the store is
// left empty); with tree_tries 0 the caller still owns them. Output convention: *out is a
// malloc'ed buffer of *outsize bytes, *bp bits used in its last byte (0 = byte boundary).
// Returns the block's predicted size in bits.
uint64_t write_deflate_block(int btype, int final, lz77_store* store, size_t block_length,
                             unsigned char* bp, unsigned char** out, size_t* outsize,
                             unsigned tree_search, const unsigned char* in, size_t block_start,
                             unsigned tree_tries, unsigned writer_full_cost);

// Sum over symbols of count x (code length + extra bits).
uint64_t data_bits(const uint64_t* ll_counts, const uint64_t* d_counts, const unsigned* ll_lengths,
                   const unsigned* d_lengths);
// Bits of the dynamic header (HLIT..code-length lengths..run-coded lengths) for given flags.
uint64_t header_size(const unsigned* ll_lengths, const unsigned* d_lengths, int flags);
// Smallest header_size over the candidates of mode 1 or 2 (first candidate wins ties).
uint64_t header_search(const unsigned* ll_lengths, const unsigned* d_lengths, int mode, int* flags);
// Patches d_lengths (see patch_distance_lengths), then mode 0: flags 7 and its size;
// modes 1 and 2: header_search.
uint64_t header_cost(const unsigned* ll_lengths, unsigned* d_lengths, int mode, int* flags);
// Patch, then header_search with mode 2.
uint64_t header_cost_full(const unsigned* ll_lengths, unsigned* d_lengths, int* flags);
// Among distance symbols 0..29: none used -> lengths 0 and 1 become 1; one used -> the other
// of symbols 0 and 1 becomes 1.
void patch_distance_lengths(unsigned* d_lengths);

// Estimated bits of the items as a fixed-code block (LZ77 form), header bits included.
double store_cost_fixed(const uint16_t* litlens, const uint16_t* dists, size_t items);
// mode 1: store_cost_fixed over [first, end) (LZ77 form only); otherwise the dynamic
// estimate: data bits under shaped 15-bit lengths + header_cost(tree_search) + 3.
// form 0: dists is uint16_t*; form 1: unsigned char* (symbol form).
double store_cost_dynamic(const uint16_t* litlens, const void* dists, size_t first, size_t end,
                          int mode, unsigned tree_search, int form);
// Data bits of the counts under lengths built from their shaped copies (15-bit limit).
double stats_cost(const uint64_t* ll_counts, const uint64_t* d_counts);

// The fixed code's lengths: 288 literal/length and 32 distance lengths.
void fixed_code_lengths(unsigned* ll_lengths, unsigned* d_lengths);

}  // namespace optimal
