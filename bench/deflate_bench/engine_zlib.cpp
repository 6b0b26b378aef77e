/*
 * Compresses the whole buffer with the system zlib in one Z_FINISH call into room sized by
 * deflateBound; the window of -15 makes the stream raw, and out is cut to total_out.
 */
#include <zlib.h>

#include <cstdio>

#include "bench/deflate_bench/engines.h"

bool compress_zlib(const unsigned char* in, size_t n, int level, const bench_options&, std::vector<unsigned char>& out) {
  if (level < 0 || level > 9) {
    std::fprintf(stderr, "zlib: level must be 0..9\n");
    return false;
  }
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, uLong(n)));
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) {
    std::fprintf(stderr, "zlib: deflate failed (%d)\n", r);
    return false;
  }
  return true;
}
