// Drives the stream deflater with fuzzer-chosen settings, input pieces and flushes:
// the emitted stream must inflate (system zlib) to the input, and measure-only mode
// must count exactly the bytes that emitting writes.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/data/deflate/stream/stream_deflate.h"

namespace {

struct plan {
  int level, wbits, mem, strategy;
  uint32_t seed;
};

// Runs the whole input through one stream; returns total_out, fills out when emitting.
uint32_t run(const plan& p, const uint8_t* in, size_t n, bool measure, std::vector<uint8_t>& out) {
  sdefl::z_stream z;
  if (sdefl::deflate_init2(&z, p.level, Z_DEFLATED, p.wbits, p.mem, p.strategy) != Z_OK) std::abort();
  out.assign(2 * n + 4096, 0);
  size_t pos = 0, written = 0;
  uint32_t rng = p.seed | 1;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    rng = rng * 1103515245u + 12345u;
    size_t take = n - pos < 1 + (rng >> 20) ? n - pos : 1 + (rng >> 20);
    int flush = static_cast<int>((rng >> 8) % 8);
    if (flush == Z_FINISH || flush > Z_BLOCK) flush = Z_NO_FLUSH;
    if (pos + take == n) flush = Z_FINISH;
    z.next_in = in + pos;
    z.avail_in = static_cast<uint32_t>(take);
    z.next_out = out.data() + written;
    z.avail_out = static_cast<uint32_t>(out.size() - written);
    r = measure ? sdefl::deflate_measure(&z, flush) : sdefl::deflate(&z, flush);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) std::abort();
    if (z.avail_in != 0 || z.avail_out == 0) std::abort();  // room for everything in one call
    written = out.size() - z.avail_out;
    pos += take;
  }
  out.resize(written);
  const uint32_t total = z.total_out;
  if (sdefl::deflateEnd(&z) != Z_OK) std::abort();
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > (1u << 18)) return 0;  // large seeds would only slow the run
  plan p;
  p.level = data[0] % 10;
  p.wbits = (8 + data[1] % 8) * ((data[1] & 0x80) ? -1 : 1);
  p.mem = 1 + data[2] % 9;
  p.strategy = data[3] % 5;
  p.seed = data[4];
  const uint8_t* in = data + 5;
  const size_t n = size - 5;

  std::vector<uint8_t> stream, unused;
  const uint32_t emitted = run(p, in, n, false, stream);
  const uint32_t measured = run(p, in, n, true, unused);
  if (emitted != stream.size() || measured != emitted) std::abort();

  z_stream inf{};
  if (inflateInit2(&inf, p.wbits < 0 ? -15 : 15) != Z_OK) std::abort();
  std::vector<uint8_t> back(n + 1);
  inf.next_in = stream.data();
  inf.avail_in = static_cast<uInt>(stream.size());
  inf.next_out = back.data();
  inf.avail_out = static_cast<uInt>(back.size());
  const int r = inflate(&inf, Z_FINISH);
  inflateEnd(&inf);
  if (r != Z_STREAM_END || inf.total_out != n || inf.avail_in != 0) std::abort();
  for (size_t i = 0; i < n; ++i) {
    if (back[i] != in[i]) std::abort();
  }
  return 0;
}
