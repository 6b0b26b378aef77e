// tarno run as its users run it on small built animations: the automatic mode never gives a
// larger file than "-lossless", and a second run over its result changes nothing; "-resize=" and
// "-srgb" make their change even when that makes the file larger; a profile that shows colours
// otherwise than sRGB stays; "-nostrip" keeps the text chunks. Judged by a chunk walk and
// apng_judge.py (apngdis, PIL and Little CMS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/apng/tests/apng_test_files.h"
#include "core/png/tests/png_e2e_support.h"

namespace {

using namespace png_e2e;
using tarno_test::read_file;
using tarno_test::temp_dir;
using tarno_test::write_file;

std::string apng_judge(const std::string& check, const std::string& a, const std::string& b = "") {
  std::string cmd = tarno_test::system_python();
  for (const std::string& arg : {tarno_test::source_dir() + "/core/apng/tests/apng_judge.py", check, a, b}) {
    if (arg.empty()) continue;
    cmd += ' ';
    cmd += quoted(arg);
  }
  std::string out;
  return tarno_test::run_command(cmd, &out) == 0 ? std::string() : out;
}

std::vector<uint32_t> timeline(const bytes& png) { return apng_timeline(png); }

// Full-canvas frames of w x h whose pixels `fn` gives (frame k), with delays 1/10, 2/10, ...
template <typename F>
bytes animation(uint32_t w, uint32_t h, int frames, F fn) {
  std::vector<apng_files::Frame> list;
  for (int k = 0; k < frames; ++k)
    list.push_back({w, h, 0, 0, rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) { fn(k, x, y, p); }),
                    uint16_t(k + 1), 10});
  return apng_files::serialise(apng_files::rgba_apng(w, h, list, 3));
}

class ApngCli : public ::testing::Test {
 protected:
  // The file after tarno ran on a fresh copy of `source` with `args`; the exit code in *code.
  bytes result_of(const bytes& source, const std::string& args, int* code = nullptr) {
    const std::string f = td.file("anim.png");
    write_file(f, source);
    const int c = run_tarno(td.path, args + " anim.png").code;
    if (code) *code = c;
    return read_file(f);
  }
  std::string put(const std::string& name, const bytes& data) {
    write_file(td.file(name), data);
    return td.file(name);
  }
  temp_dir td;
};

// The chunks of `png` with `extra` inserted before the first chunk of type `before`.
bytes with_chunk_before(const bytes& png, const std::string& before, const bytes& extra) {
  for (const chunk_ref& c : chunks_of(png)) {
    if (c.type != before) continue;
    const size_t at = size_t(std::search(png.begin(), png.end(), c.whole.begin(), c.whole.end()) - png.begin());
    bytes out(png.begin(), png.begin() + std::ptrdiff_t(at));
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), png.begin() + std::ptrdiff_t(at), png.end());
    return out;
  }
  return png;
}

std::vector<bytes> chunks_of_type(const bytes& png, std::initializer_list<const char*> types) {
  std::vector<bytes> out;
  for (const chunk_ref& c : chunks_of(png))
    for (const char* t : types)
      if (c.type == t) out.push_back(c.whole);
  return out;
}

TEST_F(ApngCli, TheAutomaticModeIsNeverLargerThanItsLosslessResult) {
  struct row {
    const char* name;
    bytes source;
    bool lossy;  // the automatic mode's result changes pixels
  } rows[] = {
      // Four colours and holes: the palette holds them all, so the automatic mode is "-lossless".
      {"few colours", animation(60, 40, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         static const unsigned char c[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {250, 250, 250}};
         const unsigned char* q = c[(x / 4 + (y / 4) * 3 + k) % 4];
         p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = (x + y) % 5 ? 255 : 0;
       }),
       false},
      // The same colours opaque: the lossless road, or the palette's own animation where that keeps
      // every pixel and is smaller.
      {"few opaque colours", animation(60, 40, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         static const unsigned char c[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {250, 250, 250}};
         const unsigned char* q = c[(x / 4 + (y / 4) * 3 + k) % 4];
         p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = 255;
       }),
       false},
      // A smooth gradient: posterising changes pixels and loses to the quick lossless result.
      {"gradient", animation(64, 48, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         p[0] = uint8_t(x * 3 + k), p[1] = uint8_t(y * 3), p[2] = uint8_t((x + y) * 2), p[3] = 255;
       }),
       false},
      // Noise over a gradient: the lossy result is far smaller and is kept.
      {"noise", animation(80, 60, 2, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         uint32_t s = x * 7919 + y * 31 + uint32_t(k);
         p[0] = uint8_t(std::min<uint32_t>(255, x * 255 / 80 + lcg(s) % 20));
         p[1] = uint8_t(std::min<uint32_t>(255, y * 255 / 60 + lcg(s) % 20));
         p[2] = uint8_t(120 + lcg(s) % 30), p[3] = 255;
       }),
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int code = -1;
    const bytes automatic = result_of(r.source, "", &code);
    ASSERT_EQ(code, 0);
    const bytes lossless = result_of(r.source, "-lossless");
    const bytes quick = result_of(r.source, "-lossless -png-s0");
    ASSERT_LT(quick.size(), r.source.size()) << "the fixture must compress";
    EXPECT_LE(automatic.size(), quick.size());
    if (std::string(r.name) == "few opaque colours") {
      EXPECT_LE(automatic.size(), lossless.size());
    }
    EXPECT_EQ(timeline(automatic), timeline(r.source));
    const std::string src = put("source.png", r.source), res = put("result.png", automatic);
    EXPECT_EQ(apng_judge("structure", res), "");
    if (r.lossy) {
      EXPECT_NE(apng_judge("same", src, res), "") << "expected the lossy result";
    } else {
      EXPECT_EQ(apng_judge("same", src, res), "");
    }
    if (std::string(r.name) == "few colours") {
      EXPECT_EQ(automatic, lossless) << "no pixel changes: the automatic mode is the lossless road";
    }
  }
}

// An animation above the limit is resized although the result is larger in bytes: two-colour
// stripes that compress to almost nothing gain the resizer's in-between colours.
TEST_F(ApngCli, AResizeAskedForIsMadeEvenWhenTheResultIsLarger) {
  const bytes source = animation(900, 40, 2, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    const unsigned char v = ((x / 3 + y / 3 + uint32_t(k)) % 2) ? 255 : 0;
    p[0] = p[1] = p[2] = v, p[3] = 255;
  });
  int code = -1;
  const bytes resized = result_of(source, "-resize=800", &code);
  EXPECT_EQ(code, 0);
  EXPECT_GT(resized.size(), source.size()) << "the fixture must show a larger resized result";
  EXPECT_EQ(header_of(resized).width, 800u);
  EXPECT_EQ(header_of(resized).height, 36u);
  EXPECT_EQ(timeline(resized), timeline(source));
  EXPECT_EQ(apng_judge("structure", put("result.png", resized)), "");
  // Not larger than the limit: only a smaller result replaces it, as without the option.
  EXPECT_EQ(result_of(source, "-resize=900"), result_of(source, ""));
}

// An animation under an Adobe RGB-like profile is converted with "-srgb" although the result is
// larger: the ramps that filters take to nothing become uneven steps, which cost more than the
// profile's bytes.
TEST_F(ApngCli, AnSrgbConversionAskedForIsMadeEvenWhenTheResultIsLarger) {
  const auto ramp = [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) / 2 + uint32_t(k) * 9), p[3] = 255;
  };
  // Made small first by tarno's own automatic mode, then tagged.
  const bytes plain = result_of(animation(256, 256, 2, ramp), "");
  bytes source = plain;
  const bytes iccp = chunk("iCCP", adobe_rgb_iccp());
  source.insert(source.begin() + 33, iccp.begin(), iccp.end());  // after the signature and IHDR
  int code = -1;
  const bytes converted = result_of(source, "-srgb", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(converted, source);
  EXPECT_GE(converted.size(), source.size()) << "the fixture must show a result that is not smaller";
  for (auto& c : chunks_of(converted)) EXPECT_NE(c.type, "iCCP");
  EXPECT_EQ(timeline(converted), timeline(source));
  EXPECT_EQ(apng_judge("structure", put("result.png", converted)), "");
  // Untagged, it needs no conversion: only a smaller result would replace it.
  EXPECT_EQ(result_of(plain, "-srgb"), plain);
}

// Where the automatic mode's first steps change pixels (alpha just below opaque flattened away,
// near-white texture snapped to white), what "-lossless" writes from the source's frames still
// bounds the result.
TEST_F(ApngCli, TheAutomaticModeIsNeverLargerThanLosslessFromTheSourceFrames) {
  struct row {
    const char* name;
    bytes source;
  } rows[] = {
      {"alpha above 250", animation(64, 48, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5 + uint32_t(k)), p[2] = 100, p[3] = (x + y) % 3 ? 255 : 252;
       })},
      {"near-white texture", animation(64, 48, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         const bool texture = (x / 8 + y / 8) % 2;
         p[0] = uint8_t(texture ? 255 - x % 4 : x * 3), p[1] = uint8_t(texture ? 255 - y % 4 : y * 5);
         p[2] = uint8_t(texture ? 255 - (x + y + uint32_t(k)) % 4 : 60), p[3] = 255;
       })},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int code = -1;
    const bytes automatic = result_of(r.source, "", &code);
    EXPECT_EQ(code, 0);
    const bytes lossless = result_of(r.source, "-lossless");
    ASSERT_LT(lossless.size(), r.source.size()) << "the fixture must compress";
    EXPECT_LE(automatic.size(), lossless.size());
    EXPECT_EQ(apng_judge("structure", put("result.png", automatic)), "");
  }
}

// The automatic mode's result is what its own search makes of its pixels: run again with the same
// options it changes no byte, whether the result came from posterising, the palette or flattening,
// and where a resize or an sRGB conversion made the pixels, whose mode is chosen as the second
// run chooses it.
TEST_F(ApngCli, ASecondRunChangesNoByte) {
  // Dark noise and a red block, under a profile of gamma 4 that shows the noise near black.
  bytes dark = animation(80, 60, 2, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    uint32_t s = x * 7919 + y * 31 + uint32_t(k);
    for (int c = 0; c < 3; ++c) p[c] = uint8_t(20 + lcg(s) % 40);
    if (x >= 20 && x < 60 && y >= 20 && y < 40) p[0] = 200, p[1] = 60, p[2] = 60;
    p[3] = 255;
  });
  const bytes iccp = chunk("iCCP", rgb_iccp(4.0, tarno_test::kSrgbPrimaries));
  dark.insert(dark.begin() + 33, iccp.begin(), iccp.end());  // after the signature and IHDR
  struct row {
    const char* name;
    bytes source;
    const char* args;
  } rows[] = {
      {"noise", animation(80, 60, 2, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         uint32_t s = x * 7919 + y * 31 + uint32_t(k);
         p[0] = uint8_t(std::min<uint32_t>(255, x * 255 / 80 + lcg(s) % 20));
         p[1] = uint8_t(std::min<uint32_t>(255, y * 255 / 60 + lcg(s) % 20));
         p[2] = uint8_t(120 + lcg(s) % 30), p[3] = 255;
       }), ""},
      {"translucent blocks", animation(64, 48, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         uint32_t s = (x / 4) * 131 + (y / 4) * 17 + uint32_t(k) * 3;
         p[0] = uint8_t(lcg(s)), p[1] = uint8_t(lcg(s)), p[2] = uint8_t(lcg(s));
         p[3] = uint8_t((x + y) % 7 ? 255 : 40 + (lcg(s) % 4) * 60);
       }), ""},
      {"alpha above 250", animation(64, 48, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5 + uint32_t(k)), p[2] = 100, p[3] = (x + y) % 3 ? 255 : 252;
       }), ""},
      // A white bar over fully transparent pixels in six near greys: free, they are one colour.
      {"transparent pixels in six colours", animation(32, 32, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         const bool bar = y == 10 + uint32_t(k) * 5;
         p[0] = p[1] = p[2] = uint8_t(bar ? 255 : (x + y + uint32_t(k)) % 6);
         p[3] = bar ? 255 : 0;
       }), ""},
      // One-pixel ink dots eight pixels apart on white, under a moving red block: shrunk eight
      // times, each dot leaves near-white behind, which the automatic mode snaps to white.
      {"dotted page at -resize=50", animation(400, 200, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         p[0] = p[1] = p[2] = x % 8 == 0 && y % 8 == 0 ? 0 : 255;
         if (x >= 50 + 20 * uint32_t(k) && x < 150 + 20 * uint32_t(k) && y >= 50 && y < 150)
           p[0] = 200, p[1] = 30, p[2] = 30;
         p[3] = 255;
       }), "-resize=50"},
      {"dark noise at -srgb", dark, "-srgb"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes first = result_of(r.source, r.args);
    ASSERT_LT(first.size(), r.source.size());
    ASSERT_GT(timeline(first).size(), 1u) << "the fixture must stay an animation";
    EXPECT_EQ(result_of(first, r.args), first);
  }
}

// "-noalpha" with "-lossless" keeps the colours of fully transparent pixels in every frame (judged by
// apngdis, those colours included), and the frames written are the ones a second run reads: it
// changes no byte, in the automatic mode too (here lossy for the photo).
TEST_F(ApngCli, NoalphaKeepsTransparentColoursAndASecondRunChangesNoByte) {
  struct row {
    const char* name;
    bytes source;
  } rows[] = {
      // A disc of three colours moving over transparent pixels of colours of their own.
      {"transparent pixels of many colours", animation(48, 48, 4, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         static const unsigned char c[3][3] = {{220, 40, 40}, {40, 220, 40}, {250, 250, 250}};
         uint32_t s = x * 131 + y * 7919;
         const int dx = int(x) - 20 - 3 * k, dy = int(y) - 24;
         const bool in = dx * dx + dy * dy < 144;
         const unsigned char* q = c[(x / 5 + y / 7) % 3];
         p[0] = in ? q[0] : uint8_t(lcg(s)), p[1] = in ? q[1] : uint8_t(lcg(s)), p[2] = in ? q[2] : uint8_t(lcg(s));
         p[3] = in ? 255 : 0;
       })},
      // A noisy photo in a disc moving over transparent pixels of one colour that is not black.
      {"a photo over a transparent colour", animation(96, 64, 4, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         uint32_t s = x * 7919 + y * 31 + uint32_t(k) * 104729;
         const double v[3] = {128 + 90 * std::sin((x + 3.0 * k) / 7), 128 + 90 * std::cos(y / 5.3 + k / 3.0),
                              128 + 60 * std::sin((x + y) / 9.7)};
         const int dx = int(x) - 48 - 4 * k, dy = int(y) - 32;
         const bool in = dx * dx + dy * dy < 700;
         const unsigned char ground[3] = {10, 200, 30};
         for (int i = 0; i < 3; ++i)
           p[i] = in ? uint8_t(std::clamp(int(v[i]) + int(lcg(s) % 25) - 12, 0, 255)) : ground[i];
         p[3] = in ? 255 : 0;
       })},
  };
  for (const row& r : rows) {
    for (const char* args : {"-noalpha -lossless", "-noalpha"}) {
      SCOPED_TRACE(std::string(r.name) + " [" + args + "]");
      const bytes first = result_of(r.source, args);
      ASSERT_LT(first.size(), r.source.size());
      ASSERT_GT(timeline(first).size(), 1u) << "the fixture must stay an animation";
      const std::string src = put("source.png", r.source), res = put("result.png", first);
      EXPECT_EQ(apng_judge("structure", res), "");
      if (std::string(args) != "-noalpha") {
        EXPECT_EQ(apng_judge("exact", src, res), "");
      }
      EXPECT_EQ(result_of(first, args), first);
    }
  }
}

// Frames that all come out alike give a still image: it is what the still road makes of them, so
// a second run, which takes it as a still image, changes no byte.
TEST_F(ApngCli, FramesThatMergeIntoOneGiveTheStillRoadsImage) {
  const bytes source = animation(48, 40, 3, [](int, uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = uint8_t(x * 5), p[1] = uint8_t((x ^ y) * 6), p[2] = uint8_t(y * 6), p[3] = (x + y) % 9 ? 255 : 0;
  });
  for (const char* args : {"", "-lossless", "-png-s0"}) {
    SCOPED_TRACE(args);
    const bytes first = result_of(source, args);
    ASSERT_LT(first.size(), source.size());
    ASSERT_TRUE(timeline(first).empty()) << "the frames must merge into one";
    EXPECT_EQ(result_of(first, args), first);
  }
}

// A Display-P3-kind profile (sRGB's tone curve, wider primaries) shows colours otherwise than an
// untagged file: it stays with the frames, in a colour type that can carry it (grey content
// included), unless "-srgb" converts them.
TEST_F(ApngCli, AProfileThatIsNotSrgbIsKeptOrConverted) {
  const bytes iccp = chunk("iCCP", rgb_iccp(tarno_test::kSrgbCurve, tarno_test::kDisplayP3Primaries));
  struct row {
    const char* name;
    bytes plain;
  } rows[] = {
      {"colours", animation(48, 32, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         static const unsigned char c[5][3] = {
             {230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 240, 40}, {90, 90, 90}};
         const unsigned char* q = c[(x / 6 + y / 4 + uint32_t(k)) % 5];
         p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = (x * y) % 11 ? 255 : 0;
       })},
      {"greys", animation(48, 32, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
         p[0] = p[1] = p[2] = uint8_t((x * 5 + y * 3 + uint32_t(k) * 40) % 200), p[3] = 255;
       })},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes source = with_chunk_before(r.plain, "acTL", iccp);
    const std::string src = put("source.png", source);
    for (const char* args : {"-lossless", ""}) {
      SCOPED_TRACE(args);
      int code = -1;
      const bytes kept = result_of(source, args, &code);
      EXPECT_EQ(code, 0);
      EXPECT_LT(kept.size(), source.size());
      EXPECT_EQ(chunks_of_type(kept, {"iCCP"}), std::vector<bytes>{iccp});
      const int type = header_of(kept).colour_type;
      EXPECT_TRUE(type == 2 || type == 3 || type == 6) << type;
      EXPECT_EQ(apng_judge("same", src, put("result.png", kept)), "");
      EXPECT_EQ(apng_judge("structure", put("result.png", kept)), "");
    }
    int code = -1;
    const bytes converted = result_of(source, "-srgb", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(apng_judge("converted", src, put("result.png", converted)), "");
    EXPECT_EQ(timeline(converted), timeline(source));
  }
}

// A grey animation under a linear grey profile (as print work's dot-gain profiles come close to)
// keeps it, grey; "-srgb" converts it.
TEST_F(ApngCli, AGreyProfileStaysWithGreyFrames) {
  using namespace apng_files;
  const uint32_t w = 40, h = 30;
  const auto grey = [&](int k) {
    bytes g(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) g[size_t(y) * w + x] = uint8_t((x * 6 + y * 2 + uint32_t(k) * 50) % 256);
    return g;
  };
  const bytes profile = chunk("iCCP", iccp_data(tarno_test::grey_profile(1.0)));
  std::vector<Chunk> c = {{"IHDR", ihdr(w, h, 8, 0)}, {"acTL", actl(2, 0)}, {"fcTL", fctl(0, w, h, 0, 0)},
                          {"IDAT", image_stream(w, h, 1, grey(0))}, {"fcTL", fctl(1, w, h, 0, 0)},
                          fdat(2, image_stream(w, h, 1, grey(1))), {"IEND", {}}};
  const bytes source = with_chunk_before(serialise(c), "acTL", profile);
  const std::string src = put("source.png", source);
  for (const char* args : {"-lossless", ""}) {
    SCOPED_TRACE(args);
    const bytes kept = result_of(source, args);
    EXPECT_EQ(chunks_of_type(kept, {"iCCP"}), std::vector<bytes>{profile});
    const int type = header_of(kept).colour_type;
    EXPECT_TRUE(type == 0 || type == 4) << type;
    EXPECT_EQ(apng_judge("same", src, put("result.png", kept)), "");
  }
  int code = -1;
  const bytes srgb = result_of(source, "-srgb", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(chunks_of_type(srgb, {"iCCP"}).empty());
  EXPECT_EQ(apng_judge("converted", src, put("result.png", srgb)), "");
}

// The coding points of a cICP chunk (BT.2100 PQ here) say how readers take the samples: they stay
// byte for byte, before PLTE and the image data, at every level but "-strip", whatever colour type
// the frames take. "-srgb" has no profile of theirs to convert through; beside a profile that it
// would convert through, the pixels would no longer be what they describe: the file fails.
TEST_F(ApngCli, CodingPointsStayWithTheFrames) {
  const bytes cicp = chunk("cICP", bytes{9, 16, 0, 1});
  const auto few = [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    static const unsigned char c[4][3] = {{230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 240, 40}};
    const unsigned char* q = c[(x / 6 + y / 4 + uint32_t(k)) % 4];
    p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = 255;
  };
  const auto greys = [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = uint8_t((x * 5 + y * 3 + uint32_t(k) * 40) % 200), p[3] = 255;
  };
  const bytes colours = with_chunk_before(animation(48, 32, 3, few), "acTL", cicp);
  const bytes grey = with_chunk_before(animation(48, 32, 3, greys), "acTL", cicp);
  struct row {
    const bytes& source;
    const char* args;
    bool kept;
  } rows[] = {
      {colours, "", true}, {colours, "-lossless", true}, {colours, "-strip", false}, {colours, "-srgb", true},
      {grey, "", true},    {grey, "-lossless", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(&r.source == &grey ? "greys " : "colours ") + r.args);
    int code = -1;
    const bytes result = result_of(r.source, r.args, &code);
    EXPECT_EQ(code, 0);
    ASSERT_LT(result.size(), r.source.size());
    ASSERT_GT(timeline(result).size(), 1u) << "the fixture must stay an animation";
    EXPECT_EQ(chunks_of_type(result, {"cICP"}), r.kept ? std::vector<bytes>{cicp} : std::vector<bytes>{});
    EXPECT_EQ(apng_judge("structure", put("result.png", result)), "");
    EXPECT_EQ(apng_judge("same", put("source.png", r.source), put("result.png", result)), "");
  }
  const bytes both = with_chunk_before(colours, "acTL", chunk("iCCP", adobe_rgb_iccp()));
  int code = -1;
  EXPECT_EQ(result_of(both, "-srgb", &code), both);
  EXPECT_EQ(code, 2);
}

// "-nostrip" carries the text chunks byte for byte and in their order, wherever they stood; the
// default strip level drops them, as before.
TEST_F(ApngCli, NostripKeepsTheTextChunks) {
  const bytes before_data = chunk("tEXt", bytes{'T', 'i', 't', 'l', 'e', 0, 'c', 'a', 't'});
  const bytes between = chunk("iTXt", bytes{'N', 'o', 't', 'e', 0, 0, 0, 0, 0, 'h', 'i'});
  const bytes after = chunk("tEXt", bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'e', 'n', 'd'});
  const bytes plain = animation(40, 30, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = uint8_t(x * 6), p[1] = uint8_t(y * 8 + uint32_t(k) * 30), p[2] = 50, p[3] = 255;
  });
  bytes source = with_chunk_before(plain, "acTL", before_data);
  source = with_chunk_before(source, "fdAT", between);
  source = with_chunk_before(source, "IEND", after);
  const std::vector<bytes> texts = {before_data, between, after};
  ASSERT_EQ(chunks_of_type(source, {"tEXt", "iTXt"}), texts);
  for (const char* args : {"-nostrip", "-lossless -nostrip", "", "-lossless"}) {
    SCOPED_TRACE(args);
    const bytes result = result_of(source, args);
    ASSERT_LT(result.size(), source.size());
    const bool nostrip = std::string(args).find("nostrip") != std::string::npos;
    EXPECT_EQ(chunks_of_type(result, {"tEXt", "zTXt", "iTXt"}), nostrip ? texts : std::vector<bytes>{});
    EXPECT_EQ(apng_judge("structure", put("result.png", result)), "");
  }
}

// What a strip level drops is dropped, whatever the rebuild finds. An animation written by our
// slowest effort, which the quickest cannot rebuild smaller, is written as its source less those
// chunks, every other chunk byte for byte: its cICP stays except under "-strip", and "-nostrip"
// keeps its text. The automatic mode finds a smaller palette animation of the same pixels. A
// resize asked for and needed is made all the same.
TEST_F(ApngCli, WhatAStripLevelDropsIsAlwaysDropped) {
  const bytes frames = animation(80, 60, 3, [](int k, uint32_t x, uint32_t y, unsigned char* p) {
    static const unsigned char c[6][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200},
                                          {250, 250, 250}, {20, 20, 20}, {240, 200, 40}};
    uint32_t s = x * 7919 + y * 31 + uint32_t(k);
    const unsigned char* q = c[lcg(s) % 6];
    p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = 255;
  });
  const bytes strong = result_of(frames, "-lossless -png-s4");
  const bytes text = chunk("tEXt", bytes{'T', 'i', 't', 'l', 'e', 0, 'c', 'a', 't'});
  const bytes time = chunk("tIME", bytes{7, 230, 1, 2, 3, 4, 5});
  const bytes cicp = chunk("cICP", bytes{9, 16, 0, 1});  // kept except under "-strip"
  const bytes with_text = with_chunk_before(strong, "acTL", text);
  const bytes source = with_chunk_before(with_chunk_before(with_text, "acTL", cicp), "IEND", time);
  const bytes with_cicp = with_chunk_before(strong, "acTL", cicp);
  const bytes with_both = with_chunk_before(with_text, "acTL", cicp);
  const std::string src = put("source.png", source);
  struct row {
    const char* args;
    const bytes* expected;  // else no larger than the source less its metadata
    std::vector<bytes> texts;
    bool coding_points;
  } rows[] = {
      {"-lossless -png-s0 -strip", &strong, {}, false},
      {"-lossless -png-s0", &with_cicp, {}, true},
      {"-lossless -png-s0 -nostrip", &with_both, {text}, true},
      {"-png-s0 -strip", nullptr, {}, false},
      {"-png-s0", nullptr, {}, true},
      {"-png-s0 -nostrip", nullptr, {text}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    int code = -1;
    const bytes result = result_of(source, r.args, &code);
    ASSERT_EQ(code, 0);
    if (r.expected) {
      EXPECT_EQ(result, *r.expected);
    } else {
      const size_t kept = (r.texts.empty() ? 0 : text.size()) + (r.coding_points ? cicp.size() : 0);
      EXPECT_LE(result.size(), strong.size() + kept);
    }
    EXPECT_EQ(chunks_of_type(result, {"tEXt", "tIME"}), r.texts);
    EXPECT_EQ(chunks_of_type(result, {"cICP"}), r.coding_points ? std::vector<bytes>{cicp} : std::vector<bytes>{});
    EXPECT_EQ(apng_judge("same", src, put("result.png", result)), "");
  }
  const bytes resized = result_of(source, "-resize=24 -png-s0 -strip");
  EXPECT_EQ(chunks_of_type(resized, {"tEXt", "tIME", "cICP"}), std::vector<bytes>{});
  EXPECT_EQ(png_e2e::header_of(resized).width, 24u);
}

}  // namespace
