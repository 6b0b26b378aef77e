// The deflate engines reachable from deflate_bench. Each compresses a whole buffer into a raw
// deflate stream (no zlib wrapper) in out and returns false on failure, after saying why on stderr.
#pragma once

#include <cstddef>
#include <vector>

struct bench_options {
  int iterations = -1;  // the optimal engine's iteration override; -1 = the level's own count
  int repeat = 1;       // timed repetitions per file (the fastest counts)
  int threads = 1;  // for engines that can use more than one thread
};

bool compress_stream(const unsigned char* in, size_t n, int level, const bench_options& opt, std::vector<unsigned char>& out);
bool compress_level(const unsigned char* in, size_t n, int level, const bench_options& opt, std::vector<unsigned char>& out);
bool compress_optimal(const unsigned char* in, size_t n, int level, const bench_options& opt, std::vector<unsigned char>& out);
// The system zlib's deflate (window 15, memory level 8, default strategy): the reference.
bool compress_zlib(const unsigned char* in, size_t n, int level, const bench_options& opt, std::vector<unsigned char>& out);
