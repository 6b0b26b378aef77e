// The posterise fallback of the driver: when the posterised result is larger than the source, the
// quick lossless search runs on the pixels as they were just before posterising, so a resize (or
// an sRGB conversion) is kept. Automatic mode reaches posterising only through the mode choice, so
// the record is preset to mode 2 here; previews make the would-be result visible whatever its size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/png/optimize_png.h"
#include "core/png/tests/png_e2e_support.h"

namespace {

using namespace png_e2e;
using tarno_test::read_file;
using tarno_test::temp_dir;
using tarno_test::write_file;

file_flags record_for(const std::string& path, int mode, int resize, bool preview) {
  default_flags df;
  set_default_flags(&df);
  df.preview = preview ? 1 : 0;
  df.resize_target = int16_t(resize);
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(read_file(path).size()));
  ff.mode = uint8_t(mode);
  return ff;
}

// Stripes of two colours as a 1-bit palette image, compressed hard: nothing posterised beats it.
bytes tiny_stripes(uint32_t w, uint32_t h) {
  bytes plte = {250, 250, 250, 10, 60, 140};
  bytes rows;
  const uint32_t stride = (w + 7) / 8;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t b = 0; b < stride; ++b) rows.push_back(((b + y / 8) & 1) ? 0xFF : 0x00);
  return build_png(w, h, 1, 3, rows, {ref("PLTE", plte), ref("IDAT")}, 9);
}

bytes noisy_photo(uint32_t w, uint32_t h) {
  uint32_t seed = 11;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
                     p[0] = uint8_t(x + lcg(seed) % 9), p[1] = uint8_t(y * 2 + lcg(seed) % 9);
                     p[2] = uint8_t((x + y) / 2 + lcg(seed) % 9), p[3] = 255;
                   })),
                   {});
}

class PosterizeFallback : public ::testing::Test {
 public:
  temp_dir td;
  std::string app = td.file("appdata");
  void SetUp() override {
    std::filesystem::create_directories(app);
    setenv("LOCALAPPDATA", app.c_str(), 1);
  }
  void TearDown() override { unsetenv("LOCALAPPDATA"); }
};

TEST_F(PosterizeFallback, KeepsTheResize) {
  const bytes src = tiny_stripes(256, 128);
  const std::string f = td.file("stripes.png");
  ASSERT_TRUE(write_file(f, src));

  // Mode 2 with a resize: the posterised 64 x 32 image is larger than the tiny source.
  file_flags ff = record_for(f, 2, 64, true);
  optimize_png(f, &ff);
  ASSERT_EQ(ff.status, 0);
  EXPECT_EQ(ff.mode, 1) << "the posterised result won";
  EXPECT_EQ(read_file(f), src) << "a preview never touches the source";
  const std::string fallback = td.file("fallback.png");
  ASSERT_TRUE(std::filesystem::copy_file(app + "/temp-result-png.png", fallback));
  const header h = header_of(read_file(fallback));
  EXPECT_EQ(h.width, 64u);
  EXPECT_EQ(h.height, 32u);

  // The same resize in lossless mode: the fallback must show exactly these pixels.
  file_flags lossless = record_for(f, 1, 64, true);
  optimize_png(f, &lossless);
  ASSERT_EQ(lossless.status, 0);
  const std::string reference = td.file("reference.png");
  ASSERT_TRUE(std::filesystem::copy_file(app + "/temp-result-png.png", reference));
  EXPECT_EQ(judge("same_many " + quoted(pair_list(td, "pairs.txt", {{reference, fallback}})) + " alpha-free"), 0);
}

TEST_F(PosterizeFallback, NotTakenWhenPosterisingPays) {
  const bytes src = noisy_photo(200, 120);
  const std::string f = td.file("photo.png");
  ASSERT_TRUE(write_file(f, src));
  file_flags ff = record_for(f, 2, 0, false);
  optimize_png(f, &ff);
  ASSERT_EQ(ff.status, 0);
  EXPECT_EQ(ff.mode, 2);
  const bytes res = read_file(f);
  EXPECT_LT(res.size(), src.size());
  EXPECT_EQ(header_of(res).width, 200u);
  const std::string copy = td.file("src.png");
  ASSERT_TRUE(write_file(copy, src));
  EXPECT_EQ(judge("decodes_many " + quoted(pair_list(td, "pairs.txt", {{copy, f}}))), 0);
}

}  // namespace
