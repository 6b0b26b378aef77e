#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;

TEST(AutomaticLayout, GreyOnlyWhenNearlyEveryPixelIsNeutral) {
  // The share counts among the examined pixels (all but the last row and column), so a small
  // grey image is found grey as well as a large one.
  {
    std::vector<uint8_t> small(3 * 50 * 40, 90);
    EXPECT_EQ(ChooseChromaMode(small.data(), 50, 40, 150), 4);
  }
  const int w = 500, h = 400;
  std::vector<uint8_t> px(3 * w * h);
  for (int i = 0; i < w * h; ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(ChooseChromaMode(px.data(), w, h, 3 * w), 4);
  // Colour in the last row and column is never examined.
  for (int x = 0; x < w; ++x) px[3 * ((h - 1) * w + x)] = 255, px[3 * ((h - 1) * w + x) + 1] = 0;
  EXPECT_EQ(ChooseChromaMode(px.data(), w, h, 3 * w), 4);
  // 0.5% or more coloured pixels among the examined ones: colour.
  for (int i = 0; i < 1000; ++i) px[3 * (w * 5 + i)] = 255, px[3 * (w * 5 + i) + 2] = 0;  // rows 5 and 6
  EXPECT_EQ(ChooseChromaMode(px.data(), w, h, 3 * w), 1);
  // One pixel high or wide: nothing is examined, so 4:2:0.
  std::vector<uint8_t> line(3 * 30, 128);
  EXPECT_EQ(ChooseChromaMode(line.data(), 30, 1, 90), 1);
  EXPECT_EQ(ChooseChromaMode(line.data(), 1, 30, 3), 1);
}

TEST(AutomaticLayout, TintedImagesKeepTheirColour) {
  // Flat tints with a little noise: only neutral pixels count as grey, whichever way a tint
  // leans. A warm tint once counted as grey (its Cb level lay next to the neutral one), and a
  // strong purple (Cb and Cr about +41) shared the neutral level.
  struct Case {
    int r, g, b;
    int want;
  };
  const Case cases[] = {
      {180, 180, 120, 1},  // warm
      {120, 120, 180, 1},  // cool
      {185, 85, 201, 1},   // purple
      {150, 165, 150, 1},  // faint green
      {128, 128, 128, 4},  // grey
      {40, 41, 39, 4},     // grey within rounding
  };
  // Large enough that a share over all pixels, as the test once took it, could pass too.
  const int w = 480, h = 400;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<uint8_t> px(3 * w * h);
    for (int i = 0; i < w * h; ++i) {
      const int n = static_cast<int>(rng() % 3) - 1;  // the same small noise on every channel
      px[3 * i] = static_cast<uint8_t>(c.r + n);
      px[3 * i + 1] = static_cast<uint8_t>(c.g + n);
      px[3 * i + 2] = static_cast<uint8_t>(c.b + n);
    }
    EXPECT_EQ(ChooseChromaMode(px.data(), w, h, 3 * w), c.want) << c.r << "," << c.g << "," << c.b;
    if (c.want != 1) continue;
    // Through the whole encoder: the decoded image keeps its tint.
    EncodingOptions o;  // automatic layout
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &jpg));
    const coding_judge::Decoded d = coding_judge::decode(jpg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.components, 3);
    double mean[3] = {0, 0, 0};
    for (size_t i = 0; i < d.rgb.size(); ++i) mean[i % 3] += d.rgb[i];
    for (double& m : mean) m /= w * h;
    EXPECT_NEAR(mean[0], c.r, 3.0);
    EXPECT_NEAR(mean[1], c.g, 3.0);
    EXPECT_NEAR(mean[2], c.b, 3.0);
  }
}

TEST(SharpConversion, SmallImagesUseThePlainFormula) {
  const int w = 3, h = 4;
  std::mt19937 rng(1);
  std::vector<uint8_t> px(3 * w * h);
  for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
  uint8_t y[12], cb[4], cr[4];
  SharpRgbToYuv420(px.data(), w, h, 3 * w, y, cb, cr);
  auto at = [&](int x, int yy) { return &px[3 * (std::min(yy, h - 1) * w + std::min(x, w - 1))]; };
  for (int i = 0; i < w * h; ++i) {
    const uint8_t* p = &px[3 * i];
    EXPECT_EQ(y[i], (19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16);
  }
  // The right chroma column repeats the last pixel column.
  int s[3] = {0, 0, 0};
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 3; ++c) s[c] += at(2 + d % 2, d / 2)[c];
  EXPECT_EQ(cb[1], std::min(255, ((-11058 * s[0] - 21709 * s[1] + 32768 * s[2] + 131072) >> 18) + 128));
  EXPECT_EQ(cr[1], std::min(255, ((32768 * s[0] - 27439 * s[1] - 5328 * s[2] + 131072) >> 18) + 128));
}

TEST(SharpConversion, NeutralAndSolidImages) {
  const int w = 19, h = 13;  // odd: padded internally
  const int cw = 10, ch = 7;
  std::vector<uint8_t> y(w * h), cb(cw * ch), cr(cw * ch);
  std::vector<uint8_t> px(3 * w * h);
  for (int i = 0; i < w * h; ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = static_cast<uint8_t>(i % 251);
  SharpRgbToYuv420(px.data(), w, h, 3 * w, y.data(), cb.data(), cr.data());
  for (int i = 0; i < cw * ch; ++i) {
    EXPECT_NEAR(cb[i], 128, 2);
    EXPECT_NEAR(cr[i], 128, 2);
  }
  // A solid colour converts like the plain formula, within rounding.
  for (int i = 0; i < w * h; ++i) px[3 * i] = 200, px[3 * i + 1] = 60, px[3 * i + 2] = 30;
  SharpRgbToYuv420(px.data(), w, h, 3 * w, y.data(), cb.data(), cr.data());
  const int want_y = (19595 * 200 + 38469 * 60 + 7471 * 30 + 32768) >> 16;
  const int want_cb = ((-11059 * 200 - 21709 * 60 + 32768 * 30 + 32768) >> 16) + 128;
  const int want_cr = ((32768 * 200 - 27439 * 60 - 5329 * 30 + 32768) >> 16) + 128;
  for (int i = 0; i < w * h; ++i) ASSERT_NEAR(y[i], want_y, 2);
  for (int i = 0; i < cw * ch; ++i) {
    ASSERT_NEAR(cb[i], want_cb, 2);
    ASSERT_NEAR(cr[i], want_cr, 2);
  }
}

TEST(SharpConversion, KeepsTheBrightnessOfPlain420) {
  // The refined luma carries the half level of the 10-bit widening; rounding it once more
  // brightened every colour pixel by half a level on average. The sharp luma plane must
  // average the plain one, and so must each decoded channel.
  // Moderate colours with some texture, far from 0 and 255, so that no channel clips.
  const int w = 96, h = 64;
  std::vector<uint8_t> px(3 * w * h);
  std::mt19937 rng(5);
  for (int yy = 0; yy < h; ++yy)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[3 * (yy * w + x)];
      const int n = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<uint8_t>(140 + 50 * std::sin(x * 0.21 + yy * 0.05) + n);
      p[1] = static_cast<uint8_t>(90 + x / 2 + n);
      p[2] = static_cast<uint8_t>(120 + 40 * std::cos(yy * 0.17 - x * 0.09) - n);
    }
  std::vector<uint8_t> y(w * h), cb((w / 2) * (h / 2)), cr(cb.size());
  ASSERT_TRUE(SharpRgbToYuv420(px.data(), w, h, 3 * w, y.data(), cb.data(), cr.data()));
  double shift = 0;
  for (int i = 0; i < w * h; ++i) {
    const uint8_t* p = &px[3 * i];
    shift += y[i] - ((19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16);
  }
  EXPECT_NEAR(shift / (w * h), 0.0, 0.1);

  double mean[2][3] = {};
  for (int mode : {1, 2}) {
    EncodingOptions o;
    o.chroma_mode = mode;
    o.adaptive_quant = false;
    o.ApplyQuality(100);
    std::string jpg;
    ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &jpg));
    const coding_judge::Decoded d = coding_judge::decode(jpg);
    ASSERT_TRUE(d.ok);
    for (size_t i = 0; i < d.rgb.size(); ++i) mean[mode - 1][i % 3] += d.rgb[i] / double(w * h);
  }
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[1][c], mean[0][c], 0.15) << "channel " << c;
}

TEST(SharpConversion, KeepsThinColouredLinesBright) {
  // Alternating saturated red and green columns: plain averaging of the chroma loses luminance
  // after upsampling; the sharp planes keep the upsampled luma close to the source.
  const int w = 32, h = 32;
  std::vector<uint8_t> px(3 * w * h);
  for (int yy = 0; yy < h; ++yy)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[3 * (yy * w + x)];
      p[0] = x % 2 ? 0 : 255;
      p[1] = x % 2 ? 255 : 0;
      p[2] = 0;
    }
  std::vector<uint8_t> y(w * h), cb(16 * 16), cr(16 * 16);
  SharpRgbToYuv420(px.data(), w, h, 3 * w, y.data(), cb.data(), cr.data());
  // Plain luma would be 76 and 150; the sharp conversion moves luma to compensate.
  int plain_error = 0, sharp_error = 0;
  for (int x = 0; x < w; ++x) {
    const uint8_t* p = &px[3 * (16 * w + x)];
    const int plain = (19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16;
    // Rebuild R, G, B from the planes with nearest-neighbour chroma, then its gamma luma.
    auto back = [&](int yv) {
      const int c_b = cb[8 * 16 + x / 2] - 128, c_r = cr[8 * 16 + x / 2] - 128;
      const double r = yv + 1.402 * c_r, g = yv - 0.344136 * c_b - 0.714136 * c_r, b = yv + 1.772 * c_b;
      auto clamp = [](double v) { return std::min(255.0, std::max(0.0, v)); };
      auto lin = [](double v) { return std::pow(v / 255.0, 2.2); };
      return 0.2126 * lin(clamp(r)) + 0.7152 * lin(clamp(g)) + 0.0722 * lin(clamp(b));
    };
    const double want = 0.2126 * std::pow(p[0] / 255.0, 2.2) + 0.7152 * std::pow(p[1] / 255.0, 2.2);
    plain_error += static_cast<int>(1000 * std::fabs(back(plain) - want));
    sharp_error += static_cast<int>(1000 * std::fabs(back(y[16 * w + x]) - want));
  }
  EXPECT_LT(sharp_error, plain_error);
}

TEST(InspectionTools, ReadBackLayoutAndTables) {
  const int w = 37, h = 21;
  std::vector<uint8_t> px(3 * w * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 5);
  for (int mode : {1, 3, 4}) {
    uint8_t* jpg = nullptr;
    size_t size = 0;
    ASSERT_TRUE(EncodeRGBToBuffer(px.data(), w, h, 3 * w, 80.0f, &jpg, &size, 0, mode));  // no adaptation
    int rw = 0, rh = 0;
    bool is420 = false;
    ASSERT_TRUE(ReadJpegLayout(jpg, size, &rw, &rh, &is420));
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    EXPECT_EQ(is420, mode == 1);
    uint8_t tables[4][64];
    const int n = ReadJpegQuantTables(jpg, size, tables);
    ASSERT_EQ(n, mode == 4 ? 1 : 2);
    for (int t = 0; t < n; ++t) {
      uint8_t want[64];
      BuildStandardMatrix(t, 80, want);
      EXPECT_EQ(0, std::memcmp(tables[t], want, 64)) << mode << " table " << t;
      EXPECT_EQ(GuessQuality(tables[t], t), 80.0f);
    }
    // Truncated data is refused, not over-read.
    EXPECT_FALSE(ReadJpegLayout(jpg, 30, &rw, &rh, &is420));
    EXPECT_LE(ReadJpegQuantTables(jpg, 40, tables), 0);
    ReleaseBuffer(jpg);
  }
  // The cube index takes centred values: -128..128 map to levels 0..6.
  EXPECT_EQ(ColorCubeIndex(-128, -128, -128), 0);
  EXPECT_EQ(ColorCubeIndex(0, 0, 0), 49 * 3 + 7 * 3 + 3);
  EXPECT_EQ(ColorCubeIndex(127, 127, 127), 49 * 5 + 7 * 5 + 5);
  EXPECT_EQ(ColorCubeIndex(128, 128, 128), 49 * 6 + 7 * 6 + 6);
}
