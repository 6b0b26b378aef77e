// Helpers shared by the stream deflater's round-trip tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "tests/support/test_support.h"

namespace stream_test {

using tarno_test::bytes;

// The defaults are level 6, a raw stream with a 2^15 window, memory level 8 and the default
// strategy.
struct params {
  int level = 6;
  int window_bits = -15;  // negative: raw
  int mem_level = 8;
  int strategy = 0;
};

inline std::string describe(const params& p) {
  return "level " + std::to_string(p.level) + " window " + std::to_string(p.window_bits) + " mem " +
         std::to_string(p.mem_level) + " strategy " + std::to_string(p.strategy);
}

struct stream_guard {
  sdefl::z_stream z;
  // EXPECT_EQ records a failed init without stopping the test.
  explicit stream_guard(const params& p) {
    EXPECT_EQ(sdefl::deflate_init2(&z, p.level, Z_DEFLATED, p.window_bits, p.mem_level, p.strategy), Z_OK);
  }
  ~stream_guard() {
    // Ending only when state is still set allows the explicit deflateEnd in one_shot without a
    // second release.
    if (z.state) sdefl::deflateEnd(&z);
  }
};

// One call with the whole input and Z_FINISH. Returns the stream (empty when measuring) and total_out.
inline bytes one_shot(const bytes& in, const params& p, bool measure, uint32_t* total, uint32_t* bound = nullptr) {
  stream_guard g(p);
  const uint32_t b = sdefl::deflateBound(&g.z, static_cast<uint32_t>(in.size()));
  if (bound) *bound = b;
  // 64 bytes of slack beyond the bound.
  bytes out(b + 64);
  g.z.next_in = in.data();
  g.z.avail_in = static_cast<uint32_t>(in.size());
  g.z.next_out = out.data();
  // When measuring, the output is only counted, so the largest avail_out is given.
  g.z.avail_out = measure ? 0xFFFFFFFFu : static_cast<uint32_t>(out.size());
  int r = measure ? sdefl::deflate_measure(&g.z, Z_FINISH) : sdefl::deflate(&g.z, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END) << describe(p);
  EXPECT_EQ(g.z.total_in, in.size());
  *total = g.z.total_out;
  out.resize(measure ? 0 : g.z.total_out);
  EXPECT_EQ(sdefl::deflateEnd(&g.z), Z_OK);
  return out;
}

inline bool inflates_to(const bytes& stream, const bytes& expected, bool wrapped) {
  bytes back;
  // Wrapped streams go through zlib's wrapped inflater and raw ones through its raw inflater. The
  // check passes only if inflation succeeds and the bytes equal expected.
  bool ok = wrapped ? tarno_test::zlib_inflate_wrapped(stream.data(), stream.size(), back)
                    : tarno_test::zlib_inflate_raw(stream.data(), stream.size(), back);
  return ok && back == expected;
}

}  // namespace stream_test
