// Always-on consistency checks for the optimal deflate engine: a broken invariant aborts. They
// stay active in release builds (NDEBUG is ignored). A failed allocation fails the call
// (engine_memory.h).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "libs/data/deflate/optimal/internal/engine_memory.h"

namespace optimal {

[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace optimal

// file: the engine's source-file name reported with the condition ("deflate", "lz77", ...).
#define OPTIMAL_ASSERT(cond, file) \
  ((cond) ? static_cast<void>(0) : ::optimal::assertion_failed(#cond, file, __LINE__))
// The same with the condition reported as `text`, for a check whose C++ form needs guards
// (against undefined shifts, say) that the reported condition does not show.
#define OPTIMAL_ASSERT_TEXT(cond, text, file) \
  ((cond) ? static_cast<void>(0) : ::optimal::assertion_failed(text, file, __LINE__))
