// The default (lossy) mode over every JPEG of the corpus, through the built executable run on a
// whole folder: at every effort and at a few qualities, never larger than the source or than
// "-lossless" at the same effort, decodable without a message, the same size in pixels and close
// to the source; and the same bytes whatever the process level.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "core/jpg/tests/jpeg_test_support.h"

using namespace tarno_test;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

// The corpus JPEGs the library can decode (12-bit, lossless-process and DNL files it cannot).
std::vector<std::string> readable_corpus() {
  std::vector<std::string> out;
  for (const std::string& src : list_files(corpus_dir("jpeg"), ".jpg"))
    if (run_command("djpeg '" + src + "' > /dev/null 2>&1") == 0) out.push_back(src);
  return out;
}

// Numbered copies of `files` in a fresh folder; returns the "source<TAB>copy" list.
std::string copy_all(const std::vector<std::string>& files, const std::string& folder) {
  run_command("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
  std::string pairs;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string copy = folder + '/' + std::to_string(i) + ".jpg";
    write_file(copy, read_file(files[i]));
    pairs += files[i] + "\t" + copy + "\n";
  }
  return pairs;
}

class LossyCorpusSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNO_NEEDS_CORPUS();
    files = readable_corpus();
    ASSERT_FALSE(files.empty()) << "no readable JPEG under " << corpus_dir("jpeg");
    if (access(tarno().c_str(), X_OK) != 0) GTEST_SKIP() << "tarno not built at " << tarno();
  }
  int run(const std::string& options, const std::string& folder) {
    std::string out, err;
    const int rc = run_command("LOCALAPPDATA='" + dir.file("app") + "' '" + tarno() + "' " + options + " '" + folder + "'",
                               &out, &err);
    EXPECT_EQ(out + err, "") << options;
    return rc;
  }
  std::vector<std::string> files;
  temp_dir dir;
};

TEST_F(LossyCorpusSlow, EveryEffortAndQuality) {
  // PSNR floors per quality: for every changed file, and for their mean. The lowest files are
  // 32 x 32 test patterns of sharp colour detail whose 4:2:0 source layout is kept.
  // Never larger than "-lossless" at the same effort either.
  struct row {
    const char* options;
    double floor, mean;
    const char* lossless;
  } rows[] = {
      {"-jpg-s0", 20.5, 50, "-jpg-s0"}, {"-jpg-s1", 20.5, 50, "-jpg-s1"}, {"-jpg-s2", 20.5, 50, "-jpg-s2"},
      {"-jpg-s3", 20.5, 50, "-jpg-s3"}, {"-jpg-s4", 20.5, 50, "-jpg-s4"}, {"", 20.5, 50, ""},
      {"-q=60", 19, 42, ""},            {"-q=80", 20, 45, ""},            {"-q=95", 21, 55, ""},
  };
  for (const row& r : rows) {
    const std::string folder = dir.file("c"), reference = dir.file("l");
    const std::string pairs = copy_all(files, folder);
    copy_all(files, reference);
    EXPECT_EQ(run(r.options, folder), 0) << r.options;
    EXPECT_EQ(run(std::string("-lossless ") + r.lossless, reference), 0) << r.options;
    for (size_t i = 0; i < files.size(); ++i) {
      const size_t size = read_file(folder + '/' + std::to_string(i) + ".jpg").size();
      EXPECT_LE(size, read_file(files[i]).size()) << r.options << " " << files[i];
      EXPECT_LE(size, read_file(reference + '/' + std::to_string(i) + ".jpg").size()) << r.options << " " << files[i];
    }
    write_file(dir.file("pairs.txt"), bytes(pairs.begin(), pairs.end()));
    std::string out;
    EXPECT_EQ(jpeg_test::judge("lossy_many '" + dir.file("pairs.txt") + "' " + std::to_string(r.floor) + " " +
                                   std::to_string(r.mean),
                               &out),
              0)
        << r.options << "\n"
        << out;
  }
}

TEST_F(LossyCorpusSlow, ProcessLevelsGiveTheSameBytes) {
  for (const char* options : {"", "-jpg-s4"}) {
    const std::string a = dir.file("a"), b = dir.file("b");
    copy_all(files, a);
    copy_all(files, b);
    EXPECT_EQ(run(std::string(options) + " -process=4", a), 0);
    EXPECT_EQ(run(std::string(options) + " -process=1", b), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = std::to_string(i) + ".jpg";
      EXPECT_EQ(read_file(a + '/' + name), read_file(b + '/' + name)) << options << " " << files[i];
    }
  }
}

}  // namespace
