// Every stream the stream deflater writes must inflate with the system zlib to
// exactly its input, stay within deflateBound, and measure-only mode must count
// exactly the bytes that emitting writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "libs/data/deflate/stream/tests/stream_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace stream_test;

struct named_input {
  std::string name;
  bytes data;
};

bytes zero_run_mix() {
  // Short runs of zeros and of one byte: matches that would run into the zeroed
  // bytes past the data must stop at its end.
  bytes b;
  for (int n = 1; n <= 12; ++n) b.insert(b.end(), static_cast<size_t>(n), 0);
  return b;
}

bytes skewed_literals() {
  // Fibonacci-like symbol frequencies in one block: Huffman lengths past 15 must be limited.
  bytes b;
  uint32_t f0 = 1, f1 = 1;
  for (int sym = 0; sym < 21; ++sym) {
    b.insert(b.end(), f0, static_cast<unsigned char>(sym * 11));
    uint32_t f2 = f0 + f1;
    f0 = f1;
    f1 = f2;
  }
  std::shuffle(b.begin(), b.end(), std::mt19937(7));
  return b;
}

const std::vector<named_input>& inputs() {
  static const std::vector<named_input> table = [] {
    std::vector<named_input> t;
    t.push_back({"empty", {}});
    t.push_back({"one byte", {0x41}});
    t.push_back({"two bytes", {0x41, 0x41}});
    t.push_back({"zero runs", zero_run_mix()});
    t.push_back({"incompressible", tarno_test::random_bytes(100000, 1)});
    t.push_back({"run", tarno_test::run_bytes(150000, 0x7F)});
    t.push_back({"text", tarno_test::text_bytes(120000)});
    t.push_back({"skewed", skewed_literals()});
    bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture("png/paris_icc_exif_xmp.png"));
    if (rows.size() > 200000) rows.resize(200000);
    t.push_back({"filtered rows", rows});
    // Mixed: text, noise, text again at a distance beyond the window.
    bytes mixed = tarno_test::text_bytes(40000);
    bytes noise = tarno_test::random_bytes(50000, 3);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    bytes again = tarno_test::text_bytes(40000);
    mixed.insert(mixed.end(), again.begin(), again.end());
    t.push_back({"mixed", mixed});
    return t;
  }();
  return table;
}

TEST(StreamRoundTrip, AllLevelsRawAndWrapped) {
  ASSERT_FALSE(inputs()[8].data.empty()) << "fixture image missing";
  for (const auto& in : inputs()) {
    for (int level = 0; level <= 9; ++level) {
      for (int wbits : {-15, 15}) {
        params p{level, wbits, 8, 0};
        uint32_t emitted = 0, measured = 0, bound = 0;
        bytes stream = one_shot(in.data, p, false, &emitted, &bound);
        one_shot(in.data, p, true, &measured);
        EXPECT_TRUE(inflates_to(stream, in.data, wbits > 0)) << in.name << " " << describe(p);
        EXPECT_EQ(measured, emitted) << in.name << " " << describe(p);
        EXPECT_LE(emitted, bound) << in.name << " " << describe(p);
      }
    }
  }
}

// Small windows and memory levels: blocks leave the window, the symbol buffer
// fills after a few symbols, level 0 must still fit its stored blocks.
TEST(StreamRoundTrip, WindowAndMemoryGeometries) {
  for (const auto& in : inputs()) {
    for (int level : {0, 1, 2, 4, 9}) {
      for (int wbits : {-9, -8, 10, -12}) {
        for (int mem : {1, 5, 9}) {
          params p{level, wbits, mem, level == 4 ? 1 : 0};
          uint32_t emitted = 0, measured = 0, bound = 0;
          bytes stream = one_shot(in.data, p, false, &emitted, &bound);
          one_shot(in.data, p, true, &measured);
          EXPECT_TRUE(inflates_to(stream, in.data, wbits > 0)) << in.name << " " << describe(p);
          EXPECT_EQ(measured, emitted) << in.name << " " << describe(p);
          EXPECT_LE(emitted, bound) << in.name << " " << describe(p);
        }
      }
    }
  }
}

// Level 0 with a full 32 KiB window and the smallest symbol buffer: stored blocks
// of almost the whole window must not overrun the pending output.
TEST(StreamRoundTrip, LevelZeroLargeStoredBlocksAtLowMemoryLevel) {
  bytes in = tarno_test::random_bytes(200000, 11);
  bytes text = tarno_test::text_bytes(200000);
  in.insert(in.end(), text.begin(), text.end());
  for (int mem : {1, 7, 8}) {
    params p{0, -15, mem, 0};
    uint32_t emitted = 0, measured = 0;
    bytes stream = one_shot(in, p, false, &emitted);
    one_shot(in, p, true, &measured);
    EXPECT_TRUE(inflates_to(stream, in, false)) << describe(p);
    EXPECT_EQ(measured, emitted) << describe(p);
  }
}

TEST(StreamRoundTrip, FilteredStrategyAndStrategiesThatParseLikeDefault) {
  for (const auto& in : inputs()) {
    for (int level = 0; level <= 9; ++level) {
      params def{level, -15, 9, 0};
      uint32_t def_size = 0;
      bytes def_stream = one_shot(in.data, def, false, &def_size);
      for (int strategy = 1; strategy <= 4; ++strategy) {
        if (strategy >= 2 && level % 3 != 0) continue;  // a few levels are enough there
        params p{level, -15, 9, strategy};
        uint32_t emitted = 0, measured = 0;
        bytes stream = one_shot(in.data, p, false, &emitted);
        if (strategy >= 2) {
          EXPECT_EQ(stream, def_stream) << in.name << " " << describe(p);
          continue;
        }
        one_shot(in.data, p, true, &measured);
        EXPECT_TRUE(inflates_to(stream, in.data, false)) << in.name << " " << describe(p);
        EXPECT_EQ(measured, emitted) << in.name << " " << describe(p);
      }
    }
  }
}

// Feeds the input in uneven pieces with the given flush between pieces, each call
// with out_chunk bytes of output space, repeated while it fills its output.
// Returns the stream (emitting) or total_out (measuring). Measuring still writes
// headers, trailers and flush markers, so it gets a real output area too.
bytes drive(const bytes& in, const params& p, bool measure, int mid_flush, size_t out_chunk, uint32_t* total) {
  stream_guard g(p);
  bytes out, buf(out_chunk);
  std::mt19937 rng(99);
  size_t pos = 0, calls = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    size_t take = std::min<size_t>(in.size() - pos, 1 + rng() % 9000);
    const int flush = pos + take == in.size() ? Z_FINISH : mid_flush;
    g.z.next_in = in.data() + pos;
    g.z.avail_in = static_cast<uint32_t>(take);
    do {
      g.z.next_out = buf.data();
      g.z.avail_out = static_cast<uint32_t>(out_chunk);
      r = measure ? sdefl::deflate_measure(&g.z, flush) : sdefl::deflate(&g.z, flush);
      if ((r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) || ++calls > 10000000) {
        ADD_FAILURE() << "deflate returned " << r << " after " << calls << " calls";
        return out;
      }
      if (!measure) out.insert(out.end(), buf.data(), g.z.next_out);
    } while (r == Z_OK && (g.z.avail_in != 0 || (!measure && g.z.avail_out == 0)));
    pos += take - g.z.avail_in;
  }
  *total = g.z.total_out;
  return out;
}

TEST(StreamRoundTrip, PiecewiseInputWithFlushes) {
  bytes in = tarno_test::text_bytes(60000);
  bytes noise = tarno_test::random_bytes(30000, 5);
  in.insert(in.end(), noise.begin(), noise.end());
  for (int level : {0, 1, 3, 6, 9}) {
    for (int wbits : {-15, 15}) {
      params p{level, wbits, 8, 0};
      uint32_t whole = 0;
      bytes reference = one_shot(in, p, false, &whole);
      for (int flush : {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK}) {
        // Room for the whole stream in every call: emitting and measuring make the same calls.
        uint32_t emitted = 0, measured = 0;
        bytes stream = drive(in, p, false, flush, 200000, &emitted);
        drive(in, p, true, flush, 200000, &measured);
        EXPECT_EQ(stream.size(), emitted);
        EXPECT_TRUE(inflates_to(stream, in, wbits > 0)) << describe(p) << " flush " << flush;
        EXPECT_EQ(measured, emitted) << describe(p) << " flush " << flush;
        if (flush == Z_NO_FLUSH) {
          EXPECT_EQ(stream, reference) << describe(p);
        }
      }
    }
  }
}

// Output space running out mid-call: without flushes the stream is the same as in
// one call; with flushes (room for a whole marker) it still inflates to the input.
TEST(StreamRoundTrip, SmallOutputAreas) {
  bytes in = tarno_test::text_bytes(30000);
  bytes noise = tarno_test::random_bytes(12000, 6);
  in.insert(in.end(), noise.begin(), noise.end());
  for (int level : {0, 2, 9}) {
    for (int wbits : {-15, 15}) {
      params p{level, wbits, 8, 0};
      uint32_t whole = 0, emitted = 0;
      bytes reference = one_shot(in, p, false, &whole);
      for (size_t chunk : {size_t(1), size_t(7)}) {
        EXPECT_EQ(drive(in, p, false, Z_NO_FLUSH, chunk, &emitted), reference) << describe(p) << " chunk " << chunk;
      }
      for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH}) {
        bytes stream = drive(in, p, false, flush, 64, &emitted);
        EXPECT_TRUE(inflates_to(stream, in, wbits > 0)) << describe(p) << " flush " << flush;
      }
    }
  }
}

// A copy taken after a flush (no open block) can go on emitting: source and copy
// finish with the same bytes, and both streams inflate to the whole input.
TEST(StreamCopy, CopyAfterFlushEmitsLikeTheSource) {
  bytes first = tarno_test::text_bytes(50000);
  bytes second = tarno_test::random_bytes(20000, 4);
  bytes tail = tarno_test::text_bytes(30000);
  second.insert(second.end(), tail.begin(), tail.end());
  bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  for (int level : {0, 2, 6, 9}) {
    for (int alloc : {1, 0}) {
      params p{level, 15, 8, 0};
      stream_guard src(p), other(p);
      bytes head(200000), rest_a(200000), rest_b(200000);
      src.z.next_in = first.data();
      src.z.avail_in = static_cast<uint32_t>(first.size());
      src.z.next_out = head.data();
      src.z.avail_out = static_cast<uint32_t>(head.size());
      ASSERT_EQ(sdefl::deflate(&src.z, Z_SYNC_FLUSH), Z_OK);
      head.resize(src.z.total_out);

      sdefl::z_stream copy;
      sdefl::z_stream* dest = &copy;
      if (alloc == 0) {
        // Dirty the destination first: the copy must not depend on its old contents.
        bytes junk = tarno_test::random_bytes(70000, 12);
        bytes sink(100000);
        other.z.next_in = junk.data();
        other.z.avail_in = static_cast<uint32_t>(junk.size());
        other.z.next_out = sink.data();
        other.z.avail_out = static_cast<uint32_t>(sink.size());
        sdefl::deflate(&other.z, Z_NO_FLUSH);
        dest = &other.z;
      }
      ASSERT_EQ(sdefl::deflateCopy(dest, &src.z, alloc), Z_OK);
      EXPECT_EQ(dest->total_out, src.z.total_out);

      for (auto [z, out] : {std::pair{&src.z, &rest_a}, std::pair{dest, &rest_b}}) {
        z->next_in = second.data();
        z->avail_in = static_cast<uint32_t>(second.size());
        z->next_out = out->data();
        z->avail_out = static_cast<uint32_t>(out->size());
        ASSERT_EQ(sdefl::deflate(z, Z_FINISH), Z_STREAM_END);
        out->resize(out->size() - z->avail_out);
      }
      EXPECT_EQ(rest_a, rest_b) << "level " << level << " alloc " << alloc;
      bytes stream = head;
      stream.insert(stream.end(), rest_b.begin(), rest_b.end());
      EXPECT_TRUE(inflates_to(stream, whole, true)) << "level " << level << " alloc " << alloc;
      if (alloc) {
        EXPECT_EQ(sdefl::deflateEnd(&copy), Z_OK);
      }
    }
  }
}

// The row-filter trial pattern: a master fed with measure-only Z_NO_FLUSH calls,
// a scratch copy (alloc 0, reused) finished with measure-only Z_FINISH per trial.
// Each trial must count exactly what emitting the whole input so far writes.
TEST(StreamCopy, MidBlockCopyMeasuresLikeFinishingTheSource) {
  bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture("png/paris_icc_exif_xmp.png"));
  ASSERT_GT(rows.size(), size_t(200000));
  rows.resize(200000);
  for (auto [level, strategy] : {std::pair{9, Z_FILTERED}, std::pair{1, Z_RLE}, std::pair{6, 0}}) {
    params p{level, -15, 9, strategy};
    stream_guard master(p);
    sdefl::z_stream scratch;
    ASSERT_EQ(sdefl::deflateCopy(&scratch, &master.z, 1), Z_OK);
    unsigned char dummy = 0;
    size_t pos = 0;
    int trial = 0;
    while (pos < rows.size()) {
      size_t take = std::min<size_t>(rows.size() - pos, 1537);  // a row of an RGB image
      if (trial++ % 13 == 0) {
        bytes prefix(rows.begin(), rows.begin() + static_cast<long>(pos + take));
        uint32_t emitted = 0;
        one_shot(prefix, p, false, &emitted);
        for (int t = 0; t < 2; ++t) {  // the second copy reuses the first one's buffers
          ASSERT_EQ(sdefl::deflateCopy(&scratch, &master.z, 0), Z_OK);
          scratch.next_in = rows.data() + pos;
          scratch.avail_in = static_cast<uint32_t>(take);
          scratch.next_out = &dummy;
          scratch.avail_out = 0xFFFFFFFFu;
          ASSERT_EQ(sdefl::deflate_measure(&scratch, Z_FINISH), Z_STREAM_END);
          EXPECT_EQ(scratch.total_out, emitted) << describe(p) << " at " << pos;
        }
      }
      master.z.next_in = rows.data() + pos;
      master.z.avail_in = static_cast<uint32_t>(take);
      master.z.next_out = &dummy;
      master.z.avail_out = 0xFFFFFFFFu;
      ASSERT_EQ(sdefl::deflate_measure(&master.z, Z_NO_FLUSH), Z_OK);
      EXPECT_EQ(master.z.avail_in, 0u);
      pos += take;
    }
    sdefl::deflateEnd(&scratch);
  }
}

}  // namespace
