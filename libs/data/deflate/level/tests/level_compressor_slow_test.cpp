#include <gtest/gtest.h>

#include "libs/data/deflate/level/level_compressor.h"
#include "tests/support/test_support.h"

using namespace levelc;
using tarno_test::bytes;

// Several MiB of mixed data (filtered photo rows, palette rows, text, a run): many blocks,
// window slides and block-end cuts, at every level, inflated back by zlib.
TEST(LevelCompressorSlow, SeveralMiBAtEveryLevel) {
  TARNO_NEEDS_CORPUS();
  bytes in = tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/kodim02.png"));
  ASSERT_FALSE(in.empty());
  for (const char* png : {"png/paletted_photo_2048.png", "png/lorem_ipsum_screenshot.png"}) {
    bytes rows = tarno_test::png_idat_inflated(tarno_test::corpus_dir(png));
    ASSERT_FALSE(rows.empty()) << png;
    in.insert(in.end(), rows.begin(), rows.begin() + std::min<size_t>(rows.size(), 1500000));
  }
  bytes text = tarno_test::text_bytes(700000);
  in.insert(in.end(), text.begin(), text.end());
  bytes run = tarno_test::run_bytes(100000, 0);
  in.insert(in.end(), run.begin(), run.end());
  for (int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89}) {
    level_compressor* c = alloc_level_compressor(level);
    ASSERT_NE(c, nullptr);
    bytes out(level_zlib_bound(c, in.size()));
    size_t n = level_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
    free_level_compressor(c);
    ASSERT_GT(n, 0u) << level;
    bytes back;
    ASSERT_TRUE(tarno_test::zlib_inflate_wrapped(out.data(), n, back)) << level;
    EXPECT_TRUE(back == in) << level;
  }
}
