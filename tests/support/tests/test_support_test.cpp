// The safety net under every file-reading test: where the fixtures and the corpus are looked for,
// and that a missing file or an empty list fails the test instead of passing it empty.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, clears) an environment variable for the scope, then puts it back.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TestSupport, FixturesAreInTheRepository) {
  EXPECT_EQ(tarno_test::fixture_dir(), tarno_test::source_dir() + "/tests/fixtures");
  EXPECT_TRUE(fs::is_regular_file(tarno_test::fixture("jpeg/hopper.jpg")));
  EXPECT_TRUE(fs::is_regular_file(tarno_test::fixture_dir() + "/SOURCES.md"));
  EXPECT_GT(tarno_test::list_files(tarno_test::fixture_dir("png"), ".png").size(), 150u);
}

TEST(TestSupport, MissingFilesFailTheTest) {
  EXPECT_NONFATAL_FAILURE(tarno_test::fixture("png/no_such_file.png"), "no_such_file.png");
  EXPECT_NONFATAL_FAILURE(tarno_test::fixture_dir("no_such_folder"), "no_such_folder");
  tarno_test::temp_dir empty;
  std::vector<std::string> files;
  EXPECT_NONFATAL_FAILURE(files = tarno_test::list_files(empty.path), "no files under");
  EXPECT_TRUE(files.empty());
  tarno_test::write_file(empty.file("notes.txt"), {'x'});
  EXPECT_NONFATAL_FAILURE(files = tarno_test::list_files(empty.path, ".png"), "no files ending in .png");
  EXPECT_EQ(tarno_test::list_files(empty.path).size(), 1u);
  tarno_test::bytes rows;
  EXPECT_NONFATAL_FAILURE(rows = tarno_test::png_idat_inflated(empty.file("missing.png")), "missing.png");
  EXPECT_TRUE(rows.empty());
  EXPECT_NONFATAL_FAILURE(rows = tarno_test::png_idat_inflated(empty.file("notes.txt")), "notes.txt");
  EXPECT_FALSE(tarno_test::png_idat_inflated(tarno_test::fixture("png/pil_hopper.png")).empty());
}

TEST(TestSupport, CorpusFolderFromTheEnvironment) {
  {
    scoped_env env("TARNO_CORPUS", "/somewhere/corpus");
    EXPECT_EQ(tarno_test::corpus_dir(), "/somewhere/corpus");
    EXPECT_FALSE(tarno_test::corpus_available());
    EXPECT_NE(tarno_test::corpus_missing_message().find("/somewhere/corpus"), std::string::npos);
    EXPECT_NONFATAL_FAILURE(tarno_test::corpus_dir("png"), "TARNO_NEEDS_CORPUS");
  }
  {
    // Relative to the project root: the fixtures stand in for a corpus here.
    scoped_env env("TARNO_CORPUS", "tests/fixtures");
    EXPECT_EQ(tarno_test::corpus_dir(), tarno_test::source_dir() + "/tests/fixtures");
    EXPECT_TRUE(tarno_test::corpus_available());
    EXPECT_TRUE(fs::is_regular_file(tarno_test::corpus_dir("jpeg/hopper.jpg")));
  }
  scoped_env env("TARNO_CORPUS", "");
  EXPECT_EQ(tarno_test::corpus_dir(), tarno_test::source_dir() + "/../shared/corpus");
}

TEST(TestSupport, CiIsTakenFromTheEnvironment) {
  struct row {
    const char* value;
    bool ci;
  } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"true", true}, {"1", true}};
  for (const row& r : rows) {
    scoped_env env("CI", r.value);
    EXPECT_EQ(tarno_test::in_ci(), r.ci) << (r.value ? r.value : "(unset)");
  }
}

void needs_corpus() { TARNO_NEEDS_CORPUS(); }

// Under CI a missing corpus fails the test instead of skipping it.
TEST(TestSupport, MissingCorpusFailsUnderCi) {
  scoped_env corpus("TARNO_CORPUS", "/somewhere/corpus");
  scoped_env ci("CI", "true");
  EXPECT_FATAL_FAILURE(needs_corpus(), "needs the shared image corpus");
}

}  // namespace
