// Damaged input: broken files, truncations and byte flips give an error code (or, for damage in
// a skipped chunk, the same pixels), never a crash or a hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

uint32_t decode(const bytes& file, bytes& px) {
  px.clear();
  uint32_t w = 0, h = 0;
  return mirnpng::decode(px, w, h, file);
}

// libpng judges broken files: what it refuses we refuse, what both read reads the same.
void agrees_with_libpng(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const std::string base = f.substr(f.rfind('/') + 1);
    const bytes file = tarno_test::read_file(f);
    bytes px, ref;
    uint32_t code = decode(file, px);
    uint32_t rw, rh;
    const bool libpng_ok = png_fixtures::libpng_rgba8(file, ref, rw, rh);
    if (code) {
      EXPECT_TRUE(px.empty()) << f;
    }
    // Kept on purpose: IDAT chunks with another chunk between them are joined; a tRNS before
    // PLTE in an RGB file still gives the colour key (libpng drops it).
    if (base == "x_consecutive_idat.png" || base == "circle_trns_before_plte.png") continue;
    if (!libpng_ok) {
      EXPECT_NE(code, 0u) << f;
    } else if (code == 0) {
      EXPECT_EQ(px, ref) << f;
    }
  }
}

TEST(MirnpngRobust, BrokenFixturesAgreeWithLibpng) {
  std::vector<std::string> files = tarno_test::list_files(tarno_test::fixture_dir("broken/png"), ".png");
  ASSERT_GT(files.size(), 20u);
  agrees_with_libpng(files);
}

TEST(MirnpngRobust, BrokenCorpusAgreesWithLibpng) {
  TARNO_NEEDS_CORPUS();
  std::vector<std::string> files = tarno_test::list_files(tarno_test::corpus_dir("png-broken"), ".png");
  ASSERT_GT(files.size(), 20u);
  agrees_with_libpng(files);
}

// Small files of every colour type, interlaced and not, with ancillary chunks.
const char* kSamples[] = {"pngsuite/basi0g01.png", "pngsuite/basn2c16.png", "pngsuite/basi3p04.png",
                          "pngsuite/basi6a08.png", "pngsuite/tbbn0g04.png", "pngsuite/ct1n0g04.png"};

TEST(MirnpngRobust, EveryTruncationFails) {
  for (const char* name : kSamples) {
    bytes file = tarno_test::read_file(tarno_test::fixture(std::string("png/") + name));
    ASSERT_FALSE(file.empty()) << name;
    bytes px;
    ASSERT_EQ(decode(file, px), 0u) << name;
    for (size_t n = 0; n < file.size(); ++n) {
      bytes cut(file.begin(), file.begin() + n);
      EXPECT_NE(decode(cut, px), 0u) << name << " cut at " << n;
    }
  }
}

// Byte ranges of the signature and of the chunks whose damage cannot be ignored.
std::vector<std::pair<size_t, size_t>> guarded_ranges(const bytes& file) {
  std::vector<std::pair<size_t, size_t>> ranges = {{0, 8}};
  size_t at = 8;
  while (at + 12 <= file.size()) {
    size_t total = size_t(mirnpng_read32(&file[at])) + 12;
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    if (type == "IHDR" || type == "IDAT" || type == "IEND" || type == "PLTE") ranges.push_back({at, total});
    at += total;
  }
  return ranges;
}

TEST(MirnpngRobust, ByteFlips) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  size_t accepted = 0, trials = 0;
  for (const char* name : kSamples) {
    bytes file = tarno_test::read_file(tarno_test::fixture(std::string("png/") + name));
    bytes good;
    ASSERT_EQ(decode(file, good), 0u) << name;
    const auto ranges = guarded_ranges(file);
    for (int t = 0; t < 1000; ++t) {
      bytes damaged = file;
      const int flips = 1 + int(next() % 3);
      // Odd trials damage anything (no crash, no hang); even trials only the guarded chunks,
      // whose damage must fail the file or leave its pixels as they were.
      const bool guarded = t % 2 == 0;
      for (int k = 0; k < flips; ++k) {
        size_t pos = next() % damaged.size();
        if (guarded) {
          const auto& r = ranges[next() % ranges.size()];
          pos = r.first + next() % r.second;
        }
        damaged[pos] ^= (unsigned char)(1 + next() % 255);
      }
      bytes px;
      const uint32_t code = decode(damaged, px);
      ++trials;
      if (code) {
        EXPECT_TRUE(px.empty());
      } else {
        ++accepted;
        if (guarded) {
          EXPECT_EQ(px, good) << name << " trial " << t;
        }
      }
    }
  }
  EXPECT_LT(accepted, trials / 4);
}

}  // namespace
