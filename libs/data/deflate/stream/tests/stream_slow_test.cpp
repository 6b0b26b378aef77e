// Large inputs through the stream deflater: several MiB of filtered rows, text
// and noise, inflated back with the system zlib; and the compression ratio
// against the system zlib on a fixed set of filtered rows and text.
#include <gtest/gtest.h>
#include <zlib.h>  // the system deflater as the yardstick

#include "libs/data/deflate/stream/stream_deflate.h"
#include "libs/data/deflate/stream/tests/stream_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace stream_test;

// The input joins a corpus image's inflated rows, 2,000,000 bytes of text and 1,000,000 random
// bytes; the size check requires more than 3 << 20 = 3,145,728 bytes, so the rows must add more
// than 145,728.
TEST(StreamRoundTrip, SeveralMebibytes) {
  TARNO_NEEDS_CORPUS();
  bytes in;
  bytes rows = tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/kodim02.png"));
  in.insert(in.end(), rows.begin(), rows.end());
  bytes text = tarno_test::text_bytes(2000000);
  in.insert(in.end(), text.begin(), text.end());
  bytes noise = tarno_test::random_bytes(1000000, 8);
  in.insert(in.end(), noise.begin(), noise.end());
  ASSERT_GT(in.size(), size_t(3) << 20);
  for (int level : {0, 1, 2, 6, 9}) {
    // Window bits 15 give a zlib-wrapped stream at memory level 9; only level 9 runs with strategy
    // 1, the other levels with 0.
    params p{level, 15, 9, level == 9 ? 1 : 0};
    uint32_t emitted = 0, measured = 0, bound = 0;
    bytes stream = one_shot(in, p, false, &emitted, &bound);
    one_shot(in, p, true, &measured);
    EXPECT_TRUE(inflates_to(stream, in, true)) << describe(p);
    EXPECT_EQ(measured, emitted) << describe(p);
    EXPECT_LE(emitted, bound) << describe(p);
  }
}

// Compresses with the system zlib as a raw stream (window bits -15, memory level 8) into a
// deflateBound-sized buffer, so one Z_FINISH call must end it, and returns total_out. EXPECT is
// used instead of ASSERT so the function can still return a value.
size_t system_size(const bytes& in, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

// Sizes are summed over the five images and the 1,000,000 bytes of text before the comparison, so
// one input may lose by more than 1% if others make up for it; a reference total of 2,000,000
// bytes allows up to 2,020,000.
TEST(StreamRatio, WithinOnePercentOfSystemZlibAtLevelsSixAndNine) {
  TARNO_NEEDS_CORPUS();
  std::vector<bytes> set;
  for (const char* name : {"png/kodim23.png", "png/lorem_ipsum_screenshot.png", "png/pil_hopper.png",
                           "png/exoplanet_diagram_indexed.png", "png/kodim03_grey_cicp.png"}) {
    set.push_back(tarno_test::png_idat_inflated(tarno_test::corpus_dir(name)));
    ASSERT_FALSE(set.back().empty()) << name;
  }
  set.push_back(tarno_test::text_bytes(1000000));
  for (int level : {6, 9}) {
    for (int strategy : {0, Z_FILTERED}) {
      uint64_t ours = 0, reference = 0;
      for (const bytes& in : set) {
        params p{level, -15, 8, strategy};
        uint32_t emitted = 0, bound = 0;
        bytes stream = one_shot(in, p, false, &emitted, &bound);
        EXPECT_LE(emitted, bound);
        EXPECT_TRUE(inflates_to(stream, in, false)) << describe(p);
        ours += emitted;
        reference += system_size(in, level, strategy);
      }
      EXPECT_LE(static_cast<double>(ours), 1.01 * static_cast<double>(reference))
          << "level " << level << " strategy " << strategy << ": " << ours << " vs " << reference;
    }
  }
}

}  // namespace
