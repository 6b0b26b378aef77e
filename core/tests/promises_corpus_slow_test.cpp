// The promises of tarno to users' files, each on every road, over the whole corpus: the table is
// drawn and judged by promises.py (libpng through png_shown, PIL, Little CMS through PIL, djpeg);
// this test finds the PNGs libpng refuses, which count as damaged, and runs the script with the
// built executables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/png/tests/png_e2e_support.h"

namespace {

using png_e2e::quoted;

TEST(PromisesCorpusSlow, EveryPromiseOnEveryRoad) {
  TARNO_NEEDS_CORPUS();
  namespace fs = std::filesystem;
  const std::string corpus = tarno_test::corpus_dir();
  tarno_test::temp_dir scratch;
  // TARNO_PROMISES_WORK keeps the runs in a folder of one's own and reuses them on the next call
  // (for working on the judge).
  const char* kept = std::getenv("TARNO_PROMISES_WORK");
  const std::string work = kept && *kept ? kept : scratch.path;
  std::string damaged;
  size_t pngs = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".png" && ext != ".PNG")) continue;
    ++pngs;
    const tarno_test::bytes data = tarno_test::read_file(e.path().string());
    if (!png_e2e::libpng_reads(data)) damaged += fs::relative(e.path(), corpus).string() + "\n";
  }
  ASSERT_GT(pngs, 0u) << "no PNG in " << corpus;
  fs::create_directories(work + "/runs");
  const std::string list = work + "/damaged.txt";
  ASSERT_TRUE(tarno_test::write_file(list, tarno_test::bytes(damaged.begin(), damaged.end())));

  std::string out, err;
  const int code = tarno_test::run_command(
      std::string(tarno_test::system_python()) + " " +
          quoted(tarno_test::source_dir() + "/core/tests/promises.py") + " --tarno " + quoted(png_e2e::tarno_exe()) +
          " --corpus " + quoted(corpus) + " --work " + quoted(work + "/runs") + " --damaged " + quoted(list) +
          " --png-shown " + quoted(fs::path(png_e2e::tarno_exe()).parent_path().string() + "/png_shown") +
          (kept && *kept ? " --reuse" : ""),
      &out, &err);
  std::cout << out;
  EXPECT_EQ(code, 0) << out << err;
}

}  // namespace
