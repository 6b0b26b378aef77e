// "-resize=" on JPEGs through the built executable: the long side becomes the target and the short
// side keeps the source's shape, rounded as the PNG road rounds it; a short side of one pixel stays
// one pixel (the lossy road decodes and resizes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include "core/jpg/tests/lossy_fixtures.h"

using namespace tarno_test;
using namespace lossy_fixture;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

TEST(JpegResizeShapes, TheSourcesShapeIsKept) {
  if (access(tarno().c_str(), X_OK) != 0) GTEST_SKIP() << "tarno not built at " << tarno();
  temp_dir dir;
  const std::string app = dir.file("app");
  mkdir(app.c_str(), 0755);
  struct row {
    int w, h;
    bool subsample;
    int new_w, new_h;
  } rows[] = {
      {1000, 1, false, 100, 1},
      {1, 1000, false, 1, 100},
      {1000, 1, true, 100, 1},  // 4:2:0: the decoder's scaling meets a chroma plane of one sample
      {1, 1000, true, 1, 100},
      // The short side as the source's size gives it, whatever the decoder's scaled size rounds
      // away: 166 / 873 x 100 = 19.01, 767 / 1024 x 100 = 74.9, 171 / 214 x 100 = 79.9.
      {873, 166, false, 100, 19},
      {166, 873, true, 19, 100},
      {1024, 767, true, 100, 75},
      {214, 171, false, 100, 80},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + (r.subsample ? " 4:2:0" : " 4:4:4"));
    const bytes source = encode(photo(r.w, r.h), r.w, r.h, 90, r.subsample);
    ASSERT_FALSE(source.empty());
    const std::string f = dir.file("s.jpg");
    ASSERT_TRUE(write_file(f, source));
    std::string out, err;
    EXPECT_EQ(run_command("LOCALAPPDATA='" + app + "' '" + tarno() + "' -resize=100 '" + f + "'", &out, &err), 0);
    const frame fr = read_frame(read_file(f));
    EXPECT_EQ(fr.width, r.new_w);
    EXPECT_EQ(fr.height, r.new_h);
  }
}

}  // namespace
