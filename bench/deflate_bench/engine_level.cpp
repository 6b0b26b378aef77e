#include <cstdio>

#include "bench/deflate_bench/engines.h"
#include "libs/data/deflate/level/level_compressor.h"

// As the PNG optimiser's hook does it: a compressor per call, output sized by the bound.
bool compress_level(const unsigned char* in, size_t n, int level, const bench_options&, std::vector<unsigned char>& out) {
  levelc::level_compressor* c = levelc::alloc_level_compressor(level);
  if (!c) {
    std::fprintf(stderr, "level: level %d is not in the level table\n", level);
    return false;
  }
  out.resize(levelc::level_deflate_bound(c, n));
  size_t size = levelc::level_deflate_compress(c, in, n, out.data(), out.size());
  levelc::free_level_compressor(c);
  if (size == 0) {
    std::fprintf(stderr, "level: compression failed\n");
    return false;
  }
  out.resize(size);
  return true;
}
