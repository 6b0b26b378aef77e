// The silent handlers: libpng warnings and errors and Little CMS log messages reach no output,
// and a libpng error comes back through the caller's jump point.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/quiet/quiet.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

struct mem_io {
  bytes* out;
  const bytes* in;
  size_t pos;
};

void write_fn(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<mem_io*>(png_get_io_ptr(png));
  io->out->insert(io->out->end(), data, data + n);
}
void flush_fn(png_structp) {}
void read_fn(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<mem_io*>(png_get_io_ptr(png));
  if (n > io->in->size() - io->pos) png_error(png, "unexpected end of data");
  std::memcpy(data, io->in->data() + io->pos, n);
  io->pos += n;
}

// A 16 x 16 grey PNG with a tEXt chunk, made with the writer. Plain C state only across setjmp.
bool make_png(bytes* out) {
  png_structp png = quiet::png_writer();
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return false;
  mem_io io{out, nullptr, 0};
  static unsigned char pixels[16 * 16];
  png_bytep rows[16];
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &io, write_fn, flush_fn);
  png_set_IHDR(png, info, 16, 16, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Comment");
  text.text = const_cast<char*>("hello");
  png_set_text(png, info, &text, 1);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) pixels[y * 16 + x] = static_cast<unsigned char>(x * 16 + y);
    rows[y] = pixels + y * 16;
  }
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// 0 decoded, 1 jumped back on an error.
int read_png(const bytes& file) {
  png_structp png = quiet::png_reader();
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return -1;
  mem_io io{nullptr, &file, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_read_fn(png, &io, read_fn);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

size_t find_chunk(const bytes& d, const char* type) {
  for (size_t p = 8; p + 8 <= d.size();) {
    if (std::memcmp(&d[p + 4], type, 4) == 0) return p;
    p += 12 + (size_t(d[p]) << 24 | size_t(d[p + 1]) << 16 | size_t(d[p + 2]) << 8 | d[p + 3]);
  }
  return 0;
}

TEST(QuietLibraries, LibpngWarningsAndErrorsPrintNothing) {
  bytes good;
  ASSERT_TRUE(make_png(&good));
  const size_t text = find_chunk(good, "tEXt"), idat = find_chunk(good, "IDAT");
  ASSERT_TRUE(text && idat);

  bytes bad_crc = good;  // an ancillary chunk with a bad CRC: a warning, the image still reads
  bad_crc[text + 8] ^= 0x20;
  bytes truncated(good.begin(), good.begin() + long(idat + 12));  // the image data cut short
  bytes bad_ihdr = good;  // width 0: an error in the header
  std::memset(&bad_ihdr[16], 0, 4);

  tarno_test::StderrCapture capture;
  const int good_rc = read_png(good), crc_rc = read_png(bad_crc), cut_rc = read_png(truncated),
            ihdr_rc = read_png(bad_ihdr);
  const std::string err = capture.text();
  EXPECT_EQ(good_rc, 0);
  EXPECT_EQ(crc_rc, 0);
  EXPECT_EQ(cut_rc, 1);
  EXPECT_EQ(ihdr_rc, 1);
  EXPECT_EQ(err, "");
}

TEST(QuietLibraries, LittleCmsLogsNothing) {
  quiet::silence_lcms();
  quiet::silence_lcms();  // the second call changes nothing
  const char garbage[] = "not an ICC profile, not at all, but long enough to be parsed";
  tarno_test::StderrCapture capture;
  cmsHPROFILE p = cmsOpenProfileFromMem(garbage, sizeof garbage);
  cmsHPROFILE missing = cmsOpenProfileFromFile("/nonexistent/profile.icc", "r");
  const std::string err = capture.text();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(err, "");
}

}  // namespace
