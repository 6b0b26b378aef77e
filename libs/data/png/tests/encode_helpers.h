// Helpers for the encoder and filter tests: a deflate hook on the stream deflater, and a plain
// chunk walker to look at what an encode wrote.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "libs/data/png/mirnpng.h"

namespace encode_helpers {

using bytes = std::vector<unsigned char>;

// Raw deflate at level 6 through the stream deflater, as an optimiser's hook would do it.
inline uint32_t stream_hook(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                            const MirnPNGCompressSettings*) {
  sdefl::z_stream s;
  if (sdefl::deflate_init2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 83;
  uint32_t cap = sdefl::deflateBound(&s, uint32_t(insize));
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(cap));
  if (!buf) {
    sdefl::deflateEnd(&s);
    return 83;
  }
  s.next_in = in;
  s.avail_in = uint32_t(insize);
  s.next_out = buf;
  s.avail_out = cap;
  int rc = sdefl::deflate(&s, Z_FINISH);
  *outsize = s.total_out;
  sdefl::deflateEnd(&s);
  if (rc != Z_STREAM_END) {
    std::free(buf);
    return 83;
  }
  *out = buf;
  return 0;
}

struct Chunk {
  std::string type;
  bytes data;
};

// The chunks after the signature, in order; empty when the layout is broken.
inline std::vector<Chunk> chunks_of(const bytes& png) {
  std::vector<Chunk> out;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    uint32_t len = mirnpng_read32(png.data() + pos);
    if (pos + 12 + size_t(len) > png.size()) return {};
    out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                   bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    pos += 12 + size_t(len);
  }
  return out;
}

inline std::string chunk_order(const bytes& png) {
  std::string s;
  for (const Chunk& c : chunks_of(png)) s += (s.empty() ? "" : " ") + c.type;
  return s;
}

inline const Chunk* find_chunk(const std::vector<Chunk>& cs, const std::string& type) {
  for (const Chunk& c : cs)
    if (c.type == type) return &c;
  return nullptr;
}

}  // namespace encode_helpers
