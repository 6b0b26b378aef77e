// Cost-driven block splitting: where the deflate blocks of one master block begin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/deflate/optimal/internal/lz77.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace optimal {

// One split search over the items [lstart, lend) of a store, with the histograms of the whole
// range and of its first half [lstart, mid) kept for the piece estimates.
struct split_context {
  const uint16_t* litlens;
  const void* dists;
  size_t lstart;
  size_t lend;
  int form;
  size_t mid;
  uint64_t whole_ll[288];
  uint64_t whole_d[32];
  uint64_t mid_ll[288];
  uint64_t mid_d[32];
};

// Sets the range and builds its two histograms.
void split_context_init(split_context* ctx, const lz77_store* store, size_t lstart, size_t lend);

// Estimated bits of the pieces [lstart, a) and [a, lend), or of the whole range when a = lend.
// header_mode: the header search mode of the estimate (2 or 0).
double split_cost(size_t a, const split_context* ctx, int header_mode);

// The best item index in [first, last) to split the context's range at, or first when no
// split pays.
size_t find_split_point(const split_context* ctx, size_t first, size_t last,
                        const OptimalOptions* options);

// Splits in[start, end): appends the byte positions where new blocks begin to *cuts (count
// *ncuts) and one statistics record per block to *stats (indexed by block, starting at the
// *ncuts held on entry). mode bit 2: parse the given store (the previous pass's LZ77-form
// parse of exactly these bytes) instead of a fresh greedy parse. The store used is freed. The
// lists are the engine's buffers (engine_memory.h).
void split_blocks(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                  uint64_t** cuts, size_t* ncuts, symbol_stats** stats, int mode, lz77_store* store);

// Appends one position to a cut list grown by doubling.
void append_cut(uint64_t** cuts, size_t* ncuts, uint64_t position);

}  // namespace optimal
