// The whole JPEG corpus at the other strip levels and efforts (the scan search on every file): the
// same quantised coefficients as libjpeg reads them, and the same pixels.
#include <gtest/gtest.h>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_coefficients.h"
#include "core/jpg/tests/jpeg_test_support.h"

using namespace tarno_test;

namespace {

TEST(LosslessTranscodeSlow, CorpusAtEveryStripLevel) {
  TARNO_NEEDS_CORPUS();
  struct row {
    // Each row runs the whole corpus once, in its own temporary directory, at one strip level and
    // effort.
    int strip, effort;
  } rows[] = {{2, 4}, {0, 2}, {1, 3}};
  for (const row& r : rows) {
    temp_dir dir;
    std::string pairs;
    int done = 0;
    for (const std::string& src : list_files(corpus_dir("jpeg"), ".jpg")) {
      // Files djpeg cannot decode are skipped and not counted in `done`.
      if (run_command("djpeg '" + src + "' > /dev/null 2>&1") != 0) continue;
      const std::string f = jpeg_test::copy_to(dir, src, std::to_string(done++) + ".jpg");
      file_flags ff = jpeg_test::lossless_flags(f, r.strip, r.effort);
      optimize_jpeg(f, &ff);
      const bytes once = read_file(f), orig = read_file(src);
      // Status 2 is accepted only at strip level 2, and the file must then be left byte-identical;
      // it stays out of the pixel comparison.
      if (ff.status == 2) {
        EXPECT_EQ(r.strip, 2) << src;
        EXPECT_EQ(once, orig) << src;
        continue;
      }
      EXPECT_EQ(ff.status, 0) << src;
      EXPECT_LE(once.size(), orig.size()) << src;
      EXPECT_EQ(jpeg_test::coefficient_difference(jpeg_test::read_coefficients(src), jpeg_test::read_coefficients(f)),
                "")
          << src;
      pairs += src + "\t" + f + "\n";
      // A second run on the output must leave it unchanged.
      file_flags again = jpeg_test::lossless_flags(f, r.strip, r.effort);
      optimize_jpeg(f, &again);
      EXPECT_EQ(read_file(f), once) << "second run changed " << src;
    }
    // `done` also counts the files left with status 2.
    EXPECT_GT(done, 60) << "strip " << r.strip << " effort " << r.effort;
    write_file(dir.file("pairs.txt"), bytes(pairs.begin(), pairs.end()));
    std::string out;
    // One judge call compares the pixels of every source and output pair listed; exit status 0 is
    // required.
    EXPECT_EQ(jpeg_test::judge("same_many '" + dir.file("pairs.txt") + "'", &out), 0)
        << "strip " << r.strip << " effort " << r.effort << "\n" << out;
  }
}

}  // namespace
