// Always-on consistency checks and fail-hard allocation for the optimal deflate engine.
// The engine has no error return: a broken invariant aborts, a failed allocation ends
// the process with status 1. Both stay active in release builds (NDEBUG is ignored).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace optimal {

[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

// _Exit, not exit: the failure may come on one of several threads, and exit would run the static
// destructors while the others still use what they destroy.
[[noreturn]] inline void out_of_memory() { std::_Exit(1); }

inline void* xmalloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) out_of_memory();
  return p;
}

inline void* xcalloc(size_t count, size_t size) {
  void* p = std::calloc(count ? count : 1, size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

inline void* xrealloc(void* old, size_t n) {
  void* p = std::realloc(old, n ? n : 1);
  if (!p) out_of_memory();
  return p;
}

}  // namespace optimal

// file: the engine's source-file name reported with the condition ("deflate", "lz77", ...).
#define OPTIMAL_ASSERT(cond, file) \
  ((cond) ? static_cast<void>(0) : ::optimal::assertion_failed(#cond, file, __LINE__))
// The same with the condition reported as `text`, for a check whose C++ form needs guards
// (against undefined shifts, say) that the reported condition does not show.
#define OPTIMAL_ASSERT_TEXT(cond, text, file) \
  ((cond) ? static_cast<void>(0) : ::optimal::assertion_failed(text, file, __LINE__))
