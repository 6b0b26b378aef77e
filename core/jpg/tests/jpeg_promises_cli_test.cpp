// What a user's JPEG files can count on, through the built executable: a turn keeps every pixel,
// a preview never writes over its source, an orientation the pixels lack survives "-strip", and
// a resize that cannot be honoured leaves a four-component file alone. Judged by djpeg, PIL and
// an Exif reader of the judge's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"

using namespace tarno_test;
using namespace lossy_fixture;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

struct outcome {
  int code;
  std::string out, err;
};

std::string judge(const std::string& args) {
  std::string out;
  const int rc = jpeg_test::judge(args, &out);
  return rc == 0 ? out : "failed: " + out;
}

// The IFD0 entries of each Exif segment ("112=6 next=0"), empty without one.
std::string exif_tags(const std::string& path) { return judge("exif_tags '" + path + "'"); }

// Exif orientation -> the turn (of the judge) that shows the image upright.
constexpr int kTurnOf[9] = {0, 0, 1, 6, 2, 3, 5, 4, 7};

class JpegPromises : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(tarno().c_str(), X_OK) != 0) GTEST_SKIP() << "tarno not built at " << tarno();
    mkdir(app.c_str(), 0755);
  }
  outcome run(const std::string& args) {
    outcome o;
    o.code = run_command("LOCALAPPDATA='" + app + "' '" + tarno() + "' " + args, &o.out, &o.err);
    return o;
  }
  std::string file(const std::string& name, const bytes& data) {
    const std::string f = dir.file(name);
    write_file(f, data);
    return f;
  }
  temp_dir dir;
  const std::string app = dir.file("app");
};

// The photo of the corpus whose sides are no multiple of its 8-pixel blocks, under every
// orientation: turned on the lossy road with all of its 650 x 470 pixels, also together with
// a resize; the lossless road turns only what it can turn exactly.
TEST_F(JpegPromises, CorpusPhotoTurnedWhole) {
  TARNO_NEEDS_CORPUS();
  const bytes photo = read_file(corpus_dir("jpeg/progressive_650x470.jpg"));
  ASSERT_FALSE(photo.empty());
  for (int o = 2; o <= 8; ++o) {
    const bytes src = with_segments(photo, segment(0xE1, exif(o)));
    const std::string f = file("t.jpg", src), source = file("t-source.jpg", src);
    const outcome r = run("-rotate -q=80 '" + f + "'");
    EXPECT_EQ(r.code, 0) << o;
    const frame fr = read_frame(read_file(f));
    EXPECT_EQ(fr.width, o >= 5 ? 470 : 650) << o;
    EXPECT_EQ(fr.height, o >= 5 ? 650 : 470) << o;
    EXPECT_EQ(exif_tags(f), "") << o << ": upright pixels need no orientation";
    const std::string p = judge("turn_psnr '" + source + "' '" + f + "' " + std::to_string(kTurnOf[o]));
    EXPECT_GT(atof(p.c_str()), 33.0) << o << " " << p;
  }

  // With a resize: the same picture as the unturned file resized, turned.
  const std::string plain = file("plain.jpg", photo);
  ASSERT_EQ(run("-resize=300 -q=80 '" + plain + "'").code, 0);
  const frame small = read_frame(read_file(plain));
  ASSERT_EQ(small.width, 300);
  const std::string turned = file("turned.jpg", with_segments(photo, segment(0xE1, exif(6))));
  ASSERT_EQ(run("-rotate -resize=300 -q=80 '" + turned + "'").code, 0);
  const frame fr = read_frame(read_file(turned));
  EXPECT_EQ(fr.width, small.height);
  EXPECT_EQ(fr.height, small.width);
  const std::string p = judge("turn_psnr '" + plain + "' '" + turned + "' 5");
  EXPECT_GT(atof(p.c_str()), 30.0) << p;

  // "-lossless -rotate": 470 rows are no whole number of blocks, so no exact turn: the turn asked
  // for cannot be made without touching pixels, and the file fails, left as it was.
  const bytes six = with_segments(photo, segment(0xE1, exif(6)));
  const std::string l = file("l.jpg", six);
  EXPECT_EQ(run("-lossless -rotate '" + l + "'").code, 2);
  EXPECT_EQ(read_file(l), six);

  // A portrait photo whose turn is not perfect, stripped: the same.
  const std::string portrait = corpus_dir("jpeg/orientation/portrait_3.jpg");
  const std::string q = file("portrait.jpg", read_file(portrait));
  EXPECT_EQ(run("-lossless -rotate -strip '" + q + "'").code, 2);
  EXPECT_EQ(read_file(q), read_file(portrait));
}

// Under "-strip" an orientation the pixels lack is kept, alone; pixels turned upright keep
// nothing. Both roads, both with their last lossless pass ("-jpg-s4").
TEST_F(JpegPromises, StripKeepsOnlyAnOrientationThePixelsLack) {
  const bytes xmp = segment(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
  // 4:2:0 with sides that are no multiple of 16: no perfect turn; and one that has one.
  const bytes odd = with_segments(encode(photo(251, 173, 4), 251, 173, 98, true), join({segment(0xE1, exif(6)), xmp}));
  const bytes even = with_segments(encode(photo(256, 192, 4), 256, 192, 98, true), segment(0xE1, exif(6)));
  // A camera's Exif: sizes, make, model, date, GPS and Exif directories.
  const bytes camera = read_file(fixture("jpeg/orientation/empty_gps_ifd_orient6.jpg"));
  struct row {
    const char* name;
    const bytes* source;
    const char* args;
    int width, height;
    const char* tags;
    bool lossless;
  } rows[] = {
      {"odd", &odd, "-strip", 251, 173, "112=6 next=0\n", false},
      {"odd", &odd, "-strip -jpg-s4", 251, 173, "112=6 next=0\n", false},
      {"odd", &odd, "-strip -rotate", 173, 251, "", false},
      {"odd", &odd, "", 251, 173, "112=6 131=? next=0\n", false},  // the default level keeps the Exif
      {"odd", &odd, "-lossless -strip", 251, 173, "112=6 next=0\n", true},
      {"odd", &odd, "-lossless -strip -jpg-s4", 251, 173, "112=6 next=0\n", true},
      {"even", &even, "-lossless -rotate -strip", 192, 256, "", false},
      {"camera", &camera, "-strip", 10, 10, "112=6 next=0\n", false},
      {"camera", &camera, "-lossless -strip", 10, 10, "112=6 next=0\n", true},
  };
  for (const row& r : rows) {
    const std::string name = std::string(r.name) + " " + r.args;
    const std::string f = file("s.jpg", *r.source), source = file("s-source.jpg", *r.source);
    EXPECT_EQ(run(std::string(r.args) + " '" + f + "'").code, 0) << name;
    const bytes out = read_file(f);
    ASSERT_NE(out, *r.source) << name;
    const frame fr = read_frame(out);
    EXPECT_EQ(fr.width, r.width) << name;
    EXPECT_EQ(fr.height, r.height) << name;
    EXPECT_EQ(exif_tags(f), r.tags) << name;
    EXPECT_EQ(app_segments(out).size(), *r.tags ? 1u : 0u) << name << ": nothing but the orientation";
    if (r.lossless) {
      EXPECT_EQ(judge("same '" + source + "' '" + f + "'"), "") << name;
    }
  }
}

// What a strip level drops is dropped on every road, also where neither the transcode nor the
// re-encode beats the source: progressive sources, coarser than the re-encode, whose sequential
// transcode is larger. The source itself, without those segments, is written: its image data
// byte for byte, its colours read as before, an orientation the pixels lack kept; a second run
// changes nothing.
TEST_F(JpegPromises, StripLevelsDropTheirSegmentsWhateverWins) {
  const int w = 256, h = 192;
  const bytes xmp = segment(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
  const bytes iptc = segment(0xED, text(std::string("Photoshop 3.0\08BIM\x04\x04\0\0\0\0\0\0", 26)));
  const bytes comment = segment(0xFE, text("shot at home"));
  const bytes camera = with_segments(encode_as(photo(w, h, 8), w, h, 80, layout{2, 2, true}),
                                     join({segment(0xE1, exif(6)), xmp, iptc, comment}));
  const bytes camera_tail = join({camera, random_bytes(3000, 9)});
  // An Adobe segment with transform 0: R, G and B stored as they are, or CMYK.
  const bytes adobe = segment(0xEE, bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  const bytes rgb = with_segments(encode_as(photo(w, h, 9), w, h, 80, layout{1, 1, true, true}), join({adobe, xmp, comment}));
  bytes ink = photo(w, h, 10), cmyk_px(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    for (int k = 0; k < 3; ++k) cmyk_px[4 * i + k] = uint8_t(255 - ink[3 * i + k]);
    cmyk_px[4 * i + 3] = uint8_t(40 + i % 7);
  }
  const bytes cmyk = with_segments(encode_as(cmyk_px, w, h, 80, layout{1, 1, true, false, 4}),
                                   join({adobe, segment(0xE1, exif(1)), xmp, comment}));
  ASSERT_FALSE(camera.empty() || rgb.empty() || cmyk.empty());
  struct row {
    const char* name;
    const bytes* source;
    const bytes* image;  // the source up to its image's end
    const char* args;
    std::vector<int> kept;  // the segments of the result, in order
    const char* tags;       // its Exif IFD0, as the judge lists it
  } rows[] = {
      {"camera", &camera, &camera, "-strip", {0xE1}, "112=6 next=0\n"},
      {"camera", &camera, &camera, "", {0xE1}, "112=6 131=? next=0\n"},
      {"camera", &camera, &camera, "-lossless -strip", {0xE1}, "112=6 next=0\n"},
      {"camera", &camera, &camera, "-lossless", {0xE1}, "112=6 131=? next=0\n"},
      {"camera with data after its image", &camera_tail, &camera, "-strip", {0xE1}, "112=6 next=0\n"},
      {"RGB", &rgb, &rgb, "-lossless -strip", {}, ""},  // its component ids say RGB
      {"RGB", &rgb, &rgb, "-lossless", {0xEE}, ""},
      {"CMYK", &cmyk, &cmyk, "", {0xEE}, ""},
  };
  for (const row& r : rows) {
    const std::string name = std::string(r.name) + " [" + r.args + "]";
    const std::string f = file("s.jpg", *r.source), source = file("s-source.jpg", *r.source);
    ASSERT_EQ(run(std::string(r.args) + " '" + f + "'").code, 0) << name;
    const bytes out = read_file(f);
    EXPECT_LT(out.size(), r.source->size()) << name;
    EXPECT_EQ(jpeg_test::image_data(out), jpeg_test::image_data(*r.image)) << name;
    std::vector<int> markers;
    for (const app_segment& s : app_segments(out)) markers.push_back(s.marker);
    EXPECT_EQ(markers, r.kept) << name;
    EXPECT_EQ(exif_tags(f), r.tags) << name;
    EXPECT_EQ(judge("same '" + source + "' '" + f + "'"), "") << name;
    EXPECT_EQ(run(std::string(r.args) + " '" + f + "'").code, 0) << name;
    EXPECT_EQ(read_file(f), out) << name << ": a second run";
  }
  // "-nostrip" drops nothing: the source stays.
  const std::string f = file("n.jpg", camera);
  EXPECT_EQ(run("-nostrip '" + f + "'").code, 0);
  EXPECT_EQ(read_file(f), camera);
}

// Every preview option, with every road and option that rewrites files, leaves every source
// byte-identical. "-preview -lossless" writes the would-be lossless result and its view.
TEST_F(JpegPromises, PreviewsNeverWriteTheSource) {
  const bytes hopper = read_file(fixture("jpeg/hopper.jpg"));
  const bytes turned = with_segments(encode(photo(256, 192, 4), 256, 192, 98, true), segment(0xE1, exif(6)));
  const bytes cmyk = read_file(fixture("jpeg/cmyk_pil_sample.jpg"));
  const bytes trailing = join({hopper, random_bytes(3000, 5)});
  struct source {
    const char* name;
    const bytes* data;
    int code;
  } sources[] = {{"hopper", &hopper, 0}, {"turned", &turned, 0}, {"cmyk", &cmyk, 22}, {"trailing", &trailing, 0}};
  for (const source& s : sources)
    for (const char* preview : {"-preview", "-preview-original", "-preview-check"})
      for (const char* mode : {"", "-lossless", "-rotate", "-lossless -rotate", "-strip", "-lossless -strip",
                               "-nostrip -jpg-s4", "-resize=100", "-srgb"}) {
        const std::string f = file("p.jpg", *s.data);
        const std::string args = std::string(preview) + " " + mode;
        EXPECT_EQ(run(args + " '" + f + "'").code, s.code) << s.name << " " << args;
        EXPECT_EQ(read_file(f), *s.data) << s.name << " " << args;
      }

  const std::string f = file("h.jpg", hopper), source = file("h-source.jpg", hopper);
  const std::string result = app + "/temp-result-jpg.jpg", view = app + "/temp-view.png";
  unlink(result.c_str());
  unlink(view.c_str());
  EXPECT_EQ(run("-preview -lossless '" + f + "'").code, 0);
  EXPECT_EQ(read_file(f), hopper);
  EXPECT_LT(read_file(result).size(), hopper.size());
  EXPECT_EQ(judge("same '" + source + "' '" + result + "'"), "");
  EXPECT_EQ(judge("info '" + view + "'").rfind("128 128 4", 0), 0u) << "an RGBA view of the result";

  // Turned only where the lossless road would turn it (here it can, exactly).
  const std::string t = file("t.jpg", turned);
  EXPECT_EQ(run("-preview -lossless -rotate '" + t + "'").code, 0);
  EXPECT_EQ(read_file(t), turned);
  EXPECT_EQ(read_frame(read_file(result)).width, 192);
}

// "-nostrip" keeps every comment, byte for byte and in its order, on the lossless road and on the
// re-encode (a high-quality photo: the re-encode is the smaller); by default they go as before.
TEST_F(JpegPromises, NostripKeepsComments) {
  const bytes first = text("Source - Nasa visible earth");
  const bytes second = text(std::string("\0binary \xff\xd9 tail\n", 16));
  const bytes comments = join({segment(0xFE, first), segment(0xE1, exif(1)), segment(0xFE, second)});
  const bytes photo_src = with_segments(encode(photo(256, 192, 6), 256, 192, 98, true), comments);
  // Grey content at the highest effort: turned into one component in two passes.
  const bytes grey_src = with_segments(encode(grey(256, 192), 256, 192, 98, false), comments);
  struct row {
    const bytes* source;
    const char* args;
    bool kept;
  } rows[] = {
      {&photo_src, "-nostrip", true},          {&photo_src, "-lossless -nostrip", true},
      {&grey_src, "-lossless -nostrip -jpg-s4", true}, {&photo_src, "", false},
      {&photo_src, "-lossless", false},
  };
  for (const row& r : rows) {
    const std::string f = file("c.jpg", *r.source);
    ASSERT_EQ(run(std::string(r.args) + " '" + f + "'").code, 0) << r.args;
    const bytes out = read_file(f);
    ASSERT_LT(out.size(), r.source->size()) << r.args;
    std::vector<bytes> found;
    for (const app_segment& s : app_segments(out))
      if (s.marker == 0xFE) found.push_back(s.data);
    const std::vector<bytes> want = r.kept ? std::vector<bytes>{first, second} : std::vector<bytes>();
    EXPECT_EQ(found, want) << r.args;
    const bool lossless = std::string(r.args).find("-lossless") != std::string::npos;
    EXPECT_EQ(luma_table(out) == luma_table(*r.source), lossless) << r.args << ": the road taken";
  }
}

// A four-component file without a profile that converts it can only be transcoded losslessly:
// with "-resize=" it is left alone and counts as done, as "-lossless" with "-resize=" is.
TEST_F(JpegPromises, FourComponentResizeLeavesTheFileAlone) {
  const bytes cmyk = read_file(fixture("jpeg/cmyk_pil_sample.jpg"));
  bytes rgb_profile;
  for (const app_segment& s : app_segments(read_file(fixture("jpeg/paris_exif_xmp_icc.jpg"))))
    if (s.marker == 0xE2) rgb_profile.assign(s.data.begin() + 14, s.data.end());
  ASSERT_FALSE(rgb_profile.empty());
  // An RGB profile cannot convert CMYK pixels: "-srgb" finds it unusable and falls back.
  const bytes cmyk_rgb_profile = with_segments(cmyk, icc_parts(rgb_profile, 65519)[0]);
  const bytes hopper = read_file(fixture("jpeg/hopper.jpg"));
  struct row {
    const bytes* data;
    const char* args;
    int code;
  } rows[] = {
      {&cmyk, "-resize=100", 2},           // a single-file run reports the skip
      {&cmyk, "-nostrip -resize=100", 2},
      {&cmyk, "-quiet -resize=100", 0},    // counted as done
      {&cmyk, "-strip -resize=100", 2},    // refused under "-strip", as before
      {&cmyk_rgb_profile, "-srgb -resize=100", 2},
  };
  for (const row& r : rows) {
    const std::string f = file("c.jpg", *r.data);
    EXPECT_EQ(run(std::string(r.args) + " '" + f + "'").code, r.code) << r.args;
    EXPECT_EQ(read_file(f), *r.data) << r.args;
  }

  // In a batch it counts as done; the other file is resized.
  const std::string c = file("c.jpg", cmyk), h = file("h.jpg", hopper);
  EXPECT_EQ(run("-resize=100 '" + c + "' '" + h + "'").code, 0);
  EXPECT_EQ(read_file(c), cmyk);
  EXPECT_EQ(read_frame(read_file(h)).width, 100);

  // Without a resize the lossless road rewrites it, every pixel kept.
  const std::string source = file("c-source.jpg", cmyk);
  EXPECT_EQ(run("'" + c + "'").code, 0);
  EXPECT_LT(read_file(c).size(), cmyk.size());
  EXPECT_EQ(judge("same '" + source + "' '" + c + "'"), "");
}

}  // namespace
