/*
 * Encodes quantised images with encode_quantized_png and reads the result back with libpng's
 * simplified API, which turns any colour type into RGBA 8-bit. check_encode rebuilds the expected
 * pixels by calling quantize_to_palette on the same image, palette size and quality, then compares
 * them pixel by pixel and checks that PLTE holds exactly the slots that call returned. The tests
 * run it on synthetic images, on one with many transparent colours and on corpus pictures, and
 * also check the palette size the encode chooses when a resize target is set.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

#include "core/png/palette_quantiser.h"
#include "core/png/tests/quantiser_fixtures.h"

namespace {

using namespace quant_fixtures;

// libpng's reading of a PNG: its IHDR colour type and its pixels as RGBA 8-bit.
struct decoded {
  bool ok = false;
  int colour_type = -1;
  uint32_t width = 0, height = 0;
  bytes rgba;
};

decoded libpng_decode(const bytes& png) {
  decoded d;
  // The colour type is read straight from the IHDR data: an 8-byte signature, 4-byte length,
  // 4-byte type, then width and height (8 bytes) and bit depth put it at offset 25, so at least 26
  // bytes are needed.
  if (png.size() < 26) return d;
  d.colour_type = png[25];
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return d;
  // The format is set after begin_read and before PNG_IMAGE_SIZE, which sizes the buffer from it:
  // width x height x 4.
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return d;
  }
  d.width = img.width;
  d.height = img.height;
  d.ok = true;
  return d;
}

file_flags flags_for(const image& im, uint8_t quality) {
  file_flags ff{};
  ff.width = im.width;
  ff.height = im.height;
  ff.pixel_count = uint32_t(im.pixels());
  ff.palette_size = 256;
  ff.quality = quality;
  ff.mode = 3;
  ff.png_effort = 255;
  ff.thread_count = 2;
  return ff;
}

// The encode of the quantised image decodes, in libpng, to exactly the quantised pixels:
// palette colour of each index, fully transparent entries as 0, 0, 0, 0.
void check_encode(const image& im, uint8_t quality, int stored, uint16_t palette_size = 256) {
  file_flags ff = flags_for(im, quality);
  ff.palette_size = palette_size;
  bytes out = {1, 2, 3};  // emptied by the encode
  encode_quantized_png(out, im.rgba.data(), stored, &ff);
  ASSERT_EQ(ff.status, 0);
  EXPECT_EQ(ff.palette_size, palette_size) << "no resize: the palette size stays";

  bytes indices(im.pixels()), palette(1024);
  // The palette buffer holds up to 256 entries of 4 bytes, and the return value divided by 4 gives
  // the slot count, e.g. 64 for 256.
  const int slots = quantize_to_palette(im.rgba.data(), indices.data(), palette.data(), im.width, im.height,
                                        palette_size, quality, 0, 0) / 4;
  decoded d = libpng_decode(out);
  ASSERT_TRUE(d.ok) << "libpng cannot read the result";
  EXPECT_EQ(d.colour_type, 3);
  ASSERT_EQ(d.width, im.width);
  ASSERT_EQ(d.height, im.height);
  for (size_t i = 0; i < im.pixels(); ++i) {
    unsigned char e[4];
    std::memcpy(e, &palette[4 * indices[i]], 4);
    if (e[3] == 0) e[0] = e[1] = e[2] = 0;
    ASSERT_EQ(0, std::memcmp(&d.rgba[4 * i], e, 4)) << "pixel " << i;
  }
  // PLTE holds exactly the slots (3 bytes each).
  for (size_t pos = 8; pos + 12 <= out.size();) {
    const uint32_t len = uint32_t(out[pos]) << 24 | uint32_t(out[pos + 1]) << 16 | uint32_t(out[pos + 2]) << 8 |
                         out[pos + 3];
    if (std::string(out.begin() + pos + 4, out.begin() + pos + 8) == "PLTE") {
      EXPECT_EQ(len, uint32_t(3 * slots));
    }
    pos += 12 + size_t(len);
  }
}

TEST(QuantizedEncode, SyntheticImagesDecodeToQuantisedPixels) {
  // The first two calls differ only in `stored`, covering both values.
  check_encode(gradient(120, 90, true), 90, 1);
  check_encode(gradient(120, 90, true), 90, 0);
  check_encode(gradient(200, 50), 40, 0, 16);
  // Transparent pixels of different colours become one entry written as 0, 0, 0, 0.
  image im{16, 16, bytes(16 * 16 * 4)};
  for (size_t i = 0; i < im.pixels(); ++i) {
    unsigned char* p = &im.rgba[4 * i];
    p[0] = (unsigned char)(i * 13);
    p[1] = (unsigned char)(i * 7);
    p[2] = 99;
    // Only every third pixel is opaque.
    p[3] = i % 3 ? 0 : 255;
  }
  check_encode(im, 95, 0);
}

TEST(QuantizedEncode, PaletteSizeChosenAfterResize) {
  const image im = gradient(64, 64);
  file_flags ff = flags_for(im, 80);
  ff.resize_target = 64;
  ff.colour_count = 20;
  bytes out;
  encode_quantized_png(out, im.rgba.data(), 0, &ff);
  ASSERT_EQ(ff.status, 0);
  // flags_for starts from 256, so the encode itself set 128 here.
  EXPECT_EQ(ff.palette_size, 128);
  decoded d = libpng_decode(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.colour_type, 3);
}

TEST(QuantizedEncode, CorpusImages) {
  const char* names[] = {"kodim23.png", "tango_icon_128.png", "lorem_ipsum_screenshot.png", "pil_transparent.png"};
  TARNO_NEEDS_CORPUS();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const image im = corpus_image(name);
    // corpus_image returns an empty image both when the file is absent and when it fails to
    // decode, so zero pixels covers both.
    ASSERT_GT(im.pixels(), 0u) << "cannot read " << name;
    check_encode(im, 90, 0);
  }
}

}  // namespace
