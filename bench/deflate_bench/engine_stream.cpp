#include <cstdio>

#include "bench/deflate_bench/engines.h"

bool compress_stream(const unsigned char*, size_t, int, const bench_options&, std::vector<unsigned char>&) {
  std::fprintf(stderr, "stream: engine not built yet\n");
  return false;
}
