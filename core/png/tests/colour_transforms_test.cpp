#include "core/png/colour_transforms.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/data/png/tests/png_fixtures.h"
#include "platform/platform_testing.h"
#include "tests/support/icc_profiles.h"
#include "tests/support/test_support.h"

namespace {

// The conversion reads the profile from the file the front end opened; this opens a path as it
// would.
srgb_conversion convert_to_srgb(const std::string& path, unsigned char* pixels, file_flags* ff) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  return ::convert_to_srgb(source, pixels, ff);
}

using bytes = std::vector<unsigned char>;
using tarno_test::saved_profile;

file_flags flags_for(uint32_t width, uint32_t height, uint8_t channels) {
  file_flags ff{};
  ff.width = width;
  ff.height = height;
  ff.pixel_count = width * height;
  ff.channels = channels;
  ff.keep_icc = 1;
  return ff;
}

// ---- to_greyscale, snap_near_black_white, flatten_on_white ----------------------------------

TEST(Greyscale, WeightsEachProductRoundedThenSummed) {
  struct {
    unsigned char r, g, b, grey;
  } cases[] = {
      {255, 255, 255, 254},  // 54 + 182 + 18
      {1, 1, 1, 1},          // 0 + 1 + 0
      {0, 0, 0, 0},
      {10, 200, 30, 147},    // 2 + 143 + 2
      {255, 0, 0, 54},
      {0, 255, 0, 182},
      {0, 0, 255, 18},
  };
  for (const auto& c : cases) {
    bytes px = {c.r, c.g, c.b, 77};
    file_flags ff = flags_for(1, 1, 4);
    to_greyscale(px.data(), &ff, 0);
    EXPECT_EQ(px, (bytes{c.grey, c.grey, c.grey, 77})) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(ff.keep_icc, 0);
  }
}

TEST(Greyscale, StepsByChannelsFromTheFirstColourByte) {
  // Three-byte pixels, and a four-byte layout whose colour starts at byte 1.
  bytes rgb = {255, 255, 255, 10, 200, 30};
  file_flags ff = flags_for(2, 1, 3);
  to_greyscale(rgb.data(), &ff, 0);
  EXPECT_EQ(rgb, (bytes{254, 254, 254, 147, 147, 147}));

  bytes argb = {9, 255, 255, 255, 8, 10, 200, 30};
  ff = flags_for(2, 1, 4);
  to_greyscale(argb.data(), &ff, 1);
  EXPECT_EQ(argb, (bytes{9, 254, 254, 254, 8, 147, 147, 147}));

  // One byte a pixel holds no RGB: nothing is read past the (exact-size) buffer.
  bytes grey = {1, 2, 3};
  ff = flags_for(3, 1, 1);
  to_greyscale(grey.data(), &ff, 0);
  EXPECT_EQ(grey, (bytes{1, 2, 3}));
}

TEST(SnapNearBlackWhite, ThresholdsOnTheSum) {
  struct {
    unsigned char in[3], out[3];
  } cases[] = {
      {{252, 252, 252}, {255, 255, 255}},  // 756
      {{251, 252, 252}, {251, 252, 252}},  // 755
      {{3, 3, 3}, {0, 0, 0}},              // 9
      {{3, 3, 4}, {3, 3, 4}},              // 10
      {{0, 0, 9}, {0, 0, 0}},
      {{255, 255, 246}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    bytes px = {c.in[0], c.in[1], c.in[2], 42};
    file_flags ff = flags_for(1, 1, 4);
    snap_near_black_white(px.data(), &ff);
    EXPECT_EQ(px, (bytes{c.out[0], c.out[1], c.out[2], 42}));
    EXPECT_EQ(ff.keep_icc, 1);
  }
  bytes rgb = {252, 252, 252, 3, 3, 3, 100, 100, 100};
  file_flags ff = flags_for(3, 1, 3);
  snap_near_black_white(rgb.data(), &ff);
  EXPECT_EQ(rgb, (bytes{255, 255, 255, 0, 0, 0, 100, 100, 100}));
}

TEST(FlattenOnWhite, BlendsOnWhiteInPercentSteps) {
  struct {
    unsigned char in[4], out[3];
  } cases[] = {
      {{0, 0, 0, 128}, {128, 128, 128}},      // a = 50: round(127.5) = 128
      {{200, 100, 0, 64}, {241, 216, 191}},   // a = 25
      {{10, 20, 30, 0}, {255, 255, 255}},     // transparent becomes white
      {{10, 20, 30, 1}, {255, 255, 255}},     // a = 0
      {{10, 20, 30, 254}, {10, 20, 30}},      // a = 100
      {{10, 20, 30, 255}, {10, 20, 30}},      // opaque: untouched
  };
  for (const auto& c : cases) {
    bytes px(c.in, c.in + 4);
    file_flags ff = flags_for(1, 1, 4);
    flatten_on_white(px.data(), &ff);
    EXPECT_EQ(px, (bytes{c.out[0], c.out[1], c.out[2], 255})) << "alpha " << int(c.in[3]);
  }
}

// ---- sharpen --------------------------------------------------------------------------------

// A grey image: one value per pixel, repeated into R, G, B (and alpha 255 or the given alpha).
bytes grey_image(const std::vector<int>& values, bool rgba, const std::vector<int>& alpha = {}) {
  bytes out;
  for (size_t i = 0; i < values.size(); ++i) {
    for (int ch = 0; ch < 3; ++ch) out.push_back((unsigned char)values[i]);
    if (rgba) out.push_back((unsigned char)(alpha.empty() ? 255 : alpha[i]));
  }
  return out;
}

// The grey value of the middle pixel of a 3 x 3 image after sharpening.
int sharpen_centre(const std::vector<int>& values, int level, int layout,
                   const std::vector<int>& alpha = {}) {
  bytes px = grey_image(values, layout == 0, alpha);
  file_flags ff = flags_for(3, 3, layout == 0 ? 4 : 3);
  ff.sharpen_level = (uint8_t)level;
  sharpen(px.data(), &ff, layout);
  const size_t c = 4 * (layout == 0 ? 4 : 3);
  EXPECT_TRUE(px[c] == px[c + 1] && px[c + 1] == px[c + 2]);
  return px[c];
}

std::vector<int> ring(int border, int centre) {
  return {border, border, border, border, centre, border, border, border, border};
}

TEST(Sharpen, TruncatedSumsAndTheChangeConditions) {
  // Level 1 (-0.025, 1.1): 50 around 120 runs -1, -2, 130, 128, 126 (truncation toward zero);
  // S = 378, D = 150. A flat area moves by a few units only and is left alone.
  struct {
    int border, centre, level, expected;
  } cases[] = {
      {50, 120, 1, 126},
      {100, 100, 1, 100},  // flat: S = 303, D = 300
      {0, 30, 1, 33},      // S = 99: changes
      {0, 29, 1, 29},      // S = 93: below 99
      {0, 142, 1, 156},    // S = 468: changes
      {0, 143, 1, 143},    // S = 471: above 468
      // 40 around 100 at every level: the weights are the single-precision values.
      {40, 100, 0, 104},
      {40, 100, 1, 104},
      {40, 100, 2, 108},
      {40, 100, 3, 110},
      {40, 100, 4, 115},
      {40, 100, 5, 115},  // 1.3f is a little below 1.3: 129.99999 truncates to 123 on the way
      {40, 100, 6, 121},
      {40, 100, 9, 121},
  };
  for (const auto& c : cases) {
    for (int layout : {0, 1}) {
      EXPECT_EQ(sharpen_centre(ring(c.border, c.centre), c.level, layout), c.expected)
          << c.border << "/" << c.centre << " level " << c.level << " layout " << layout;
    }
  }
}

TEST(Sharpen, TransparentPixelsInRgba) {
  // The transparent left neighbour (200) adds nothing: -1, 131, 129, 127 instead of 122.
  std::vector<int> values = {50, 50, 50, 200, 120, 50, 50, 50, 50};
  std::vector<int> alpha = {255, 255, 255, 0, 255, 255, 255, 255, 255};
  EXPECT_EQ(sharpen_centre(values, 1, 0, alpha), 127);
  EXPECT_EQ(sharpen_centre(values, 1, 1), 122);
  // A transparent pixel is never changed.
  alpha[4] = 0;
  EXPECT_EQ(sharpen_centre(ring(50, 120), 1, 0, alpha), 120);
}

TEST(Sharpen, InPlaceLeftNeighbourAndUntouchedBorder) {
  // 4 x 3 at level 6: (1,1) becomes 93 first, and (2,1) then sees 93 on its left (64; from
  // the unsharpened 80 it would be 66). The outer rows and columns never change.
  const std::vector<int> values = {50, 50, 50, 50, 0, 80, 60, 0, 50, 50, 50, 50};
  for (int layout : {0, 1}) {
    bytes px = grey_image(values, layout == 0);
    file_flags ff = flags_for(4, 3, layout == 0 ? 4 : 3);
    ff.sharpen_level = 6;
    sharpen(px.data(), &ff, layout);
    EXPECT_EQ(px, grey_image({50, 50, 50, 50, 0, 93, 64, 0, 50, 50, 50, 50}, layout == 0))
        << "layout " << layout;
  }
}

TEST(Sharpen, ImagesBelowThreeByThreeAreLeftAlone) {
  // Exact-size buffers: any read outside them shows under the address sanitizer.
  const uint32_t sizes[][2] = {{1, 1}, {1, 5}, {5, 1}, {2, 5}, {5, 2}, {2, 2}};
  for (const auto& s : sizes) {
    for (int layout : {0, 1}) {
      std::vector<int> values(s[0] * s[1]);
      for (size_t i = 0; i < values.size(); ++i) values[i] = (int)(i * 97 % 256);
      bytes px = grey_image(values, layout == 0);
      const bytes before = px;
      file_flags ff = flags_for(s[0], s[1], layout == 0 ? 4 : 3);
      ff.sharpen_level = 6;
      sharpen(px.data(), &ff, layout);
      EXPECT_EQ(px, before) << s[0] << "x" << s[1] << " layout " << layout;
    }
  }
}

// ---- blur_to_float --------------------------------------------------------------------------

TEST(Blur, FlatStaysFlatAndAnImpulseSpreadsLikeAGaussian) {
  const uint32_t w = 61, h = 41;
  bytes flat(size_t(w) * h * 2);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = i % 2 ? 200 : 17;
  float* out = blur_to_float(w, h, 2, flat.data(), 4.0);
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < flat.size(); ++i) ASSERT_NEAR(out[i], flat[i], 1e-3) << i;
  free(out);

  // One bright pixel in the middle: the response is centred, sums to the impulse and has the
  // same spread in both directions: that of Young and van Vliet's filter on an endless line,
  // which runs about 10% wider than the sigma asked for.
  const struct {
    double sigma, spread;
  } spreads[] = {{1.0, 1.23976}, {3.0, 3.29952}};
  for (auto [sigma, spread] : spreads) {
    bytes dot(size_t(w) * h, 0);
    const int cx = 30, cy = 20;
    dot[size_t(cy) * w + cx] = 255;
    out = blur_to_float(w, h, 1, dot.data(), sigma);
    ASSERT_NE(out, nullptr);
    double sum = 0, mx = 0, my = 0, vx = 0, vy = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double v = out[size_t(y) * w + x];
        sum += v;
        mx += v * x;
        my += v * y;
        vx += v * (double(x) - cx) * (double(x) - cx);
        vy += v * (double(y) - cy) * (double(y) - cy);
      }
    EXPECT_NEAR(sum, 255, 0.5);
    EXPECT_NEAR(mx / sum, cx, 0.01);
    EXPECT_NEAR(my / sum, cy, 0.01);
    EXPECT_NEAR(std::sqrt(vx / sum), spread, 0.002);
    EXPECT_NEAR(std::sqrt(vy / sum), spread, 0.002);
    EXPECT_NEAR(out[size_t(cy) * w + cx - 2], out[size_t(cy) * w + cx + 2], 0.05);
    free(out);
  }
}

TEST(Blur, SmallSigmaCopiesAndBadSizesAreRefused) {
  const bytes px = {1, 2, 3, 4, 5, 6};
  float* out = blur_to_float(3, 1, 2, px.data(), 0.4);
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(out[i], px[i]);
  free(out);
  // One pixel, one row and one column all blur without leaving the buffer.
  for (auto [w, h] : {std::pair{1u, 1u}, {6u, 1u}, {1u, 6u}}) {
    bytes line(w * h, 90);
    out = blur_to_float(w, h, 1, line.data(), 2.0);
    ASSERT_NE(out, nullptr);
    for (size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(out[i], 90, 1e-3);
    free(out);
  }
  EXPECT_EQ(blur_to_float(0, 5, 4, px.data(), 2.0), nullptr);
  EXPECT_EQ(blur_to_float(0xffffffffu, 0xffffffffu, 0xffffffffu, px.data(), 2.0), nullptr);
}

// ---- convert_to_srgb ------------------------------------------------------------------------

// Everything written to fd 1 and fd 2 while `fn` runs.
std::string captured_output(const std::function<void()>& fn) {
  fflush(stdout);
  fflush(stderr);
  FILE* sink = tmpfile();
  if (!sink) return "tmpfile failed";
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fileno(sink), 1);
  dup2(fileno(sink), 2);
  fn();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  rewind(sink);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  fclose(sink);
  return text;
}

// Adobe RGB (1998)-like: its primaries, D65 white, gamma 2.2.
bytes wide_rgb_profile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  bytes out = saved_profile(cmsCreateRGBProfile(&white, &tarno_test::kAdobeRgbPrimaries, curves));
  cmsFreeToneCurve(gamma);
  return out;
}

bytes grey_profile() {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  bytes out = saved_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  cmsFreeToneCurve(gamma);
  return out;
}

// The wide profile with the type of its red colorant tag spoilt: the header and tag table
// still pass libpng's checks, but the colorant cannot be read.
bytes damaged_profile() {
  bytes p = wide_rgb_profile();
  if (p.size() < 132) return {};
  auto be32 = [&](size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
  };
  const uint32_t count = be32(128);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 132 + size_t(i) * 12;
    if (be32(entry) == cmsSigRedColorantTag) {
      memcpy(&p[be32(entry + 4)], "junk", 4);
      return p;
    }
  }
  return {};
}

bytes iccp_chunk(const bytes& profile) {
  bytes data = {'i', 'c', 'c', 0, 0};
  const bytes z = png_fixtures::zlib_stored(profile);
  data.insert(data.end(), z.begin(), z.end());
  return png_fixtures::chunk("iCCP", data);
}

// An 8-bit PNG of the given colour type (6 RGBA or 0 grey) holding `rgba`, with the profile
// (when given) embedded.
bytes make_png(uint32_t w, uint32_t h, const bytes& rgba, const bytes& profile, unsigned type = 6) {
  const unsigned channels = type == 6 ? 4 : 1;
  bytes filtered;
  for (uint32_t y = 0; y < h; ++y) {
    filtered.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      const unsigned char* p = &rgba[(size_t(y) * w + x) * 4];
      filtered.insert(filtered.end(), p, p + channels);
    }
  }
  std::vector<bytes> extra;
  if (!profile.empty()) extra.push_back(iccp_chunk(profile));
  return png_fixtures::simple_png(w, h, 8, type, filtered, extra);
}

// Colourful pixels with every kind of alpha, including 0.
bytes test_pixels(uint32_t w, uint32_t h) {
  bytes px(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (size_t i = 0; i < px.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    px[i] = (unsigned char)(seed >> 16);
  }
  px[0] = px[1] = px[2] = 0;
  px[4] = px[5] = px[6] = 255;
  return px;
}

// Little CMS's perceptual transform to sRGB, made here from separate RGB buffers.
bool reference_srgb(const bytes& profile, const bytes& rgba, bytes& rgb_out) {
  cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), (cmsUInt32Number)profile.size());
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t =
      src && srgb ? cmsCreateTransform(src, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
  if (t) {
    bytes rgb;
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
    rgb_out.assign(rgb.size(), 0);
    cmsDoTransform(t, rgb.data(), rgb_out.data(), (cmsUInt32Number)(rgb.size() / 3));
    cmsDeleteTransform(t);
  }
  if (src) cmsCloseProfile(src);
  if (srgb) cmsCloseProfile(srgb);
  return t != nullptr;
}

class ConvertToSrgb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reference transforms run on the process-wide context: keep them quiet too.
    cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {});
  }
  tarno_test::temp_dir dir;
};

TEST_F(ConvertToSrgb, MatchesLittleCmsAndPil) {
  const uint32_t w = 17, h = 9;
  const bytes profile = wide_rgb_profile();
  ASSERT_FALSE(profile.empty());
  const bytes source = test_pixels(w, h);
  const std::string path = dir.file("wide.png");
  ASSERT_TRUE(tarno_test::write_file(path, make_png(w, h, source, profile)));

  bytes px = source;
  file_flags ff = flags_for(w, h, 4);
  srgb_conversion result = srgb_conversion::none;
  EXPECT_EQ(captured_output([&] { result = convert_to_srgb(path, px.data(), &ff); }), "");
  EXPECT_EQ(result, srgb_conversion::converted);
  EXPECT_EQ(ff.keep_icc, 0);
  EXPECT_NE(px, source);

  bytes expected_rgb;
  ASSERT_TRUE(reference_srgb(profile, source, expected_rgb));
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    ASSERT_EQ(px[i * 4 + 0], expected_rgb[i * 3 + 0]) << "pixel " << i;
    ASSERT_EQ(px[i * 4 + 1], expected_rgb[i * 3 + 1]) << "pixel " << i;
    ASSERT_EQ(px[i * 4 + 2], expected_rgb[i * 3 + 2]) << "pixel " << i;
    ASSERT_EQ(px[i * 4 + 3], source[i * 4 + 3]) << "alpha of pixel " << i;
  }

  // PIL reads the profile from the file itself and converts the decoded image.
  const std::string script = dir.file("cms.py"), out = dir.file("pil.rgba");
  const std::string code =
      "import io, sys\n"
      "from PIL import Image, ImageCms\n"
      "im = Image.open(sys.argv[1])\n"
      "src = ImageCms.ImageCmsProfile(io.BytesIO(im.info['icc_profile']))\n"
      "res = ImageCms.profileToProfile(im, src, ImageCms.createProfile('sRGB'),\n"
      "    renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode='RGBA')\n"
      "open(sys.argv[2], 'wb').write(res.tobytes())\n";
  ASSERT_TRUE(tarno_test::write_file(script, bytes(code.begin(), code.end())));
  std::string err;
  if (tarno_test::run_command(std::string(tarno_test::system_python()) + " " + script + " " + path +
                                  " " + out,
                              nullptr, &err) != 0)
    GTEST_SKIP() << "PIL's ImageCms is not available: " << err;
  const bytes pil = tarno_test::read_file(out);
  ASSERT_EQ(pil.size(), px.size());
  for (size_t i = 0; i < pil.size(); ++i) {
    if (i % 4 == 3 || px[i | 3] == 0) continue;  // PIL may not carry the colour of alpha 0
    ASSERT_EQ(px[i], pil[i]) << "byte " << i;
  }
}

// sRGB's own profile is converted (and dropped) like any other, but the image did not need it.
TEST_F(ConvertToSrgb, AnSrgbProfileIsNoChangeTheImageNeeds) {
  const uint32_t w = 5, h = 4;
  const bytes source = test_pixels(w, h);
  const std::string path = dir.file("srgb.png");
  ASSERT_TRUE(tarno_test::write_file(path, make_png(w, h, source, saved_profile(cmsCreate_sRGBProfile()))));
  bytes px = source;
  file_flags ff = flags_for(w, h, 4);
  EXPECT_EQ(convert_to_srgb(path, px.data(), &ff), srgb_conversion::same);
  EXPECT_EQ(ff.keep_icc, 0);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_LE(std::abs(int(px[i]) - int(source[i])), 1) << "byte " << i;
}

TEST_F(ConvertToSrgb, UnusableProfilesAndFilesChangeNothingSilently) {
  const uint32_t w = 5, h = 4;
  const bytes source = test_pixels(w, h);
  const bytes wide = make_png(w, h, source, wide_rgb_profile());
  const bytes damaged = damaged_profile();
  ASSERT_FALSE(damaged.empty());
  bytes ignored;
  ASSERT_FALSE(reference_srgb(damaged, source, ignored)) << "the damaged profile still works";

  bytes truncated(wide.begin(), wide.begin() + 33 + 60);  // inside the iCCP chunk
  bytes bad_crc = wide;
  bad_crc[33 + 12 + 20] ^= 1;  // a byte of the iCCP data: the chunk is dropped
  bytes not_png = wide;
  not_png[1] = 'X';

  // An RGB profile that opens but cannot be used is a conversion that could not be made; any
  // other is no profile to convert from.
  struct {
    const char* name;
    bytes file;
    srgb_conversion result;
  } cases[] = {
      {"no profile", make_png(w, h, source, {}), srgb_conversion::none},
      {"grey profile, colour image", make_png(w, h, source, grey_profile()), srgb_conversion::none},
      {"damaged profile", make_png(w, h, source, damaged), srgb_conversion::failed},
      {"truncated in the profile", truncated, srgb_conversion::none},
      {"profile with a bad CRC", bad_crc, srgb_conversion::none},
      {"not a PNG", not_png, srgb_conversion::none},
      {"empty file", {}, srgb_conversion::none},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("case.png");
    ASSERT_TRUE(tarno_test::write_file(path, c.file));
    bytes px = source;
    file_flags ff = flags_for(w, h, 4);
    srgb_conversion result = srgb_conversion::converted;
    EXPECT_EQ(captured_output([&] { result = convert_to_srgb(path, px.data(), &ff); }), "") << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(px, source) << c.name;
    EXPECT_EQ(ff.keep_icc, 1) << c.name;
  }
  bytes px = source;
  file_flags ff = flags_for(w, h, 4);
  EXPECT_EQ(captured_output([&] { convert_to_srgb(dir.file("missing.png"), px.data(), &ff); }), "");
  EXPECT_EQ(px, source);

  // A grey image's grey profile is one to convert from, level by level.
  const std::string grey_path = dir.file("grey.png");
  ASSERT_TRUE(tarno_test::write_file(grey_path, make_png(w, h, source, grey_profile(), 0)));
  bytes grey_px = source, expected = source;
  file_flags grey_ff = flags_for(w, h, 4), expected_ff = flags_for(w, h, 4);
  const bytes profile = grey_profile();
  EXPECT_EQ(convert_to_srgb(grey_path, grey_px.data(), &grey_ff), srgb_conversion::converted);
  EXPECT_EQ(convert_grey_to_srgb(profile.data(), profile.size(), expected.data(), &expected_ff),
            srgb_conversion::converted);
  EXPECT_EQ(grey_px, expected);
  EXPECT_EQ(grey_ff.keep_icc, 0);
  EXPECT_EQ(ff.keep_icc, 1);
}

TEST_F(ConvertToSrgb, ProfileAfterLargeTextChunksIsStillFound) {
  // Text before the profile is skipped unread; a broken compressed text chunk stops nothing.
  const uint32_t w = 3, h = 2;
  const bytes source = test_pixels(w, h);
  const bytes profile = wide_rgb_profile();
  bytes filtered;
  for (uint32_t y = 0; y < h; ++y) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), &source[y * w * 4], &source[y * w * 4] + w * 4);
  }
  bytes ztxt = {'k', 'e', 'y', 0, 0, 0x78, 0x9c, 0xff, 0xff};  // not a valid zlib stream
  bytes text = {'n', 'o', 't', 'e', 0};
  text.insert(text.end(), 200000, 'x');
  const bytes file = png_fixtures::simple_png(
      w, h, 8, 6, filtered,
      {png_fixtures::chunk("tEXt", text), png_fixtures::chunk("zTXt", ztxt), iccp_chunk(profile)});
  const std::string path = dir.file("text.png");
  ASSERT_TRUE(tarno_test::write_file(path, file));
  bytes px = source;
  file_flags ff = flags_for(w, h, 4);
  EXPECT_EQ(captured_output([&] { convert_to_srgb(path, px.data(), &ff); }), "");
  EXPECT_EQ(ff.keep_icc, 0);
  bytes expected_rgb;
  ASSERT_TRUE(reference_srgb(profile, source, expected_rgb));
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(px[i * 4 + ch], expected_rgb[i * 3 + ch]);
}

// A grey profile's pixels convert level by level as Little CMS converts the level; a grey profile
// that shows greys as sRGB's is converted too but reported the same; other profiles change nothing.
TEST(ConvertGreyToSrgb, EachLevelAsLittleCmsConvertsIt) {
  using tarno_test::kSrgbCurve;
  const bytes linear = tarno_test::grey_profile(1.0);
  bytes expected(256 * 3);
  {
    cmsHPROFILE in = cmsOpenProfileFromMem(linear.data(), cmsUInt32Number(linear.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_GRAY_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(t, nullptr);
    bytes levels(256);
    for (int v = 0; v < 256; ++v) levels[v] = uint8_t(v);
    cmsDoTransform(t, levels.data(), expected.data(), 256);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
  }
  auto ramp = [] {
    bytes px(256 * 4);
    for (int v = 0; v < 256; ++v) {
      px[4 * v] = px[4 * v + 1] = px[4 * v + 2] = uint8_t(v);
      px[4 * v + 3] = uint8_t(255 - v);
    }
    return px;
  };
  struct row {
    const char* name;
    bytes profile;
    srgb_conversion result;
  } rows[] = {
      {"linear grey", linear, srgb_conversion::converted},
      {"grey with sRGB's curve", tarno_test::grey_profile(kSrgbCurve), srgb_conversion::same},
      {"an RGB profile", wide_rgb_profile(), srgb_conversion::none},
      {"no profile", bytes(), srgb_conversion::none},
  };
  for (const row& r : rows) {
    bytes px = ramp();
    file_flags ff{};
    ff.pixel_count = 256;
    ff.keep_icc = 1;
    EXPECT_EQ(convert_grey_to_srgb(r.profile.data(), r.profile.size(), px.data(), &ff), r.result) << r.name;
    EXPECT_EQ(ff.keep_icc, r.result == srgb_conversion::none ? 1 : 0) << r.name;
    for (int v = 0; v < 256; ++v) {
      EXPECT_EQ(px[4 * v + 3], 255 - v) << r.name << ": alpha stays";
      if (r.result == srgb_conversion::none) {
        EXPECT_EQ(px[4 * v], v) << r.name;
      } else if (r.result == srgb_conversion::converted) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(px[4 * v + c], expected[3 * v + c]) << r.name << " level " << v;
      } else {
        EXPECT_LE(std::abs(int(px[4 * v]) - v), 1) << r.name;
      }
    }
  }
  // The linear profile really changes what greys look like.
  EXPECT_GT(int(expected[3 * 64]), 64 + 40);
}

// The one judgement of a profile: sRGB-like only when greys and colours both show as sRGB's.
TEST(JudgeProfile, GreysAndColoursBothDecide) {
  using tarno_test::kSrgbCurve;
  cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {});
  const bytes garbage(300, 7);
  struct row {
    const char* name;
    bytes profile;
    profile_space space;
    bool srgb;
  } rows[] = {
      {"sRGB", saved_profile(cmsCreate_sRGBProfile()), profile_space::rgb, true},
      {"sRGB built from its primaries", tarno_test::rgb_profile(kSrgbCurve, tarno_test::kSrgbPrimaries),
       profile_space::rgb, true},
      {"Adobe RGB", wide_rgb_profile(), profile_space::rgb, false},
      // Greys exactly as sRGB's, colours wider: a grey-only test would pass it.
      {"Display P3 kind", tarno_test::rgb_profile(kSrgbCurve, tarno_test::kDisplayP3Primaries), profile_space::rgb,
       false},
      {"sRGB primaries, gamma 1.8", tarno_test::rgb_profile(1.8, tarno_test::kSrgbPrimaries), profile_space::rgb,
       false},
      {"grey, sRGB curve", tarno_test::grey_profile(kSrgbCurve), profile_space::grey, true},
      {"grey, gamma 1.0", tarno_test::grey_profile(1.0), profile_space::grey, false},
      {"grey, gamma 2.2", tarno_test::grey_profile(2.2), profile_space::grey, false},
      {"Lab", saved_profile(cmsCreateLab4Profile(nullptr)), profile_space::unusable, false},
      {"damaged", damaged_profile(), profile_space::rgb, false},
      {"garbage", garbage, profile_space::unusable, false},
      {"empty", bytes(), profile_space::unusable, false},
  };
  for (const row& r : rows) {
    const profile_judgement v = judge_profile(r.profile.data(), r.profile.size());
    EXPECT_EQ(int(v.space), int(r.space)) << r.name;
    EXPECT_EQ(v.shows_as_srgb, r.srgb) << r.name;
  }
}

}  // namespace
