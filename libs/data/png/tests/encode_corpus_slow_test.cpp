// The corpus round trip over the larger images (photos, screenshots, icons, 16-bit and palette
// files): every strategy without interlace, and the default strategy interlaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/encode_corpus_common.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> large_images() {
  std::vector<std::string> files;
  for (const std::string& f : tarno_test::list_files(tarno_test::corpus_dir("png"), ".png"))
    if (f.find("/pngsuite/") == std::string::npos) files.push_back(f);
  return files;
}

TEST(EncodeCorpusSlow, LargeImagesUnderEveryStrategy) {
  TARNO_NEEDS_CORPUS();
  std::vector<std::string> files = large_images();
  ASSERT_FALSE(files.empty());
  std::vector<uint32_t> strategies;
  for (uint32_t s = 0; s < mirnpng::filter::count; ++s) strategies.push_back(s);
  encode_corpus::run(files, strategies, {0});
}

TEST(EncodeCorpusSlow, LargeImagesInterlaced) {
  TARNO_NEEDS_CORPUS();
  const std::vector<std::string> files = large_images();
  ASSERT_FALSE(files.empty());
  encode_corpus::run(files, {mirnpng::filter::least_entropy, mirnpng::filter::running_rle_short}, {1});
}

}  // namespace
