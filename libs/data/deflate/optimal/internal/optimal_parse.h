// Iterated optimal parse: a shortest-path search over the positions of a block under float
// bit costs, repeated with cost models rebuilt from the previous result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/deflate/optimal/internal/lz77.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace optimal {

// Block position codes: whether a block precedes and whether one follows on this thread.
enum : int {
  block_preceded = 1,
  block_followed = 2,
};

// Match lists recorded by the first parse of a block, read back in order by later ones:
// per searched position the count of values that follow, then the (length, distance) pairs.
struct match_cache {
  uint16_t* data;
  size_t used;
  size_t capacity;
  size_t read;
};

// Shortest-path search over in[start, end). model: the costs to use, or null for the fixed
// code. lengths receives, per position 0..n, the path entry of the best step ending there.
// With record set every match list is appended to cache. position_code: see above.
void parse_core(const unsigned char* in, size_t start, size_t end, const symbol_stats* model,
                uint32_t* lengths, int record, match_cache* cache, int position_code);
// The same search with the match lists read back from cache instead of a match finder.
void parse_cached(const unsigned char* in, size_t start, size_t end, const symbol_stats* model,
                  uint32_t* lengths, match_cache* cache);

// One parse under the fixed code's costs into the empty store.
void parse_fixed(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                 lz77_store* store, int position_code);
// The iterated parse of in[start, end) into the empty store. first: the first block of a
// call (seeds from stats rather than the thread's carried model); stats: the block's
// statistics from the splitter.
void optimal_parse_iterated(const OptimalOptions* options, const unsigned char* in, size_t start,
                            size_t end, lz77_store* store, int first, const symbol_stats* stats,
                            int position_code);

// Frees the calling thread's reusable parse buffers (they are kept from block to block).
void release_parse_buffers();
// Frees the match finder the calling thread saved for a following block.
void forget_saved_finder();

}  // namespace optimal
