#include "core/png/transparent_colours.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using rgba = std::array<unsigned char, 4>;

file_flags record(uint32_t w, uint32_t h) {
  file_flags ff;
  std::memset(&ff, 0, sizeof ff);
  ff.width = w;
  ff.height = h;
  ff.pixel_count = w * h;
  ff.channels = 4;
  return ff;
}

bytes image_of(const std::vector<rgba>& px) {
  bytes out;
  for (const rgba& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

rgba at(const bytes& img, size_t i) { return {img[4 * i], img[4 * i + 1], img[4 * i + 2], img[4 * i + 3]}; }

// Random RGBA; `transparent_pct` of the pixels get alpha 0, the rest alpha 1..255 (half opaque).
bytes random_image(uint32_t w, uint32_t h, int transparent_pct, uint32_t seed) {
  std::mt19937 gen(seed);
  bytes img(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) img[4 * i + c] = (unsigned char)gen();
    int roll = int(gen() % 100);
    img[4 * i + 3] = roll < transparent_pct ? 0 : (gen() % 2 ? 255 : (unsigned char)(1 + gen() % 254));
  }
  return img;
}

// Every pixel with alpha above 0 keeps all four bytes; every alpha is kept.
void expect_visible_kept(const bytes& before, const bytes& after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size() / 4; ++i) {
    ASSERT_EQ(before[4 * i + 3], after[4 * i + 3]) << "pixel " << i;
    if (before[4 * i + 3] != 0) {
      ASSERT_EQ(at(before, i), at(after, i)) << "pixel " << i;
    }
  }
}

TEST(TransparentColours, NoTransparentPixelChangesNothing) {
  bytes img = random_image(13, 7, 0, 1);
  bytes grey = img;
  for (size_t i = 0; i < grey.size(); i += 4) grey[i + 1] = grey[i + 2] = grey[i];
  for (int op = 0; op < 5; ++op) {
    for (const bytes* src : {&img, &grey}) {
      bytes work = *src;
      file_flags ff = record(13, 7);
      ff.is_grey = src == &grey;
      switch (op) {
        case 0: fade_transparent_rgb(work.data(), &ff); break;
        case 1: set_transparent_rgb(work.data(), 1, 2, 3, &ff); break;
        case 2: fill_transparent_from_neighbours(work.data(), &ff); break;
        case 3: choose_transparent_colour(work.data(), &ff); break;
        case 4: ff.channels = 0; set_transparent_rgb(work.data(), 1, 2, 3, &ff); break;
      }
      EXPECT_EQ(work, *src) << "operation " << op;
    }
  }
}

TEST(TransparentColours, FadeHalvesAlongTheFirstRow) {
  bytes img = image_of({{200, 100, 50, 255}, {9, 9, 9, 0}, {7, 7, 7, 0}});
  file_flags ff = record(3, 1);
  fade_transparent_rgb(img.data(), &ff);
  EXPECT_EQ(at(img, 1), (rgba{100, 50, 25, 0}));
  EXPECT_EQ(at(img, 2), (rgba{50, 25, 12, 0}));
}

// Every transparent pixel ends with a zero Average-filter residual against the final image;
// includes one-column and one-row images at the buffer's edges.
TEST(TransparentColours, FadeLeavesZeroAverageResiduals) {
  const uint32_t shapes[][2] = {{17, 11}, {1, 9}, {9, 1}, {1, 1}, {2, 2}};
  for (auto [w, h] : shapes) {
    bytes src = random_image(w, h, 40, w * 100 + h);
    src[3] = 0;  // the first pixel transparent too
    bytes img = src;
    file_flags ff = record(w, h);
    fade_transparent_rgb(img.data(), &ff);
    expect_visible_kept(src, img);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        if (img[4 * i + 3] != 0) continue;
        for (int c = 0; c < 3; ++c) {
          int left = x ? img[4 * (i - 1) + c] : 0;
          int up = y ? img[4 * (i - w) + c] : 0;
          ASSERT_EQ(img[4 * i + c], (left + up) >> 1) << w << "x" << h << " at " << x << "," << y;
        }
      }
  }
}

TEST(TransparentColours, SetWritesOnlyTransparentPixels) {
  bytes src = random_image(8, 8, 50, 3);
  bytes img = src;
  file_flags ff = record(8, 8);
  set_transparent_rgb(img.data(), 1, 2, 3, &ff);
  expect_visible_kept(src, img);
  for (size_t i = 0; i < 64; ++i) {
    if (src[4 * i + 3] == 0) {
      EXPECT_EQ(at(img, i), (rgba{1, 2, 3, 0}));
    }
  }

  // Three bytes per pixel has no alpha: nothing is transparent, and nothing past the end is read.
  bytes rgb(3 * 64, 0);
  bytes rgb_src = rgb;
  ff.channels = 3;
  set_transparent_rgb(rgb.data(), 1, 2, 3, &ff);
  EXPECT_EQ(rgb, rgb_src);
}

TEST(TransparentColours, FillTakesTheNearestVisibleToTheRight) {
  const rgba A{10, 20, 30, 255}, B{40, 50, 60, 77}, T{1, 1, 1, 0};
  // Row 0: the documented case. Row 1: nothing visible, so the colour row 0's first pixel
  // ended with (A). Row 2: visible only at the start, so the rest take that colour.
  bytes img = image_of({T, A, T, T, B, T,  //
                        T, T, T, T, T, T,  //
                        B, T, T, T, T, T});
  file_flags ff = record(6, 3);
  fill_transparent_from_neighbours(img.data(), &ff);
  auto rgb = [&](size_t i) { return std::array<unsigned char, 3>{img[4 * i], img[4 * i + 1], img[4 * i + 2]}; };
  const std::array<unsigned char, 3> a{10, 20, 30}, b{40, 50, 60};
  const std::array<unsigned char, 3> expect[18] = {a, a, b, b, b, b, a, a, a, a, a, a, b, b, b, b, b, b};
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(rgb(i), expect[i]) << "pixel " << i;
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(img[4 * i + 3], i == 1 ? 255 : (i == 4 || i == 12) ? 77 : 0);

  // One column: each pixel is a whole row; the carried colour flows down.
  bytes col = image_of({T, A, T, B, T});
  file_flags ff1 = record(1, 5);
  fill_transparent_from_neighbours(col.data(), &ff1);
  EXPECT_EQ(at(col, 0), (rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(col, 2), (rgba{10, 20, 30, 0}));
  EXPECT_EQ(at(col, 4), (rgba{40, 50, 60, 0}));
}

struct choose_case {
  const char* name;
  std::vector<rgba> pixels;  // transparent pixels last
  bool grey;
  rgba expect;  // what every transparent pixel holds afterwards
};

TEST(TransparentColours, ChooseSteppingTable) {
  std::vector<choose_case> cases = {
      {"grey image writes black even when taken", {{0, 0, 0, 255}, {9, 9, 9, 0}}, true, {0, 0, 0, 0}},
      {"untaken first colour is used", {{10, 20, 30, 100}, {11, 20, 30, 255}, {5, 5, 5, 0}}, false, {10, 20, 30, 0}},
      {"translucent pixels do not take a colour",
       {{10, 20, 30, 128}, {10, 20, 30, 254}, {5, 5, 5, 0}}, false, {10, 20, 30, 0}},
      {"red steps up", {{10, 20, 30, 255}, {5, 5, 5, 0}}, false, {11, 20, 30, 0}},
      {"red steps past taken values", {{10, 20, 30, 255}, {11, 20, 30, 255}, {12, 20, 30, 255}, {5, 5, 5, 0}},
       false, {13, 20, 30, 0}},
      {"red 255 skips the red stage", {{255, 20, 30, 255}, {5, 5, 5, 0}}, false, {255, 21, 30, 0}},
      {"red 0 and green 0 go to blue", {{0, 0, 30, 255}, {5, 5, 5, 0}}, false, {0, 0, 31, 0}},
  };
  // Red exhausted (10..254 all taken with green 253), then green 254 taken: the blue stage runs
  // with red as found and green left at 254.
  {
    choose_case c{"failed green stage leaves green at 254", {}, false, {10, 254, 31, 0}};
    for (unsigned r = 10; r <= 254; ++r) c.pixels.push_back({(unsigned char)r, 253, 30, 255});
    c.pixels.push_back({10, 254, 30, 255});
    c.pixels.push_back({0, 0, 0, 0});
    cases.push_back(c);
  }
  for (const choose_case& c : cases) {
    bytes img = image_of(c.pixels);
    bytes src = img;
    file_flags ff = record(uint32_t(c.pixels.size()), 1);
    ff.is_grey = c.grey;
    choose_transparent_colour(img.data(), &ff);
    expect_visible_kept(src, img);
    for (size_t i = 0; i < c.pixels.size(); ++i) {
      if (c.pixels[i][3] == 0) {
        EXPECT_EQ(at(img, i), c.expect) << c.name;
      }
    }
  }
}

// When every stepped candidate is taken, the colour is drawn at random: never 255 in a channel,
// never an opaque pixel's colour, and the same whatever the process's rand() did before.
TEST(TransparentColours, ChooseRandomStageIsLocalAndFree) {
  std::vector<rgba> px;
  px.push_back({0, 0, 0, 255});  // first visible: every channel 0, so no stepping stage runs
  std::mt19937 gen(7);
  for (int i = 0; i < 4000; ++i) px.push_back({(unsigned char)gen(), (unsigned char)gen(), (unsigned char)gen(), 255});
  for (int i = 0; i < 50; ++i) px.push_back({0, 0, 0, 0});
  std::set<uint32_t> opaque;
  for (const rgba& p : px)
    if (p[3] == 255) opaque.insert((p[0] << 16) | (p[1] << 8) | p[2]);

  bytes first;
  for (int run = 0; run < 2; ++run) {
    if (run) std::rand();  // a different position of the process-wide generator
    bytes img = image_of(px);
    file_flags ff = record(uint32_t(px.size()), 1);
    choose_transparent_colour(img.data(), &ff);
    rgba c = at(img, px.size() - 1);
    EXPECT_LT(c[0], 255);
    EXPECT_LT(c[1], 255);
    EXPECT_LT(c[2], 255);
    EXPECT_EQ(opaque.count((c[0] << 16) | (c[1] << 8) | c[2]), 0u);
    for (size_t i = px.size() - 50; i < px.size(); ++i) EXPECT_EQ(at(img, i), c);
    if (run == 0)
      first = img;
    else
      EXPECT_EQ(img, first);
  }
}

TEST(TransparentColours, ChooseWithoutVisiblePixels) {
  bytes img = image_of({{1, 2, 3, 0}, {4, 5, 6, 0}});
  file_flags ff = record(2, 1);
  choose_transparent_colour(img.data(), &ff);
  EXPECT_EQ(at(img, 0), at(img, 1));
  EXPECT_EQ(img[3], 0);
  EXPECT_EQ(img[7], 0);
}

// libpng's own decode of a PNG to 8-bit RGBA; false on any error.
bool libpng_rgba(const bytes& png, bytes& out, uint32_t& w, uint32_t& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  out.assign(PNG_IMAGE_SIZE(image), 0);
  w = image.width;
  h = image.height;
  bool ok = png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

TEST(TransparentColours, RoundtripKeepsVisiblePixelsAndDecodesAsStored) {
  const uint32_t w = 23, h = 9;
  const bytes src = random_image(w, h, 35, 11);
  // The state as a decode of a low-depth palette file or a keyed file would leave it: the round
  // trip must still write RGBA 8-bit.
  for (int variant = 0; variant < 3; ++variant) {
    mirnpng::State state;
    if (variant == 1) {
      state.png_info.colour.colour_type = 3;
      state.png_info.colour.bit_depth = 4;
    } else if (variant == 2) {
      state.png_info.colour.colour_type = 2;
      state.png_info.colour.key_present = 1;
    }
    bytes pixels = src, out;
    file_flags ff = record(w, h);
    ff.status = 99;
    uint32_t code = roundtrip_encode_decode(pixels, out, state, encode_preset(), &ff);
    ASSERT_EQ(code, 0u) << "variant " << variant;
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.width, w);
    EXPECT_EQ(ff.height, h);
    EXPECT_EQ(state.encoder.auto_colour_mode, 1u);
    EXPECT_EQ(state.encoder.compression.btype, 2u);
    expect_visible_kept(src, pixels);

    bytes judged;
    uint32_t jw = 0, jh = 0;
    ASSERT_TRUE(libpng_rgba(out, judged, jw, jh));
    EXPECT_EQ(jw, w);
    EXPECT_EQ(jh, h);
    EXPECT_EQ(judged, pixels);
    // Stored blocks: the file is larger than its filtered image data.
    EXPECT_GT(out.size(), size_t(h) * (1 + 4 * w));
    if (variant == 0) {
      // The default strategy predicts transparent pixels, so their colours are rewritten.
      EXPECT_NE(pixels, src);
    }
  }
}

TEST(TransparentColours, RoundtripFailureKeepsThePixels) {
  mirnpng::State state;
  bytes pixels = random_image(4, 4, 50, 5), out;
  const bytes src = pixels;
  file_flags ff = record(5, 4);  // one column more than the buffer holds
  uint32_t code = roundtrip_encode_decode(pixels, out, state, encode_preset(), &ff);
  EXPECT_NE(code, 0u);
  EXPECT_EQ(ff.status, code);
  EXPECT_EQ(pixels, src);
  EXPECT_EQ(ff.width, 5u);
  EXPECT_EQ(ff.height, 4u);
  EXPECT_EQ(state.encoder.auto_colour_mode, 1u);
  EXPECT_EQ(state.encoder.compression.btype, 2u);
}

TEST(TransparentColours, SoftenFlatImageKeepsItsColour) {
  const uint32_t w = 12, h = 10;
  bytes img(size_t(w) * h * 4);
  std::mt19937 gen(2);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    img[4 * i] = 100;
    img[4 * i + 1] = 150;
    img[4 * i + 2] = 200;
    img[4 * i + 3] = (unsigned char)(gen() % 4 == 0 ? 0 : gen() % 3 == 0 ? 255 : gen() % 256);
  }
  img[3] = 1;  // a faint pixel, cleared below
  const bytes src = img;
  file_flags ff = record(w, h);
  ff.faint_colour_pct = 2;
  soften_transparent_edges(img.data(), &ff);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      size_t i = size_t(y) * w + x;
      int a0 = src[4 * i + 3], a = img[4 * i + 3];
      if (a0 < 2) {
        EXPECT_EQ(a, 0);
        continue;
      }
      EXPECT_EQ(img[4 * i], 100);
      EXPECT_EQ(img[4 * i + 1], 150);
      EXPECT_EQ(img[4 * i + 2], 200);
      if (a0 == 255) {
        EXPECT_EQ(a, 255);
        continue;
      }
      // Partial alpha: within 2 of the original, still partial, and a multiple of 3 away from
      // the Average prediction of the final alpha plane.
      EXPECT_LE(std::abs(a - a0), 2);
      EXPECT_GE(a, 1);
      EXPECT_LE(a, 254);
      int left = x ? img[4 * (i - 1) + 3] : 0;
      int up = y ? img[4 * (i - w) + 3] : 0;
      EXPECT_EQ((a - ((left + up) >> 1)) % 3, 0) << x << "," << y;
    }
}

TEST(TransparentColours, SoftenBlursOnlyFaintPixels) {
  // Left half black, right half white, all opaque except one transparent column at the edge.
  const uint32_t w = 16, h = 6;
  bytes img(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = img.data() + 4 * (size_t(y) * w + x);
      p[0] = p[1] = p[2] = x < w / 2 ? 0 : 255;
      p[3] = x == w / 2 ? 0 : 255;
    }
  const bytes src = img;
  file_flags ff = record(w, h);
  soften_transparent_edges(img.data(), &ff);
  expect_visible_kept(src, img);
  for (uint32_t y = 0; y < h; ++y) {
    const unsigned char* p = img.data() + 4 * (size_t(y) * w + w / 2);
    EXPECT_GT(p[0], 0);
    EXPECT_LT(p[0], 255);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[0], p[2]);
  }
  // A one-pixel image only needs to stay in bounds.
  bytes one = {9, 9, 9, 3};
  file_flags ff1 = record(1, 1);
  soften_transparent_edges(one.data(), &ff1);
  EXPECT_EQ(one[0], 9);
}

}  // namespace
