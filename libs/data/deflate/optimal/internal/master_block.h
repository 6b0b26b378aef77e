// The engine's driver below optimal_deflate: master blocks split into deflate blocks, parsed
// in order on the calling thread or by worker threads, and written in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "libs/data/deflate/optimal/internal/lz77.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace optimal {

// One block's work record of the threaded form.
struct BlockData {
  int btype;                   // 2: dynamic codes, 1: the fixed code
  lz77_store store;            // the block's parse
  uint64_t start;              // first input byte
  uint64_t end;                // one past the last
  const symbol_stats* stats;   // the block's statistics from the splitter
  // Set when the worker also encodes the block: into a buffer of its own, starting on a byte
  // boundary, which the caller splices into the output in input order.
  int encode;
  int final;
  unsigned char* out;
  size_t outsize;
  unsigned char bp;
};

// Compresses in[start, end) as one master block. first_flag: 1 until the call's first block
// has been parsed. mode bit 1: collect the blocks' parses into *store instead of writing;
// mode bit 2: split on the parse in *store (the previous pass's) instead of a greedy parse.
void deflate_master_block(const OptimalOptions* options, int final, const unsigned char* in, size_t start,
                          size_t end, unsigned char* bp, unsigned char** out, size_t* outsize,
                          unsigned char* first_flag, int mode, lz77_store* store);

// A worker thread's loop: takes records from *cursor (guarded by mutex) until it reaches end.
void block_worker(const OptimalOptions* options, const unsigned char* in, BlockData** cursor, BlockData* end,
                  std::mutex& mutex);

}  // namespace optimal
