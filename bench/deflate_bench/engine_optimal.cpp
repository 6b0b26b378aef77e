#include <cstdio>

#include "bench/deflate_bench/engines.h"

bool compress_optimal(const unsigned char*, size_t, int, const bench_options&, std::vector<unsigned char>&) {
  std::fprintf(stderr, "optimal: engine not built yet\n");
  return false;
}
