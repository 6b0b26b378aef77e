// The scan search's probes run on several threads in a single-file run (512 x 512 pixels is the
// least that uses them): same bytes as on one.
#include <gtest/gtest.h>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"

using namespace tarno_test;

TEST(ScanSearchThreads, SameBytesOnAnyThreadCount) {
  temp_dir dir;
  const std::string src = fixture("jpeg/tower_444.jpg");
  bytes first;
  for (int threads : {1, 2, 8}) {
    const std::string f = jpeg_test::copy_to(dir, src, "p.jpg");
    file_flags ff = jpeg_test::lossless_flags(f, 2, 4);
    ff.single_file = 1;
    ff.thread_count = uint8_t(threads);
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    const bytes out = read_file(f);
    EXPECT_LT(out.size(), read_file(src).size());
    if (first.empty())
      first = out;
    else
      EXPECT_EQ(out, first) << threads << " threads";
  }
  EXPECT_EQ(jpeg_test::judge("same '" + src + "' '" + dir.file("p.jpg") + "'"), 0);
}
