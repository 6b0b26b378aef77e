// The re-encode's quantised blocks handed straight to the lossless transcode's writer: the very
// bytes and flags of transcoding the encoder's own file, that file's size counted exactly, and
// the file itself still to be had where the writer cannot take the blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/lossy_fixtures.h"
#include "libs/data/jpegenc/encoder.h"

using namespace lossy_fixture;

namespace {

// The options the re-encode gives the encoder.
jpegenc::EncodingOptions reencode_options(int layout, int quality, bool with_metadata) {
  jpegenc::EncodingOptions o;
  o.chroma_mode = layout;
  o.optimize_huffman = true;
  o.adaptive_quant = true;
  o.adapt_bias = true;
  o.trellis_on = true;
  o.ApplyQuality(float(quality));
  if (with_metadata) {
    o.ClearMetadata();
    o.exif = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16);
    o.icc_data.assign(700, '\x11');
    o.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  }
  return o;
}

file_flags flags(int strip, int effort, uint32_t size) {
  default_flags df;
  set_default_flags(&df);
  df.strip_level = uint8_t(strip);
  df.jpeg_effort = uint8_t(effort);
  file_flags ff;
  make_file_flags(&ff, df, size);
  return ff;
}

struct shape {
  int layout;  // 4 grey, 1 4:2:0, 3 4:4:4
  int width, height;
};

TEST(QuantizedTranscode, SameBytesAndFlagsAsTranscodingTheEncodersFile) {
  // Odd block counts leave 4:2:0 luma blocks past the edge inside the last MCUs; one pixel, and
  // one row of macroblocks, are the least the layouts take.
  const shape shapes[] = {{4, 37, 23}, {1, 37, 23}, {3, 37, 23}, {1, 64, 48}, {1, 250, 3},
                          {3, 1, 1},   {1, 1, 1},   {4, 200, 130}, {1, 201, 133}};
  const int qualities[] = {50, 80, 99};
  const int efforts[] = {1, 2, 3};
  int checked = 0;
  for (const shape& s : shapes)
    for (int quality : qualities)
      for (int effort : efforts) {
        const bool metadata = (quality + effort) % 2 == 0;
        const int strip = metadata ? 0 : 1;
        SCOPED_TRACE("layout " + std::to_string(s.layout) + " " + std::to_string(s.width) + "x" +
                     std::to_string(s.height) + " q" + std::to_string(quality) + " effort " +
                     std::to_string(effort));
        const bytes px = s.width >= 64 ? blobs(s.width, s.height, uint32_t(quality)) : photo(s.width, s.height, 7);
        const jpegenc::EncodingOptions o = reencode_options(s.layout, quality, metadata);
        std::string file;
        ASSERT_TRUE(jpegenc::EncodeRGBToString(px.data(), s.width, s.height, 3 * s.width, o, &file));
        jpegenc::QuantizedImage image;
        ASSERT_TRUE(jpegenc::QuantizeRGB(px.data(), s.width, s.height, 3 * s.width, o, &image));
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(image.header()), image.header_size()),
                  file.substr(0, image.header_size()));

        file_flags by_file = flags(strip, effort, 1u << 20);
        // As the re-encode leaves them: RGB pixels, grey only where it wrote one component.
        by_file.channels = 3;
        by_file.is_grey = s.layout == 4 ? 1 : 0;
        file_flags by_blocks = by_file;
        std::string from_file, from_blocks;
        bool turned_a = true, turned_b = true;
        ASSERT_EQ(transcode_jpeg_in_memory(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &by_file,
                                           &from_file, &turned_a),
                  0);
        ASSERT_EQ(transcode_quantized_image(&image, &by_blocks, &from_blocks, &turned_b), 0);
        EXPECT_TRUE(from_blocks == from_file);
        EXPECT_EQ(image.file_size(), file.size());
        EXPECT_EQ(by_blocks.original_size, by_file.original_size);
        EXPECT_EQ(by_blocks.new_size, by_file.new_size);
        EXPECT_EQ(by_blocks.jpeg_effort, by_file.jpeg_effort);
        EXPECT_EQ(turned_b, turned_a);

        std::string written;
        ASSERT_TRUE(image.WriteFile(&written));
        EXPECT_TRUE(written == file);
        EXPECT_TRUE(image.empty());
        ++checked;
      }
  EXPECT_EQ(checked, 81);
}

TEST(QuantizedTranscode, WithoutRoomForTheCoefficientsTheEncodersFileStillStands) {
  const bytes px = blobs(120, 90, 3);
  const jpegenc::EncodingOptions o = reencode_options(1, 80, false);
  std::string file;
  ASSERT_TRUE(jpegenc::EncodeRGBToString(px.data(), 120, 90, 360, o, &file));
  jpegenc::QuantizedImage image;
  ASSERT_TRUE(jpegenc::QuantizeRGB(px.data(), 120, 90, 360, o, &image));

  // The library's own limit (kilobytes): far too little for the image's coefficient arrays.
  setenv("JPEGMEM", "1", 1);
  file_flags ff = flags(1, 1, 1u << 20);
  const file_flags before = ff;
  std::string out = "stale";
  bool turned = true;
  const int rc = transcode_quantized_image(&image, &ff, &out, &turned);
  unsetenv("JPEGMEM");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(turned);
  EXPECT_EQ(ff.original_size, before.original_size);
  EXPECT_EQ(ff.jpeg_effort, before.jpeg_effort);

  std::string written;
  ASSERT_TRUE(image.WriteFile(&written));
  EXPECT_TRUE(written == file);
}

TEST(QuantizedTranscode, TakesOnlyOnePassWithOptimisedTables) {
  const bytes px = photo(16, 16);
  jpegenc::EncodingOptions o = reencode_options(3, 80, false);
  jpegenc::QuantizedImage image;
  o.optimize_huffman = false;
  EXPECT_FALSE(jpegenc::QuantizeRGB(px.data(), 16, 16, 48, o, &image));
  o.optimize_huffman = true;
  o.passes = 3;
  EXPECT_FALSE(jpegenc::QuantizeRGB(px.data(), 16, 16, 48, o, &image));
  EXPECT_TRUE(image.empty());
  o.passes = 1;
  EXPECT_FALSE(jpegenc::QuantizeRGB(px.data(), 16, 16, 47, o, &image));
  EXPECT_TRUE(jpegenc::QuantizeRGB(px.data(), 16, 16, 48, o, &image));
}

}  // namespace
