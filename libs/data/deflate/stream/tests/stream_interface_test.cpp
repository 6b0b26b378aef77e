// The stream deflater's interface contract: argument checks, headers, the
// per-call state machine, reset and tuning, bounds, copies, release and
// allocation failures; and the parse and block choices that can be seen in
// the bytes.
#include <gtest/gtest.h>
#include <zlib.h>  // the system zlib as an independent reference

#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;

int init(sdefl::z_stream* z, int level, int wbits, int mem = 8, int strategy = 0) {
  return sdefl::deflate_init2(z, level, Z_DEFLATED, wbits, mem, strategy);
}

// Whole input, one Z_FINISH call.
bytes compress(const bytes& in, int level, int wbits, int mem = 8, int strategy = 0) {
  sdefl::z_stream z;
  EXPECT_EQ(init(&z, level, wbits, mem, strategy), Z_OK);
  bytes out(sdefl::deflateBound(&z, static_cast<uint32_t>(in.size())));
  z.next_in = in.data();
  z.avail_in = static_cast<uint32_t>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  sdefl::deflateEnd(&z);
  return out;
}

TEST(StreamInit, RefusesBadVersionSizeAndParameters) {
  sdefl::z_stream z;
  EXPECT_EQ(sdefl::deflateInit2_(nullptr, 6, 8, 15, 8, 0, "2.0", 88), Z_VERSION_ERROR);
  EXPECT_EQ(sdefl::deflateInit2_(nullptr, 6, 8, 15, 8, 0, "1.2.8", 80), Z_VERSION_ERROR);
  EXPECT_EQ(sdefl::deflateInit2_(&z, 6, 8, 15, 8, 0, nullptr, 88), Z_VERSION_ERROR);
  EXPECT_EQ(sdefl::deflateInit2_(nullptr, 6, 8, 15, 8, 0, "1.2.8-anything", 88), Z_STREAM_ERROR);

  struct bad {
    int level, method, wbits, mem, strategy;
  };
  for (bad b : {bad{6, 8, 16, 8, 0}, bad{6, 8, 31, 8, 0}, bad{6, 8, 7, 8, 0}, bad{6, 8, -16, 8, 0},
                bad{6, 8, -7, 8, 0}, bad{10, 8, 15, 8, 0}, bad{-2, 8, 15, 8, 0}, bad{6, 8, 15, 8, 5},
                bad{6, 8, 15, 0, 0}, bad{6, 8, 15, 10, 0}, bad{6, 7, 15, 8, 0}}) {
    sdefl::z_stream s;
    s.msg = "left over";
    EXPECT_EQ(sdefl::deflateInit2_(&s, b.level, b.method, b.wbits, b.mem, b.strategy, "1.2.8", 88), Z_STREAM_ERROR)
        << b.level << " " << b.method << " " << b.wbits << " " << b.mem << " " << b.strategy;
    EXPECT_EQ(s.msg, nullptr);
    EXPECT_EQ(s.state, nullptr);
  }
}

TEST(StreamInit, HeaderDeclaresWindowAndLevel) {
  struct row {
    int level, strategy;
    unsigned char b0, b1;
  };
  for (row r : {row{9, 0, 0x78, 0xDA}, row{6, 0, 0x78, 0x9C}, row{-1, 0, 0x78, 0x9C}, row{2, 0, 0x78, 0x5E},
                row{5, 0, 0x78, 0x5E}, row{1, 0, 0x78, 0x01}, row{0, 0, 0x78, 0x01}, row{9, 2, 0x78, 0x01},
                row{9, 3, 0x78, 0x01}, row{9, 4, 0x78, 0x01}, row{9, 1, 0x78, 0xDA}}) {
    bytes out = compress(tarno_test::text_bytes(100), r.level, 15, 8, r.strategy);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], r.b0) << r.level << "/" << r.strategy;
    EXPECT_EQ(out[1], r.b1) << r.level << "/" << r.strategy;
  }
  // windowBits 8 works as 9: the header declares a 512-byte window and zlib accepts it.
  bytes text = tarno_test::text_bytes(5000);
  bytes wrapped = compress(text, 6, 8);
  EXPECT_EQ(wrapped[0], 0x18);
  EXPECT_EQ(((wrapped[0] << 8) | wrapped[1]) % 31, 0);
  EXPECT_EQ(compress(text, 6, -8), compress(text, 6, -9));
  bytes back;
  z_stream inf{};
  ASSERT_EQ(inflateInit2(&inf, 9), Z_OK);
  back.resize(text.size() + 10);
  inf.next_in = wrapped.data();
  inf.avail_in = static_cast<uInt>(wrapped.size());
  inf.next_out = back.data();
  inf.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&inf, Z_FINISH), Z_STREAM_END);
  back.resize(inf.total_out);
  inflateEnd(&inf);
  EXPECT_EQ(back, text);
}

TEST(StreamDeflate, EmptyStreamsAreExact) {
  EXPECT_EQ(compress({}, 6, 15), (bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(compress({}, 6, -15), (bytes{0x03, 0x00}));

  // Measured, the raw empty stream counts 2 bytes and never touches the output.
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 6, -15), Z_OK);
  unsigned char guard[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  z.next_out = guard;
  z.avail_out = 0xFFFFFFFFu;
  EXPECT_EQ(sdefl::deflate_measure(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, 2u);
  EXPECT_EQ(z.avail_out, 0xFFFFFFFFu);
  EXPECT_EQ(z.next_out, guard);
  EXPECT_EQ(guard[0], 0xAA);
  // A second finish writes nothing and ends again.
  EXPECT_EQ(sdefl::deflate_measure(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, 2u);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_OK);
}

TEST(StreamDeflate, MeasuringRawStreamNeverWritesButKeepsAdlerWhenWrapped) {
  bytes in = tarno_test::text_bytes(70000);
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 9, -15, 9, Z_FILTERED), Z_OK);
  unsigned char guard = 0x5A;
  z.next_out = &guard;
  z.avail_out = 0xFFFFFFFFu;
  z.next_in = in.data();
  z.avail_in = 30000;
  EXPECT_EQ(sdefl::deflate_measure(&z, Z_NO_FLUSH), Z_OK);
  z.avail_in = 40000;
  EXPECT_EQ(sdefl::deflate_measure(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(guard, 0x5A);
  EXPECT_EQ(z.avail_out, 0xFFFFFFFFu);
  EXPECT_EQ(z.total_out, compress(in, 9, -15, 9, Z_FILTERED).size());
  sdefl::deflateEnd(&z);

  // Wrapped: header and trailer are written for real; the trailer carries the input's Adler-32.
  bytes out(64);
  ASSERT_EQ(init(&z, 6, 15), Z_OK);
  z.next_in = in.data();
  z.avail_in = static_cast<uint32_t>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sdefl::deflate_measure(&z, Z_FINISH), Z_STREAM_END);
  const uint32_t adler = static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
  EXPECT_EQ(z.adler, adler);
  EXPECT_EQ(z.avail_out, out.size() - 6);
  EXPECT_EQ(out[0], 0x78);
  EXPECT_EQ(out[1], 0x9C);
  EXPECT_EQ(out[2], adler >> 24);
  EXPECT_EQ(out[5], adler & 0xFF);
  EXPECT_EQ(z.total_out, compress(in, 6, 15).size());
  sdefl::deflateEnd(&z);
}

TEST(StreamDeflate, CallErrorsAndNoProgress) {
  bytes in = tarno_test::text_bytes(1000);
  bytes out(4000);
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 6, -15), Z_OK);
  EXPECT_EQ(sdefl::deflate(nullptr, Z_FINISH), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflate(&z, 6), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflate(&z, -1), Z_STREAM_ERROR);
  EXPECT_EQ(z.msg, nullptr);
  EXPECT_EQ(sdefl::deflate(&z, Z_NO_FLUSH), Z_STREAM_ERROR);  // next_out null
  EXPECT_STREQ(z.msg, "stream error");
  z.next_out = out.data();
  z.avail_in = 5;
  EXPECT_EQ(sdefl::deflate(&z, Z_NO_FLUSH), Z_STREAM_ERROR);  // next_in null with input
  z.avail_in = 0;
  EXPECT_EQ(sdefl::deflate(&z, Z_NO_FLUSH), Z_BUF_ERROR);  // no output space
  EXPECT_STREQ(z.msg, "buffer error");

  // A Z_NO_FLUSH call without input after one that took everything: no progress, not fatal.
  z.next_in = in.data();
  z.avail_in = 600;
  z.avail_out = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sdefl::deflate(&z, Z_NO_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  EXPECT_EQ(sdefl::deflate(&z, Z_NO_FLUSH), Z_BUF_ERROR);
  EXPECT_STREQ(z.msg, "buffer error");
  z.avail_in = 400;
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
  bytes stream(out.begin(), out.begin() + z.total_out), back;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(stream.data(), stream.size(), back));
  EXPECT_EQ(back, in);

  // Finished: only Z_FINISH is accepted, and no more input.
  const uint32_t total = z.total_out;
  EXPECT_EQ(sdefl::deflate(&z, Z_SYNC_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, total);
  z.next_in = in.data();
  z.avail_in = 10;
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_BUF_ERROR);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_OK);
}

TEST(StreamDeflate, FullOutputAreaAllowsTheSameCallAgain) {
  bytes in = tarno_test::random_bytes(5000, 2);
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 0, -15), Z_OK);
  bytes out(6000);
  z.next_in = in.data();
  z.avail_in = static_cast<uint32_t>(in.size());
  z.next_out = out.data();
  z.avail_out = 100;
  EXPECT_EQ(sdefl::deflate(&z, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_out, 0u);
  EXPECT_EQ(z.avail_in, 0u);
  // No input and the same flush, but the last call ran out of room: accepted.
  z.avail_out = static_cast<uint32_t>(out.size() - 100);
  EXPECT_EQ(sdefl::deflate(&z, Z_SYNC_FLUSH), Z_OK);
  EXPECT_GT(z.avail_out, 0u);
  EXPECT_EQ(sdefl::deflate(&z, Z_SYNC_FLUSH), Z_BUF_ERROR);
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
  bytes stream(out.begin(), out.begin() + z.total_out), back;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(stream.data(), stream.size(), back));
  EXPECT_EQ(back, in);
  sdefl::deflateEnd(&z);
}

TEST(StreamDeflate, ResetUndoesTuningAndKeepsSettings) {
  bytes text = tarno_test::text_bytes(50000);
  const bytes fresh = compress(text, 9, 15, 9, Z_FILTERED);
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 9, 15, 9, Z_FILTERED), Z_OK);
  bytes out(fresh.size() * 2);
  auto run = [&] {
    z.next_in = text.data();
    z.avail_in = static_cast<uint32_t>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
    return bytes(out.begin(), out.begin() + z.total_out);
  };
  EXPECT_EQ(sdefl::deflateTune(&z, 1, 3, 3, 1), Z_OK);
  bytes tuned = run();
  EXPECT_NE(tuned, fresh);
  bytes back;
  EXPECT_TRUE(tarno_test::zlib_inflate_wrapped(tuned.data(), tuned.size(), back));
  EXPECT_EQ(back, text);
  EXPECT_EQ(sdefl::deflateReset(&z), Z_OK);
  EXPECT_EQ(z.total_in, 0u);
  EXPECT_EQ(z.total_out, 0u);
  EXPECT_EQ(z.adler, 1u);
  EXPECT_EQ(z.data_type, 2);
  EXPECT_EQ(run(), fresh);
  EXPECT_EQ(sdefl::deflateTune(nullptr, 1, 1, 1, 1), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflateReset(nullptr), Z_STREAM_ERROR);
  sdefl::deflateEnd(&z);
}

TEST(StreamBound, Formula) {
  EXPECT_EQ(sdefl::deflateBound(nullptr, 0), 11u);
  EXPECT_EQ(sdefl::deflateBound(nullptr, 1000), 1000u + 125 + 16 + 5 + 6);
  struct row {
    int wbits, mem;
    uint32_t n, bound;
  };
  const uint32_t m = 1u << 20;
  for (row r : {row{-15, 8, m, m + 256 + 64 + 0 + 7}, row{15, 8, m, m + 256 + 64 + 7 + 6},
                row{-15, 9, m, m + m / 8 + m / 64 + 5}, row{-14, 8, 1000, 1000 + 125 + 16 + 5},
                row{15, 9, 0, 5 + 6}}) {
    sdefl::z_stream z;
    ASSERT_EQ(init(&z, 6, r.wbits, r.mem), Z_OK);
    EXPECT_EQ(sdefl::deflateBound(&z, r.n), r.bound) << r.wbits << " " << r.mem;
    sdefl::deflateEnd(&z);
  }
}

TEST(StreamEnd, ResultFollowsTheStreamState) {
  sdefl::z_stream z;
  ASSERT_EQ(init(&z, 6, -15), Z_OK);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_DATA_ERROR);  // raw, never finished: freed all the same
  EXPECT_EQ(z.state, nullptr);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflateEnd(nullptr), Z_STREAM_ERROR);
  ASSERT_EQ(init(&z, 6, 15), Z_OK);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_OK);  // wrapped, header not yet written
  // After deflateEnd the record can be initialised again.
  ASSERT_EQ(init(&z, 1, 15), Z_OK);
  unsigned char out[16];
  z.next_out = out;
  z.avail_out = sizeof out;
  EXPECT_EQ(sdefl::deflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(sdefl::deflateEnd(&z), Z_OK);
}

// Allocator that fails from its n-th call on, counting live blocks.
struct failing_alloc {
  int calls = 0;
  int fail_at = 0;
  int live = 0;
  static void* alloc(void* opaque, uint32_t items, uint32_t size) {
    auto* a = static_cast<failing_alloc*>(opaque);
    if (++a->calls >= a->fail_at) return nullptr;
    a->live++;
    return std::malloc(static_cast<size_t>(items) * size);
  }
  static void release(void* opaque, void* p) {
    static_cast<failing_alloc*>(opaque)->live--;
    std::free(p);
  }
};

TEST(StreamAllocation, FailuresReleaseEverything) {
  for (int fail_at = 1; fail_at <= 5; ++fail_at) {
    failing_alloc a;
    a.fail_at = fail_at;
    sdefl::z_stream z;
    z.zalloc = failing_alloc::alloc;
    z.zfree = failing_alloc::release;
    z.opaque = &a;
    EXPECT_EQ(init(&z, 6, -15), Z_MEM_ERROR) << fail_at;
    EXPECT_EQ(z.state, nullptr);
    EXPECT_EQ(a.live, 0);
    if (fail_at > 1) {
      EXPECT_STREQ(z.msg, "insufficient memory");
    }
  }
  // A copy whose allocations fail leaves the source intact and the destination unusable.
  for (int fail_at = 1; fail_at <= 5; ++fail_at) {
    failing_alloc a;
    a.fail_at = 1000;
    sdefl::z_stream src;
    src.zalloc = failing_alloc::alloc;
    src.zfree = failing_alloc::release;
    src.opaque = &a;
    ASSERT_EQ(init(&src, 6, -15), Z_OK);
    a.fail_at = a.calls + fail_at;
    sdefl::z_stream dest;
    EXPECT_EQ(sdefl::deflateCopy(&dest, &src, 1), Z_MEM_ERROR);
    EXPECT_EQ(dest.state, nullptr);
    EXPECT_EQ(sdefl::deflateEnd(&dest), Z_STREAM_ERROR);
    sdefl::deflateEnd(&src);
    EXPECT_EQ(a.live, 0) << fail_at;
  }
}

TEST(StreamCopy, RefusesMismatchedDestinations) {
  sdefl::z_stream src, other, fresh;
  ASSERT_EQ(init(&src, 6, -15, 9), Z_OK);
  ASSERT_EQ(init(&other, 6, -14, 9), Z_OK);
  EXPECT_EQ(sdefl::deflateCopy(nullptr, &src, 1), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflateCopy(&fresh, nullptr, 1), Z_STREAM_ERROR);
  EXPECT_EQ(sdefl::deflateCopy(&fresh, &src, 0), Z_STREAM_ERROR);  // no buffers to copy into
  EXPECT_EQ(sdefl::deflateCopy(&other, &src, 0), Z_STREAM_ERROR);  // other window size
  EXPECT_EQ(sdefl::deflateCopy(&src, &src, 1), Z_STREAM_ERROR);
  ASSERT_EQ(sdefl::deflateCopy(&fresh, &src, 1), Z_OK);
  EXPECT_NE(fresh.state, src.state);
  sdefl::deflateEnd(&fresh);
  sdefl::deflateEnd(&other);
  sdefl::deflateEnd(&src);
}

// Level 0 below 2 x window - 262 bytes writes only stored blocks, one per full symbol buffer.
TEST(StreamBlocks, LevelZeroStoresWhileTheWindowHoldsTheBlock) {
  bytes in = tarno_test::text_bytes(20000);
  for (int mem : {1, 3, 8}) {
    bytes out = compress(in, 0, -15, mem);
    size_t pos = 0, stored = 0, blocks = 0;
    bool final = false;
    while (!final) {
      ASSERT_LT(pos + 5, out.size() + 1);
      final = out[pos] & 1;
      ASSERT_EQ((out[pos] >> 1) & 3, 0) << "block " << blocks << " mem " << mem;
      const size_t len = out[pos + 1] | (out[pos + 2] << 8);
      ASSERT_EQ(len ^ 0xFFFF, size_t(out[pos + 3] | (out[pos + 4] << 8)));
      pos += 5 + len;
      stored += len;
      blocks++;
    }
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(stored, in.size());
    // A block ends when the symbol buffer is full: many at memory level 1, one at 8.
    if (mem == 1) {
      EXPECT_GT(blocks, 10u);
    } else if (mem == 8) {
      EXPECT_EQ(blocks, 1u);
    }
  }
}

// Where the two designs agree (levels 2 to 7 and 9, default strategy, matches no
// farther than 4 KiB) the stream equals the system zlib's byte for byte: a check
// of the parse, the code construction and the block choice together.
TEST(StreamBlocks, MatchesReferenceDeflaterWhereDesignsAgree) {
  bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture("png/pil_hopper.png"));
  ASSERT_GT(rows.size(), 4000u);
  rows.resize(4000);
  bytes inputs[] = {tarno_test::text_bytes(4000), rows, tarno_test::run_bytes(3000, 9), bytes{1, 2}, bytes{}};
  for (const bytes& in : inputs) {
    for (int level : {2, 3, 4, 5, 6, 7, 9}) {
      for (int wbits : {-15, 15, -10}) {
        z_stream ref{};
        ASSERT_EQ(deflateInit2(&ref, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        bytes expected(deflateBound(&ref, static_cast<uLong>(in.size())));
        ref.next_in = const_cast<unsigned char*>(in.data());
        ref.avail_in = static_cast<uInt>(in.size());
        ref.next_out = expected.data();
        ref.avail_out = static_cast<uInt>(expected.size());
        ASSERT_EQ(deflate(&ref, Z_FINISH), Z_STREAM_END);
        expected.resize(ref.total_out);
        deflateEnd(&ref);
        EXPECT_EQ(compress(in, level, wbits), expected) << "size " << in.size() << " level " << level << " w " << wbits;
      }
    }
  }
}

// Strategy 1 drops matches of 3 to 5 bytes in the lazy parser only; the greedy
// levels 2 and 3 parse as with the default strategy.
TEST(StreamBlocks, FilteredStrategyOnlyChangesTheLazyParse) {
  bytes text = tarno_test::text_bytes(30000);
  for (int level = 0; level <= 9; ++level) {
    // Level 0 stores its blocks: the parse shows only in where blocks end (127 symbols at memory level 1).
    const int mem = level == 0 ? 1 : 8;
    const bool same = compress(text, level, -15, mem, Z_FILTERED) == compress(text, level, -15, mem, 0);
    EXPECT_EQ(same, level == 2 || level == 3) << "level " << level;
  }
}

// A run of one byte from window position 0: two literals, then a match at distance 1
// (position 0 is never a candidate). As fixed codes: 'a' 'a' <len 8 dist 1> end.
TEST(StreamBlocks, RunFromWindowStartIsTwoLiteralsThenDistanceOne) {
  bytes out = compress(tarno_test::run_bytes(10, 'a'), 6, -15);
  // 3 header bits 1,1,0 | 'a' = 0x91 (8 bits) twice | length 8 = symbol 262 (7 bits 0000110)
  // | distance code 0 (5 bits) | end of block (7 zero bits): 37 bits in 5 bytes.
  EXPECT_EQ(out, (bytes{0x4B, 0x4C, 0x84, 0x01, 0x00}));
}

}  // namespace
