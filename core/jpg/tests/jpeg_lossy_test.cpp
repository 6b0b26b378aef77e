// The lossy re-encode through optimize_jpeg: layout and quality rules, metadata carried by strip
// level, the four-component fallback, failure paths, and the statistics and MD5 underneath.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpeg_lossy_testing.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"
#include "libs/data/jpegenc/encoder.h"

using namespace tarno_test;
using namespace lossy_fixture;

namespace {

// Every test gets a fresh application-data folder of its own.
struct app_data {
  temp_dir dir;
  std::string old;
  bool had_old;
  app_data() {
    const char* v = getenv("LOCALAPPDATA");
    had_old = v != nullptr;
    if (v) old = v;
    setenv("LOCALAPPDATA", dir.path.c_str(), 1);
  }
  ~app_data() {
    if (had_old)
      setenv("LOCALAPPDATA", old.c_str(), 1);
    else
      unsetenv("LOCALAPPDATA");
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

std::string judge_psnr(const std::string& a, const std::string& b) {
  std::string out;
  jpeg_test::judge("psnr '" + a + "' '" + b + "'", &out);
  return out;
}
double psnr(const std::string& a, const std::string& b) { return atof(judge_psnr(a, b).c_str()); }

// Runs the default road on a copy of `jpeg`; returns the flags afterwards.
file_flags run(const temp_dir& dir, const bytes& jpeg, const std::string& name, int strip = 1,
               void (*adjust)(file_flags*) = nullptr) {
  const std::string f = dir.file(name);
  write_file(f, jpeg);
  file_flags ff = lossy_flags(f, strip);
  if (adjust) adjust(&ff);
  optimize_jpeg(f, &ff);
  return ff;
}

std::vector<int> standard_luma(int quality) {
  uint8_t m[64];
  jpegenc::BuildStandardMatrix(0, float(quality), m);
  return std::vector<int>(m, m + 64);
}

TEST(LossyLayout, FixturesReachTheirLayoutAndQuality) {
  app_data app;
  temp_dir dir;
  struct row {
    const char* name;
    bytes source;
    void (*adjust)(file_flags*);
    int components, sampling, quality;
  };
  const int w = 128, h = 128;
  auto as_is = [](file_flags*) {};
  const row rows[] = {
      {"flat graphic 4:4:4", encode(flat(w, h), w, h, 98, false), as_is, 3, 0x11, 90},
      {"photo 4:4:4", encode(photo(w, h), w, h, 98, false), as_is, 3, 0x22, 90},
      {"flat graphic from a 4:2:0 source", encode(flat(w, h), w, h, 98, true), as_is, 3, 0x22, 90},
      {"grey content in three components", encode(grey(w, h), w, h, 98, false), as_is, 1, 0x11, 90},
      {"one component", encode(grey(w, h), w, h, 98, false, false, 1), as_is, 1, 0x11, 90},
      {"grey content from a 4:2:0 source", encode(grey(w, h), w, h, 98, true), as_is, 1, 0x11, 90},
      {"a few red edges", encode(red_edges(w, h, 3), w, h, 98, false), as_is, 3, 0x11, 87},
      {"a few red edges, -q=95", encode(red_edges(w, h, 3), w, h, 98, false),
       [](file_flags* ff) {
         ff->quality = 95;
         ff->quality_is_default = 0;
       },
       3, 0x11, 95},
  };
  for (const row& r : rows) {
    ASSERT_FALSE(r.source.empty()) << r.name;
    write_file(dir.file("s.jpg"), r.source);
    // The re-encode's own result (the default road may still prefer the lossless transcode).
    const std::string path = dir.file("l.jpg");
    write_file(path, r.source);
    file_flags ff = lossy_flags(path);
    r.adjust(&ff);
    inspect_jpeg(path, &ff);
    normalize_jpeg_flags(&ff);
    reencode_result result;
    reencode_jpeg(path, &ff, &result);
    EXPECT_EQ(ff.status, 0) << r.name;
    EXPECT_EQ(read_file(path), r.source) << r.name;
    write_file(app.file("temp-result-jpg.jpg"), bytes(result.bytes.begin(), result.bytes.end()));
    const bytes out = read_file(app.file("temp-result-jpg.jpg"));
    const frame f = read_frame(out);
    EXPECT_EQ(f.components, r.components) << r.name;
    EXPECT_EQ(f.sampling, r.sampling) << r.name;
    EXPECT_EQ(f.width, w) << r.name;
    // Adaptive quantisation never moves the DC step or the two lowest AC steps.
    const std::vector<int> table = luma_table(out), want = standard_luma(r.quality);
    ASSERT_EQ(table.size(), 64u) << r.name;
    for (int k : {0, 1, 8}) EXPECT_EQ(table[k], want[k]) << r.name << " position " << k;
    EXPECT_GT(psnr(dir.file("s.jpg"), app.file("temp-result-jpg.jpg")), 30.0) << r.name;
  }
}

TEST(LossyLayout, StatisticsAndRules) {
  // Two flat pixels, then one differing: the window reads one pixel on, into the zeroed spare.
  bytes px = {10, 10, 10, 10, 10, 10, 200, 0, 0};
  px.resize(px.size() + 2048, 0);
  file_flags ff{};
  ff.channels = 3;
  ff.pixel_count = 3;
  ff.is_grey = 1;
  ff.to_srgb = 1;
  measure_jpeg_pixels(px.data(), &ff);
  EXPECT_EQ(ff.is_grey, 0);
  EXPECT_EQ(ff.to_srgb, 1);
  // Windows (10,10,10)/(10,10,200), (10,10,200)/(0,0,0) and, into the zeroed spare bytes,
  // (0,0,0)/(0,0,0): one pair of three is the same; the middle one is a red edge.
  EXPECT_EQ(ff.same_pair_pct, 33u);
  EXPECT_EQ(ff.diff_pair_pct, 66u);
  EXPECT_EQ(ff.red_edge_count, 1u);
  EXPECT_EQ(ff.photo_like, 1);
  ff = file_flags{};
  ff.channels = 3;
  ff.pixel_count = 3;
  ff.is_grey = 1;
  ff.to_srgb = 1;
  bytes grey_px(9 + 2048, 0);
  measure_jpeg_pixels(grey_px.data(), &ff);
  EXPECT_EQ(ff.is_grey, 1);
  EXPECT_EQ(ff.to_srgb, 0);  // nothing to convert in a grey image
  EXPECT_EQ(ff.same_pair_pct, 100u);
  EXPECT_EQ(ff.photo_like, 0);

  // No pixels at all: no division by zero.
  ff = file_flags{};
  ff.channels = 3;
  measure_jpeg_pixels(grey_px.data(), &ff);
  EXPECT_EQ(ff.same_pair_pct + ff.diff_pair_pct, 0u);

  // Grey content is written grey whatever the source's layout, unless an RGB profile that stays
  // with it needs colour; a subsampled colour source stays 4:2:0.
  struct row {
    uint64_t edges, same;
    uint8_t default_quality, grey, to_grey, subsampled, needs_colour;
    int components, mode, quality;
  } rows[] = {
      {0, 70, 1, 0, 0, 0, 0, 3, 3, 90},  {1, 69, 1, 0, 0, 0, 0, 3, 1, 90},  {2, 68, 1, 0, 0, 0, 0, 3, 3, 87},
      {28, 69, 1, 0, 0, 0, 0, 3, 3, 90}, {28, 68, 0, 0, 0, 0, 0, 3, 3, 90}, {29, 10, 1, 0, 0, 0, 0, 3, 3, 90},
      {0, 10, 1, 1, 0, 0, 0, 3, 4, 90},  {0, 10, 1, 0, 1, 0, 0, 3, 4, 90},  {0, 90, 1, 0, 0, 0, 0, 1, 4, 90},
      {0, 90, 1, 1, 0, 1, 0, 3, 4, 90},  {0, 10, 1, 0, 1, 1, 0, 3, 4, 90},  {0, 90, 1, 1, 0, 1, 1, 3, 1, 90},
      {0, 90, 1, 1, 0, 0, 1, 3, 3, 90},  {5, 10, 1, 0, 0, 1, 0, 3, 1, 87},
  };
  for (const row& r : rows) {
    file_flags f{};
    f.red_edge_count = r.edges;
    f.same_pair_pct = r.same;
    f.quality = 90;
    f.quality_is_default = r.default_quality;
    f.is_grey = r.grey;
    f.to_grey = r.to_grey;
    f.source_subsampled = r.subsampled;
    f.profile_needs_colour = r.needs_colour;
    EXPECT_EQ(choose_jpeg_layout(&f, r.components), r.mode) << r.edges << " " << r.same;
    EXPECT_EQ(f.quality, r.quality) << r.edges << " " << r.same;
  }
}

// The fixed-point rule's bound is the finest the re-encode could write, whatever its statistics
// choose: a result written at one quality (by a run whose pixels had no red edges, or were
// judged a graphic) is no finer than what a run over it may write, though the pixels it decodes
// to choose a lower quality (a few red edges, or a photograph's floor). Pixels clearly of a
// photograph keep the lower floor.
TEST(LossyLayout, TheRoadsOwnResultsAreNoFinerWhateverTheStatisticsChoose) {
  app_data app;
  temp_dir dir;
  const int w = 128, h = 128;
  // A photograph above, a flat band below: more neighbour pairs differ than are alike, but not
  // clearly more.
  bytes banded = photo(w, h);
  std::fill(banded.begin() + long(banded.size() * 55 / 100 / 3 * 3), banded.end(), uint8_t(200));
  struct row {
    const char* name;
    bytes pixels;
    int written_at, mode, quality;  // asked for ("-q=", 0 for none)
    int chosen;                     // what this run chooses from the pixels
    bool no_finer;
  } rows[] = {
      {"a few red edges, written at 90", red_edges(w, h, 3), 90, 3, 0, 87, true},
      {"a few red edges, written at 87", red_edges(w, h, 3), 87, 3, 0, 87, true},
      {"a few red edges, written at 91", red_edges(w, h, 3), 91, 3, 0, 87, false},
      {"not clearly a photograph, written at 80, -q=50", banded, 80, 1, 50, 70, true},
      {"a photograph, written at 80, -q=50", photo(w, h), 80, 1, 50, 70, false},
      {"a photograph, written at 70, -q=50", photo(w, h), 70, 1, 50, 70, true},
  };
  for (const row& r : rows) {
    jpegenc::EncodingOptions o;
    o.chroma_mode = r.mode;
    o.optimize_huffman = o.adaptive_quant = o.trellis_on = true;
    o.ApplyQuality(float(r.written_at));
    std::string written;
    ASSERT_TRUE(jpegenc::EncodeRGBToString(r.pixels.data(), w, h, 3 * w, o, &written)) << r.name;
    const std::string path = dir.file("o.jpg");
    write_file(path, bytes(written.begin(), written.end()));
    file_flags ff = lossy_flags(path);
    if (r.quality) {
      ff.quality = uint8_t(r.quality);
      ff.quality_is_default = 0;
    }
    inspect_jpeg(path, &ff);
    normalize_jpeg_flags(&ff);
    reencode_result result;
    reencode_jpeg(path, &ff, &result);
    ASSERT_EQ(ff.status, 0) << r.name;
    EXPECT_EQ(ff.quality, r.chosen) << r.name << ": the statistics' choice";
    EXPECT_EQ(result.source_no_finer, r.no_finer) << r.name;
  }
}

TEST(LossyLayout, Md5KnownAnswers) {
  auto hex = [](const std::string& s) {
    const auto d = md5sum(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    std::string out;
    for (uint8_t b : d) {
      static const char digits[] = "0123456789abcdef";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");  // padding spills a block
}

// Every orientation, as flips and transposes composed, on sides beyond one tile and of no
// round size; the spare bytes after a new buffer are zero.
TEST(LossyLayout, PixelsTurnedUprightByEveryOrientation) {
  for (uint32_t c : {3u, 4u}) {
    const uint32_t w = 131, h = 67;
    bytes px(size_t(w) * h * c);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 251);
    struct image {
      bytes px;
      uint32_t w, h;
    };
    auto at = [c](auto& im, uint32_t x, uint32_t y) { return im.px.data() + (size_t(y) * im.w + x) * c; };
    auto map = [&](const image& im, bool swap, auto from) {
      image out{bytes(im.px.size()), swap ? im.h : im.w, swap ? im.w : im.h};
      for (uint32_t y = 0; y < out.h; ++y)
        for (uint32_t x = 0; x < out.w; ++x) {
          const auto [sx, sy] = from(x, y, im);
          memcpy(at(out, x, y), at(im, sx, sy), c);
        }
      return out;
    };
    using xy = std::pair<uint32_t, uint32_t>;
    auto flip_h = [&](const image& im) { return map(im, false, [](uint32_t x, uint32_t y, const image& i) { return xy{i.w - 1 - x, y}; }); };
    auto flip_v = [&](const image& im) { return map(im, false, [](uint32_t x, uint32_t y, const image& i) { return xy{x, i.h - 1 - y}; }); };
    auto transpose = [&](const image& im) { return map(im, true, [](uint32_t x, uint32_t y, const image&) { return xy{y, x}; }); };
    const image src{px, w, h};
    const image want[9] = {src, src, flip_h(src), flip_v(flip_h(src)), flip_v(src), transpose(src),
                           flip_h(transpose(src)), flip_v(flip_h(transpose(src))), flip_v(transpose(src))};
    for (int o = 1; o <= 8; ++o) {
      auto* buf = static_cast<unsigned char*>(malloc(px.size() + 16));
      memcpy(buf, px.data(), px.size());
      uint32_t tw = w, th = h;
      ASSERT_TRUE(turn_pixels_upright(&buf, &tw, &th, c, o, 16)) << o;
      EXPECT_EQ(tw, want[o].w) << o;
      EXPECT_EQ(th, want[o].h) << o;
      EXPECT_TRUE(memcmp(buf, want[o].px.data(), px.size()) == 0) << "orientation " << o << ", " << c << " channels";
      if (o >= 5) {
        EXPECT_EQ(bytes(buf + px.size(), buf + px.size() + 16), bytes(16, 0)) << o;
      }
      free(buf);
    }
  }
}

// ---- Metadata carried by strip level.

std::string md5_hex_upper(const bytes& data) {
  temp_dir d;
  write_file(d.file("x"), data);
  std::string out;
  run_command("md5sum '" + d.file("x") + "'", &out);
  std::string h = out.substr(0, 32);
  for (char& c : h) c = char(toupper(c));
  return h;
}

const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";          // with its zero: 29 bytes
const char kExtXmpId[] = "http://ns.adobe.com/xmp/extension/";  // with its zero: 35 bytes

struct metadata_source {
  bytes file;
  bytes exif_first, app13, icc, xmp_main, xmp_extended, adobe;
};

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// An RGB-coded photo with, in this order: JFIF APP0, Exif (orientation `orientation`), APP13,
// a second Exif (orientation 3), main XMP, the extended XMP parts (second part first), the ICC
// profile's three parts stored 3, 1, 2, an Adobe segment saying RGB, and a comment.
// `extended_size` 0: no extended XMP. `spoil`: one byte of the extended packet differs from
// what its digest says. `drop_icc_part`: part 2 of the profile is missing.
metadata_source metadata_fixture(int orientation, size_t extended_size = 3000, bool spoil = false,
                                 bool drop_icc_part = false) {
  metadata_source m;
  const int w = 256, h = 192;
  const bytes image = encode(photo(w, h, 5), w, h, 98, false, true);
  m.exif_first = exif(orientation);
  m.app13 = join({text("Photoshop 3.0"), bytes{0, '8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 0}});
  bytes extended;
  for (size_t i = 0; i < extended_size; ++i) extended.push_back(uint8_t('a' + i * 7 % 26));
  const std::string guid = md5_hex_upper(extended);
  const std::string main = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description xmpNote:HasExtendedXMP=\"" +
                           (extended_size ? guid : std::string("none")) + "\"/></rdf:RDF></x:xmpmeta>";
  m.xmp_main = text(main);
  if (spoil) extended[extended.size() / 2] ^= 1;
  m.xmp_extended = extended_size ? extended : bytes();
  m.icc.resize(140000);
  for (size_t i = 0; i < m.icc.size(); ++i) m.icc[i] = uint8_t(i * 131 + (i >> 9));
  m.adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};  // transform 0: RGB

  bytes segs = join({segment(0xE0, join({text("JFIF"), bytes{0, 1, 1, 0, 0, 1, 0, 1, 0, 0}})),
                     segment(0xE1, m.exif_first), segment(0xED, m.app13), segment(0xE1, exif(3, 9)),
                     segment(0xE1, join({text(std::string(kXmpId, sizeof kXmpId)), m.xmp_main}))});
  if (extended_size) {
    const size_t half = extended.size() / 2;
    for (size_t offset : {half, size_t(0)}) {
      const size_t end = offset ? extended.size() : half;
      bytes part = join({text(std::string(kExtXmpId, sizeof kExtXmpId)), text(guid), be32(uint32_t(extended.size())),
                         be32(uint32_t(offset))});
      part.insert(part.end(), extended.begin() + long(offset), extended.begin() + long(end));
      segs = join({segs, segment(0xE1, part)});
    }
  }
  const std::vector<bytes> parts = icc_parts(m.icc, 65519);
  segs = join({segs, parts[2], parts[0]});
  if (!drop_icc_part) segs = join({segs, parts[1]});
  segs = join({segs, segment(0xEE, m.adobe), segment(0xFE, text("a comment"))});
  m.file = with_segments(image, segs);
  return m;
}

bytes icc_joined(const std::vector<app_segment>& segs) {
  bytes out;
  for (const app_segment& s : segs)
    if (s.marker == 0xE2) out.insert(out.end(), s.data.begin() + 14, s.data.end());
  return out;
}

TEST(LossyMetadata, StripLevelsCarryTheirSegments) {
  app_data app;
  temp_dir dir;
  const metadata_source six = metadata_fixture(6), one = metadata_fixture(1), plain = metadata_fixture(6, 0);
  // IPTC in front, as photo editors write it: no segment before it is carried.
  metadata_source iptc_first = six;
  iptc_first.file = with_segments(encode(photo(256, 192, 5), 256, 192, 98, false, true),
                                  join({segment(0xED, six.app13),
                                        segment(0xE0, join({text("JFIF"), bytes{0, 1, 1, 0, 0, 1, 0, 1, 0, 0}})),
                                        segment(0xE1, six.exif_first), segment(0xEE, six.adobe)}));
  bytes adobe_ycc = six.adobe;
  adobe_ycc[11] = 1;
  const bytes exif_payload(six.exif_first.begin(), six.exif_first.end());
  const bytes xmp_both = join({text(std::string(kXmpId, sizeof kXmpId)), six.xmp_main, six.xmp_extended});
  const bytes xmp_plain = join({text(std::string(kXmpId, sizeof kXmpId)), plain.xmp_main});
  struct row {
    const char* name;
    const metadata_source* source;
    int strip;
    std::vector<int> markers;  // of the new file, in order (ICC parts as 0xE2 each)
    bool icc;
    const bytes* xmp;
  } rows[] = {
      {"-nostrip", &six, 0, {0xED, 0xEE, 0xFE, 0xE1, 0xE2, 0xE2, 0xE2, 0xE1}, true, &xmp_both},
      {"-nostrip, XMP without an extended part", &plain, 0, {0xED, 0xEE, 0xFE, 0xE1, 0xE2, 0xE2, 0xE2, 0xE1}, true,
       &xmp_plain},
      // Every APPn segment wherever it stands, but the source's JFIF header.
      {"-nostrip, IPTC first", &iptc_first, 0, {0xED, 0xEE, 0xE1}, false, nullptr},
      // The re-encode is written through the lossless transcode, which keeps what the lossless
      // road keeps: the APP13 segment carried behind the Exif one goes.
      {"default, Exif with orientation", &six, 1, {0xEE, 0xE1, 0xE2, 0xE2, 0xE2}, true, nullptr},
      {"default, Exif without orientation", &one, 1, {0xEE, 0xE2, 0xE2, 0xE2}, true, nullptr},
      {"-strip", &six, 2, {0xE1}, false, nullptr},  // the orientation alone: the pixels are not upright
      {"-strip, no orientation", &one, 2, {}, false, nullptr},
  };
  std::vector<double> quality;
  for (const row& r : rows) {
    const file_flags ff = run(dir, r.source->file, "m.jpg", r.strip);
    ASSERT_EQ(ff.status, 0) << r.name;
    const bytes out = read_file(dir.file("m.jpg"));
    ASSERT_LT(out.size(), r.source->file.size()) << r.name;
    const std::vector<app_segment> segs = app_segments(out);
    std::vector<int> markers;
    for (const app_segment& s : segs) markers.push_back(s.marker);
    EXPECT_EQ(markers, r.markers) << r.name;
    for (const app_segment& s : segs) {
      if (s.marker == 0xED) {
        EXPECT_EQ(s.data, six.app13) << r.name;
      } else if (s.marker == 0xEE) {
        EXPECT_EQ(s.data, adobe_ycc) << r.name << ": the new file is YCbCr";
      } else if (s.marker == 0xFE) {
        EXPECT_EQ(s.data, text("a comment")) << r.name;
      } else if (s.marker == 0xE1 && s.data[0] == 'E' && r.strip == 2) {
        std::string tags;
        jpeg_test::judge("exif_tags '" + dir.file("m.jpg") + "'", &tags);
        EXPECT_EQ(tags, "112=6 next=0\n") << r.name;
      } else if (s.marker == 0xE1 && s.data[0] == 'E') {
        EXPECT_EQ(s.data, exif_payload) << r.name << ": the first Exif wins";
      } else if (s.marker == 0xE1 && s.data[0] == 'h') {
        EXPECT_EQ(s.data, *r.xmp) << r.name;
      }
    }
    if (r.icc) {
      EXPECT_EQ(icc_joined(segs), r.source->icc) << r.name;
    }
    write_file(dir.file("src.jpg"), r.source->file);
    quality.push_back(psnr(dir.file("src.jpg"), dir.file("m.jpg")));
  }
  // The colours come out as from the file without any segment (the last row): an Adobe segment
  // still saying RGB would make decoders read the YCbCr data as RGB.
  for (size_t i = 0; i < quality.size(); ++i) EXPECT_NEAR(quality[i], quality.back(), 0.5) << rows[i].name;
  EXPECT_GT(quality.back(), 22.0);
}

TEST(LossyMetadata, ExtendedXmpOnlyWhenVerifiedAndWhenItFits) {
  app_data app;
  temp_dir dir;
  struct row {
    const char* name;
    metadata_source source;
    bool extended_kept;
  } rows[] = {
      {"digest matches", metadata_fixture(6, 3000), true},
      {"one byte changed", metadata_fixture(6, 3000, true), false},
      {"too long for one XMP segment", metadata_fixture(6, 65450), false},
  };
  for (const row& r : rows) {
    const file_flags ff = run(dir, r.source.file, "x.jpg", 0);
    ASSERT_EQ(ff.status, 0) << r.name;
    const bytes out = read_file(dir.file("x.jpg"));
    ASSERT_LT(out.size(), r.source.file.size()) << r.name;
    const bytes want = r.extended_kept ? join({text(std::string(kXmpId, sizeof kXmpId)), r.source.xmp_main, r.source.xmp_extended})
                                       : join({text(std::string(kXmpId, sizeof kXmpId)), r.source.xmp_main});
    int xmp_segments = 0;
    for (const app_segment& s : app_segments(out))
      if (s.marker == 0xE1 && s.data[0] == 'h') {
        ++xmp_segments;
        EXPECT_EQ(s.data, want) << r.name;
      }
    EXPECT_EQ(xmp_segments, 1) << r.name;
  }
}

TEST(LossyMetadata, InconsistentProfileDropsAllMetadata) {
  app_data app;
  temp_dir dir;
  const metadata_source m = metadata_fixture(6, 3000, false, true);
  const file_flags ff = run(dir, m.file, "i.jpg", 0);
  ASSERT_EQ(ff.status, 0);
  const bytes out = read_file(dir.file("i.jpg"));
  ASSERT_LT(out.size(), m.file.size());
  EXPECT_TRUE(app_segments(out).empty());
}

// ---- Failures and the lossless fallback.

bool failing_encoder(const uint8_t*, int, int, int, const jpegenc::EncodingOptions&, std::string* out) {
  *out = std::string(100, 'x');  // a half-written output that would count as smaller
  return false;
}

TEST(LossyFailures, FailedEncodeWritesNothing) {
  app_data app;
  temp_dir dir;
  const bytes src = encode(photo(96, 96), 96, 96, 98, false);
  set_lossy_encoder(failing_encoder);
  const file_flags ff = run(dir, src, "f.jpg");
  set_lossy_encoder(nullptr);
  EXPECT_EQ(ff.status, 1);
  EXPECT_EQ(read_file(dir.file("f.jpg")), src);
}

TEST(LossyFailures, DamagedSourcesStayByteIdentical) {
  app_data app;
  temp_dir dir;
  const bytes good = encode(photo(160, 160), 160, 160, 98, true);
  struct row {
    const char* name;
    bytes data;
  } rows[] = {
      {"truncated in its scan", bytes(good.begin(), good.begin() + long(good.size() * 2 / 3))},
      {"corrupt entropy-coded data", [&] {
         bytes b = good;
         for (size_t i = b.size() / 2; i < b.size() / 2 + 40; ++i) b[i] = 0xFF;
         return b;
       }()},
      {"cut in its header", bytes(good.begin(), good.begin() + 120)},
  };
  for (const row& r : rows) {
    const file_flags ff = run(dir, r.data, "d.jpg");
    EXPECT_EQ(ff.status, 1) << r.name;
    EXPECT_EQ(read_file(dir.file("d.jpg")), r.data) << r.name;
  }
  EXPECT_EQ(run_command("ls '" + app.dir.path + "' | grep -q ."), 1) << "a temporary file was left behind";
}

// A CMYK file whose profile cannot convert it (an RGB profile) takes the lossless road: same
// pixels; with everything stripped it is refused (status 2) and left alone.
TEST(LossyFailures, FourComponentsWithoutUsableProfile) {
  app_data app;
  temp_dir dir;
  const std::string cmyk = fixture("jpeg/cmyk_pil_sample.jpg");
  bytes profile = read_file(fixture("jpeg/paris_exif_xmp_icc.jpg"));
  bytes icc;
  for (const app_segment& s : app_segments(profile))
    if (s.marker == 0xE2) icc.assign(s.data.begin() + 14, s.data.end());
  ASSERT_FALSE(icc.empty());
  const bytes src = with_segments(read_file(cmyk), icc_parts(icc, 65519)[0]);
  write_file(dir.file("src.jpg"), src);
  auto srgb = [](file_flags* ff) { ff->to_srgb = 1; };
  file_flags ff = run(dir, src, "c.jpg", 1, srgb);
  EXPECT_EQ(ff.status, 0);
  const bytes out = read_file(dir.file("c.jpg"));
  EXPECT_LT(out.size(), src.size());
  EXPECT_EQ(read_frame(out).components, 4);
  EXPECT_EQ(jpeg_test::judge("same '" + dir.file("src.jpg") + "' '" + dir.file("c.jpg") + "'"), 0);

  ff = run(dir, src, "c.jpg", 2, srgb);
  EXPECT_EQ(ff.status, 2);
  EXPECT_EQ(read_file(dir.file("c.jpg")), src);
}

TEST(LossyFailures, FourComponentsConvertedThroughTheirProfile) {
  app_data app;
  temp_dir dir;
  TARNO_NEEDS_CORPUS();
  const std::string ycck = corpus_dir("jpeg/ycck_500x333.jpg");
  const bytes src = read_file(ycck);
  const file_flags ff = run(dir, src, "y.jpg", 1, [](file_flags* f) { f->to_srgb = 1; });
  EXPECT_EQ(ff.status, 0);
  const bytes out = read_file(dir.file("y.jpg"));
  EXPECT_EQ(read_frame(out).components, 3);
  EXPECT_TRUE(app_segments(out).empty()) << "the profile no longer describes the pixels";
  std::string msg;
  EXPECT_EQ(jpeg_test::judge("srgb_psnr '" + ycck + "' '" + dir.file("y.jpg") + "' 30", &msg), 0) << msg;
}

// A side shorter than the decoder's scale: never an image without pixels. The scale that keeps
// the side leaves it one pixel high, and the resize keeps it one pixel high.
TEST(LossyFailures, ScaledDecodeKeepsEverySide) {
  app_data app;
  temp_dir dir;
  const bytes src = encode(photo(4000, 3), 4000, 3, 98, false);
  const file_flags ff = run(dir, src, "z.jpg", 1, [](file_flags* f) { f->resize_target = 800; });
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(read_frame(read_file(dir.file("z.jpg"))).width, 800);
  EXPECT_EQ(read_frame(read_file(dir.file("z.jpg"))).height, 1);
  // With room to shrink the short side too, the resize is made.
  const bytes taller = encode(photo(4000, 12), 4000, 12, 98, false);
  const file_flags done = run(dir, taller, "t.jpg", 1, [](file_flags* f) { f->resize_target = 800; });
  EXPECT_EQ(done.status, 0);
  const frame f = read_frame(read_file(dir.file("t.jpg")));
  EXPECT_EQ(f.width, 800);
  EXPECT_GT(f.height, 0);
}

TEST(LossyFailures, PreviewWriteFailuresFailTheFile) {
  temp_dir dir;
  const bytes src = encode(photo(96, 96), 96, 96, 98, false);
  for (const char* blocked : {"temp-result-jpg.jpg", "temp-view.png"}) {
    app_data app;
    mkdir(app.file(blocked).c_str(), 0755);  // a folder where the file should go
    const file_flags ff = run(dir, src, "p.jpg", 1, [](file_flags* f) { f->preview = 1; });
    EXPECT_EQ(ff.status, 1) << blocked;
    EXPECT_EQ(read_file(dir.file("p.jpg")), src) << blocked;
  }
}

}  // namespace
