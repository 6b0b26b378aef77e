// The lossless road end to end through optimize_jpeg, judged by djpeg and PIL.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_coefficients.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"

using namespace tarno_test;
using jpeg_test::judge;
using jpeg_test::lossless_flags;

namespace {

bool library_reads(const std::string& path) { return run_command("djpeg '" + path + "' > /dev/null 2>&1") == 0; }

// Every readable JPEG under `folder`: never larger, the same coefficients and pixels, and a second
// run changes nothing.
void round_trip_all(const std::string& folder, int strip, int effort, int at_least) {
  temp_dir dir;
  int done = 0;
  std::string pairs;
  for (const std::string& src : list_files(folder, ".jpg")) {
    if (!library_reads(src)) continue;
    const std::string f = jpeg_test::copy_to(dir, src, std::to_string(done) + ".jpg");
    file_flags ff = lossless_flags(f, strip, effort);
    optimize_jpeg(f, &ff);
    const bytes once = read_file(f);
    const bytes orig = read_file(src);
    if (ff.status == 2) {  // four components with everything stripped
      EXPECT_EQ(strip, 2) << src;
      EXPECT_EQ(once, orig) << src;
      continue;
    }
    EXPECT_EQ(ff.status, 0) << src;
    EXPECT_LE(once.size(), orig.size()) << src;
    EXPECT_EQ(jpeg_test::coefficient_difference(jpeg_test::read_coefficients(src), jpeg_test::read_coefficients(f)), "")
        << src;
    pairs += src + "\t" + f + "\n";
    file_flags again = lossless_flags(f, strip, effort);
    optimize_jpeg(f, &again);
    EXPECT_EQ(read_file(f), once) << "second run changed " << src;
    ++done;
  }
  EXPECT_GT(done, at_least);
  write_file(dir.file("pairs.txt"), bytes(pairs.begin(), pairs.end()));
  std::string out;
  EXPECT_EQ(judge("same_many '" + dir.file("pairs.txt") + "'", &out), 0) << out;
}

TEST(LosslessTranscode, FixturesDefaultEffort) { round_trip_all(fixture_dir("jpeg"), 1, 255, 30); }

TEST(LosslessTranscode, CorpusDefaultEffort) {
  TARNO_NEEDS_CORPUS();
  round_trip_all(corpus_dir("jpeg"), 1, 255, 60);
}

// Damaged files: refused and left alone, or (when the library reads them) the same pixels.
void broken_stay_intact(const std::string& folder) {
  temp_dir dir;
  int tried = 0;
  for (const std::string& src : list_files(folder)) {
    const bytes orig = read_file(src);
    if (orig.size() < 3 || orig[0] != 0xFF || orig[1] != 0xD8 || orig[2] != 0xFF) continue;
    const std::string f = jpeg_test::copy_to(dir, src, "b.jpg");
    const bool readable = library_reads(src);
    for (int effort : {1, 4}) {
      file_flags ff = lossless_flags(f, 2, effort);
      optimize_jpeg(f, &ff);
      const bytes now = read_file(f);
      if (ff.status != 0 || !readable) {
        EXPECT_EQ(now, orig) << src;
      } else {
        EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << src;
      }
      write_file(f, orig);
    }
    ++tried;
  }
  EXPECT_GT(tried, 5) << "too few files that begin like a JPEG under " << folder;
}

TEST(LosslessTranscode, BrokenFilesStayByteIdentical) { broken_stay_intact(fixture_dir("broken/jpeg")); }

TEST(LosslessTranscode, BrokenCorpusFilesStayByteIdentical) {
  TARNO_NEEDS_CORPUS();
  broken_stay_intact(corpus_dir("jpeg-broken"));
}

// A few hundred bytes declaring 60000 x 60000 pixels: refused at once, not decoded to the end.
TEST(LosslessTranscode, DeclaredHugeImageFailsFast) {
  temp_dir dir;
  bytes d = read_file(fixture("jpeg/sizes/size_33x33.jpg"));
  size_t p = 2;
  while (p + 9 < d.size() && d[p + 1] != 0xC0) p += 2 + (size_t(d[p + 2]) << 8 | d[p + 3]);
  ASSERT_LT(p + 9, d.size());
  d[p + 5] = d[p + 7] = 0xEA;  // 0xEA60 = 60000
  d[p + 6] = d[p + 8] = 0x60;
  const std::string f = dir.file("bomb.jpg");
  write_file(f, d);
  for (int effort : {1, 4}) {
    file_flags ff = lossless_flags(f, 1, effort);
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 1);
    EXPECT_EQ(read_file(f), d);
  }
}

TEST(LosslessTranscode, EffortsAreOrderedAndSearchNeverLoses) {
  temp_dir dir;
  const std::string src = fixture("jpeg/tower_444.jpg");
  size_t sizes[5];
  for (int e = 0; e <= 4; ++e) {
    const std::string f = jpeg_test::copy_to(dir, src, "e.jpg");
    file_flags ff = lossless_flags(f, 2, e);
    ff.force_write = e == 0;  // effort 0 is larger than this source; write it anyway
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    sizes[e] = read_file(f).size();
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << e;
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
  EXPECT_LT(sizes[3], sizes[2]);
  EXPECT_EQ(sizes[3], sizes[4]);
}

// On a small picture the standard progressive script costs more than it saves: effort 2 keeps the
// sequential file of effort 1, on the lossless road and on the default road's lossless pass.
TEST(LosslessTranscode, EffortTwoNeverLosesToSequential) {
  temp_dir dir;
  const std::string src = dir.file("small.jpg");
  write_file(src, lossy_fixture::encode(lossy_fixture::photo(32, 24), 32, 24, 90, true));
  auto run = [&](bool lossless, int effort) {
    const std::string f = jpeg_test::copy_to(dir, src, "e.jpg");
    file_flags ff = lossless ? lossless_flags(f, 1, effort) : lossy_fixture::lossy_flags(f);
    ff.jpeg_effort = uint8_t(effort);
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0) << lossless << " " << effort;
    return read_file(f);
  };
  const bytes sequential = run(true, 1), two = run(true, 2);
  EXPECT_LT(sequential.size(), read_file(src).size());
  EXPECT_EQ(two, sequential);
  EXPECT_LE(run(false, 2).size(), run(false, 1).size());
}

// A fixture with every kind of segment, built from a corpus image by inserting segments.
bytes with_segments(const bytes& jpeg, int orientation) {
  auto seg = [](int marker, const std::string& payload) {
    bytes s;
    s.push_back(0xFF);
    s.push_back(uint8_t(marker));
    s.push_back(uint8_t((payload.size() + 2) >> 8));
    s.push_back(uint8_t(payload.size() + 2));
    for (char c : payload) s.push_back(uint8_t(c));
    return s;
  };
  std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 32);
  exif[6 + 8 + 2 + 8 + 1] = char(orientation);
  std::string icc("ICC_PROFILE\0\x01\x01", 14);
  icc += std::string(128, 'p');
  std::string adobe("Adobe\0\x64\0\0\0\0\x01", 12);
  bytes out = {0xFF, 0xD8};
  for (const bytes& s : {seg(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)), seg(0xE1, exif),
                         seg(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"), seg(0xE2, icc), seg(0xED, "Photoshop 3.0"),
                         seg(0xEE, adobe), seg(0xFE, "a comment")})
    out.insert(out.end(), s.begin(), s.end());
  size_t p = 2;  // skip the source's own APPn/COM segments
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF &&
         ((jpeg[p + 1] >= 0xE0 && jpeg[p + 1] <= 0xEF) || jpeg[p + 1] == 0xFE))
    p += 2 + (size_t(jpeg[p + 2]) << 8 | jpeg[p + 3]);
  if (p > jpeg.size()) return {};
  out.insert(out.end(), jpeg.begin() + long(p), jpeg.end());
  return out;
}

// Luma sampled 4x4 makes 18 blocks per MCU: the components can only be coded in scans of their own.
TEST(LosslessTranscode, ComponentsThatCannotShareAScan) {
  temp_dir dir;
  const std::string src = dir.file("h44.jpg");
  write_file(dir.file("scans.txt"), bytes{'0', ';', '\n', '1', ';', '\n', '2', ';', '\n'});
  ASSERT_EQ(run_command("djpeg -pnm '" + fixture("jpeg/hopper.jpg") + "' | cjpeg -sample 4x4,1x1,1x1 -scans '" +
                        dir.file("scans.txt") + "' > '" + src + "'"),
            0);
  for (int effort = 0; effort <= 4; ++effort) {
    const std::string f = jpeg_test::copy_to(dir, src, "l.jpg");
    file_flags ff = lossless_flags(f, 2, effort);
    ff.force_write = effort == 0;
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0) << effort;
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << effort;
  }
}

TEST(LosslessTranscode, SegmentsKeptByStripLevel) {
  using seg = jpeg_test::segment;
  const std::vector<seg> all = {{0xE0, "JFIF"}, {0xE1, "Exif"}, {0xE1, "http"}, {0xE2, "ICC_"},
                                {0xED, "Phot"}, {0xEE, "Adob"}, {0xFE, "a co"}};
  struct row {
    int strip, orientation;
    std::vector<seg> want;
  } rows[] = {
      {0, 1, all},
      {0, 6, all},
      {1, 6, {{0xE1, "Exif"}, {0xE2, "ICC_"}, {0xEE, "Adob"}}},  // Exif carries a turn the pixels lack
      {1, 1, {{0xE2, "ICC_"}, {0xEE, "Adob"}}},
      {2, 6, {{0xE1, "Exif"}}},  // the orientation alone: the pixels are not upright
      {2, 1, {}},
  };
  temp_dir dir;
  const bytes base = read_file(fixture("jpeg/hopper.jpg"));
  ASSERT_GT(base.size(), 4u);
  for (const row& r : rows) {
    const std::string f = dir.file("s.jpg");
    const bytes with = with_segments(base, r.orientation);
    ASSERT_FALSE(with.empty());
    write_file(f, with);
    file_flags ff = lossless_flags(f, r.strip);
    ff.force_write = 1;
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    EXPECT_EQ(jpeg_test::list_segments(read_file(f)), r.want) << "strip " << r.strip << " orientation " << r.orientation;
  }
}

TEST(LosslessTranscode, RgbCodedFileKeepsColourSignalUnderStrip) {
  temp_dir dir;
  const std::string src = fixture("jpeg/jpegsuite/baseline_32x32x8_rgb_interleaved.jpg");
  const std::string f = jpeg_test::copy_to(dir, src, "rgb.jpg");
  file_flags ff = lossless_flags(f, 2);
  ff.force_write = 1;
  optimize_jpeg(f, &ff);
  ASSERT_EQ(ff.status, 0);
  const auto segs = jpeg_test::list_segments(read_file(f));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].marker, 0xEE);
  EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0);
}

// Offset of the first segment with `marker` before the entropy data, or 0.
size_t find_segment(const bytes& d, int marker) {
  for (size_t p = 2; p + 4 <= d.size() && d[p] == 0xFF; p += 2 + (size_t(d[p + 2]) << 8 | d[p + 3])) {
    if (d[p + 1] == marker) return p;
    if (d[p + 1] == 0xDA) break;
  }
  return 0;
}

// YCbCr data whose component ids read "RGB": only its JFIF segment says YCbCr. Stripped, the
// file must name its colour space some other way or decoders show false colours.
TEST(LosslessTranscode, YcbcrWithRgbIdsKeepsColourSignalUnderStrip) {
  temp_dir dir;
  bytes d = read_file(fixture("jpeg/hopper.jpg"));  // JFIF, baseline, one scan
  const size_t sof = find_segment(d, 0xC0), sos = find_segment(d, 0xDA);
  ASSERT_TRUE(sof && sos);
  for (int c = 0; c < 3; ++c) {
    d[sof + 10 + 3 * size_t(c)] = uint8_t("RGB"[c]);
    d[sos + 5 + 2 * size_t(c)] = uint8_t("RGB"[c]);
  }
  const std::string src = dir.file("ids.jpg");
  write_file(src, d);
  ASSERT_EQ(judge("same '" + fixture("jpeg/hopper.jpg") + "' '" + src + "'"), 0);
  for (int strip : {1, 2}) {
    const std::string f = jpeg_test::copy_to(dir, src, "r.jpg");
    file_flags ff = lossless_flags(f, strip);
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    EXPECT_LT(read_file(f).size(), d.size());
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << strip;
  }
}

// The source without what a strip level drops: every other byte as it was, its colours read as
// before (an Adobe segment says what a dropped JFIF segment said; one Adobe segment at most),
// under "-strip" nothing after the image; nothing made where nothing goes.
TEST(LosslessTranscode, StrippedSourceKeepsImageDataAndColours) {
  using lossy_fixture::join;
  using lossy_fixture::segment;
  const bytes hopper = read_file(fixture("jpeg/hopper.jpg"));  // JFIF and a comment
  bytes rgb_ids = hopper;  // YCbCr that only its JFIF segment tells apart from RGB
  const size_t sof = find_segment(rgb_ids, 0xC0), sos = find_segment(rgb_ids, 0xDA);
  ASSERT_TRUE(sof && sos);
  for (int c = 0; c < 3; ++c) rgb_ids[sof + 10 + 3 * size_t(c)] = rgb_ids[sos + 5 + 2 * size_t(c)] = uint8_t("RGB"[c]);
  const bytes plain = lossy_fixture::encode(lossy_fixture::photo(32, 16), 32, 16, 90, false);
  const bytes adobe = segment(0xEE, bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  const bytes rgb = lossy_fixture::with_segments(plain, join({adobe, segment(0xFE, lossy_fixture::text("note")), adobe}));
  const bytes padded = join({plain, tarno_test::run_bytes(40, 0)});
  const bytes cut(hopper.begin(), hopper.end() - 100);
  struct row {
    const char* name;
    const bytes* source;
    int strip;
    bool made;
    std::vector<int> kept;  // segments of the result
    J_COLOR_SPACE space;
    size_t image;  // bytes of the source up to its image's end
  } rows[] = {
      {"JFIF and a comment, default", &hopper, 1, true, {}, JCS_YCbCr, hopper.size()},
      {"JFIF and a comment, -nostrip", &hopper, 0, false, {}, JCS_YCbCr, 0},
      {"RGB ids under JFIF, -strip", &rgb_ids, 2, true, {0xEE}, JCS_YCbCr, rgb_ids.size()},
      {"two Adobe segments, default", &rgb, 1, true, {0xEE}, JCS_RGB, rgb.size()},
      {"an Adobe segment, -strip", &rgb, 2, true, {0xEE}, JCS_RGB, rgb.size()},
      {"padding after the image, -strip", &padded, 2, true, {}, JCS_YCbCr, plain.size()},
      {"padding after the image, default", &padded, 1, false, {}, JCS_YCbCr, 0},
      {"cut short", &cut, 1, false, {}, JCS_YCbCr, 0},
  };
  for (const row& r : rows) {
    file_flags ff = lossless_flags(fixture("jpeg/hopper.jpg"), r.strip);
    std::string out;
    ASSERT_EQ(strip_jpeg_source(r.source->data(), r.source->size(), &ff, &out), r.made) << r.name;
    if (!r.made) {
      EXPECT_TRUE(out.empty()) << r.name;
      continue;
    }
    const bytes result(out.begin(), out.end());
    EXPECT_EQ(jpeg_test::image_data(result), jpeg_test::image_data(bytes(r.source->begin(), r.source->begin() + long(r.image))))
        << r.name;
    std::vector<int> markers;
    for (const lossy_fixture::app_segment& s : lossy_fixture::app_segments(result)) markers.push_back(s.marker);
    EXPECT_EQ(markers, r.kept) << r.name;
    EXPECT_TRUE(jpeg_reads_as(result.data(), result.size(), r.space)) << r.name;
  }
}

// An unknown JFIF revision is only a warning about the header: the coefficients are sound.
TEST(LosslessTranscode, UnusualHeaderWarningIsNoFailure) {
  temp_dir dir;
  const std::string ref = fixture("jpeg/hopper.jpg");
  bytes d = read_file(ref);
  const size_t app0 = find_segment(d, 0xE0);
  ASSERT_TRUE(app0);
  d[app0 + 9] = 3;  // JFIF 3.01
  const std::string f = dir.file("jfif3.jpg");
  write_file(f, d);
  file_flags ff = lossless_flags(f, 1);
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 0);
  EXPECT_LT(read_file(f).size(), d.size());
  EXPECT_EQ(judge("same '" + ref + "' '" + f + "'"), 0);
}

// The last look at every result before it is written: read as the colour space it must show,
// without a warning, with at most one Adobe segment.
TEST(LosslessTranscode, ReadBackRefusesWhatShowsOtherColours) {
  using lossy_fixture::segment;
  const bytes plain = lossy_fixture::encode(lossy_fixture::photo(32, 16), 32, 16, 90, false);
  auto adobe = [](int t) { return segment(0xEE, bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, uint8_t(t)}); };
  bytes jfif3 = read_file(fixture("jpeg/hopper.jpg"));
  jfif3[find_segment(jfif3, 0xE0) + 9] = 3;
  struct row {
    const char* name;
    bytes file;
    J_COLOR_SPACE expected;
    bool ok;
  } rows[] = {
      {"plain YCbCr", plain, JCS_YCbCr, true},
      {"plain as RGB", plain, JCS_RGB, false},
      {"Adobe 0", lossy_fixture::with_segments(plain, adobe(0)), JCS_RGB, true},
      {"Adobe 0 then 0", lossy_fixture::with_segments(plain, lossy_fixture::join({adobe(0), adobe(0)})), JCS_RGB, false},
      {"Adobe 2 (a warning)", lossy_fixture::with_segments(plain, adobe(2)), JCS_YCbCr, false},
      {"JFIF 3.01", jfif3, JCS_YCbCr, true},
      {"cut header", bytes(plain.begin(), plain.begin() + 40), JCS_YCbCr, false},
  };
  for (const row& r : rows) EXPECT_EQ(jpeg_reads_as(r.file.data(), r.file.size(), r.expected), r.ok) << r.name;
}

TEST(LosslessTranscode, RotateByExifOrientation) {
  temp_dir dir;
  for (int o = 2; o <= 8; ++o) {
    const std::string src = fixture("jpeg/orientation/hopper_orientation_" + std::to_string(o) + ".jpg");
    const std::string f = jpeg_test::copy_to(dir, src, "o.jpg");
    file_flags ff = lossless_flags(f);
    ff.rotate = 1;
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0) << o;
    EXPECT_EQ(ff.orientation, 1) << o;
    static const int code[9] = {0, 0, 1, 6, 2, 3, 5, 4, 7};
    std::string out;
    EXPECT_EQ(judge("turn '" + src + "' '" + f + "' " + std::to_string(code[o]) + " 0 0", &out), 0) << o << out;
    judge("orient '" + f + "'", &out);
    EXPECT_TRUE(out == "0\n" || out == "1\n") << o << " " << out;
  }
}

// A big-endian Exif segment carrying `orientation`, put straight after the JFIF segment.
bytes with_big_endian_orientation(const bytes& jpeg, int orientation) {
  std::string exif("\xFF\xE1\0\x22" "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 36);
  exif[4 + 6 + 8 + 2 + 8 + 1] = char(orientation);
  if (jpeg.size() < 6 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) return {};
  const size_t after_jfif = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  if (after_jfif > jpeg.size()) return {};
  bytes out(jpeg.begin(), jpeg.begin() + long(after_jfif));
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + long(after_jfif), jpeg.end());
  return out;
}

// Big-endian Exif on a 40 x 48 4:2:0 image: the transpose and the quarter turn fit the 16-pixel
// iMCUs, the half turn of a 40-pixel width does not and is refused.
TEST(LosslessTranscode, RotateBigEndianExif) {
  struct row {
    int orientation, code;
    bool turned;
  } rows[] = {{5, 3, true}, {6, 5, true}, {3, 6, false}};
  temp_dir dir;
  ASSERT_EQ(judge("make '" + dir.file("plain.jpg") + "' 40 48 2"), 0);
  const bytes plain = read_file(dir.file("plain.jpg"));
  for (const row& r : rows) {
    const std::string src = dir.file("be_src.jpg");
    const bytes with = with_big_endian_orientation(plain, r.orientation);
    ASSERT_FALSE(with.empty());
    write_file(src, with);
    std::string out;
    judge("orient '" + src + "'", &out);
    ASSERT_EQ(out, std::to_string(r.orientation) + "\n");
    const std::string f = jpeg_test::copy_to(dir, src, "be.jpg");
    file_flags ff = lossless_flags(f);
    ff.rotate = 1;
    optimize_jpeg(f, &ff);
    if (!r.turned) {  // the turn asked for cannot be made exactly: the file fails untouched
      EXPECT_EQ(ff.status, 1) << r.orientation;
      EXPECT_EQ(read_file(f), with) << r.orientation;
      continue;
    }
    ASSERT_EQ(ff.status, 0) << r.orientation;
    judge("orient '" + f + "'", &out);
    if (r.turned) {
      EXPECT_EQ(ff.orientation, 1) << r.orientation;
      EXPECT_TRUE(out == "0\n" || out == "1\n") << r.orientation << " " << out;
      EXPECT_EQ(judge("turn '" + src + "' '" + f + "' " + std::to_string(r.code) + " 0 0", &out), 0) << r.orientation << out;
    } else {
      EXPECT_EQ(ff.rotate, 0) << r.orientation;
      EXPECT_NE(out, "1\n") << r.orientation;
      EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << r.orientation;
    }
  }
}

// The same on real 1800 x 1200 / 1200 x 1800 4:2:0 photos: the half turn of a 1800-pixel height is refused.
TEST(LosslessTranscode, RotateBigEndianExifOnLargePhotos) {
  TARNO_NEEDS_CORPUS();
  struct row {
    const char* file;
    int code;
    bool turned;
  } rows[] = {{"portrait_5.jpg", 3, true}, {"portrait_6.jpg", 5, true}, {"portrait_3.jpg", 6, false}};
  temp_dir dir;
  for (const row& r : rows) {
    const std::string src = corpus_dir(std::string("jpeg/orientation/") + r.file);
    const std::string f = jpeg_test::copy_to(dir, src, "be.jpg");
    file_flags ff = lossless_flags(f);
    ff.rotate = 1;
    optimize_jpeg(f, &ff);
    if (!r.turned) {  // the turn asked for cannot be made exactly: the file fails untouched
      EXPECT_EQ(ff.status, 1) << r.file;
      EXPECT_EQ(read_file(f), read_file(src)) << r.file;
      continue;
    }
    ASSERT_EQ(ff.status, 0) << r.file;
    std::string out;
    judge("orient '" + f + "'", &out);
    if (r.turned) {
      EXPECT_EQ(ff.orientation, 1) << r.file;
      EXPECT_TRUE(out == "0\n" || out == "1\n") << r.file << " " << out;
      EXPECT_EQ(judge("turn '" + src + "' '" + f + "' " + std::to_string(r.code) + " 0 0", &out), 0) << r.file << out;
    } else {
      EXPECT_EQ(ff.rotate, 0) << r.file;
      EXPECT_NE(out, "1\n") << r.file;
      EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << r.file;
    }
  }
}

// A turn asked for that no exact transform makes fails the file; the source stays as it was.
TEST(LosslessTranscode, ImperfectTurnFailsTheFileUntouched) {
  temp_dir dir;
  // 10x10 4:2:0 with orientation 6: the height is no multiple of 16.
  const std::string src = fixture("jpeg/orientation/empty_gps_ifd_orient6.jpg");
  const std::string f = jpeg_test::copy_to(dir, src, "i.jpg");
  file_flags ff = lossless_flags(f);
  ff.rotate = 1;
  ff.force_write = 0;
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 1);
  EXPECT_EQ(read_file(f), read_file(src));
}

// The turn "-rotate" asks for is made even when the turned file is larger than the source.
TEST(LosslessTranscode, AskedTurnIsWrittenEvenWhenLarger) {
  temp_dir dir;
  const std::string f =
      jpeg_test::copy_to(dir, fixture("jpeg/orientation/hopper_orientation_6.jpg"), "nw.jpg");
  file_flags first = lossless_flags(f, 0, 4);  // well packed, Exif kept
  optimize_jpeg(f, &first);
  ASSERT_EQ(first.status, 0);
  const std::string packed = jpeg_test::copy_to(dir, f, "packed.jpg");
  file_flags ff = lossless_flags(f, 1, 0);  // baseline with standard tables: larger
  ff.rotate = 1;
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 0);
  EXPECT_GT(read_file(f).size(), read_file(packed).size());
  EXPECT_EQ(ff.orientation, 1);
  std::string out;
  EXPECT_EQ(judge("turn '" + packed + "' '" + f + "' 5 0 0", &out), 0) << out;
}

TEST(LosslessTranscode, GreyContentBecomesOneComponent) {
  temp_dir dir;
  const std::string src = dir.file("grey_src.jpg");
  ASSERT_EQ(judge("make '" + src + "' 70 45 2 grey"), 0);
  for (int effort : {1, 4}) {
    const std::string f = jpeg_test::copy_to(dir, src, "g.jpg");
    file_flags ff = lossless_flags(f, 1, effort);
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    const bytes out = read_file(f);
    EXPECT_LT(out.size(), read_file(src).size());
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0) << effort;
    std::string mode;
    run_command(std::string(system_python()) + " -c \"from PIL import Image; print(Image.open('" + f + "').mode)\"", &mode);
    EXPECT_EQ(mode, "L\n") << effort;
  }
}

// A forced write of a grey file at the highest effort: the second pass still searches at that
// effort (only the first runs at effort 0), and the effort is given back afterwards.
TEST(LosslessTranscode, ForcedGreyTwoPassKeepsItsEffort) {
  temp_dir dir;
  const std::string src = dir.file("grey_f.jpg");
  ASSERT_EQ(judge("make '" + src + "' 96 64 2 grey"), 0);
  size_t sizes[2];
  for (int e : {0, 1}) {
    const std::string f = jpeg_test::copy_to(dir, src, "gf.jpg");
    file_flags ff = lossless_flags(f, 2, e ? 4 : 0);
    ff.force_write = 1;
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    EXPECT_EQ(ff.jpeg_effort, e ? 4 : 0);
    sizes[e] = read_file(f).size();
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0);
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

TEST(LosslessTranscode, GreyConversionTurnsAndResetsCopiedExif) {
  temp_dir dir;
  const std::string src = dir.file("grey_o.jpg");
  ASSERT_EQ(judge("make '" + src + "' 64 48 2 grey 6"), 0);
  for (int effort : {1, 4}) {
    const std::string f = jpeg_test::copy_to(dir, src, "go.jpg");
    file_flags ff = lossless_flags(f, 0, effort);  // -nostrip: the Exif segment is copied
    optimize_jpeg(f, &ff);
    ASSERT_EQ(ff.status, 0);
    EXPECT_EQ(ff.orientation, 1);
    std::string out;
    EXPECT_EQ(judge("turn '" + src + "' '" + f + "' 5 0 0", &out), 0) << out;
    judge("orient '" + f + "'", &out);
    EXPECT_EQ(out, "1\n") << effort;
  }
}

TEST(LosslessTranscode, FourComponentRoads) {
  temp_dir dir;
  const std::string src = fixture("jpeg/cmyk_pil_sample.jpg");
  for (int strip : {0, 1}) {
    const std::string f = jpeg_test::copy_to(dir, src, "c.jpg");
    file_flags ff = lossless_flags(f, strip);
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0);
    EXPECT_LT(read_file(f).size(), read_file(src).size());
    EXPECT_EQ(judge("same '" + src + "' '" + f + "'"), 0);
  }
  const std::string f = jpeg_test::copy_to(dir, src, "c.jpg");
  file_flags ff = lossless_flags(f, 2);
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 2);
  EXPECT_EQ(read_file(f), read_file(src));
  for (int which = 0; which < 3; ++which) {
    file_flags p = lossless_flags(f, 1);
    (which == 0 ? p.preview : which == 1 ? p.preview_original : p.preview_check) = 1;
    optimize_jpeg(f, &p);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.preview_impossible, 1);
    EXPECT_EQ(read_file(f), read_file(src));
  }
}

TEST(LosslessTranscode, PreviewCheckOnlyInspects) {
  temp_dir dir;
  const std::string src = fixture("jpeg/orientation/hopper_orientation_6.jpg");
  const std::string f = jpeg_test::copy_to(dir, src, "p.jpg");
  file_flags ff = lossless_flags(f);
  ff.preview_check = 1;
  ff.rotate = 1;
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.orientation, 6);
  EXPECT_EQ(ff.width, 128u);
  EXPECT_EQ(ff.channels, 3);
  EXPECT_EQ(ff.is_grey, 0);
  EXPECT_EQ(read_file(f), read_file(src));
}

// The lossless road in preview mode: the would-be result goes to the application-data folder,
// whatever its size; the source stays as it is, even when it names that very result file.
TEST(LosslessTranscode, PreviewWithLosslessWritesTheWouldBeResult) {
  temp_dir dir;
  const std::string src = fixture("jpeg/hopper.jpg");
  const std::string f = jpeg_test::copy_to(dir, src, "pv.jpg");
  const char* old = getenv("LOCALAPPDATA");
  const std::string saved = old ? old : "";
  setenv("LOCALAPPDATA", dir.path.c_str(), 1);
  file_flags ff = lossless_flags(f);
  ff.preview = 1;
  optimize_jpeg(f, &ff);
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(read_file(f), read_file(src));
  const std::string result = dir.file("temp-result-jpg.jpg");
  EXPECT_LT(read_file(result).size(), read_file(src).size());
  EXPECT_EQ(judge("same '" + src + "' '" + result + "'"), 0);
  EXPECT_FALSE(read_file(dir.file("temp-view.png")).empty());

  // Already as small as it gets: the would-be result is written all the same.
  const bytes once = read_file(result);
  ff = lossless_flags(result);
  ff.preview = 1;
  optimize_jpeg(result, &ff);
  EXPECT_EQ(ff.status, 1) << "the source is the preview file itself";
  EXPECT_EQ(read_file(result), once);
  const std::string again = jpeg_test::copy_to(dir, result, "again.jpg");
  unlink(result.c_str());
  ff = lossless_flags(again);
  ff.preview = 1;
  optimize_jpeg(again, &ff);
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(read_file(again), once);
  EXPECT_GE(read_file(result).size(), once.size());
  EXPECT_EQ(judge("same '" + src + "' '" + result + "'"), 0);
  if (old)
    setenv("LOCALAPPDATA", saved.c_str(), 1);
  else
    unsetenv("LOCALAPPDATA");
}

struct inspection_row {
  const char* file;
  int channels, has_icc, is_grey;
};

void expect_inspection_facts(const std::string& path, const inspection_row& r) {
  file_flags ff = lossless_flags(path);
  inspect_jpeg(path, &ff);
  EXPECT_EQ(ff.status, 0) << r.file;
  EXPECT_EQ(ff.channels, r.channels) << r.file;
  EXPECT_EQ(ff.has_icc, r.has_icc) << r.file;
  EXPECT_EQ(ff.is_grey, r.is_grey) << r.file;
}

TEST(LosslessTranscode, InspectionFacts) {
  const inspection_row rows[] = {
      {"jpeg/hopper_gray.jpg", 1, 0, 1},          {"jpeg/srgb_icc_gray_1x1.jpg", 1, 1, 1},
      {"jpeg/pil_sample_rgb_444.jpg", 3, 1, 0},   {"jpeg/cmyk_pil_sample.jpg", 4, 0, 1},
      {"jpeg/exif_xmp_metadata.jpg", 3, 0, 1},    {"jpeg/paris_exif_xmp_icc.jpg", 3, 1, 0},
  };
  for (const inspection_row& r : rows) expect_inspection_facts(fixture(r.file), r);
  file_flags ff = lossless_flags(fixture("broken/jpeg/missing_sof.jpg"));
  inspect_jpeg(fixture("broken/jpeg/missing_sof.jpg"), &ff);
  EXPECT_EQ(ff.status, 1);
  ff.status = 0;
  inspect_jpeg("/nonexistent/x.jpg", &ff);
  EXPECT_EQ(ff.status, 1);
}

// Larger files: a greyscale photo, a seven-segment ICC profile, a YCCK photo with ICC.
TEST(LosslessTranscode, InspectionFactsOnLargerFiles) {
  TARNO_NEEDS_CORPUS();
  const inspection_row rows[] = {
      {"jpeg/tower_grayscale.jpg", 1, 0, 1},
      {"jpeg/icc_profile_big.jpg", 3, 1, 0},
      {"jpeg/ycck_500x333.jpg", 4, 1, 1},
  };
  for (const inspection_row& r : rows) expect_inspection_facts(corpus_dir(r.file), r);
}

TEST(LosslessTranscode, ExecutableKeepsTimeWithNotime) {
  const std::string tarno = binary_dir() + "/bin/tarno";
  struct stat st;
  if (stat(tarno.c_str(), &st) != 0) GTEST_SKIP() << "tarno not built";
  temp_dir dir;
  const std::string f = jpeg_test::copy_to(dir, fixture("jpeg/hopper.jpg"), "n.jpg");
  run_command("touch -d '2001-02-03 04:05:06' '" + f + "'");
  struct stat before;
  stat(f.c_str(), &before);
  EXPECT_EQ(run_command("'" + tarno + "' -lossless -notime '" + f + "'"), 0);
  struct stat after;
  stat(f.c_str(), &after);
  EXPECT_LT(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

}  // namespace
