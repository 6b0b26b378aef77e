// Drives the level compressor at a fuzzer-chosen level, raw and zlib-wrapped: with its bound as
// room the stream must inflate (system zlib) to the input; with less room than the stream needs
// the call must fail without writing outside the area (exact-size heap areas for the sanitizer).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/data/deflate/level/level_compressor.h"

namespace {

const int levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};
constexpr unsigned level_count = sizeof levels / sizeof levels[0];

size_t compress(levelc::level_compressor* c, bool zlib, const uint8_t* in, size_t n, uint8_t* out, size_t room) {
  return zlib ? levelc::level_zlib_compress(c, in, n, out, room) : levelc::level_deflate_compress(c, in, n, out, room);
}

void check_inflates(bool zlib, const uint8_t* stream, size_t size, const uint8_t* in, size_t n) {
  z_stream inf{};
  if (inflateInit2(&inf, zlib ? 15 : -15) != Z_OK) std::abort();
  std::vector<uint8_t> back(n + 1);
  inf.next_in = const_cast<uint8_t*>(stream);
  inf.avail_in = static_cast<uInt>(size);
  inf.next_out = back.data();
  inf.avail_out = static_cast<uInt>(back.size());
  const int r = inflate(&inf, Z_FINISH);
  inflateEnd(&inf);
  if (r != Z_STREAM_END || inf.total_out != n || inf.avail_in != 0) std::abort();
  if (n && std::memcmp(back.data(), in, n) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const int level = levels[data[0] % level_count];
  const size_t shrink = data[0] / level_count;
  // An input area of exactly its size, so that any read past it is caught.
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> in(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(in.get(), data + 1, n);

  levelc::level_compressor* c = levelc::alloc_level_compressor(level);
  if (!c) std::abort();
  for (bool zlib : {false, true}) {
    const size_t bound = zlib ? levelc::level_zlib_bound(c, n) : levelc::level_deflate_bound(c, n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[bound]);
    const size_t got = compress(c, zlib, in.get(), n, out.get(), bound);
    if (got == 0 || got > bound - 8) std::abort();
    check_inflates(zlib, out.get(), got, in.get(), n);

    // Less room than the stream itself: must fail.
    const size_t room = got - 1 - (shrink < got - 1 ? shrink : got - 1);
    std::unique_ptr<uint8_t[]> small(new uint8_t[room]);
    if (compress(c, zlib, in.get(), n, small.get(), room) != 0) std::abort();
    // Nothing carries over from the failed call.
    std::unique_ptr<uint8_t[]> again(new uint8_t[bound]);
    if (compress(c, zlib, in.get(), n, again.get(), bound) != got || std::memcmp(again.get(), out.get(), got) != 0)
      std::abort();
  }
  levelc::free_level_compressor(c);
  return 0;
}
