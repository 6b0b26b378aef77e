/*
 * Compresses a whole buffer with the stream deflater through a loop of deflate calls. Its counts
 * are 32-bit, so each call gets at most 1 GiB of input and 1 GiB of output room. The last piece
 * goes with Z_FINISH, and the loop stops on the first result other than Z_OK.
 */
#include <algorithm>
#include <cstdio>

#include "bench/deflate_bench/engines.h"
#include "libs/data/deflate/stream/stream_deflate.h"

// The stream deflater over a whole buffer: raw stream, 32 KiB window, memory level 8, default strategy.
bool compress_stream(const unsigned char* in, size_t n, int level, const bench_options&, std::vector<unsigned char>& out) {
  if (level < 0 || level > 9) {
    std::fprintf(stderr, "stream: level must be 0..9\n");
    return false;
  }
  sdefl::z_stream z;
  if (sdefl::deflate_init2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "stream: init failed\n");
    return false;
  }
  // Counts are 32-bit: feed and collect in pieces.
  constexpr size_t piece = size_t(1) << 30;
  // Up to one piece, the deflater's own bound is used; above that, n plus an eighth plus 1024 is
  // only a starting size.
  out.resize(n <= piece ? sdefl::deflateBound(&z, uint32_t(n)) : n + n / 8 + 1024);
  size_t in_pos = 0, out_pos = 0;
  int r = Z_OK;
  while (r == Z_OK) {
    // When full, the output grows by half plus 1024, e.g. from 4096 to 7168.
    if (out_pos == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
    size_t in_take = std::min(n - in_pos, piece);
    size_t out_take = std::min(out.size() - out_pos, piece);
    z.next_in = in + in_pos;
    z.avail_in = uint32_t(in_take);
    z.next_out = out.data() + out_pos;
    z.avail_out = uint32_t(out_take);
    r = sdefl::deflate(&z, in_pos + in_take == n ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_take - z.avail_in;
    out_pos += out_take - z.avail_out;
  }
  out.resize(out_pos);
  sdefl::deflateEnd(&z);
  if (r != Z_STREAM_END) {
    std::fprintf(stderr, "stream: deflate failed (%d)\n", r);
    return false;
  }
  return true;
}
