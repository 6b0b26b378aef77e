// Data a rewrite must not lose: an Exif orientation behind an XMP segment, data stored after the
// image's end, and the library's messages, which must not reach the terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"
#include "tests/support/icc_profiles.h"

using namespace tarno_test;
using jpeg_test::judge;
using jpeg_test::lossless_flags;

namespace {


using lossy_fixture::quiet_trap;

// A w x h photo-like JPEG from libjpeg, coded the way a camera would (standard tables), so that
// a lossless rewrite is smaller. `quality` 1 without forcing baseline gives 16-bit tables.
bytes make_jpeg(int w, int h, int quality, bool progressive = false, int restart_rows = 0) {
  jpeg_compress_struct c;
  quiet_trap trap;
  c.err = trap.arm();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  static unsigned char row[3 * 4096];
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, quality > 1 ? TRUE : FALSE);
  if (progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = restart_rows;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = uint8_t((x * 7 + y * 3) ^ (x * y));
      row[3 * x + 1] = uint8_t(x * 255 / w);
      row[3 * x + 2] = uint8_t((y * 255 / h) ^ (x & 16 ? 40 : 0));
    }
    JSAMPROW r = row;
    jpeg_write_scanlines(&c, &r, 1);
  }
  return lossy_fixture::finish_to_bytes(c, out, size);
}

bytes segment(int marker, const bytes& payload) {
  bytes s(payload.size() + 4);
  s[0] = 0xFF;
  s[1] = uint8_t(marker);
  s[2] = uint8_t((payload.size() + 2) >> 8);
  s[3] = uint8_t(payload.size() + 2);
  std::copy(payload.begin(), payload.end(), s.begin() + 4);
  return s;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeptData, ExifBehindXmpKeepsOrientation) {
  const std::string src = tarno_test::fixture("jpeg/orientation/hopper_orientation_6.jpg");
  const bytes orig = read_file(src);
  size_t exif = 2;  // the Exif APP1 segment
  while (exif + 10 < orig.size() && !(orig[exif + 1] == 0xE1 && std::memcmp(&orig[exif + 4], "Exif", 4) == 0))
    exif += 2 + (size_t(orig[exif + 2]) << 8 | orig[exif + 3]);
  ASSERT_LT(exif + 10, orig.size());
  const bytes xmp = segment(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
  bytes with_xmp(orig.begin(), orig.begin() + long(exif));
  with_xmp = with_xmp + xmp + bytes(orig.begin() + long(exif), orig.end());

  temp_dir dir;
  const std::string base = dir.file("xmp_first.jpg");
  write_file(base, with_xmp);
  const auto segs = jpeg_test::list_segments(with_xmp);
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(segs[1].head, "http");
  EXPECT_EQ(segs[2].head, "Exif");

  struct row {
    int strip;
    bool rotate;
  } rows[] = {{1, false}, {0, false}, {1, true}};
  for (const row& r : rows) {
    const std::string f = jpeg_test::copy_to(dir, base, "x.jpg");
    file_flags ff = lossless_flags(f, r.strip);
    ff.rotate = r.rotate;
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0) << r.strip << r.rotate;
    EXPECT_LT(read_file(f).size(), with_xmp.size()) << r.strip << r.rotate;
    std::string out;
    judge("orient '" + f + "'", &out);
    if (r.rotate) {
      EXPECT_EQ(ff.orientation, 1);
      EXPECT_TRUE(out == "0\n" || out == "1\n") << out;
      EXPECT_EQ(judge("turn '" + src + "' '" + f + "' 5 0 0", &out), 0) << out;
    } else {
      EXPECT_EQ(ff.orientation, 6) << r.strip;
      EXPECT_EQ(out, "6\n") << r.strip;
      EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << r.strip;
    }
  }
}

// Where the primary image ends, whatever lies inside its segments and scans.
TEST(KeptData, ImageEndIsFoundByWalkingTheFile) {
  const bytes plain = make_jpeg(40, 24, 90);
  const bytes progressive = make_jpeg(40, 24, 90, true);
  const bytes restarts = make_jpeg(40, 48, 90, false, 1);
  ASSERT_FALSE(plain.empty() || progressive.empty() || restarts.empty());
  // A whole JPEG (with its own end marker) inside an APP1 segment, as an Exif thumbnail is.
  const bytes thumb = bytes{0xFF, 0xD8} + segment(0xE1, text("Exif") + bytes(2, 0) + plain) +
                      bytes(plain.begin() + 2, plain.end());
  // Fill bytes before a marker are allowed.
  const bytes fill = bytes{0xFF, 0xD8, 0xFF, 0xFF} + bytes(plain.begin() + 2, plain.end());
  struct row {
    const char* what;
    bytes image;
  } rows[] = {{"plain", plain}, {"progressive", progressive}, {"restarts", restarts}, {"thumbnail", thumb},
              {"fill", fill}};
  for (const row& r : rows) {
    EXPECT_EQ(jpeg_image_end(r.image.data(), r.image.size()), r.image.size()) << r.what;
    EXPECT_FALSE(has_trailing_data(r.image.data(), r.image.size())) << r.what;
    const bytes video = r.image + random_bytes(3000, 7);
    EXPECT_EQ(jpeg_image_end(video.data(), video.size()), r.image.size()) << r.what;
    EXPECT_TRUE(has_trailing_data(video.data(), video.size())) << r.what;
    const bytes padded = r.image + run_bytes(100, 0x00) + run_bytes(100, 0xFF);
    EXPECT_FALSE(has_trailing_data(padded.data(), padded.size())) << r.what;
    const bytes one = r.image + bytes{0, 0, 0x2A};
    EXPECT_TRUE(has_trailing_data(one.data(), one.size())) << r.what;
  }
  const bytes cut(plain.begin(), plain.end() - 40);
  EXPECT_EQ(jpeg_image_end(cut.data(), cut.size()), 0u);
  EXPECT_FALSE(has_trailing_data(cut.data(), cut.size()));
}

// A motion photo's video after the image: left byte-identical unless everything but the image
// was asked to go; padding after the image is no data and goes as before.
TEST(KeptData, DataAfterTheImageIsNotCutOff) {
  const bytes image = make_jpeg(96, 64, 92);
  ASSERT_FALSE(image.empty());
  struct row {
    const char* what;
    bytes tail;
    int strip;
    bool kept;
  } rows[] = {
      {"video, -nostrip", random_bytes(20000, 1), 0, true},
      {"video, default", random_bytes(20000, 1), 1, true},
      {"video, -strip", random_bytes(20000, 1), 2, false},
      {"padding, -nostrip", run_bytes(3000, 0) + run_bytes(10, 0xFF), 0, false},
  };
  temp_dir dir;
  const std::string ref = dir.file("ref.jpg");
  write_file(ref, image);
  for (const row& r : rows) {
    const bytes source = image + r.tail;
    for (int effort : {1, 4}) {
      const std::string f = dir.file("m.jpg");
      write_file(f, source);
      file_flags ff = lossless_flags(f, r.strip, effort);
      optimize_jpeg(f, &ff);
      EXPECT_EQ(ff.status, 0) << r.what;
      const bytes now = read_file(f);
      if (r.kept) {
        EXPECT_EQ(now, source) << r.what;
      } else {
        EXPECT_LT(now.size(), image.size()) << r.what;
        EXPECT_EQ(jpeg_image_end(now.data(), now.size()), now.size()) << r.what;
        EXPECT_EQ(judge("same '" + ref + "' '" + f + "'"), 0) << r.what;
      }
    }
  }
}

// A change asked for and needed cannot be made while the data after the image stays: the file
// fails, byte-identical, on both roads; under "-strip" the data goes and the change is made.
TEST(KeptData, AChangeAskedForFailsTheFileThatKeepsItsData) {
  const bytes image = make_jpeg(96, 64, 92);
  ASSERT_FALSE(image.empty());
  // An Exif orientation of 6 (turned a quarter), big-endian, in one SHORT.
  const bytes exif = text(std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32));
  const bytes turned = bytes(image.begin(), image.begin() + 2) + segment(0xE1, exif) + bytes(image.begin() + 2, image.end());
  // Colours under a profile of Display P3's kind (not shown as sRGB shows them), and under
  // sRGB's own (nothing to convert).
  auto tagged = [&image](const bytes& profile) {
    return bytes(image.begin(), image.begin() + 2) + lossy_fixture::icc_parts(profile, 65519)[0] +
           bytes(image.begin() + 2, image.end());
  };
  const bytes p3 = tagged(rgb_profile(kSrgbCurve, kDisplayP3Primaries));
  const bytes srgb = tagged(saved_profile(cmsCreate_sRGBProfile()));
  struct row {
    const char* what;
    const bytes* picture;
    int mode, strip, resize, rotate, to_srgb;
    uint8_t status;
  } rows[] = {
      {"resize, default", &image, 0, 1, 48, 0, 0, 1},
      {"resize to its own size, default", &image, 0, 1, 96, 0, 0, 0},
      {"turn, default", &turned, 0, 1, 0, 1, 0, 1},
      {"turn, -lossless", &turned, 1, 1, 0, 1, 0, 1},
      {"resize, -strip", &image, 0, 2, 48, 0, 0, 0},
      {"sRGB from a wide-gamut profile, default", &p3, 0, 1, 0, 0, 1, 1},
      {"sRGB from sRGB's own profile, default", &srgb, 0, 1, 0, 0, 1, 0},
      {"sRGB from a wide-gamut profile, -strip", &p3, 0, 2, 0, 0, 1, 0},
  };
  temp_dir dir;
  for (const row& r : rows) {
    const bytes source = *r.picture + random_bytes(5000, 2);
    const std::string f = dir.file("m.jpg");
    write_file(f, source);
    file_flags ff = lossless_flags(f, r.strip, 1);
    ff.mode = uint8_t(r.mode);
    ff.resize_target = uint16_t(r.resize);
    ff.rotate = uint8_t(r.rotate);
    ff.to_srgb = uint8_t(r.to_srgb);
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, r.status) << r.what;
    if (r.status != 0 || r.strip != 2)
      EXPECT_EQ(read_file(f), source) << r.what;
    else
      EXPECT_NE(read_file(f), source) << r.what;
  }
}

// 16-bit quantisation tables (a trace message on the rewrite) and a file cut in its scan
// (warnings while reading): nothing reaches standard error.
TEST(KeptData, LibraryMessagesAreNotPrinted) {
  const bytes coarse = make_jpeg(64, 64, 1);
  const bytes whole = make_jpeg(64, 64, 90);
  ASSERT_FALSE(coarse.empty() || whole.empty());
  const bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
  temp_dir dir;
  struct row {
    const char* what;
    const bytes& data;
    int status;
  } rows[] = {{"16-bit tables", coarse, 0}, {"cut in the scan", cut, 1}};
  for (const row& r : rows) {
    for (int effort : {1, 4}) {
      const std::string f = dir.file("q.jpg");
      write_file(f, r.data);
      file_flags ff = lossless_flags(f, 1, effort);
      tarno_test::StderrCapture capture;
      optimize_jpeg(f, &ff);
      EXPECT_EQ(capture.text(), "") << r.what;
      EXPECT_EQ(ff.status, r.status) << r.what;
      if (r.status != 0) {
        EXPECT_EQ(read_file(f), r.data) << r.what;
      }
    }
  }
}

}  // namespace
