// What viewers read from a JPEG that tarno wrote, through the built executable: the colour space
// libjpeg takes from the JFIF and Adobe segments and the component ids, and the Exif orientation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"

using namespace tarno_test;
using namespace lossy_fixture;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

// libjpeg's decode to RGB, every warning counted.
struct decoded {
  bool ok = false;
  int warnings = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  int adobe_segments = 0;
  bytes rgb;
};

struct counting_trap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int warnings;
};

bool run_decode(jpeg_decompress_struct* d, counting_trap* trap, const bytes& file, decoded* out) {
  if (setjmp(trap->jump)) return false;
  jpeg_create_decompress(d);
  jpeg_mem_src(d, file.data(), file.size());
  jpeg_save_markers(d, JPEG_APP0 + 14, 0xFFFF);
  jpeg_read_header(d, TRUE);
  out->space = d->jpeg_color_space;
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next)
    if (m->data_length >= 12 && memcmp(m->data, "Adobe", 5) == 0) ++out->adobe_segments;
  d->out_color_space = JCS_RGB;
  jpeg_start_decompress(d);
  out->rgb.resize(size_t(d->output_width) * d->output_height * 3);
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = &out->rgb[size_t(d->output_scanline) * d->output_width * 3];
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  return true;
}

decoded decode(const bytes& file) {
  decoded out;
  jpeg_decompress_struct d;
  counting_trap trap;
  d.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<counting_trap*>(c->err)->jump, 1); };
  trap.mgr.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<counting_trap*>(c->err)->warnings;
  };
  trap.warnings = 0;
  out.ok = run_decode(&d, &trap, file, &out);
  out.warnings = trap.warnings;
  jpeg_destroy_decompress(&d);
  return out;
}

double psnr(const bytes& a, const bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

class JpegViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(tarno().c_str(), X_OK) != 0) GTEST_SKIP() << "tarno not built at " << tarno();
  }
  int run(const std::string& args, const std::string& path) {
    return run_command("LOCALAPPDATA='" + dir.file("app") + "' '" + tarno() + "' " + args + " '" + path + "'");
  }
  temp_dir dir;
};

const char* const kStripLevels[] = {"-strip", "", "-nostrip"};

// Every way a colour file names its colour space (two Adobe segments too: libjpeg takes the last),
// on both roads and at every strip level: the
// result holds at most one Adobe segment, and libjpeg reads it, without a warning, as the colour
// space it read the source as (a source with an Adobe code it does not know draws a warning, and
// is taken as YCbCr: so is its result, without one). The lossless road keeps every pixel; the
// lossy road keeps the colours.
TEST_F(JpegViewers, ResultsReadAsTheSourcesColourSpace) {
  const int w = 128, h = 96;
  const bytes px = photo(w, h, 3);
  const bytes jfif = segment(0xE0, bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  auto adobe = [](int transform) {
    return segment(0xEE, bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, uint8_t(transform)});
  };
  int rewritten = 0;
  for (bool rgb_ids : {false, true}) {
    // Ids 1, 2, 3 coded as YCbCr; 'R', 'G', 'B' coded as RGB.
    const bytes plain = encode(px, w, h, 98, false, rgb_ids);
    ASSERT_FALSE(plain.empty());
    for (bool with_jfif : {false, true})
      for (const std::vector<int>& transforms : {std::vector<int>{}, {0}, {1}, {2}, {0, 1}}) {
        bytes segments = with_jfif ? jfif : bytes{};
        std::string adobes;
        for (int t : transforms) {
          segments = join({segments, adobe(t)});
          adobes += ' ';
          adobes += char('0' + t);
        }
        const bytes source = with_segments(plain, segments);
        const decoded in = decode(source);
        ASSERT_TRUE(in.ok);
        for (const char* road : {"-lossless", ""})
          for (const char* strip : kStripLevels) {
            const std::string name = std::string(rgb_ids ? "ids RGB" : "ids 123") + (with_jfif ? " JFIF" : "") +
                                     " Adobe" + adobes + " " + road + " " + strip;
            const std::string f = dir.file("c.jpg");
            write_file(f, source);
            EXPECT_EQ(run(std::string(road) + " " + strip, f), 0) << name;
            const bytes result = read_file(f);
            if (result != source) ++rewritten;
            const decoded out = decode(result);
            ASSERT_TRUE(out.ok) << name;
            EXPECT_EQ(out.warnings, 0) << name;
            EXPECT_LE(out.adobe_segments, 1) << name;
            if (*road) {
              EXPECT_EQ(out.space, in.space) << name;
              EXPECT_TRUE(out.rgb == in.rgb) << name << ": pixels changed";
            } else {
              // tarno's encoder writes YCbCr. Colours read through the wrong transform are some
              // 60 levels off (about 12 dB); a source whose RGB data is read as YCbCr has
              // saturated colours that lose more to the re-encode than a photo's.
              EXPECT_EQ(out.space, JCS_YCbCr) << name;
              EXPECT_GT(psnr(out.rgb, in.rgb), 24.0) << name << ": colours changed";
            }
          }
      }
  }
  EXPECT_EQ(rewritten, 2 * 2 * 5 * 2 * 3) << "every file was rewritten";
}

// An Orientation entry that is not one SHORT shows viewers nothing, whatever its value field
// holds (here 6): the file is not turned and no orientation is invented, in either byte order.
// The rows with one SHORT show that the same file would be turned.
TEST_F(JpegViewers, OrientationOnlyFromOneShort) {
  const int w = 256, h = 192;  // whole 4:2:0 blocks: the lossless road can turn it exactly
  const bytes plain = encode(photo(w, h, 5), w, h, 98, true);
  auto exif = [](bool big, uint16_t type, uint32_t count) {
    bytes e = text(std::string("Exif\0\0", 6));
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) e.push_back(uint8_t(v >> (8 * (big ? n - 1 - i : i))));
    };
    e.push_back(big ? 'M' : 'I');
    e.push_back(big ? 'M' : 'I');
    put(42, 2);
    put(8, 4);
    put(1, 2);  // one entry
    put(0x0112, 2);
    put(type, 2);
    put(count, 4);
    put(6, 2);  // the value field as a SHORT 6 would hold it
    put(0, 2);
    put(0, 4);  // no next directory
    return segment(0xE1, e);
  };
  struct row {
    const char* name;
    uint16_t type;
    uint32_t count;
    bool shown;
  } rows[] = {{"SHORT x1", 3, 1, true}, {"count 0", 3, 0, false}, {"count 2", 3, 2, false}, {"LONG", 4, 1, false}};
  for (bool big : {false, true})
    for (const row& r : rows) {
      const bytes source = with_segments(plain, exif(big, r.type, r.count));
      for (const char* args : {"-rotate", "-lossless -rotate", "-strip"}) {
        const std::string name = std::string(big ? "MM " : "II ") + r.name + " " + args;
        const std::string f = dir.file("o.jpg");
        write_file(f, source);
        EXPECT_EQ(run(args, f), 0) << name;
        const bytes result = read_file(f);
        const bool turned = r.shown && std::string(args) != "-strip";
        EXPECT_EQ(read_frame(result).width, turned ? h : w) << name;
        size_t exif_segments = 0;
        for (const app_segment& s : app_segments(result)) exif_segments += s.marker == 0xE1 ? 1 : 0;
        // Pixels turned upright need no orientation; unturned ones keep a shown one.
        EXPECT_EQ(exif_segments, r.shown && !turned ? 1u : 0u) << name;
      }
    }
}

}  // namespace
