// Large inputs through the stream deflater: several MiB of filtered rows, text
// and noise, inflated back with the system zlib.
#include <gtest/gtest.h>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "libs/data/deflate/stream/tests/stream_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace stream_test;

TEST(StreamRoundTrip, SeveralMebibytes) {
  bytes in;
  bytes rows = tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/kodim02.png"));
  in.insert(in.end(), rows.begin(), rows.end());
  bytes text = tarno_test::text_bytes(2000000);
  in.insert(in.end(), text.begin(), text.end());
  bytes noise = tarno_test::random_bytes(1000000, 8);
  in.insert(in.end(), noise.begin(), noise.end());
  ASSERT_GT(in.size(), size_t(3) << 20);
  for (int level : {0, 1, 2, 6, 9}) {
    params p{level, 15, 9, level == 9 ? 1 : 0};
    uint32_t emitted = 0, measured = 0, bound = 0;
    bytes stream = one_shot(in, p, false, &emitted, &bound);
    one_shot(in, p, true, &measured);
    EXPECT_TRUE(inflates_to(stream, in, true)) << describe(p);
    EXPECT_EQ(measured, emitted) << describe(p);
    EXPECT_LE(emitted, bound) << describe(p);
  }
}

}  // namespace
