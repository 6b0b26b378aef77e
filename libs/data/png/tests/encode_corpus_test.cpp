// Every PngSuite image re-encoded under every filter strategy, plain and interlaced: libpng sees
// the same visible pixels, pngcheck accepts the file, and the filter-type reader finds exactly the
// filters that were written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/encode_corpus_common.h"
#include "tests/support/test_support.h"

namespace {

TEST(EncodeCorpus, PngSuiteUnderEveryStrategy) {
  std::vector<std::string> files = tarno_test::list_files(tarno_test::fixture_dir("png/pngsuite"), ".png");
  ASSERT_GT(files.size(), 150u);
  std::vector<uint32_t> strategies;
  for (uint32_t s = 0; s < mirnpng::filter::count; ++s) strategies.push_back(s);
  encode_corpus::run(files, strategies, {0, 1});
}

}  // namespace
