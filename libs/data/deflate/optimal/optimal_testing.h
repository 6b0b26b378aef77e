// Test hooks of the optimal deflate engine; only tests include this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace optimal {

// Behave as if no more than `limit` worker threads could be started (-1: no limit).
void set_thread_start_limit(int limit);

// The engine's allocation `n` allocations from now fails as a refused one does (-1: none).
void fail_allocation_after(long n);

// Forgets the calling thread's carried cost model and any saved match finder.
void reset_thread_parse_state();

// Collects the steps of the best path to position n (lengths as the parse leaves them), last
// step first, into an array of the engine's (freed with xfree).
void trace_path(size_t n, const uint32_t* lengths, uint32_t** path, size_t* path_length);

}  // namespace optimal
