// Compresses arbitrary bytes with the optimal engine under settings taken from the first
// bytes (level, iteration override, threads, tuned, no-seed, extra passes), in two calls so
// that the second one starts inside a partly filled byte; the stream must inflate (system
// zlib) back to the input.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace {

bool inflate_raw(const unsigned char* in, size_t n, std::vector<unsigned char>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(n);
  unsigned char chunk[16384];
  int r;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END && z.avail_in == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t header = 4;
  if (size < header || size > header + 65536) return 0;
  const unsigned level = data[0] % 10;
  const int32_t override_iterations = data[1] % 5 == 0 ? -1 : static_cast<int32_t>(data[1] % 5);
  const uint32_t threads = data[2] & 3;
  const int32_t tuned = (data[2] >> 2) & 1;
  const unsigned char no_seed = (data[2] >> 3) & 1;
  const uint32_t passes = (data[2] >> 4) & 1;
  const uint8_t* in = data + header;
  const size_t n = size - header;
  // The 60-iteration levels (without an override) stay on short inputs to keep runs quick.
  if (level >= 8 && override_iterations == -1 && n > 4096) return 0;

  optimal::OptimalOptions o;
  optimal::init_options_for_level(&o, passes * 10000 + level, threads, tuned, override_iterations, no_seed);
  const size_t cut = n ? data[3] % (n + 1) : 0;  // the first call's share, maybe all or none

  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  if (!optimal::optimal_deflate(&o, 0, in, cut, &bp, &out, &outsize) ||
      !optimal::optimal_deflate(&o, 1, in + cut, n - cut, &bp, &out, &outsize))
    __builtin_trap();

  std::vector<unsigned char> back;
  const bool ok = inflate_raw(out, outsize, back);
  std::free(out);
  if (!ok || back.size() != n || (n && std::vector<unsigned char>(in, in + n) != back)) __builtin_trap();
  return 0;
}
