// The automatic mode through the executable, on small images built here: a result that changes no
// pixel is the "-lossless" result, a lossy one is kept only when smaller than what "-lossless"
// writes at the same effort, and a second run over tarno's own output changes nothing.
// Pixels are judged with PIL (png_check.py).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/png/tests/png_e2e_support.h"

namespace {

using namespace png_e2e;
using tarno_test::read_file;
using tarno_test::temp_dir;
using tarno_test::write_file;

uint8_t clamp_byte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

// A UI screenshot of 136 colours: two panels with vertical gradients, rules and text-like marks.
bytes screenshot_png() {
  const uint32_t w = 240, h = 160;
  const bytes px = rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
    const bool side = x < 80;
    p[0] = uint8_t(side ? 40 + y / 2 : 230 - y / 3);
    p[1] = uint8_t(side ? 50 + y / 2 : 232 - y / 3);
    p[2] = uint8_t(side ? 70 + y / 2 : 240 - y / 3);
    if (x % 7 < 3 && y % 12 < 7 && x > 90 && (y / 12 + x / 35) % 3 != 0) p[0] = 20, p[1] = 20, p[2] = 30;
    if (x == 80 || y % 40 == 0) p[0] = 120, p[1] = 130, p[2] = 150;
    p[3] = 255;
  });
  return build_png(w, h, 8, 2, rgb_of(px), {});
}

// A 48 x 48 icon: a disc in eight colour bands with a soft edge of a few alpha levels.
bytes icon_png() {
  const uint32_t n = 48;
  return build_png(n, n, 8, 6, rgba_rows(n, n, [](uint32_t x, uint32_t y, unsigned char* p) {
                     const double d = std::hypot(x - 23.5, y - 23.5);
                     const uint32_t band = (x + y) / 12;
                     p[0] = uint8_t(200 - band * 20), p[1] = uint8_t(60 + band * 15), p[2] = 170;
                     p[3] = uint8_t(std::clamp(int((21.0 - d) * 4) * 32, 0, 255));
                   }),
                   {});
}

// A grey graphic with alpha, some hundred colours: flat grey shapes over a stepped alpha ramp.
bytes grey_alpha_png() {
  const uint32_t w = 120, h = 120;
  return build_png(w, h, 8, 4, [&] {
    bytes ga;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        ga.push_back(uint8_t(((x / 8 + y / 8) % 4) * 50 + 30));
        ga.push_back(uint8_t(std::min<uint32_t>(255, (x / 4) * 9)));
      }
    return ga;
  }(), {});
}

// A smooth linear gradient of many colours: posterising adds noise that costs more than it saves.
bytes gradient_png() {
  const uint32_t w = 160, h = 120;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                     p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(x * 255 / w / 2 + y), p[2] = 128, p[3] = 255;
                   })),
                   {});
}

// Flat blocks of 900 colours: the palette drops colours and still costs more than lossless.
bytes blocks_png() {
  const uint32_t w = 160, h = 120;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                     const uint32_t bx = x / 8, by = y / 8;
                     p[0] = uint8_t((bx * 37 + (x * 7 + y * 13) % 3) % 256), p[1] = uint8_t(by * 53 % 256);
                     p[2] = uint8_t(bx * by * 11 % 256), p[3] = 255;
                   })),
                   {});
}

// A radial gradient of some three hundred colours: the palette wins.
bytes radial_png() {
  const uint32_t w = 160, h = 120;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                     const double d = std::hypot(double(x) - 80, double(y) - 60);
                     p[0] = clamp_byte(d * 2), p[1] = clamp_byte(255 - d * 2), p[2] = clamp_byte(d), p[3] = 255;
                   })),
                   {});
}

// A noisy photo, opaque or with a transparent surround (keeping the photo's colours) and a
// translucent ring: posterising wins.
bytes photo_png(bool alpha, bool ring = true) {
  const uint32_t w = 160, h = 120;
  uint32_t seed = 7;
  const bytes px = rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    auto n = [&] { return int(lcg(seed) % 25) - 12; };
    p[0] = uint8_t(std::clamp(int(x * 255 / w) + n(), 0, 255));
    p[1] = uint8_t(std::clamp(int(y * 255 / h) + n(), 0, 255));
    p[2] = uint8_t(std::clamp(int((x + y) * 127 / (w + h)) + 60 + n(), 0, 255));
    const double d = std::hypot(double(x) - 80, double(y) - 60);
    p[3] = !alpha || d < 45 ? 255 : ring && d < 50 ? 128 : 0;
  });
  return alpha ? build_png(w, h, 8, 6, px, {}) : build_png(w, h, 8, 2, rgb_of(px), {});
}

// Grey text on a light, slightly noisy ground.
bytes grey_text_png() {
  const uint32_t w = 160, h = 120;
  uint32_t seed = 3;
  bytes g;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool ink = x % 6 < 4 && y % 10 < 7 && (y / 10 + x / 30) % 4 != 0;
      g.push_back(uint8_t((ink ? 30 : 245) + int(lcg(seed) % 13) - 6));
    }
  return build_png(w, h, 8, 0, g, {});
}

// Vertical stripes of slow gradients with a little noise: the palette step wins, and the encode it
// used to write was far from what the search of the effort gives the same pixels.
bytes stripes_png() {
  const uint32_t w = 320, h = 200;
  uint32_t seed = 5;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
                     const uint32_t s = (x / 10) % 5;
                     const uint32_t v[3] = {(40 + s * 40 + y / 2) % 256, (200 - s * 30 + y / 3) % 256,
                                            (s * 50 + x / 8) % 256};
                     for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min<uint32_t>(255, v[c] + lcg(seed) % 3));
                     p[3] = 255;
                   })),
                   {});
}

// A white page of one-pixel ink dots eight pixels apart, under a red block and a blue disc: shrunk
// eight times, each dot leaves near-white behind, which the automatic mode snaps to white.
bytes dotted_page_png() {
  const uint32_t w = 400, h = 300;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                     p[0] = p[1] = p[2] = x % 8 == 0 && y % 8 == 0 ? 0 : 255;
                     p[3] = 255;
                     if (x >= 50 && x < 130 && y >= 50 && y < 150) p[0] = 200, p[1] = 30, p[2] = 30;
                     if (std::hypot(x - 250.0, y - 150.0) < 50) p[0] = 30, p[1] = 60, p[2] = 200;
                   })),
                   {});
}

// Dark noise and a red block under a profile of gamma 4: converted to sRGB, the noise comes out
// near black, which the automatic mode snaps to black.
bytes dark_gamma_png() {
  const uint32_t w = 160, h = 120;
  uint32_t seed = 11;
  return build_png(w, h, 8, 2, rgb_of(rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
                     for (int c = 0; c < 3; ++c) p[c] = uint8_t(20 + lcg(seed) % 40);
                     p[3] = 255;
                     if (x >= 40 && x < 120 && y >= 40 && y < 80) p[0] = 200, p[1] = 60, p[2] = 60;
                   })),
                   {ref("iCCP", rgb_iccp(4.0, tarno_test::kSrgbPrimaries))});
}

class AutomaticMode : public ::testing::Test {
 public:
  temp_dir td;

  // The file `name` holding `src` after tarno ran over it with `args`.
  bytes result_of(const std::string& name, const bytes& src, const std::string& args) {
    EXPECT_TRUE(write_file(td.file(name), src));
    const run_result r = run_tarno(td.path, args + " " + name);
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(r.out + r.err, "") << args;
    return read_file(td.file(name));
  }
  // PIL sees the same visible pixels in both (every pixel the same, `exact`).
  bool same_pixels(const bytes& a, const bytes& b, bool exact = false) {
    EXPECT_TRUE(write_file(td.file("a.png"), a) && write_file(td.file("b.png"), b));
    return judge("same_many " + quoted(pair_list(td, "pairs.txt", {{td.file("a.png"), td.file("b.png")}})) +
                 (exact ? " exact" : " alpha-free")) == 0;
  }
};

// Images of at most 256 colours go to the palette step, which then changes no pixel: the result is
// exactly what "-lossless" writes, smaller than the source.
TEST_F(AutomaticMode, AnExactResultIsTheLosslessOne) {
  const struct {
    const char* name;
    bytes src;
  } images[] = {{"screenshot", screenshot_png()}, {"icon", icon_png()}, {"grey and alpha", grey_alpha_png()}};
  for (const auto& im : images) {
    SCOPED_TRACE(im.name);
    const bytes automatic = result_of("auto.png", im.src, "");
    const bytes lossless = result_of("lossless.png", im.src, "-lossless");
    EXPECT_LT(automatic.size(), im.src.size());
    EXPECT_TRUE(automatic == lossless) << automatic.size() << " bytes against " << lossless.size();
    EXPECT_TRUE(same_pixels(im.src, automatic));
  }
}

// Every non-opaque pixel above alpha 250 over colour ramps: the automatic mode flattens the alpha
// away on white, which here costs more than the alpha channel did.
bytes high_alpha_png() {
  const uint32_t w = 128, h = 96;
  return build_png(w, h, 8, 6, rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                     p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 2), p[2] = uint8_t(x ^ y);
                     p[3] = (x + y) % 7 == 0 ? uint8_t(251 + (x % 4)) : 255;
                   }),
                   {});
}

// The automatic mode writes the smaller of its own result and what "-lossless" writes at the same
// effort from the source's pixels, a tie going to the lossless one: where its steps (the flatten
// before the statistics, the lossy step) lose, the result is exactly the lossless one, at the
// effort given, not the quick search's.
TEST_F(AutomaticMode, NeverLargerThanLosslessAtTheSameEffort) {
  const struct {
    const char* name;
    bytes src;
    bool lossless_wins;
  } images[] = {{"high alpha", high_alpha_png(), true}, {"gradient", gradient_png(), true},
                {"blocks", blocks_png(), true},         {"radial", radial_png(), false},
                {"photo", photo_png(false), false},     {"photo with alpha", photo_png(true), false}};
  for (const char* effort : {"", " -png-s0", " -png-s2"}) {
    for (const auto& im : images) {
      SCOPED_TRACE(std::string(im.name) + effort);
      const bytes automatic = result_of("auto.png", im.src, effort);
      const bytes lossless = result_of("lossless.png", im.src, std::string("-lossless") + effort);
      EXPECT_LE(automatic.size(), lossless.size());
      if (*effort) continue;  // which wins is the default effort's to show
      if (im.lossless_wins) {
        EXPECT_TRUE(automatic == lossless) << automatic.size() << " bytes against " << lossless.size();
      } else {
        EXPECT_LT(automatic.size(), lossless.size());
        EXPECT_FALSE(same_pixels(im.src, automatic));
      }
    }
  }
}

// tarno's own lossy output goes through the automatic mode again without losing anything more,
// and is already what the search of the effort gives those pixels: a second run changes no byte.
TEST_F(AutomaticMode, ASecondRunChangesNothing) {
  const struct {
    const char* name;
    bytes src;
    const char* args;
  } images[] = {{"stripes", stripes_png(), ""},
                {"stripes at -png-s2", stripes_png(), "-png-s2"},
                {"photo", photo_png(false), ""},
                {"photo with alpha", photo_png(true), ""},
                {"photo at -q=50", photo_png(false), "-q=50"},
                {"photo with alpha at -q=90", photo_png(true), "-q=90"},
                {"radial", radial_png(), ""},
                {"radial at -q=50", radial_png(), "-q=50"},
                {"grey text at -q=50", grey_text_png(), "-q=50"},
                // Colours of transparent pixels that are not free, all to be one: they stay too.
                {"photo with holes under -noalpha", photo_png(true, false), "-noalpha"},
                // The mode is chosen on the pixels a resize or a conversion made, as the second
                // run chooses it.
                {"dotted page at -resize=50", dotted_page_png(), "-resize=50"},
                {"dark noise at -srgb", dark_gamma_png(), "-srgb"}};
  for (const auto& im : images) {
    SCOPED_TRACE(im.name);
    const bytes first = result_of("run.png", im.src, im.args);
    ASSERT_FALSE(same_pixels(im.src, first)) << "the first run was not lossy";
    const bytes second = result_of("run.png", first, im.args);
    EXPECT_TRUE(second == first) << second.size() << " bytes against " << first.size();
  }
}

}  // namespace
