// The LZ77 store that every stage of the optimal engine passes parses around in, its
// statistics record, and the fast greedy parse the block splitter starts from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace optimal {

struct OptimalOptions;

// One block's (or master block's) LZ77 items, in one of two forms:
//  - LZ77 form (symbol_form 0): litlens[i] is a literal byte when dists[i] is 0, else the
//    match length (3..258); dists[i] is 0 or the distance (1..32768).
//  - symbol form (symbol_form 1, made only by greedy_parse): litlens[i] is the literal byte,
//    or for a match ((length - a) << 9) | symbol with a = 0 for symbols 257..279, 100 for
//    280..283, 200 for 284 and 285; dsyms[i] is 0 for a literal, else distance symbol + 1.
// Both arrays are the engine's buffers (engine_memory.h) and hold `size` items; an empty store
// has null arrays, size 0 and form 0. Which member of the union is live is told by symbol_form.
struct lz77_store {
  uint16_t* litlens;
  union {
    uint16_t* dists;        // LZ77 form
    unsigned char* dsyms;   // symbol form
  };
  uint64_t size;
  unsigned char symbol_form;
};

// Counts and entropy costs (in bits) of one block: 3840 bytes.
struct symbol_stats {
  uint64_t ll_counts[288];
  uint64_t d_counts[32];
  float ll_costs[288];
  float d_costs[32];
};
static_assert(sizeof(symbol_stats) == 3840, "symbol_stats layout");

// Length of a symbol-form match item (item >= 256).
inline unsigned symbol_item_length(uint16_t item) {
  unsigned sym = item & 511u;
  unsigned a = sym < 280 ? 0 : (sym < 284 ? 100 : 200);
  return (item >> 9) + a;
}

// Byte length covered by item i of a store in either form.
inline unsigned store_item_length(const uint16_t* litlens, const void* dists, size_t i, int form) {
  if (form) {
    return static_cast<const unsigned char*>(dists)[i] ? symbol_item_length(litlens[i]) : 1u;
  }
  return static_cast<const uint16_t*>(dists)[i] ? litlens[i] : 1u;
}

// The live distance array of a store, whichever its form.
inline const void* store_dists(const lz77_store* s) {
  return s->symbol_form ? static_cast<const void*>(s->dsyms) : static_cast<const void*>(s->dists);
}

void store_init(lz77_store* store);
// Frees both arrays; the fields are left as they are.
void store_free(lz77_store* store);
// Frees and re-initialises (empty, form 0).
void store_clear(lz77_store* store);
// LZ77-form copy: frees dest's arrays, copies source's items; dest's symbol_form is untouched.
void store_copy(const lz77_store* source, lz77_store* dest);
// Appends one symbol-form item (capacity doubles whenever size reaches a power of two).
void store_append_symbol(uint16_t item, unsigned char dist_byte, lz77_store* store);
// Appends one LZ77-form item (same growth rule).
void store_append(uint16_t litlen, uint16_t dist, lz77_store* store);
// Appends all of source's items (LZ77 form) to dest; arrays grown to exact size.
void store_append_store(const lz77_store* source, lz77_store* dest);
// Fills an empty store from a parse path listed last step first (see optimal parse):
// bits 0..8 length; length 1 or 2 means a literal whose byte is in bits 24..31; else a match
// whose distance is in bits 9..31.
void store_from_path(const uint32_t* path, size_t path_length, lz77_store* store);

// Symbol counts of items [first, end): the counts are zeroed first and the end-of-block
// symbol 256 is counted once. form 0: dists is uint16_t*; form 1: dists is unsigned char*.
void store_histogram(const uint16_t* litlens, const void* dists, size_t first, size_t end,
                     uint64_t* ll_counts, uint64_t* d_counts, int form);
// Adds (or, with subtract set, removes) the symbols of items [first, end) to/from existing
// counts, without touching the end-of-block count.
void store_histogram_add(const uint16_t* litlens, const void* dists, size_t first, size_t end,
                         uint64_t* ll_counts, uint64_t* d_counts, int form, bool subtract = false);

// Bit costs from counts: L - log2(count), L = log2(sum) (ln n for an all-zero histogram);
// a zero count costs L, or 10 for the distance alphabet when L > 10. Never negative.
void entropy_costs(const uint64_t* counts, size_t n, float* costs);
// Histogram of the whole store, then entropy costs of both alphabets.
void store_stats(const lz77_store* store, symbol_stats* stats);

// Fast lazy hash-chain parse of in[start, end) into an empty store, in symbol form.
// Positions before start (up to 32 KiB) serve as history.
void greedy_parse(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                  lz77_store* store);
// The same with the longest immediately-taken match given directly (greedy_max_length).
void greedy_parse_limit(unsigned greedy_max_length, const unsigned char* in, size_t start, size_t end,
                        lz77_store* store);

// Checks one match against the data (aborts on failure).
void verify_match(const unsigned char* data, size_t datasize, size_t pos, unsigned dist, unsigned length);

// mode 3: bytes of in[start, end) compressed at level 4 by the whole engine; otherwise the
// estimated dynamic-block bits of greedy_parse's parse of those bytes.
double greedy_parse_cost(const unsigned char* in, size_t start, size_t end, int mode);

}  // namespace optimal
