/*
 * Tests the frame strip round trip. write_frame_strip stacks equal-sized RGBA frames top to bottom
 * into one still PNG and records the strip's size in file_flags. read_frame_strip cuts a still PNG
 * back into a given number of ReducedFrames and takes each frame's delay from a parallel
 * FrameImage list. The written strip is checked with libpng's own reader, and hand-built PNGs
 * check that the palette, the tRNS key and low-depth samples reach every frame. Failures must
 * return 1 and leave the outputs untouched, and strip_size_fits is probed at its limit and for
 * 64-bit wrap.
 */
#include "core/apng/frame_strip.h"
#include "core/apng/frame_strip_testing.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/apng/tests/apng_test_files.h"
#include "tests/support/test_support.h"

namespace {

using namespace apng_files;

// Builds count w x h four-byte-a-pixel frames, each filled with a different pattern, so that a
// frame put in the wrong place is caught. Delays differ per frame as well: frame 0 gets 1/10,
// frame 1 gets 2/20 and frame 2 gets 3/30.
std::vector<FrameImage> canvas_frames(uint32_t w, uint32_t h, int count) {
  std::vector<FrameImage> frames(count);
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(frames[i].init(w, h, 4));
    const bytes p = pattern(w, h, i, true);
    memcpy(frames[i].pixels(), p.data(), p.size());
    // The readers copy these delays onto the frames they cut, so a test can match each output
    // frame to its source by index.
    frames[i].delay_num = uint32_t(i + 1);
    frames[i].delay_den = uint32_t(10 * (i + 1));
  }
  return frames;
}

// Copies out exactly byte_size() bytes, so that a frame's pixels compare as one vector.
bytes pixels_of(const ReducedFrame& f) { return bytes(f.pixels(), f.pixels() + f.byte_size()); }

// libpng's own simplified reader, as RGBA.
bytes libpng_rgba(const std::string& path, uint32_t* w, uint32_t* h) {
  png_image image;
  // The simplified API needs a zeroed png_image whose version is set before begin_read. Any
  // failure returns an empty vector and leaves *w and *h unchanged.
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // The format is set after the header is read and before PNG_IMAGE_SIZE, so the buffer is sized
  // for 4-byte RGBA whatever the file's own type. A row stride of 0 means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  *w = image.width;
  *h = image.height;
  return out;
}

TEST(FrameStrip, WritesTheFramesStackedAndCutsThemApartAgain) {
  tarno_test::temp_dir dir;
  const std::string path = dir.file("strip.png");
  std::vector<FrameImage> frames = canvas_frames(5, 4, 3);
  file_flags ff{};
  ASSERT_EQ(write_frame_strip(path, frames, &ff), 0);
  EXPECT_EQ(ff.width, 5u);
  // Three 4-row frames are stacked as 12 rows of 5 pixels, which gives the 60 pixels checked next.
  EXPECT_EQ(ff.height, 12u);
  EXPECT_EQ(ff.pixel_count, 60u);
  uint32_t w = 0, h = 0;
  const bytes strip = libpng_rgba(path, &w, &h);
  ASSERT_EQ(w, 5u);
  ASSERT_EQ(h, 12u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0, memcmp(&strip[size_t(i) * 80], frames[i].pixels(), 80)) << i;

  std::vector<ReducedFrame> out;
  uint8_t type = 0;
  // The call asks for 3 frames on a 4-row canvas. The 12-row strip therefore splits into 4-row
  // frames, and PNG colour type 6 (RGBA) comes back through type.
  ASSERT_EQ(read_frame_strip(path, 3, 4, frames, out, &type), 0);
  EXPECT_EQ(type, 6);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].width, 5u);
    EXPECT_EQ(out[i].height, 4u);
    EXPECT_EQ(out[i].bytes_per_pixel, 4u);
    EXPECT_EQ(out[i].colour_type, 6u);
    EXPECT_EQ(out[i].palette_count, 0);
    EXPECT_EQ(out[i].trns_count, 0);
    EXPECT_EQ(out[i].delay_num, uint32_t(i + 1));
    EXPECT_EQ(out[i].delay_den, uint32_t(10 * (i + 1)));
    EXPECT_EQ(0, memcmp(out[i].pixels(), frames[i].pixels(), 80)) << i;
  }
}

// A still PNG of the given type holding `frames` frames of w x h one-byte-a-sample rows.
bytes still_png(uint32_t w, uint32_t h, unsigned depth, unsigned type, const bytes& packed_rows,
                const bytes& plte = {}, const bytes& trns = {}) {
  // Chunks go in the order IHDR, then the optional PLTE and tRNS, then one IDAT and IEND. A chunk
  // is added only when its bytes are non-empty.
  std::vector<Chunk> c = {{"IHDR", ihdr(w, h, depth, type)}};
  if (!plte.empty()) c.push_back({"PLTE", plte});
  if (!trns.empty()) c.push_back({"tRNS", trns});
  bytes raw;
  // packed_rows must divide evenly into h rows. Each row gets a leading filter byte of 0 (no
  // filter) before the whole stream is compressed.
  const size_t row = packed_rows.size() / h;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), packed_rows.begin() + y * row, packed_rows.begin() + (y + 1) * row);
  }
  c.push_back({"IDAT", zlib_compress(raw)});
  c.push_back({"IEND", {}});
  return serialise(c);
}

TEST(FrameStrip, EveryFrameKeepsThePaletteAndTheKey) {
  tarno_test::temp_dir dir;
  // Only the delays of these 1x1 frames are used. The strip's own size decides the frame size,
  // here height 2 cut into 2 one-row frames.
  std::vector<FrameImage> delays = canvas_frames(1, 1, 2);
  struct {
    const char* name;
    bytes png;
    uint32_t type, bpp;
    bytes pixels, palette, trns;
  } cases[] = {
      {"palette 4-bit", still_png(3, 2, 4, 3, {0x01, 0x20, 0x21, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 128}),
       3, 1, {0, 1, 2, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 128}},
      {"grey with key", still_png(2, 2, 8, 0, {7, 9, 9, 7}, {}, {0, 7}), 0, 1, {7, 9, 9, 7}, {}, {0, 7}},
      {"RGB with key", still_png(1, 2, 8, 2, {1, 2, 3, 4, 5, 6}, {}, {0, 1, 0, 2, 0, 3}), 2, 3, {1, 2, 3, 4, 5, 6},
       {}, {0, 1, 0, 2, 0, 3}},
      {"grey 2-bit", still_png(4, 2, 2, 0, {0x1B, 0xE4}), 0, 1, {0, 85, 170, 255, 255, 170, 85, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("strip.png");
    tarno_test::write_file(path, c.png);
    std::vector<ReducedFrame> out;
    // 99 is not a PNG colour type, so a match shows that the reader wrote type.
    uint8_t type = 99;
    ASSERT_EQ(read_frame_strip(path, 2, 100, delays, out, &type), 0);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(out.size(), 2u);
    const size_t half = c.pixels.size() / 2;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[i].colour_type, c.type);
      EXPECT_EQ(out[i].bytes_per_pixel, c.bpp);
      EXPECT_EQ(pixels_of(out[i]), bytes(c.pixels.begin() + i * half, c.pixels.begin() + (i + 1) * half));
      // Every frame must carry the whole palette (3 bytes an entry) and the whole tRNS, not just
      // the first frame.
      EXPECT_EQ(bytes(out[i].palette, out[i].palette + 3 * out[i].palette_count), c.palette);
      EXPECT_EQ(bytes(out[i].trns, out[i].trns + out[i].trns_count), c.trns);
      EXPECT_EQ(out[i].delay_num, uint32_t(i + 1));
    }
  }
}

TEST(FrameStrip, ASmallerStripSplitsIntoFramesOfItsHeight) {
  // Three frames of a 4-row canvas shrunk to 2 rows each: 6 rows in all.
  tarno_test::temp_dir dir;
  const std::string path = dir.file("strip.png");
  bytes rows(2 * 6);
  // Sample values 0..11 let each frame's slice be told apart. Frame i holds bytes 4i..4i+3, which
  // is 2 rows of 2 pixels.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = (unsigned char)i;
  tarno_test::write_file(path, still_png(2, 6, 8, 0, rows));
  std::vector<FrameImage> delays = canvas_frames(1, 1, 3);
  std::vector<ReducedFrame> out;
  // A null type pointer is accepted.
  ASSERT_EQ(read_frame_strip(path, 3, 4, delays, out, nullptr), 0);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].height, 2u);
    EXPECT_EQ(pixels_of(out[i]), bytes(rows.begin() + 4 * i, rows.begin() + 4 * i + 4));
  }
}

TEST(FrameStrip, RefusesWhatItCannotCut) {
  tarno_test::temp_dir dir;
  const std::string path = dir.file("strip.png");
  tarno_test::write_file(path, still_png(2, 6, 8, 0, bytes(12, 1)));
  std::vector<FrameImage> delays = canvas_frames(1, 1, 3);
  // out starts with one element and type with 99, so the last checks prove that no refusal cleared
  // or wrote them.
  std::vector<ReducedFrame> out(1);
  uint8_t type = 99;
  EXPECT_EQ(read_frame_strip(path, 0, 6, delays, out, &type), 1);                // no frame
  // Four delays are given, so the only fault is that 6 rows don't split into 4 frames.
  EXPECT_EQ(read_frame_strip(path, 4, 6, canvas_frames(1, 1, 4), out, &type), 1);  // 6 rows, 4 frames
  EXPECT_EQ(read_frame_strip(path, 6, 6, delays, out, &type), 1);                // more frames than delays
  EXPECT_EQ(read_frame_strip(dir.file("missing.png"), 3, 6, delays, out, &type), 1);
  bytes sixteen;
  for (int i = 0; i < 4; ++i) put16(sixteen, 1000);
  tarno_test::write_file(path, still_png(2, 2, 16, 0, sixteen));
  // 16-bit samples are refused.
  EXPECT_EQ(read_frame_strip(path, 2, 6, delays, out, &type), 1);
  tarno_test::write_file(path, bytes{1, 2, 3});
  EXPECT_EQ(read_frame_strip(path, 1, 6, delays, out, &type), 1);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(type, 99);
}

TEST(FrameStrip, StripSizesAreCheckedIn64Bits) {
  // 16383*16383 is 0xFFF8001. Together with the next three checks this puts the limit on w*h*count
  // at exactly that value, whichever factor carries it.
  EXPECT_TRUE(strip_size_fits(16383, 16383, 1));
  EXPECT_FALSE(strip_size_fits(16384, 16384, 1));
  EXPECT_TRUE(strip_size_fits(1, 1, 0xFFF8001));
  EXPECT_FALSE(strip_size_fits(1, 1, 0xFFF8002));
  EXPECT_FALSE(strip_size_fits(1, 16384, 131072));            // 2^31 rows
  EXPECT_FALSE(strip_size_fits(16384, 16384, 1ull << 40));    // the products must not wrap
  EXPECT_FALSE(strip_size_fits(0xFFFFFFFF, 0xFFFFFFFF, 0x100000001ull));
  // Zero frames never fit.
  EXPECT_FALSE(strip_size_fits(5, 5, 0));
}

TEST(FrameStrip, TheWriterRefusesUnequalFramesAndUnwritablePaths) {
  tarno_test::temp_dir dir;
  std::vector<FrameImage> frames = canvas_frames(5, 4, 2);
  file_flags ff{};
  ff.width = 77;
  EXPECT_EQ(write_frame_strip(dir.file("no-such-folder/strip.png"), frames, &ff), 1);
  // A failed write must leave the caller's file_flags untouched.
  EXPECT_EQ(ff.width, 77u);
  frames.push_back(FrameImage());
  ASSERT_TRUE(frames.back().init(5, 3, 4));
  // A 5x3 frame among 5x4 frames is refused, and so is an empty list.
  EXPECT_EQ(write_frame_strip(dir.file("strip.png"), frames, &ff), 1);
  EXPECT_EQ(write_frame_strip(dir.file("strip.png"), {}, &ff), 1);
  EXPECT_EQ(ff.width, 77u);
}

}  // namespace
