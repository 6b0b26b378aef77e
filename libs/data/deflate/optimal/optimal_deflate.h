// The optimal deflate engine: iterated optimal parsing with cost-driven block splitting,
// over master blocks, optionally on worker threads of its own. This is the engine's one public
// header; internal/ holds the stages, optimal_testing.h the test hooks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace optimal {

// Options of one compression: one record, filled from a level and read-only while a
// compression call runs (worker threads share it).
struct OptimalOptions {
  uint32_t iterations;           // optimal-parse iterations per block; also picks the master block size
  uint32_t min_iterated_length;  // longer blocks get the iterated parse, shorter ones the fixed code
  uint32_t fixed_retry_items;    // an iterated parse with fewer items is also tried with the fixed code
  uint32_t split_min_length;     // bytes: shorter inputs stay on one thread, shorter master blocks unsplit
  uint32_t split_min_items;      // items: smaller parses/pieces are not split further
  uint32_t split_probes;         // probe points per step of the split-point search
  uint32_t tree_search;          // 0, 1 or 2: effort of the code-length header search
  uint32_t carry_costs;          // 1: a thread carries its cost model from block to block
  uint32_t cache_matches;        // 1: later iterations reuse the first iteration's matches
  uint32_t threads;              // worker threads; 0 also carries one-iteration models
  uint32_t tuned;                // hand-set cost adjustments; also picks the master block size
  uint32_t tree_tries;           // refinement steps of the block writer (short matches to literals)
  uint32_t passes;               // extra whole-input passes re-splitting on the previous parse
  uint32_t refine_mode;          // refinement after the iterated parse (0: none)
  uint32_t greedy_max_length;    // longest match the splitter's greedy parse takes at once
  uint32_t mark_near_splits;     // 0: the split search marks nothing
  uint32_t writer_full_cost;     // 1: the block writer re-measures the header and tries more shapings
  unsigned char no_seed;         // 1: the iterated parse does not seed its first model
  // Worker threads running at once, at most (0: `threads`). Only the pace changes: the blocks
  // are cut and parsed by `threads` alone, so the output is the same for any value.
  uint32_t max_running;
};

// Fills `options` for a level: level / 10000 extra passes; the rest picks the table row
// (below 2 acts as 2, 10 and above is the iteration count with the row of 9). An
// iteration_override of -1 keeps the row's count; any other value below 1 counts as 1.
// Pure: no allocation, no global state.
OptimalOptions* init_options_for_level(OptimalOptions* options, uint32_t level, uint32_t threads,
                                       int32_t tuned, int32_t iteration_override,
                                       unsigned char no_seed);

// Appends the raw deflate encoding (RFC 1951) of in[0, insize) to *out.
// *out is a malloc'ed buffer (or null with *outsize 0) grown with realloc; *outsize counts its
// bytes including a partly filled last byte and *bp (0..7) the bits used in that byte.
// final != 0: the last block carries the final-block bit. What *out held before stays as it was.
// False when memory the call needs is not had: everything it took is given back, and *out,
// *outsize and *bp are as they were.
[[nodiscard]] bool optimal_deflate(const OptimalOptions* options, int final, const unsigned char* in, size_t insize,
                                   unsigned char* bp, unsigned char** out, size_t* outsize);

}  // namespace optimal
