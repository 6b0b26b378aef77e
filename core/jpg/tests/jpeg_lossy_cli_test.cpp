// The lossy JPEG road through the built executable: a table of command lines, judged by djpeg,
// PIL and the files left in the application-data folder.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"
#include "libs/data/jpegenc/encoder.h"
#include "tests/support/icc_profiles.h"

using namespace tarno_test;
using namespace lossy_fixture;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

struct outcome {
  int code;
  std::string out, err;
};

outcome run_tarno(const std::string& app_data, const std::string& args) {
  outcome o;
  o.code = run_command("LOCALAPPDATA='" + app_data + "' '" + tarno() + "' " + args, &o.out, &o.err);
  return o;
}

std::string judge(const std::string& args) {
  std::string out;
  const int rc = jpeg_test::judge(args, &out);
  return rc == 0 ? out : "failed: " + out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An RGB profile with Adobe RGB (1998) primaries and gamma 2.2, by Little CMS.
bytes wide_gamut_profile() { return rgb_profile(2.2, kAdobeRgbPrimaries); }

bytes srgb_profile() { return saved_profile(cmsCreate_sRGBProfile()); }

class LossyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(tarno())) GTEST_SKIP() << "tarno not built at " << tarno();
    mkdir(app.c_str(), 0755);
  }
  std::string file(const std::string& name, const bytes& data) {
    const std::string f = dir.file(name);
    write_file(f, data);
    return f;
  }
  temp_dir dir;
  const std::string app = dir.file("app");
};

TEST_F(LossyCli, QualityResizeAndProfile) {
  const bytes photo_src = encode(photo(256, 192), 256, 192, 98, true);
  const bytes big = encode(photo(4000, 3000), 4000, 3000, 95, true);
  const bytes wide = with_segments(encode(flat(256, 256), 256, 256, 98, false), icc_parts(wide_gamut_profile(), 65519)[0]);
  uint8_t q95[64];
  jpegenc::BuildStandardMatrix(0, 95.0f, q95);

  // -q=95: the quality's own DC step (adaptation leaves it alone).
  std::string f = file("q.jpg", photo_src);
  outcome o = run_tarno(app, "-q=95 '" + f + "'");
  EXPECT_EQ(o.code, 0);
  bytes out = read_file(f);
  EXPECT_LT(out.size(), photo_src.size());
  ASSERT_EQ(luma_table(out).size(), 64u);
  EXPECT_EQ(luma_table(out)[0], q95[0]);

  // -resize=800 on 4000 x 3000: decoded at 1/4, then resized.
  f = file("r.jpg", big);
  o = run_tarno(app, "-resize=800 '" + f + "'");
  EXPECT_EQ(o.code, 0);
  const frame fr = read_frame(read_file(f));
  EXPECT_EQ(fr.width, 800);
  EXPECT_EQ(fr.height, 600);

  // -srgb: converted through the embedded profile, which then goes.
  f = file("s.jpg", wide);
  const std::string source = file("s-source.jpg", wide);
  o = run_tarno(app, "-srgb '" + f + "'");
  EXPECT_EQ(o.code, 0);
  out = read_file(f);
  EXPECT_TRUE(app_segments(out).empty());
  EXPECT_EQ(judge("srgb_psnr '" + source + "' '" + f + "' 34").rfind("PSNR", 0), 0u) << judge("srgb_psnr '" + source + "' '" + f + "' 34");
  // The conversion is visible: the source's own colours are far from the result.
  EXPECT_LT(atof(judge("psnr '" + source + "' '" + f + "'").c_str()), 30.0);
}

// Sides that are no multiple of the 4:2:0 block (16): a turn must keep the partial edge blocks.
TEST_F(LossyCli, RotateEveryOrientation) {
  const int w = 251, h = 173;
  const bytes image = encode(photo(w, h, 3), w, h, 98, true);
  // Exif orientation -> the turn that shows the image upright.
  const int code[9] = {0, 0, 1, 6, 2, 3, 5, 4, 7};
  for (int orientation = 2; orientation <= 8; ++orientation) {
    const bytes src = with_segments(image, segment(0xE1, exif(orientation)));
    const std::string f = file("o.jpg", src), source = file("o-source.jpg", src);
    const outcome o = run_tarno(app, "-rotate '" + f + "'");
    EXPECT_EQ(o.code, 0) << orientation;
    const bytes out = read_file(f);
    const frame fr = read_frame(out);
    EXPECT_EQ(fr.width, orientation >= 5 ? h : w) << orientation;
    EXPECT_EQ(fr.height, orientation >= 5 ? w : h) << orientation;
    EXPECT_TRUE(app_segments(out).empty()) << orientation << ": the turned pixels need no Exif turn";
    const std::string p = judge("turn_psnr '" + source + "' '" + f + "' " + std::to_string(code[orientation]));
    EXPECT_GT(atof(p.c_str()), 30.0) << orientation << " " << p;
  }
  EXPECT_EQ(run_command("ls -A '" + app + "' | grep -q ."), 1) << "the turned copy was left behind";
}

TEST_F(LossyCli, PreviewsLeaveTheSourceAlone) {
  const bytes src = encode(photo(256, 192), 256, 192, 98, true);
  std::string f = file("p.jpg", src);
  outcome o = run_tarno(app, "-preview '" + f + "'");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(read_file(f), src);
  const bytes result = read_file(app + "/temp-result-jpg.jpg");
  EXPECT_EQ(read_frame(result).width, 256);
  EXPECT_EQ(judge("info '" + app + "/temp-result-jpg.jpg'"), "256 192 3 2x2\n");
  std::string view;
  run_command(std::string(system_python()) + " -c \"from PIL import Image; im = Image.open('" + app +
                  "/temp-view.png'); print(im.mode, im.size[0], im.size[1])\"",
              &view);
  EXPECT_EQ(view, "RGBA 256 192\n");

  // A view of the source alone, shrunk to 850 pixels high.
  unlink((app + "/temp-result-jpg.jpg").c_str());
  unlink((app + "/temp-view.png").c_str());
  const bytes big = encode(photo(4000, 3000), 4000, 3000, 90, true);
  f = file("big.jpg", big);
  o = run_tarno(app, "-preview-original '" + f + "'");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(read_file(f), big);
  EXPECT_FALSE(exists(app + "/temp-result-jpg.jpg"));
  run_command(std::string(system_python()) + " -c \"from PIL import Image; im = Image.open('" + app +
                  "/temp-view.png'); print(im.mode, im.size[0], im.size[1])\"",
              &view);
  EXPECT_EQ(view, "RGBA 1133 850\n");
}

TEST_F(LossyCli, NotimeAndDamagedFiles) {
  const bytes src = encode(photo(256, 192), 256, 192, 98, true);
  std::string f = file("t.jpg", src);
  run_command("touch -d '2001-02-03 04:05:06' '" + f + "'");
  struct stat before, after;
  stat(f.c_str(), &before);
  outcome o = run_tarno(app, "-notime '" + f + "'");
  EXPECT_EQ(o.code, 0);
  stat(f.c_str(), &after);
  EXPECT_LT(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A truncated file and one with corrupt entropy-coded data: left byte-identical, the file
  // fails (exit code 2 for a single-file run), nothing printed.
  bytes truncated(src.begin(), src.begin() + long(src.size() / 2));
  bytes corrupt = src;
  for (size_t i = src.size() / 2; i < src.size() / 2 + 64; ++i) corrupt[i] = uint8_t(i * 37);
  for (const bytes& bad : {truncated, corrupt}) {
    f = file("bad.jpg", bad);
    for (const char* opts : {"", "-rotate", "-preview", "-resize=100"}) {
      o = run_tarno(app, std::string(opts) + " '" + f + "'");
      EXPECT_EQ(o.code, 2) << opts;
      EXPECT_EQ(read_file(f), bad) << opts;
      EXPECT_EQ(o.out + o.err, "") << opts;
    }
  }
}

// The default mode writes the smaller of its re-encode and the lossless transcode at the same
// effort, a tie going to the lossless one: never more than "-lossless" gives. A preview shows
// that same result.
TEST_F(LossyCli, DefaultModeNeverLargerThanLossless) {
  const int w = 320, h = 200;
  uint8_t q90[64];
  jpegenc::BuildStandardMatrix(0, 90.0f, q90);
  struct row {
    const char* name;
    bytes source;
    const char* effort;
    bool reencode_wins;
  } rows[] = {
      {"drawing at quality 98", encode(shapes(w, h), w, h, 98, false), "", true},
      {"text screenshot at quality 75", encode(text_lines(w, h), w, h, 75, true), "", false},
      {"text screenshot at quality 75, -jpg-s3", encode(text_lines(w, h), w, h, 75, true), "-jpg-s3 ", false},
  };
  for (const row& r : rows) {
    const std::string d = file("d.jpg", r.source), l = file("l.jpg", r.source), p = file("p.jpg", r.source);
    EXPECT_EQ(run_tarno(app, std::string(r.effort) + "'" + d + "'").code, 0) << r.name;
    EXPECT_EQ(run_tarno(app, std::string(r.effort) + "-lossless '" + l + "'").code, 0) << r.name;
    EXPECT_EQ(run_tarno(app, std::string(r.effort) + "-preview '" + p + "'").code, 0) << r.name;
    const bytes by_default = read_file(d), lossless = read_file(l);
    ASSERT_LT(lossless.size(), r.source.size()) << r.name;
    if (r.reencode_wins) {
      EXPECT_LT(by_default.size(), lossless.size()) << r.name;
      ASSERT_EQ(luma_table(by_default).size(), 64u) << r.name;
      EXPECT_EQ(luma_table(by_default)[0], q90[0]) << r.name;
    } else {
      EXPECT_EQ(by_default, lossless) << r.name;
    }
    EXPECT_EQ(read_file(p), r.source) << r.name;
    EXPECT_EQ(read_file(app + "/temp-result-jpg.jpg"), by_default) << r.name;
  }
}

// "-resize=", "-rotate" and "-srgb" make the change the image needs even when the result is
// larger than the source (low-quality sources: the re-encode at quality 90 is larger); where
// the image needs none, a file is still rewritten only when smaller.
TEST_F(LossyCli, AskedChangesAreMadeEvenWhenLarger) {
  const bytes low = encode(photo(600, 450), 600, 450, 30, true);
  // 4:2:0 sides that are no multiple of 16: no exact lossless turn.
  const bytes upside_down = with_segments(encode(photo(250, 170, 3), 250, 170, 30, true), segment(0xE1, exif(3)));
  const bytes wide = with_segments(low, icc_parts(wide_gamut_profile(), 65519)[0]);
  struct row {
    const char* args;
    const bytes* source;
    int width, height;
  } rows[] = {
      {"-notime -resize=512", &low, 512, 384},
      {"-rotate", &upside_down, 250, 170},
      {"-srgb", &wide, 600, 450},
  };
  for (const row& r : rows) {
    const std::string f = file("c.jpg", *r.source), source = file("c-source.jpg", *r.source);
    run_command("touch -d '2001-02-03 04:05:06' '" + f + "'");
    EXPECT_EQ(run_tarno(app, std::string(r.args) + " '" + f + "'").code, 0) << r.args;
    const bytes out = read_file(f);
    EXPECT_GT(out.size(), r.source->size()) << r.args;
    const frame fr = read_frame(out);
    EXPECT_EQ(fr.width, r.width) << r.args;
    EXPECT_EQ(fr.height, r.height) << r.args;
    EXPECT_TRUE(app_segments(out).empty()) << r.args << ": no profile, no Exif turn left";
    struct stat info;
    stat(f.c_str(), &info);
    EXPECT_EQ(info.st_mtim.tv_sec == 981173106, std::string(r.args).find("-notime") == 0) << r.args;
  }
  std::string f = file("c.jpg", upside_down);
  const std::string source = file("c-source.jpg", upside_down);
  run_tarno(app, "-rotate '" + f + "'");
  const std::string p = judge("turn_psnr '" + source + "' '" + f + "' 6");
  EXPECT_GT(atof(p.c_str()), 30.0) << p;
  f = file("c.jpg", wide);
  run_tarno(app, "-srgb '" + f + "'");
  EXPECT_EQ(judge("srgb_psnr '" + file("c-source.jpg", wide) + "' '" + f + "' 30").rfind("PSNR", 0), 0u);

  // Where both turns exist, the smaller: here the exact lossless one.
  const bytes exact = with_segments(encode(photo(256, 176, 3), 256, 176, 30, true), segment(0xE1, exif(3)));
  f = file("e.jpg", exact);
  const std::string l = file("l.jpg", exact);
  EXPECT_EQ(run_tarno(app, "-rotate '" + f + "'").code, 0);
  EXPECT_EQ(run_tarno(app, "-lossless -rotate '" + l + "'").code, 0);
  EXPECT_EQ(read_file(f), read_file(l));
  EXPECT_NE(read_file(f), exact);

  // Nothing needed (within the limit, upright, an sRGB profile): only a smaller file is written,
  // and none is (the source is already tarno's lossless result); but "-srgb" drops a profile that
  // shows the pixels as sRGB does, and nothing else: what is left is the untagged file's result.
  const bytes srgb_tagged = with_segments(low, icc_parts(srgb_profile(), 65519)[0]);
  bytes packed_untagged;
  for (const bytes* src : {&low, &srgb_tagged}) {
    f = file("n.jpg", *src);
    ASSERT_EQ(run_tarno(app, "-lossless '" + f + "'").code, 0);
    const bytes packed = read_file(f);
    if (src == &low) packed_untagged = packed;
    for (const char* args : {"-resize=1000", "-rotate", "-srgb"}) {
      EXPECT_EQ(run_tarno(app, std::string(args) + " '" + f + "'").code, 0) << args;
      const bool dropped = src == &srgb_tagged && std::string(args) == "-srgb";
      EXPECT_EQ(read_file(f), dropped ? packed_untagged : packed) << args;
    }
  }
}

// The lossy road is a fixed point of its own results, for every layout the reader takes: a
// second run with the same options changes no byte of the first (a result's steps are no finer
// than the re-encode's own, and it is written as the lossless transcode writes it, segments
// included).
TEST_F(LossyCli, ASecondRunChangesNoByte) {
  const int w = 320, h = 240;
  const bytes colour = blobs(w, h, 2), grey_px = grey(w, h);
  bytes grey_levels(size_t(w) * h);
  for (size_t i = 0; i < grey_levels.size(); ++i) grey_levels[i] = grey_px[3 * i];
  struct row {
    const char* name;
    bytes source;
  } rows[] = {
      {"one component", encode_as(grey_levels, w, h, 95, layout{1, 1, false, false, 1})},
      {"YCbCr 4:4:4", encode_as(colour, w, h, 95, layout{})},
      {"YCbCr 4:2:0", encode_as(colour, w, h, 95, layout{2, 2})},
      {"YCbCr 4:2:2", encode_as(colour, w, h, 95, layout{2, 1})},
      {"YCbCr 4:4:0", encode_as(colour, w, h, 95, layout{1, 2})},
      {"YCbCr 4:2:0, progressive", encode_as(colour, w, h, 95, layout{2, 2, true})},
      {"RGB-stored", encode_as(colour, w, h, 95, layout{1, 1, false, true})},
      {"grey content in three components", encode_as(grey_px, w, h, 95, layout{2, 2})},
      // A segment the re-encode carries behind a kept Exif orientation, which the lossless road drops.
      {"Exif orientation, then IPTC",
       with_segments(encode_as(colour, w, h, 95, layout{2, 2}),
                     join({segment(0xE1, exif(6)), segment(0xED, text(std::string("Photoshop 3.0\0", 14)))}))},
  };
  for (const row& r : rows) {
    const std::string source = file("source.jpg", r.source);
    for (const char* args : {"", "-q=50", "-jpg-s0", "-jpg-s2"}) {
      const std::string what = std::string(r.name) + " [" + args + "]";
      const std::string f = file("f.jpg", r.source);
      ASSERT_EQ(run_tarno(app, std::string(args) + " '" + f + "'").code, 0) << what;
      const std::string first = file("first.jpg", read_file(f));
      ASSERT_NE(judge("psnr '" + source + "' '" + first + "'"), "99.000\n") << what << ": re-encoded the first time";
      ASSERT_EQ(run_tarno(app, std::string(args) + " '" + f + "'").code, 0) << what;
      EXPECT_EQ(read_file(f), read_file(first)) << what;
    }
  }
}

// Grey content stored in three components is re-encoded as one, as the lossless road stores it,
// whatever the source's layout: a second run finds nothing to re-encode.
TEST_F(LossyCli, GreyContentIsWrittenGrey) {
  const int w = 160, h = 120;
  const bytes px = grey(w, h);
  struct row {
    const char* name;
    layout l;
  } rows[] = {
      {"4:2:0", {2, 2}}, {"4:2:0 progressive", {2, 2, true}}, {"4:4:0", {1, 2}}, {"4:2:2", {2, 1}}, {"4:4:4", {}},
  };
  for (const row& r : rows) {
    const bytes src = encode_as(px, w, h, 98, r.l);
    for (const char* args : {"", "-q=50", "-jpg-s2"}) {
      const std::string what = std::string(r.name) + " [" + args + "]";
      const std::string f = file("g.jpg", src);
      ASSERT_EQ(run_tarno(app, std::string(args) + " '" + f + "'").code, 0) << what;
      const std::string first = file("first.jpg", read_file(f));
      EXPECT_EQ(judge("info '" + first + "'"), std::to_string(w) + " " + std::to_string(h) + " 1 1x1\n") << what;
      EXPECT_GT(atof(judge("psnr '" + file("g-source.jpg", src) + "' '" + first + "'").c_str()), 25.0) << what;
      ASSERT_EQ(run_tarno(app, std::string(args) + " '" + f + "'").code, 0) << what;
      EXPECT_EQ(read_file(f), read_file(first)) << what;
    }
  }
}

// Grey noise with every 97th pixel tinted blue: at 4:4:4 and quality 95 its source decodes off
// grey by a level or two there, which the re-encode's own loss takes away.
bytes nearly_grey(int w, int h) {
  bytes px = grey(w, h);
  for (size_t i = 0; i < px.size() / 3; i += 97) px[3 * i + 2] = uint8_t(px[3 * i + 2] + 8);
  return px;
}

// Two colours in stripes 48 pixels wide: at the eighth its decoder scales to, most neighbours are
// alike; resized further, almost none are (a graphic becomes a photograph to the statistics).
bytes stripes(int w, int h) {
  bytes px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      const bool first = (x / 48) % 2 == 0;
      p[0] = first ? 200 : 60, p[1] = 60, p[2] = first ? 60 : 200;
    }
  return px;
}

// Grey is judged on the pixels written, and so is the bound on what the re-encode may rewrite: a
// re-encode whose pixels all decode grey (its own loss or a resize took the last colour away) is
// written as one component, unless its RGB profile needs colour; grey content whose luma the
// lossless road turns upright is re-encoded from that turned luma; after a resize the quality's
// floor follows the resized pixels. A second run with the same options changes no byte.
TEST_F(LossyCli, JudgedOnThePixelsWritten) {
  const bytes tinted = encode(nearly_grey(160, 120), 160, 120, 95, false);
  const bytes grey_five = with_segments(encode(grey(70, 50), 70, 50, 70, true), segment(0xE1, exif(5)));
  struct row {
    const char* name;
    bytes source;
    const char* args;
    const char* info;  // of the first run's result
  } rows[] = {
      {"nearly grey", tinted, "", "160 120 1 1x1"},
      {"nearly grey, resized", encode(nearly_grey(800, 600), 800, 600, 95, false), "-resize=100", "100 75 1 1x1"},
      {"nearly grey under a wide-gamut profile", with_segments(tinted, icc_parts(wide_gamut_profile(), 65519)[0]), "",
       "160 120 3 2x2"},
      // Turned by the lossless road's exact turn of the grey plane, which turns its quantisation
      // tables too: the bound is judged on those.
      {"grey, orientation 5", grey_five, "-q=50", "50 70 1 1x1"},
      {"grey, orientation 5, every segment kept", grey_five, "-nostrip -q=50", "50 70 1 1x1"},
      {"stripes, resized", encode(stripes(2000, 1500), 2000, 1500, 92, false), "-resize=100 -q=50", "100 75 3 1x1"},
  };
  const std::string source = dir.file("source.jpg");
  ASSERT_TRUE(write_file(source, tinted));
  ASSERT_NE(judge("off_grey '" + source + "'"), "0\n") << "the fixture must decode off grey";
  for (const row& r : rows) {
    const std::string what = std::string(r.name) + " [" + r.args + "]";
    const std::string f = file("f.jpg", r.source);
    ASSERT_EQ(run_tarno(app, std::string(r.args) + " '" + f + "'").code, 0) << what;
    const std::string first = file("first.jpg", read_file(f));
    EXPECT_EQ(judge("info '" + first + "'"), std::string(r.info) + "\n") << what;
    EXPECT_LE(atoi(judge("orient '" + first + "'").c_str()), 1) << what << ": upright, or kept as it was seen";
    ASSERT_EQ(run_tarno(app, std::string(r.args) + " '" + f + "'").code, 0) << what;
    EXPECT_EQ(read_file(f), read_file(first)) << what;
  }
}

// One judgement of a profile (greys and a colour cube against sRGB) on both roads. A profile that
// shows the pixels otherwise than an untagged file stays with a layout that carries it (grey
// pixels under an RGB profile stay in three components), or "-srgb" converts it, grey profiles
// too, even when the result is larger; one that shows them as sRGB does may go with the colour
// components. Conversions are judged against Little CMS's conversion of the source.
TEST_F(LossyCli, ProfilesOfGreyAndWideColours) {
  const int w = 64, h = 48;
  const bytes grey_rgb = grey(w, h);
  bytes grey_levels(size_t(w) * h);
  for (size_t i = 0; i < grey_levels.size(); ++i) grey_levels[i] = grey_rgb[3 * i];
  const bytes linear_grey = grey_profile(1.0);
  const bytes linear_rgb = rgb_profile(1.0, kSrgbPrimaries), p3 = rgb_profile(kSrgbCurve, kDisplayP3Primaries);
  const bytes one = encode(grey_levels, w, h, 90, false, false, 1);
  const bytes three = encode(grey_rgb, w, h, 90, false), three_420 = encode(grey_rgb, w, h, 90, true);
  const bytes low = encode(flat(w, w), w, w, 30, true);
  struct row {
    const char* name;
    bytes source;
    const bytes* profile;
    const char* args;
    bool kept;          // the profile is in the result, else the pixels were converted
    int components;     // of the result
  } rows[] = {
      {"one component, grey gamma 1.0", with_segments(one, icc_parts(linear_grey, 65519)[0]), &linear_grey, "-lossless", true, 1},
      {"one component, grey gamma 1.0", with_segments(one, icc_parts(linear_grey, 65519)[0]), &linear_grey, "", true, 1},
      {"one component, grey gamma 1.0", with_segments(one, icc_parts(linear_grey, 65519)[0]), &linear_grey, "-srgb", false, 1},
      {"grey content, RGB gamma 1.0", with_segments(three, icc_parts(linear_rgb, 65519)[0]), &linear_rgb, "-lossless", true, 3},
      {"grey content, RGB gamma 1.0", with_segments(three, icc_parts(linear_rgb, 65519)[0]), &linear_rgb, "", true, 3},
      {"grey content 4:2:0, RGB gamma 1.0", with_segments(three_420, icc_parts(linear_rgb, 65519)[0]), &linear_rgb, "", true, 3},
      {"grey content, RGB gamma 1.0", with_segments(three, icc_parts(linear_rgb, 65519)[0]), &linear_rgb, "-srgb", false, 1},
      {"Display P3 kind, quality 30", with_segments(low, icc_parts(p3, 65519)[0]), &p3, "-lossless", true, 3},
      {"Display P3 kind, quality 30", with_segments(low, icc_parts(p3, 65519)[0]), &p3, "-srgb", false, 3},
  };
  for (const row& r : rows) {
    const std::string what = std::string(r.name) + " [" + r.args + "]";
    const std::string f = file("p.jpg", r.source), source = file("p-source.jpg", r.source);
    EXPECT_EQ(run_tarno(app, std::string(r.args) + " '" + f + "'").code, 0) << what;
    const bytes out = read_file(f);
    EXPECT_NE(out, r.source) << what;
    EXPECT_EQ(read_frame(out).components, r.components) << what;
    bytes icc;
    for (const app_segment& s : app_segments(out))
      if (s.marker == 0xE2) icc.insert(icc.end(), s.data.begin() + 14, s.data.end());
    if (r.kept) {
      EXPECT_EQ(icc, *r.profile) << what;
      if (std::string(r.args) == "-lossless") {
        EXPECT_EQ(judge("psnr '" + source + "' '" + f + "'"), "99.000\n") << what;
      }
    } else {
      EXPECT_TRUE(icc.empty()) << what;
      // Near Little CMS's conversion, and further from the unconverted source.
      const std::string p = judge("srgb_psnr '" + source + "' '" + f + "' 30");
      ASSERT_EQ(p.rfind("PSNR", 0), 0u) << what << " " << p;
      const double converted = atof(p.c_str() + 5), unconverted = atof(judge("psnr '" + source + "' '" + f + "'").c_str());
      EXPECT_GT(converted, unconverted + 3.0) << what;
    }
  }

  // sRGB's own profile may go with the colour components of grey content.
  const std::string f = file("s.jpg", with_segments(three, icc_parts(srgb_profile(), 65519)[0]));
  EXPECT_EQ(run_tarno(app, "-lossless '" + f + "'").code, 0);
  EXPECT_EQ(read_frame(read_file(f)).components, 1);
  EXPECT_TRUE(app_segments(read_file(f)).empty());
}

// Under "-srgb" a colour profile that shows the pixels as sRGB does has nothing to convert: it
// goes, and the file takes the road it takes without "-srgb", whichever wins there (the
// re-encode, the lossless transcode, the source itself): the default mode's result without the
// profile, never larger.
TEST_F(LossyCli, SrgbDropsAProfileThatShowsAsSrgb) {
  const int w = 256, h = 192;
  const bytes tag = icc_parts(srgb_profile(), 65519)[0];
  struct row {
    const char* name;
    bytes source;
  } rows[] = {
      {"re-encoded", with_segments(encode(photo(w, h, 3), w, h, 98, true), tag)},
      {"transcoded", with_segments(encode(photo(w, h, 4), w, h, 30, true), tag)},
      {"progressive, left as it is by default", with_segments(encode_as(photo(w, h, 5), w, h, 80, layout{2, 2, true}), tag)},
  };
  for (const row& r : rows) {
    const std::string plain = file("d.jpg", r.source), f = file("s.jpg", r.source);
    ASSERT_EQ(run_tarno(app, "'" + plain + "'").code, 0) << r.name;
    ASSERT_EQ(run_tarno(app, "-srgb '" + f + "'").code, 0) << r.name;
    const bytes by_default = read_file(plain), out = read_file(f);
    EXPECT_EQ(out, jpeg_test::without_segments(by_default, [](int m, const unsigned char* data, size_t n) {
                return m == 0xE2 && n >= 12 && std::memcmp(data, "ICC_PROFILE", 12) == 0;
              })) << r.name;
    EXPECT_LT(out.size(), r.source.size()) << r.name;
  }
}

}  // namespace
