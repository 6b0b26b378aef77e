/*
 * Runs the optimal deflater once over the whole buffer, with options built from the level, the
 * thread setting and the iteration override, then copies the buffer the call returns into out and
 * releases it with free.
 */
#include <cstdio>
#include <cstdlib>

#include "bench/deflate_bench/engines.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

// LEVEL is the engine's own level; --iterations overrides its iteration count and
// --threads is its thread setting.
bool compress_optimal(const unsigned char* in, size_t n, int level, const bench_options& opt,
                      std::vector<unsigned char>& out) {
  if (level < 0) {
    std::fprintf(stderr, "optimal: level must not be negative\n");
    return false;
  }
  optimal::OptimalOptions o;
  // A negative level would wrap to a huge unsigned value in this cast, which is why it is refused
  // above.
  optimal::init_options_for_level(&o, static_cast<uint32_t>(level), static_cast<uint32_t>(opt.threads), 0,
                                  opt.iterations, 0);
  unsigned char* buffer = nullptr;
  size_t size = 0;
  unsigned char bp = 0;
  if (!optimal::optimal_deflate(&o, 1, in, n, &bp, &buffer, &size)) {
    std::fprintf(stderr, "optimal: out of memory\n");
    return false;
  }
  out.assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}
