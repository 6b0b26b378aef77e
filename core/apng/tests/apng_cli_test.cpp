// tarno run as its users run it on small built animations: the automatic mode never gives a
// larger file than its own lossless result, and "-resize=" resizes an animation even when that
// makes it larger. Judged by a chunk walk and apng_judge.py (apngdis and PIL).
#include <gtest/gtest.h>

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

}  // namespace
