// tarno run as its users run it, on small PNGs built here: the mode each kind of image reaches,
// the ancillary chunks kept at each strip level, previews, and a table of command lines. Results
// are judged with PIL (png_check.py), pngcheck and a chunk walk of our own, never with tarno's codec.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/apng/tests/apng_test_files.h"
#include "core/png/tests/png_e2e_support.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/icc_profiles.h"

namespace {

using namespace png_e2e;
using tarno_test::read_file;
using tarno_test::temp_dir;
using tarno_test::write_file;

// ---------------------------------------------------------------------------------------------
// Images.

// Two colours: a dark disc on white.
bytes logo_rgba(uint32_t w, uint32_t h) {
  return rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    const double dx = double(x) - w / 2.0, dy = double(y) - h / 2.0;
    const bool in = dx * dx + dy * dy < (h / 3.0) * (h / 3.0);
    p[0] = in ? 20 : 255, p[1] = in ? 40 : 255, p[2] = in ? 120 : 255, p[3] = 255;
  });
}

// A smooth gradient under strong noise: thousands of colours, no runs.
bytes photo_rgba(uint32_t w, uint32_t h, uint32_t seed = 5) {
  return rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    auto n = [&] { return int(lcg(seed) % 25) - 12; };
    p[0] = uint8_t(std::clamp(int(x * 255 / w) + n(), 0, 255));
    p[1] = uint8_t(std::clamp(int(y * 255 / h) + n(), 0, 255));
    p[2] = uint8_t(std::clamp(int((x + y) * 127 / (w + h)) + 60 + n(), 0, 255));
    p[3] = 255;
  });
}

// Many colours (more than 256), smooth, so the result stays truecolour and compresses well.
bytes gradient_rgba(uint32_t w, uint32_t h) {
  return rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 4), p[2] = uint8_t((x * y) & 255), p[3] = 255;
  });
}

bytes grey_rgba(uint32_t w, uint32_t h) {
  return rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = uint8_t(x * 3 + y * 5), p[3] = 255;
  });
}

bytes rgba_png(uint32_t w, uint32_t h, const bytes& px, const std::vector<chunk_ref>& layout = {}) {
  return build_png(w, h, 8, 6, px, layout);
}
bytes rgb_png(uint32_t w, uint32_t h, const bytes& px, const std::vector<chunk_ref>& layout = {}) {
  return build_png(w, h, 8, 2, rgb_of(px), layout);
}

bytes srgb_iccp() { return iccp_data(saved_profile(cmsCreate_sRGBProfile())); }
// sRGB primaries with a linear tone curve: converting to sRGB brightens every mid tone.
bytes linear_rgb_iccp() { return rgb_iccp(1.0, {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}); }
// Grey profiles: gamma 2.2 (not sRGB's greys: it stays) and sRGB's own curve (it may go).
bytes grey_iccp() { return iccp_data(tarno_test::grey_profile(2.2)); }
bytes srgb_grey_iccp() { return iccp_data(tarno_test::grey_profile(tarno_test::kSrgbCurve)); }

bytes be32(uint32_t v) {
  bytes b;
  put32(b, v);
  return b;
}

// A one-frame animation: acTL and fcTL before the IDAT.
bytes apng(uint32_t w, uint32_t h) {
  bytes actl = be32(1);
  put32(actl, 0);
  bytes fctl = be32(0);
  for (uint32_t v : {w, h, 0u, 0u}) put32(fctl, v);
  fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
  return rgba_png(w, h, photo_rgba(w, h), {ref("acTL", actl), ref("fcTL", fctl), ref("IDAT")});
}

// ---------------------------------------------------------------------------------------------
// Judging.

class PngCli : public ::testing::Test {
 public:
  temp_dir td;

  std::string put(const std::string& name, const bytes& data) {
    EXPECT_TRUE(write_file(td.file(name), data)) << name;
    return td.file(name);
  }
  run_result run(const std::string& args, const std::string& env = "") {
    run_result r = run_tarno(td.path, args, env);
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, "") << args;
    return r;
  }
  // PIL sees the same pixels in both (alpha-free: fully transparent pixels may change colour).
  bool same_pixels(const std::string& a, const std::string& b, const char* mode = "alpha-free") {
    return judge("same_many " + quoted(pair_list(td, "pairs.txt", {{a, b}})) + " " + mode) == 0;
  }
  bool decodes_like(const std::string& src, const std::string& res) {
    return judge("decodes_many " + quoted(pair_list(td, "pairs.txt", {{src, res}}))) == 0;
  }
  bool opaque(const std::string& f) { return judge("opaque " + quoted(f)) == 0; }
  // pngcheck 3.0 knows no cICP: it checks a copy without it, and the tests judge a cICP's place.
  bool pngcheck_passes(const bytes& png, std::string* msg) {
    bytes checked(png.begin(), png.begin() + 8);
    for (auto& c : chunks_of(png))
      if (c.type != "cICP") checked.insert(checked.end(), c.whole.begin(), c.whole.end());
    return pngcheck_ok(put("checked.png", checked), msg);
  }
};

// ---------------------------------------------------------------------------------------------
// The mode an image reaches.

TEST_F(PngCli, AutomaticModeByImage) {
  const bytes logo = rgb_png(160, 120, logo_rgba(160, 120));
  const bytes photo = rgb_png(256, 192, photo_rgba(256, 192));
  // Every non-opaque pixel above alpha 250: noise on an opaque logo, scattered over its white.
  uint32_t seed = 9;
  const bytes high_alpha = rgba_png(160, 120, rgba_rows(160, 120, [&](uint32_t x, uint32_t y, unsigned char* p) {
                                      const bool mark = x / 20 % 3 == 0 && y / 15 % 2 == 0;
                                      p[0] = mark ? 200 : 255, p[1] = mark ? 30 : 255, p[2] = mark ? 60 : 255;
                                      p[3] = !mark && lcg(seed) % 5 == 0 ? uint8_t(251 + lcg(seed) % 4) : 255;
                                    }));
  struct row {
    const char* name;
    const bytes& src;
    const char* args;
    bool exact;       // the result shows exactly the source's pixels
    bool opaque;      // the result has no alpha below 255
  } rows[] = {
      {"logo", logo, "", true, true},
      {"photo", photo, "", false, true},
      {"high alpha", high_alpha, "", false, true},
      {"high alpha lossless", high_alpha, "-lossless", true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string src = put("src.png", r.src), f = put("f.png", r.src);
    EXPECT_EQ(run(std::string(r.args) + " f.png").code, 0);
    const bytes res = read_file(f);
    EXPECT_LT(res.size(), r.src.size()) << "not rewritten";
    EXPECT_TRUE(decodes_like(src, f));
    EXPECT_EQ(same_pixels(src, f), r.exact);
    EXPECT_EQ(opaque(f), r.opaque);
    EXPECT_EQ(count_type(res, "IDAT"), 1u);
  }
}

// Fully transparent pixels in six near greys, whose colours the search would keep for an alpha
// channel (near neighbours make the alpha soft), beside few opaque pixels. Free, they are one colour
// in the palette the first run writes, and in the alpha channel that palette is weighed against, as
// a second run sees them: that run changes no byte. Under "-noalpha" they stay as they are.
// - an icon of 32 x 32, one white bar: a palette of one bit a pixel;
// - a grey sprite of 69 x 15, about one pixel in twenty opaque in some thirty greys: grey + alpha.
TEST_F(PngCli, FullyTransparentPixelsAreOneColourInAPalette) {
  const bytes icon = rgba_png(32, 32, rgba_rows(32, 32, [](uint32_t x, uint32_t y, unsigned char* p) {
                                const bool bar = y == 15;
                                p[0] = p[1] = p[2] = uint8_t(bar ? 255 : (x + y) % 6);
                                p[3] = bar ? 255 : 0;
                              }));
  uint32_t seed = 11;
  const bytes sprite = rgba_png(69, 15, rgba_rows(69, 15, [&](uint32_t, uint32_t, unsigned char* p) {
                                  const bool shown = lcg(seed) % 20 == 0;
                                  const uint32_t v = lcg(seed);
                                  p[0] = p[1] = p[2] = uint8_t(shown ? 30 + v % 47 * 4 : v % 6);
                                  p[3] = shown ? 255 : 0;
                                }));
  const struct {
    const char* name;
    const bytes& src;
    int type, depth;
  } images[] = {{"icon", icon, 3, 1}, {"sprite", sprite, 4, 8}};
  for (const auto& im : images) {
    const std::string copy = put("src.png", im.src);
    for (const char* args : {"-lossless", "", "-png-s0", "-lossless -png-s0", "-noalpha -lossless"}) {
      SCOPED_TRACE(std::string(im.name) + " " + args);
      const bool free = std::string(args).find("-noalpha") == std::string::npos;
      const std::string f = put("f.png", im.src);
      ASSERT_EQ(run(std::string(args) + " f.png").code, 0);
      const bytes first = read_file(f);
      EXPECT_TRUE(same_pixels(copy, f, free ? "alpha-free" : "exact"));
      if (free && std::string(args).find("-png-s0") == std::string::npos) {
        EXPECT_EQ(header_of(first).colour_type, im.type);
        EXPECT_EQ(header_of(first).depth, im.depth);
      }
      ASSERT_EQ(run(std::string(args) + " f.png").code, 0);
      EXPECT_TRUE(read_file(f) == first) << read_file(f).size() << " bytes after " << first.size();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Strip levels.

std::vector<chunk_ref> only(const bytes& png, std::initializer_list<const char*> skip) {
  std::vector<chunk_ref> out;
  for (auto& c : chunks_of(png)) {
    bool drop = false;
    for (const char* s : skip) drop |= c.type == s;
    if (!drop) out.push_back(c);
  }
  return out;
}

std::string describe(const std::vector<chunk_ref>& v) {
  std::string s;
  for (auto& c : v) s += c.type + " ";
  return s;
}

TEST_F(PngCli, StripLevelsKeepTheirChunks) {
  const bytes px = gradient_rgba(64, 64);
  bytes time = {0x07, 0xE4, 1, 2, 3, 4, 5};
  bytes chrm;
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put32(chrm, v);
  bytes phys = be32(2835);
  put32(phys, 2835);
  phys.push_back(1);
  const bytes text1 = {'T', 'i', 't', 'l', 'e', 0, 'x'}, text2 = {'N', 'o', 't', 'e', 0, 'y'};
  const bytes bkgd = {0, 1, 0, 2, 0, 3};
  const std::vector<chunk_ref> layout = {
      ref("iCCP", srgb_iccp()), ref("gAMA", be32(45455)), ref("cHRM", chrm), ref("sRGB", {0}),
      ref("sBIT", {5, 6, 5}), ref("tIME", time), ref("pHYs", phys), ref("bKGD", bkgd), ref("tEXt", text1),
      ref("prIv", {'p', 'r', 'i', 'v'}), ref("IDAT"), ref("tEXt", text2)};
  const bytes src = rgb_png(64, 64, px, layout);
  auto c = [&](const char* type, int nth = 0) -> chunk_ref {
    for (auto& k : chunks_of(src))
      if (k.type == type && nth-- == 0) return k;
    return {};
  };
  struct row {
    const char* args;
    std::vector<chunk_ref> ancillary;  // in file order; "IDAT" marks the image data
  } rows[] = {
      {"", {c("iCCP"), {"IDAT", {}}}},
      {"-strip", {{"IDAT", {}}}},
      {"-nostrip",
       {c("iCCP"), c("gAMA"), c("cHRM"), c("sRGB"), c("sBIT"), c("tIME"), c("tEXt"), c("prIv"), c("pHYs"), c("bKGD"),
        {"IDAT", {}}, c("tEXt", 1)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    const std::string f = put("f.png", src);
    ASSERT_EQ(run(std::string("-lossless ") + r.args + " f.png").code, 0);
    const bytes res = read_file(f);
    ASSERT_LT(res.size(), src.size()) << "not rewritten";
    EXPECT_EQ(header_of(res).colour_type, 2);
    std::vector<chunk_ref> got = only(res, {"IHDR", "IEND"});
    ASSERT_EQ(describe(got), describe(r.ancillary));
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].type != "IDAT") {
        EXPECT_EQ(got[i].whole, r.ancillary[i].whole) << got[i].type << " changed";
      }
    EXPECT_TRUE(same_pixels(td.file("f.png"), put("src.png", src)));
  }
}

// Grey waves under noise, each row filtered by the least sum of its residuals, as common encoders
// filter them: compressed by zlib at level 6, image data that none of our searches beats.
bytes grey_waves_filtered(uint32_t w, uint32_t h) {
  uint32_t seed = 1;
  bytes filtered, prev(w, 0), row(w), line(w), best;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      row[x] = uint8_t(std::clamp(int(128 + 60 * std::sin(x / 5.0)) + int(lcg(seed) % 13) - 6, 0, 255));
    int best_sum = -1, best_type = 0;
    for (int type = 0; type < 5; ++type) {
      int sum = 0;
      for (uint32_t x = 0; x < w; ++x) {
        const int a = x ? row[x - 1] : 0, b = prev[x], c = x ? prev[x - 1] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        const int pred[5] = {0, a, b, (a + b) / 2, paeth};
        line[x] = uint8_t(row[x] - pred[type]);
        sum += line[x] < 128 ? line[x] : 256 - line[x];
      }
      if (best_sum < 0 || sum < best_sum) best_sum = sum, best_type = type, best = line;
    }
    filtered.push_back(uint8_t(best_type));
    filtered.insert(filtered.end(), best.begin(), best.end());
    prev = row;
  }
  return filtered;
}

// What a strip level drops is dropped, whatever the searches find: where none of them beats the
// source's own image data, the source less those chunks is written (its image data byte for
// byte, the chunks kept as they were, coding points among them), at every effort and in every
// mode. A change asked for and needed is made all the same.
TEST_F(PngCli, WhatAStripLevelDropsIsAlwaysDropped) {
  ASSERT_TRUE(have_pngcheck());
  chunk_ref damaged = ref("tEXt", {'B', 0, 'x'});
  damaged.whole.back() ^= 0x5A;
  const chunk_ref gama = ref("gAMA", be32(60000)), text = ref("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'g'}),
                  time = ref("tIME", {7, 230, 1, 2, 3, 4, 5});
  const bytes src = png_from_filtered(64, 64, 8, 0, grey_waves_filtered(64, 64), {gama, text, time, damaged, ref("IDAT")}, 6);
  const chunk_ref idat = chunks_of(src)[5];
  ASSERT_EQ(idat.type, "IDAT");
  // Coding points in place of the gamma: kept but under "-strip".
  const chunk_ref cicp = ref("cICP", {1, 13, 0, 1});
  const bytes coded = png_from_filtered(64, 64, 8, 0, grey_waves_filtered(64, 64), {cicp, text, damaged, ref("IDAT")}, 6);
  const std::string plain = put("plain.png", png_from_filtered(64, 64, 8, 0, grey_waves_filtered(64, 64), {}));
  struct row {
    const char* args;
    std::vector<chunk_ref> kept;  // the result's chunks between IHDR and IEND
    const bytes& source;
  } rows[] = {
      {"-lossless -strip", {idat}, src},
      {"-strip", {idat}, src},
      {"-png-s0 -strip", {idat}, src},
      {"-lossless -png-s4 -strip", {idat}, src},
      {"-lossless", {gama, idat}, src},
      {"", {gama, idat}, src},
      {"-lossless -nostrip", {gama, text, time, idat}, src},
      {"-nostrip", {gama, text, time, idat}, src},
      {"-strip", {idat}, coded},
      {"-lossless", {cicp, idat}, coded},
      {"", {cicp, idat}, coded},
      {"-nostrip", {cicp, text, idat}, coded},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.args) + (&r.source == &coded ? ", coding points" : ""));
    const std::string f = put("f.png", r.source);
    ASSERT_EQ(run(std::string(r.args) + " f.png").code, 0);
    const bytes res = read_file(f);
    const std::vector<chunk_ref> got = only(res, {"IHDR", "IEND"});
    ASSERT_EQ(describe(got), describe(r.kept));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].whole, r.kept[i].whole) << got[i].type << " changed";
    }
    std::string msg;
    EXPECT_TRUE(pngcheck_passes(res, &msg)) << msg;
    EXPECT_TRUE(same_pixels(plain, f, "exact"));
  }
  // A resize asked for and needed is made: the source's own image data cannot stand in for it.
  const std::string f = put("f.png", src);
  ASSERT_EQ(run("-resize=32 -strip f.png").code, 0);
  const bytes res = read_file(f);
  EXPECT_EQ(header_of(res).width, 32u);
  EXPECT_EQ(describe(only(res, {"IHDR", "PLTE", "IDAT", "IEND"})), "");
}

// With the palette, colour type or depth changed, chunks that describe the old ones go; a kept ICC
// profile goes when its colour space no longer fits. The result stays valid for pngcheck.
TEST_F(PngCli, KeptChunksFollowTheWrittenLayout) {
  ASSERT_TRUE(have_pngcheck());
  bytes phys = be32(3000);
  put32(phys, 3000);
  phys.push_back(1);
  const bytes text = {'A', 0, 'b'};

  // Grey pixels in an RGB file: written as grey, so the RGB bKGD and sBIT cannot stay.
  const bytes grey = rgb_png(96, 64, grey_rgba(96, 64),
                             {ref("gAMA", be32(45455)), ref("sBIT", {8, 8, 8}), ref("bKGD", {0, 9, 0, 9, 0, 9}),
                              ref("pHYs", phys), ref("IDAT"), ref("tEXt", text)});
  // A palette with unused and repeated entries, with a histogram: rewritten with another palette.
  bytes plte, hist, indices;
  for (int i = 0; i < 40; ++i) plte.insert(plte.end(), {uint8_t(i * 6), uint8_t(255 - i * 6), uint8_t(i % 3 * 100)});
  for (int i = 0; i < 40; ++i) hist.insert(hist.end(), {0, uint8_t(i < 20 ? 10 : 0)});
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 96; ++x) indices.push_back(uint8_t((x / 8 + y / 8) % 20));
  const bytes palette = build_png(96, 64, 8, 3, indices,
                                  {ref("gAMA", be32(45455)), ref("sBIT", {8, 8, 8}), ref("PLTE", plte),
                                   ref("hIST", hist), ref("bKGD", {39}), ref("pHYs", phys), ref("IDAT")});
  // Grey with a few alpha levels: written as a palette, where a grey profile does not fit, unless
  // the profile must stay.
  const bytes ga_rows = [] {
    bytes b;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 96; ++x) b.insert(b.end(), {uint8_t(x / 12 * 30), uint8_t(x % 3 == 0 ? 128 : 255)});
    return b;
  }();
  const bytes grey_alpha = build_png(96, 64, 8, 4, ga_rows, {ref("iCCP", srgb_grey_iccp()), ref("IDAT")});
  const bytes grey_alpha_kept = build_png(96, 64, 8, 4, ga_rows, {ref("iCCP", grey_iccp()), ref("IDAT")});
  const bytes grey_rgb_profile = rgb_png(96, 64, grey_rgba(96, 64), {ref("iCCP", srgb_iccp()), ref("IDAT")});
  const bytes grey_grey_profile = build_png(96, 64, 8, 0, [] {
    bytes b;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 96; ++x) b.push_back(uint8_t(x * 3 + y * 5));
    return b;
  }(), {ref("iCCP", grey_iccp()), ref("IDAT")});
  // A damaged chunk (bad CRC) and chunks that may appear once, repeated: only sound first ones stay.
  chunk_ref damaged = ref("tEXt", {'B', 0, 'x'});
  damaged.whole.back() ^= 0x5A;
  const chunk_ref gama1 = ref("gAMA", be32(45455));
  const bytes faulty = rgb_png(64, 64, gradient_rgba(64, 64),
                               {ref("iCCP", srgb_iccp()), ref("iCCP", srgb_iccp()), gama1, damaged,
                                ref("tEXt", {'G', 0, 'y'}), ref("IDAT"), ref("tIME", {7, 228, 1, 1, 1, 1, 1}),
                                ref("tIME", {7, 229, 1, 1, 1, 1, 1})});
  const bytes sound = rgb_png(64, 64, gradient_rgba(64, 64));

  struct row {
    const char* name;
    const bytes& src;
    const bytes& pixels;  // an image PIL reads with the source's pixels
    const char* args;
    int colour_type;                    // written
    std::vector<std::string> expected;  // the chunks of the result
  } rows[] = {
      {"grey in RGB", grey, grey, "-lossless -nostrip", 0, {"IHDR", "gAMA", "pHYs", "IDAT", "tEXt", "IEND"}},
      {"palette", palette, palette, "-lossless -nostrip", 3, {"IHDR", "gAMA", "PLTE", "pHYs", "IDAT", "IEND"}},
      {"grey profile on palette", grey_alpha, grey_alpha, "-lossless", 3, {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}},
      {"grey profile that stays", grey_alpha_kept, grey_alpha_kept, "-lossless", 4, {"IHDR", "iCCP", "IDAT", "IEND"}},
      {"RGB profile on grey", grey_rgb_profile, grey_rgb_profile, "-lossless", 0, {"IHDR", "IDAT", "IEND"}},
      {"grey profile on grey", grey_grey_profile, grey_grey_profile, "-lossless", 0, {"IHDR", "iCCP", "IDAT", "IEND"}},
      {"damaged and repeated", faulty, sound, "-lossless -nostrip", 2,
       {"IHDR", "iCCP", "gAMA", "tEXt", "IDAT", "tIME", "IEND"}},
      {"damaged and repeated, default", faulty, sound, "-lossless", 2, {"IHDR", "iCCP", "IDAT", "IEND"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string src = put("src.png", r.pixels), f = put("f.png", r.src);
    std::string msg;
    ASSERT_TRUE(pngcheck_ok(src, &msg)) << msg;
    ASSERT_EQ(run(std::string(r.args) + " f.png").code, 0);
    const bytes res = read_file(f);
    ASSERT_LT(res.size(), r.src.size()) << "not rewritten";
    EXPECT_EQ(header_of(res).colour_type, r.colour_type);
    EXPECT_EQ(chunk_types(res), r.expected);
    EXPECT_TRUE(pngcheck_ok(f, &msg)) << msg;
    EXPECT_TRUE(same_pixels(src, f));
    for (auto& c : chunks_of(res)) {
      if (c.type == "gAMA") {
        EXPECT_EQ(c.whole, gama1.whole) << "not the first gAMA";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Colours display as before.

bytes chromaticities(std::initializer_list<uint32_t> v) {
  bytes b;
  for (uint32_t x : v) put32(b, x);
  return b;
}

// At the default strip level gAMA and cHRM stay when they change how the image displays: no sRGB,
// iCCP or cICP chunk overrides them and they are not sRGB's values. A cICP chunk a reader takes
// stays at every level but "-strip", with any colour type (grey and palette ones too), beside a
// profile; "-srgb" has no profile of it to convert through. Kept chunks are the source's bytes,
// before PLTE and IDAT; the pixels are those of the source.
TEST_F(PngCli, ColourChunksStayWhileTheyShow) {
  ASSERT_TRUE(have_pngcheck());
  const chunk_ref g06 = ref("gAMA", be32(60000)), g_srgb = ref("gAMA", be32(45455)), g_trunc = ref("gAMA", be32(45454));
  const chunk_ref c_srgb = ref("cHRM", chromaticities({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
  // sRGB's as a file derived from a matrix may write them.
  const chunk_ref c_near = ref("cHRM", chromaticities({31271, 32902, 64000, 33001, 30000, 60000, 15000, 5999}));
  const chunk_ref c_wide = ref("cHRM", chromaticities({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000}));
  const chunk_ref srgb = ref("sRGB", {0}), iccp = ref("iCCP", srgb_iccp()), cicp = ref("cICP", {1, 13, 0, 1});
  const chunk_ref linear = ref("iCCP", linear_rgb_iccp());
  // BT.2100 PQ, full range; BT.709; and coding points of a YCbCr matrix, which no PNG may hold.
  const chunk_ref pq = ref("cICP", {9, 16, 0, 1}), bt709 = ref("cICP", {1, 1, 0, 1}), ycc = ref("cICP", {9, 16, 1, 1});
  const chunk_ref idat = ref("IDAT");
  enum picture { smooth, two_colours, greys };
  const bytes gradient = gradient_rgba(64, 64), logo = logo_rgba(64, 48), grey = grey_rgba(64, 64);

  struct row {
    const char* name;
    std::vector<chunk_ref> layout;  // "IDAT" marks the image data
    const char* args;
    std::vector<chunk_ref> kept;    // the result's ancillary chunks, in order
    picture pixels = smooth;        // two colours are written with a palette, greys as grey
  } rows[] = {
      {"gamma 0.6", {g06, idat}, "-lossless", {g06}},
      {"gamma 0.6, automatic", {g06, idat}, "", {g06}},
      {"gamma 0.6, strip", {g06, idat}, "-lossless -strip", {}},
      {"gamma 0.6, nostrip", {g06, idat}, "-lossless -nostrip", {g06}},
      {"gamma 0.6 before a palette", {g06, idat}, "-lossless", {g06}, two_colours},
      {"sRGB gamma", {g_srgb, idat}, "-lossless", {}},
      {"sRGB gamma truncated", {g_trunc, idat}, "", {}},
      {"sRGB chromaticities", {c_srgb, idat}, "-lossless", {}},
      {"wide chromaticities", {c_wide, idat}, "-lossless", {c_wide}},
      {"sRGB gamma and near-sRGB chromaticities", {g_srgb, c_near, idat}, "-lossless", {}},
      {"sRGB gamma, wide chromaticities", {g_srgb, c_wide, idat}, "-lossless", {g_srgb, c_wide}},
      {"gamma 0.6, sRGB chromaticities", {c_srgb, g06, idat}, "-lossless", {c_srgb, g06}},
      {"under an sRGB chunk", {srgb, g06, idat}, "-lossless", {}},
      {"under a profile", {iccp, g06, c_wide, idat}, "", {iccp}},
      {"under cICP", {cicp, g06, c_wide, idat}, "-lossless", {cicp}},
      {"after the image data: ignored by readers", {idat, g06}, "-lossless", {}},
      {"cICP", {pq, idat}, "", {pq}},
      {"cICP, lossless", {pq, idat}, "-lossless", {pq}},
      {"cICP, strip", {pq, idat}, "-strip", {}},
      {"cICP, nostrip", {pq, idat}, "-lossless -nostrip", {pq}},
      {"cICP before a palette", {pq, idat}, "-lossless", {pq}, two_colours},
      {"cICP on grey", {pq, idat}, "", {pq}, greys},
      {"cICP, srgb: nothing to convert", {pq, idat}, "-srgb", {pq}, two_colours},
      {"cICP beside a profile", {pq, linear, idat}, "", {pq, linear}},
      {"cICP beside an sRGB profile, srgb", {pq, iccp, idat}, "-srgb", {pq}, two_colours},
      {"cICP twice", {pq, bt709, idat}, "-lossless", {pq}},
      {"cICP after the image data", {idat, pq}, "-lossless", {}},
      {"cICP of a YCbCr matrix: ignored, the gamma shows", {ycc, g06, idat}, "-lossless", {g06}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint32_t w = 64, h = r.pixels == two_colours ? 48 : 64;
    const bytes& px = r.pixels == two_colours ? logo : r.pixels == greys ? grey : gradient;
    const bytes src = rgb_png(w, h, px, r.layout);
    const std::string f = put("f.png", src), plain = put("plain.png", rgb_png(w, h, px));
    ASSERT_EQ(run(std::string(r.args) + " f.png").code, 0);
    const bytes res = read_file(f);
    ASSERT_LT(res.size(), src.size()) << "not rewritten";
    std::vector<chunk_ref> got;
    size_t first_data = 0;
    for (auto& c : chunks_of(res)) {
      if (c.type == "PLTE" || c.type == "IDAT") {
        if (first_data == 0) first_data = got.size() + 1;
      } else if (std::islower(uint8_t(c.type[0])) && c.type != "tRNS") {
        got.push_back(c);
        EXPECT_EQ(first_data, 0u) << c.type << " after PLTE or IDAT";
      }
    }
    ASSERT_EQ(describe(got), describe(r.kept));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].whole, r.kept[i].whole) << got[i].type << " changed";
    }
    if (r.pixels != smooth) {
      EXPECT_EQ(header_of(res).colour_type, r.pixels == two_colours ? 3 : 0);
    }
    std::string msg;
    EXPECT_TRUE(pngcheck_passes(res, &msg)) << msg;
    if (std::string(r.args).find("-lossless") != std::string::npos) {
      EXPECT_TRUE(same_pixels(plain, f, "exact"));
    } else {
      EXPECT_TRUE(decodes_like(plain, f));
    }
  }
  // Beside a profile that "-srgb" would convert through: the pixels so converted would not be what
  // the coding points, which readers follow first, describe. The file fails, left as it was.
  const bytes both = rgb_png(64, 64, gradient, {pq, linear, idat});
  const std::string f = put("f.png", both);
  EXPECT_EQ(run("-srgb f.png").code, 2);
  EXPECT_EQ(read_file(f), both);
}

// ---------------------------------------------------------------------------------------------
// Chunks that readers ignore show nothing, before and after.

// What libpng takes of a file's chunks that change how it displays, as text: transparency shows in
// the pixels; gamma, chromaticities, sRGB, profile, background and pixel size here.
std::string libpng_display_facts(const bytes& file) {
  png_fixtures::memory_reader rd{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  char* text = static_cast<char*>(calloc(1, 4096));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    free(text);
    return "libpng failed";
  }
  png_fixtures::libpng_read_memory(png, &rd);
  png_read_info(png, info);
  size_t at = 0;
  auto add = [&](const char* format, long a, long b = 0) {
    at += size_t(snprintf(text + at, 4096 - at, format, a, b));
  };
  png_fixed_point g, c[8];
  if (png_get_gAMA_fixed(png, info, &g)) add("gAMA %ld ", g);
  if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]))
    add("cHRM %ld,%ld ", c[0], c[4]);
  int intent = 0;
  if (png_get_sRGB(png, info, &intent)) add("sRGB %ld ", intent);
  png_charp name;
  int method;
  png_bytep profile;
  png_uint_32 length;
  if (png_get_iCCP(png, info, &name, &method, &profile, &length))
    add("iCCP %ld/%08lx ", long(length), long(crc32(0, profile, length)));
  png_color_16p bg;
  if (png_get_bKGD(png, info, &bg)) add("bKGD %ld ", bg->red);
  png_uint_32 x, y;
  int unit;
  if (png_get_pHYs(png, info, &x, &y, &unit)) add("pHYs %ld ", long(x));
  const std::string out(text);
  png_destroy_read_struct(&png, &info, nullptr);
  free(text);
  return out;
}

// The facts without background and pixel size, except under "-nostrip".
std::string without_metadata(const std::string& facts, const std::string& args) {
  if (args == "-nostrip") return facts;
  std::istringstream words(facts);
  std::string out;
  for (std::string fact, value; words >> fact >> value;)
    if (fact != "bKGD" && fact != "pHYs") out += fact + " " + value + " ";
  return out;
}

// libpng's pixels, the colour of fully transparent ones cleared.
bytes libpng_shown(const bytes& file) {
  bytes px;
  uint32_t w = 0, h = 0;
  if (!png_fixtures::libpng_rgba8(file, px, w, h)) return {};
  for (size_t i = 0; i < px.size(); i += 4)
    if (px[i + 3] == 0) px[i] = px[i + 1] = px[i + 2] = 0;
  return px;
}

// A chunk that libpng ignores (out of its place, repeated, withdrawn by a later PLTE) shows nothing:
// tarno's results show what libpng shows of the source, the same pixels (a late tRNS stays without
// effect) and no colour chunk that starts to count where it did not. Where libpng's reading of the
// colour chunks goes beyond that, the file is refused and left as it was.
TEST_F(PngCli, ChunksReadersIgnoreStayWithoutEffect) {
  // Images of a few mid-tone colours, which every mode writes with their pixels unchanged.
  const uint32_t w = 64, h = 64;
  bytes indices(size_t(w) * h);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i + i / w) % 2 == 0 ? 0 : 1 + i / 7 % 3);
  const chunk_ref plte = ref("PLTE", {200, 40, 40, 40, 40, 200, 60, 150, 60, 120, 120, 40});
  const chunk_ref clear = ref("tRNS", {0}), half = ref("tRNS", {128}), idat = ref("IDAT");
  auto palette = [&](const std::vector<chunk_ref>& layout) { return build_png(w, h, 8, 3, indices, layout); };
  // Half of the pixels take the key colour.
  const bytes keyed = rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
    const unsigned char colours[4][3] = {{100, 110, 120}, {200, 40, 40}, {40, 40, 200}, {60, 150, 60}};
    const unsigned char* c = colours[(x + y) % 2 == 0 ? 0 : 1 + (x / 7 + y) % 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
  });
  const chunk_ref rgb_key = ref("tRNS", {0, 100, 0, 110, 0, 120}), grey_key = ref("tRNS", {0, 100});
  bytes grey_rows(size_t(w) * h);
  for (size_t i = 0; i < grey_rows.size(); ++i)
    grey_rows[i] = uint8_t((i + i / w) % 2 == 0 ? 100 : 60 + i / 7 % 3 * 60);
  const bytes& photo = keyed;  // the colour chunks' image
  const chunk_ref wide = ref("cHRM", chromaticities({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000}));
  const chunk_ref adobe = ref("iCCP", adobe_rgb_iccp()), linear = ref("iCCP", linear_rgb_iccp());
  const chunk_ref gamma = ref("gAMA", be32(60000)), srgb = ref("sRGB", {0});
  bytes phys = be32(3000);
  put32(phys, 3000);
  phys.push_back(1);
  struct row {
    const char* what;
    bytes file;
    bool refused;
  } rows[] = {
      {"palette, tRNS after the image data", palette({plte, idat, clear}), false},
      {"palette, tRNS after the image data and text", palette({plte, idat, ref("tEXt", {'a', 0, 'b'}), clear}), false},
      {"palette, tRNS before PLTE", palette({clear, plte, idat}), false},
      {"palette, two tRNS", palette({plte, half, clear, idat}), false},
      {"palette, tRNS longer than the palette", palette({plte, ref("tRNS", bytes(5, 0)), idat}), true},
      {"grey, key after the image data", build_png(w, h, 8, 0, grey_rows, {idat, grey_key}), false},
      {"RGB, key after the image data", rgb_png(w, h, keyed, {idat, rgb_key}), false},
      {"RGB, key before a suggested PLTE", rgb_png(w, h, keyed, {rgb_key, plte, idat}), false},
      {"RGB, gAMA after a suggested PLTE", rgb_png(w, h, photo, {plte, gamma, idat}), false},
      {"RGB, cHRM after a suggested PLTE", rgb_png(w, h, photo, {plte, wide, idat}), false},
      {"RGB, profile after a suggested PLTE", rgb_png(w, h, photo, {plte, adobe, idat}), false},
      {"RGB, profile after the image data", rgb_png(w, h, photo, {idat, adobe}), false},
      {"RGB, sRGB after the image data, gAMA before", rgb_png(w, h, photo, {gamma, idat, srgb}), false},
      {"RGB, bKGD and pHYs after the image data",
       rgb_png(w, h, photo, {idat, ref("bKGD", {0, 1, 0, 2, 0, 3}), ref("pHYs", phys)}), false},
      {"RGB, gAMA 0 before cHRM", rgb_png(w, h, photo, {ref("gAMA", be32(0)), wide, idat}), true},
      {"RGB, sRGB before a profile", rgb_png(w, h, photo, {srgb, adobe, idat}), true},
      {"RGB, two profiles", rgb_png(w, h, photo, {adobe, linear, idat}), true},
      {"RGB, two gAMA beside a profile", rgb_png(w, h, photo, {adobe, gamma, ref("gAMA", be32(45455)), idat}), true},
  };
  for (const row& r : rows) {
    const bytes shown = libpng_shown(r.file);
    ASSERT_FALSE(shown.empty()) << r.what;
    const std::string facts = libpng_display_facts(r.file);
    for (const char* args : {"-lossless", "", "-nostrip"}) {
      SCOPED_TRACE(std::string(r.what) + " [" + args + "]");
      const std::string f = put("f.png", r.file);
      const int code = run(std::string(args) + " f.png").code;
      const bytes res = read_file(f);
      if (r.refused) {
        EXPECT_EQ(code, 2);
        EXPECT_EQ(res, r.file);
        continue;
      }
      EXPECT_EQ(code, 0);
      EXPECT_LT(res.size(), r.file.size()) << "not rewritten";
      EXPECT_EQ(libpng_shown(res), shown);
      // Every colour chunk that counts here changes how the image displays, so every level keeps
      // it; "-nostrip" keeps the background and pixel size too.
      EXPECT_EQ(without_metadata(libpng_display_facts(res), args), without_metadata(facts, args));
    }
  }
}

// A profile judged not to show the pixels as sRGB does (greys and a colour cube) stays, with a
// colour type that can carry it: an RGB profile never with a grey type, a grey one only with a grey
// type (never a palette). One that shows them as sRGB does, "-srgb" and "-strip" let it go.
TEST_F(PngCli, AProfileThatIsNotSrgbKeepsATypeThatCarriesIt) {
  ASSERT_TRUE(have_pngcheck());
  using tarno_test::kSrgbCurve;
  const chunk_ref adobe = ref("iCCP", adobe_rgb_iccp()), srgb = ref("iCCP", srgb_iccp());
  // sRGB's greys, wider colours: only the colour cube tells it from sRGB.
  const chunk_ref p3 = ref("iCCP", rgb_iccp(kSrgbCurve, tarno_test::kDisplayP3Primaries));
  const chunk_ref linear_grey = ref("iCCP", iccp_data(tarno_test::grey_profile(1.0)));
  const chunk_ref srgb_grey = ref("iCCP", iccp_data(tarno_test::grey_profile(kSrgbCurve)));
  const bytes ramp = grey_rgba(96, 64);
  // Grey noise: a photograph, for the lossy modes.
  const bytes noise = rgba_rows(128, 96, [](uint32_t x, uint32_t y, unsigned char* p) {
    uint32_t s = x * 7919 + y * 104729 + 1;
    p[0] = p[1] = p[2] = uint8_t(std::clamp(int(x + y) + int(lcg(s) % 40) - 20, 0, 255)), p[3] = 255;
  });
  // Grey text: two levels, which a palette would otherwise hold.
  const bytes text = rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = (x / 3 + y / 5) % 4 == 0 ? 30 : 230, p[3] = 255;
  });
  // Grey with several alpha levels.
  const bytes soft = rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = uint8_t(x * 2 + y), p[3] = uint8_t(x * 255 / 95);
  });
  // Grey with a few alpha levels: a palette image unless a grey profile must stay.
  const bytes few_alpha = rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = uint8_t(x / 12 * 30), p[3] = uint8_t(x % 3 == 0 ? 128 : 255 - y % 2 * 64);
  });
  enum class kind { rgb, rgba, grey, grey_alpha };
  struct row {
    const char* name;
    const bytes& px;
    uint32_t w, h;
    kind k;
    const chunk_ref& profile;
    const char* args;
    bool profile_kept;  // else it is gone
  } rows[] = {
      {"ramp", ramp, 96, 64, kind::rgb, adobe, "-lossless", true},
      {"ramp, quick search", ramp, 96, 64, kind::rgb, adobe, "-lossless -png-s0", true},
      {"ramp, slowest search", ramp, 96, 64, kind::rgb, adobe, "-lossless -png-s4", true},
      {"ramp, automatic", ramp, 96, 64, kind::rgb, adobe, "", true},
      {"ramp, nostrip", ramp, 96, 64, kind::rgb, adobe, "-nostrip", true},
      {"noise, automatic", noise, 128, 96, kind::rgb, adobe, "", true},
      {"noise, lossless", noise, 128, 96, kind::rgb, adobe, "-lossless", true},
      {"text", text, 96, 64, kind::rgb, adobe, "-lossless", true},
      {"text, automatic", text, 96, 64, kind::rgb, adobe, "", true},
      {"soft alpha", soft, 96, 64, kind::rgba, adobe, "-lossless", true},
      {"soft alpha, automatic", soft, 96, 64, kind::rgba, adobe, "", true},
      {"ramp, Display P3", ramp, 96, 64, kind::rgb, p3, "-lossless", true},
      {"text, Display P3, automatic", text, 96, 64, kind::rgb, p3, "", true},
      {"text, linear grey", text, 96, 64, kind::grey, linear_grey, "-lossless", true},
      {"text, linear grey, quick search", text, 96, 64, kind::grey, linear_grey, "-lossless -png-s0", true},
      {"text, linear grey, automatic", text, 96, 64, kind::grey, linear_grey, "", true},
      {"noise, linear grey, automatic", noise, 128, 96, kind::grey, linear_grey, "", true},
      {"few alpha levels, linear grey", few_alpha, 96, 64, kind::grey_alpha, linear_grey, "-lossless", true},
      {"few alpha levels, linear grey, quick", few_alpha, 96, 64, kind::grey_alpha, linear_grey,
       "-lossless -png-s0", true},
      {"few alpha levels, linear grey, automatic", few_alpha, 96, 64, kind::grey_alpha, linear_grey, "", true},
      {"sRGB profile", ramp, 96, 64, kind::rgb, srgb, "-lossless", false},
      {"text, sRGB's grey", text, 96, 64, kind::grey, srgb_grey, "-lossless", false},
      {"strip", ramp, 96, 64, kind::rgb, adobe, "-lossless -strip", false},
      {"strip, linear grey", text, 96, 64, kind::grey, linear_grey, "-lossless -strip", false},
      {"converted to sRGB", ramp, 96, 64, kind::rgb, adobe, "-srgb", false},
      {"converted to sRGB, linear grey", ramp, 96, 64, kind::grey, linear_grey, "-srgb", false},
  };
  auto grey_rows = [](const bytes& rgba, bool alpha) {
    bytes g;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      g.push_back(rgba[i]);
      if (alpha) g.push_back(rgba[i + 3]);
    }
    return g;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<chunk_ref> layout = {r.profile, ref("IDAT")};
    auto make = [&](const std::vector<chunk_ref>& l) {
      switch (r.k) {
        case kind::rgb: return rgb_png(r.w, r.h, r.px, l);
        case kind::rgba: return rgba_png(r.w, r.h, r.px, l);
        case kind::grey: return build_png(r.w, r.h, 8, 0, grey_rows(r.px, false), l);
        default: return build_png(r.w, r.h, 8, 4, grey_rows(r.px, true), l);
      }
    };
    const bytes src = make(layout), plain = make({});
    const std::string f = put("f.png", src), copy = put("plain.png", plain);
    ASSERT_EQ(run(std::string(r.args) + " f.png").code, 0);
    const bytes res = read_file(f);
    ASSERT_LT(res.size(), src.size()) << "not rewritten";
    const int type = header_of(res).colour_type;
    const bool lossless = std::string(r.args).find("-lossless") != std::string::npos;
    const bool grey_profile = r.k == kind::grey || r.k == kind::grey_alpha;
    if (r.profile_kept) {
      if (grey_profile) {
        EXPECT_TRUE(type == 0 || type == 4) << "colour type " << type;
      } else {
        EXPECT_TRUE(type == 2 || type == 3 || type == 6) << "colour type " << type;
      }
      ASSERT_EQ(count_type(res, "iCCP"), 1u);
      for (auto& c : chunks_of(res)) {
        if (c.type == "iCCP") {
          EXPECT_EQ(c.whole, r.profile.whole);
        }
      }
    } else {
      EXPECT_EQ(count_type(res, "iCCP"), 0u);
    }
    std::string msg;
    EXPECT_TRUE(pngcheck_ok(f, &msg)) << msg;
    if (lossless) {
      EXPECT_TRUE(same_pixels(copy, f));
    } else {
      EXPECT_TRUE(decodes_like(copy, f));
    }
  }
}

// A 13 x 13 grey icon with alpha and a grey profile: more effort never gives a larger file than the
// quick search, whether the profile may give way to a palette (it shows greys as sRGB does) or must
// stay with a grey type.
TEST_F(PngCli, AGreyProfiledIconIsNoLargerWithMoreEffort) {
  using tarno_test::kSrgbCurve;
  // Five grey levels along the rows and four alpha levels down the columns: 20 colours, whose
  // palette costs more than the grey and alpha samples do, but less than those with the profile.
  bytes ga;
  for (uint32_t y = 0; y < 13; ++y)
    for (uint32_t x = 0; x < 13; ++x) ga.insert(ga.end(), {uint8_t(40 + x % 5 * 20), uint8_t(255 - y % 4 * 25)});
  for (const bool kept : {false, true}) {
    const bytes profile = tarno_test::grey_profile(kept ? 1.0 : kSrgbCurve);
    const bytes src = build_png(13, 13, 8, 4, ga, {ref("iCCP", iccp_data(profile)), ref("IDAT")});
    std::map<std::string, size_t> size;
    for (const char* args :
         {"-lossless -png-s0", "-lossless -png-s1", "-lossless", "-lossless -png-s4", "", "-png-s0"}) {
      SCOPED_TRACE(args);
      const std::string f = put("icon.png", src);
      ASSERT_EQ(run(std::string(args) + " icon.png").code, 0);
      const bytes res = read_file(f);
      size[args] = res.size();
      if (kept) {
        EXPECT_EQ(count_type(res, "iCCP"), 1u) << "a linear grey profile stays";
      }
      EXPECT_TRUE(same_pixels(put("plain.png", build_png(13, 13, 8, 4, ga, {})), f));
    }
    for (const char* args : {"-lossless -png-s1", "-lossless", "-lossless -png-s4"})
      EXPECT_LE(size[args], size["-lossless -png-s0"]) << args;
    EXPECT_LE(size[""], size["-lossless"]);
    EXPECT_LE(size["-png-s0"], size["-lossless -png-s0"]);
  }
}

// "-srgb" converts the pixels of every profile that does not show them as sRGB does, a Display-P3
// kind (sRGB's greys, wider colours) and a linear grey one among them, exactly as Little CMS
// converts them, and drops the profile; the result is written even when it is not smaller.
TEST_F(PngCli, SrgbConvertsEveryProfileThatIsNotSrgb) {
  using tarno_test::kSrgbCurve;
  // Few colours, so that the automatic mode keeps every converted pixel.
  const bytes logo = rgba_rows(64, 48, [](uint32_t x, uint32_t y, unsigned char* p) {
    const uint32_t k = (x / 16 + y / 12) % 4;
    p[0] = uint8_t(40 + k * 60), p[1] = uint8_t(200 - k * 50), p[2] = uint8_t(k * 70 + 10), p[3] = 255;
  });
  bytes levels;
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) levels.push_back(uint8_t((x / 16 + y / 12) % 4 * 60 + 20));
  struct row {
    const char* name;
    bytes profile;
    bool grey;
  } rows[] = {
      {"Display P3", rgb_profile(kSrgbCurve, tarno_test::kDisplayP3Primaries), false},
      {"linear grey", tarno_test::grey_profile(1.0), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The expected pixels: Little CMS's own conversion, perceptual, of the source's colours.
    cmsHPROFILE in = cmsOpenProfileFromMem(r.profile.data(), cmsUInt32Number(r.profile.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, r.grey ? TYPE_GRAY_8 : TYPE_RGBA_8, out, r.grey ? TYPE_RGB_8 : TYPE_RGBA_8,
                                         INTENT_PERCEPTUAL, 0);
    ASSERT_NE(t, nullptr);
    const size_t n = 64 * 48;
    bytes expected(n * 4, 255);
    if (r.grey) {
      bytes rgb(n * 3);
      cmsDoTransform(t, levels.data(), rgb.data(), cmsUInt32Number(n));
      for (size_t i = 0; i < n; ++i) std::copy(&rgb[3 * i], &rgb[3 * i] + 3, &expected[4 * i]);
    } else {
      cmsDoTransform(t, logo.data(), expected.data(), cmsUInt32Number(n));
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    const std::vector<chunk_ref> layout = {ref("iCCP", iccp_data(r.profile)), ref("IDAT")};
    const bytes tagged = r.grey ? build_png(64, 48, 8, 0, levels, layout) : rgb_png(64, 48, logo, layout);
    // Made small first, so that the conversion is not smaller.
    const std::string f = put("f.png", tagged);
    ASSERT_EQ(run("-lossless -png-s4 f.png").code, 0);
    const bytes small = read_file(f);
    ASSERT_EQ(count_type(small, "iCCP"), 1u) << "the profile must stay without -srgb";
    ASSERT_EQ(run("-srgb f.png").code, 0);
    const bytes res = read_file(f);
    EXPECT_NE(res, small) << "not converted";
    EXPECT_EQ(count_type(res, "iCCP"), 0u);
    bytes got;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(png_fixtures::libpng_rgba8(res, got, w, h));
    ASSERT_EQ(w, 64u);
    ASSERT_EQ(h, 48u);
    EXPECT_TRUE(got == expected) << "not Little CMS's conversion";
  }
}

// ---------------------------------------------------------------------------------------------
// Animations resized.

// "-resize=" gives an animation the size a still image of its canvas gets (the longer side
// becomes the target, the other at least one pixel) and keeps its timeline.
TEST_F(PngCli, AnimationsAreResizedByTheirLongerSide) {
  // Two full-canvas frames of distinct content and delays.
  auto frames_for = [](uint32_t w, uint32_t h) {
    std::vector<apng_files::Frame> frames;
    for (uint16_t k = 0; k < 2; ++k) {
      bytes px = rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
        p[0] = uint8_t(uint64_t(x) * 255 / w + 60 * k), p[1] = uint8_t(uint64_t(y) * 255 / h);
        p[2] = uint8_t(((x / 16 + y / 16 + k) % 3) * 90), p[3] = 255;
      });
      frames.push_back({w, h, 0, 0, px, uint16_t(k + 1), 10});
    }
    return frames;
  };
  // The image data as stored deflate blocks, so that any real result is smaller.
  auto stored_apng = [](uint32_t w, uint32_t h, const std::vector<apng_files::Frame>& frames) {
    std::vector<apng_files::Chunk> chunks = apng_files::rgba_apng(w, h, frames, 2);
    for (apng_files::Chunk& c : chunks) {
      if (c.type != "IDAT" && c.type != "fdAT") continue;
      const size_t at = c.type == "fdAT" ? 4 : 0;
      bytes raw;
      EXPECT_TRUE(tarno_test::zlib_inflate_wrapped(c.data.data() + at, c.data.size() - at, raw));
      uLongf n = compressBound(uLong(raw.size()));
      bytes z(n);
      compress2(z.data(), &n, raw.data(), uLong(raw.size()), 0);
      c.data.resize(at);
      c.data.insert(c.data.end(), z.begin(), z.begin() + n);
    }
    return apng_files::serialise(chunks);
  };
  auto apng_judge = [](const std::string& check, const std::string& file) {
    std::string cmd = tarno_test::system_python();
    for (const std::string& arg : {tarno_test::source_dir() + "/core/apng/tests/apng_judge.py", check, file}) {
      cmd += ' ';
      cmd += quoted(arg);
    }
    std::string out;
    return tarno_test::run_command(cmd, &out) == 0 ? std::string() : out;
  };
  const auto timeline = apng_timeline;
  struct row {
    uint32_t w, h;
    const char* args;
    int code;
    uint32_t new_w, new_h;  // for code 0
  } rows[] = {
      {3000, 150, "-resize=800", 0, 800, 40},   // landscape: width 800, not height 800
      {6000, 60, "-resize=800", 0, 800, 8},     // the frame's own ratio would ask for 80000 wide
      {150, 3000, "-resize=800", 0, 40, 800},   // portrait
      {810, 810, "-resize=800", 0, 800, 800},   // square
      {4200, 40, "-resize=4096", 0, 4096, 39},
      {40, 4200, "-resize=4096", 0, 39, 4096},
      {300, 300, "-resize=4096", 0, 300, 300},  // not larger than the target: left its size
      {1000, 1, "-resize=800", 0, 800, 1},     // a side of one pixel stays one
      {1, 1000, "-resize=800", 0, 1, 800},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.args) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    const std::vector<apng_files::Frame> frames = frames_for(r.w, r.h);
    const bytes anim = stored_apng(r.w, r.h, frames);
    const bytes still = rgba_png(r.w, r.h, frames[0].rgba);
    const std::string a = put("anim.png", anim), s = put("still.png", still);
    EXPECT_EQ(run(std::string(r.args) + " anim.png").code, r.code);
    EXPECT_EQ(run(std::string(r.args) + " still.png").code, r.code);
    if (r.code != 0) {
      EXPECT_EQ(read_file(a), anim) << "a failed file must stay as it was";
      EXPECT_EQ(read_file(s), still);
      continue;
    }
    const header ha = header_of(read_file(a)), hs = header_of(read_file(s));
    EXPECT_EQ(ha.width, r.new_w);
    EXPECT_EQ(ha.height, r.new_h);
    EXPECT_EQ(hs.width, r.new_w) << "the still image of the same canvas";
    EXPECT_EQ(hs.height, r.new_h);
    EXPECT_EQ(timeline(read_file(a)), timeline(anim)) << "the timeline changed";
    EXPECT_EQ(apng_judge("structure", a), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged files.

// A still PNG whose chunk structure libpng refuses is left byte-identical with the failure code,
// whatever the mode; the same image well formed is rewritten.
TEST_F(PngCli, DamagedStructureIsLeftAlone) {
  const uint32_t w = 48, h = 32;
  bytes indices(size_t(w) * h);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 7 == 0 ? 1 : 0);
  const chunk_ref plte = ref("PLTE", {250, 10, 10, 10, 10, 250});
  auto palette_png = [&](const std::vector<chunk_ref>& layout) { return build_png(w, h, 8, 3, indices, layout); };
  const bytes photo = rgb_png(w, h, photo_rgba(w, h));
  // The photo's image data in two IDAT chunks with an iCCP chunk between them.
  const bytes split = [&] {
    bytes out(photo.begin(), photo.begin() + 8);
    for (const chunk_ref& c : chunks_of(photo)) {
      if (c.type != "IDAT") {
        out.insert(out.end(), c.whole.begin(), c.whole.end());
        continue;
      }
      const bytes data(c.whole.begin() + 8, c.whole.end() - 4);
      const size_t half = data.size() / 2;
      for (const bytes& part : {chunk("IDAT", bytes(data.begin(), data.begin() + half)), chunk("iCCP", srgb_iccp()),
                                chunk("IDAT", bytes(data.begin() + half, data.end()))})
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }();
  const bytes ihdr_again = chunks_of(photo)[0].whole;
  struct row {
    const char* what;
    bytes file;
  } rows[] = {
      {"palette of 4 bytes", palette_png({ref("PLTE", {250, 10, 10, 10}), ref("IDAT")})},
      {"palette of 0 bytes", palette_png({ref("PLTE", {}), ref("IDAT")})},
      {"palette of 771 bytes", palette_png({ref("PLTE", bytes(771, 9)), ref("IDAT")})},
      {"two palettes", palette_png({plte, plte, ref("IDAT")})},
      {"palette after the image data", palette_png({ref("IDAT"), plte})},
      {"image data split by an iCCP chunk", split},
      {"two IHDR chunks", rgb_png(w, h, photo_rgba(w, h), {{"IHDR", ihdr_again}, ref("IDAT")})},
      {"a digit in a chunk type", rgb_png(w, h, photo_rgba(w, h), {ref("IDAT"), ref("tEX1", {'k', 0, 'v'})})},
      {"a byte above 127 in a chunk type", rgb_png(w, h, photo_rgba(w, h), {ref("t\xe9Xt", {'k', 0, 'v'}), ref("IDAT")})},
  };
  for (const char* args : {"", "-lossless "}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(args) + r.what);
      EXPECT_FALSE(libpng_reads(r.file)) << "the fixture is not damaged";
      const std::string f = put("f.png", r.file);
      EXPECT_EQ(run(std::string(args) + "f.png").code, 2);
      EXPECT_EQ(read_file(f), r.file);
    }
    for (const bytes& sound : {palette_png({plte, ref("IDAT")}), photo}) {
      const std::string f = put("f.png", sound);
      EXPECT_EQ(run(std::string(args) + "f.png").code, 0) << args;
      EXPECT_LT(read_file(f).size(), sound.size()) << args;
    }
  }
}

// The damaged corpus: a file tarno fails stays as it was; every file it rewrites, libpng reads.
TEST_F(PngCli, DamagedCorpusIsRefusedOrReadable) {
  TARNO_NEEDS_CORPUS();
  size_t rewritten = 0;
  for (const std::string& path : tarno_test::list_files(tarno_test::corpus_dir("png-broken"), ".png")) {
    const bytes source = read_file(path);
    for (const char* args : {"", "-lossless "}) {
      SCOPED_TRACE(std::string(args) + path);
      const std::string f = put("f.png", source);
      const int code = run(std::string(args) + "f.png").code;
      const bytes result = read_file(f);
      if (code != 0) {
        EXPECT_EQ(result, source);
      } else if (result != source) {
        EXPECT_TRUE(libpng_reads(result));
        EXPECT_TRUE(libpng_reads(source)) << "a source libpng refuses was rewritten";
        ++rewritten;
      }
    }
  }
  EXPECT_GT(rewritten, 0u);
}

// ---------------------------------------------------------------------------------------------
// Previews.

// The zlib stream of a PNG's IDAT chunks is made of stored blocks only, read to its end.
bool stored_blocks_only(const bytes& png) {
  bytes z;
  for (auto& c : chunks_of(png))
    if (c.type == "IDAT") z.insert(z.end(), c.whole.begin() + 8, c.whole.end() - 4);
  size_t p = 2;
  for (;;) {
    if (p + 5 > z.size() || ((z[p] >> 1) & 3) != 0) return false;
    const size_t len = z[p + 1] | size_t(z[p + 2]) << 8, nlen = z[p + 3] | size_t(z[p + 4]) << 8;
    if ((len ^ nlen) != 0xFFFF) return false;
    const bool last = z[p] & 1;
    p += 5 + len;
    if (last) return p + 4 == z.size();
  }
}

TEST_F(PngCli, Previews) {
  namespace fs = std::filesystem;
  const std::string app = td.file("appdata");
  auto written = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(app)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto clear = [&] {
    fs::remove_all(app);
    fs::create_directories(app);
  };
  const std::vector<std::string> both = {"temp-result-png.png", "temp-view.png"}, view = {"temp-view.png"}, none = {};
  enum class shows { unchecked, source, result };
  // Flat blocks of 600 colours.
  auto blocks = [](uint32_t w, uint32_t h) {
    return rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
      uint32_t s = (x / 10) * 977 + (y / 10) * 131 + 7;
      p[0] = uint8_t(lcg(s)), p[1] = uint8_t(lcg(s)), p[2] = uint8_t(lcg(s)), p[3] = 255;
    });
  };
  // A radial gradient of some three hundred colours: the palette beats lossless on it.
  auto radial = [](uint32_t w, uint32_t h) {
    return rgba_rows(w, h, [&](uint32_t x, uint32_t y, unsigned char* p) {
      const double d = std::hypot(double(x) - w / 2.0, double(y) - h / 2.0);
      p[0] = uint8_t(std::min(d * 2, 255.0)), p[1] = uint8_t(std::max(255 - d * 2, 0.0));
      p[2] = uint8_t(std::min(d, 255.0)), p[3] = 255;
    });
  };
  auto photo = [](uint32_t w, uint32_t h) { return photo_rgba(w, h); };
  auto gradient = [](uint32_t w, uint32_t h) { return gradient_rgba(w, h); };
  // Transparent squares whose colours the searches may change.
  auto holes = [](uint32_t w, uint32_t h) {
    return rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
      p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 3), p[2] = uint8_t(x * y);
      p[3] = (x / 10 + y / 10) % 3 == 0 ? 0 : (x / 10 + y / 10) % 3 == 1 ? 255 : 128;
    });
  };
  struct row {
    uint32_t w, h;
    std::function<bytes(uint32_t, uint32_t)> image;
    const char* args;
    std::vector<std::string> files;
    uint32_t view_w, view_h;
    shows view_shows;
  } rows[] = {
      {2000, 1500, gradient, "-preview -lossless", both, 1133, 850, shows::unchecked},  // taller than 1024: 850 high
      {1600, 900, gradient, "-preview", both, 1536, 864, shows::unchecked},             // wider than 1536: 1536 wide
      {800, 600, gradient, "-preview -lossless", both, 800, 600, shows::source},
      {300, 200, holes, "-preview -lossless -png-s0", both, 300, 200, shows::source},
      {300, 200, holes, "-preview -lossless", both, 300, 200, shows::source},
      {160, 120, radial, "-preview", both, 160, 120, shows::result},  // palette
      {256, 192, photo, "-preview", both, 256, 192, shows::result},   // posterised
      {1600, 900, gradient, "-preview-original", view, 1536, 864, shows::unchecked},
      {300, 200, blocks, "-preview-original", view, 300, 200, shows::source},
      {800, 600, gradient, "-preview-check", none, 0, 0, shows::unchecked},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.args) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    clear();
    const bytes src = rgba_png(r.w, r.h, r.image(r.w, r.h));
    const std::string f = put("f.png", src), copy = put("src.png", src);
    EXPECT_EQ(run(std::string(r.args) + " f.png").code, 0);
    EXPECT_EQ(read_file(f), src) << "the source changed";
    EXPECT_EQ(written(), r.files);
    if (r.files.empty()) continue;
    const std::string view_file = app + "/temp-view.png", result_file = app + "/temp-result-png.png";
    const bytes v = read_file(view_file);
    const header h = header_of(v);
    EXPECT_EQ(h.colour_type, 6);
    EXPECT_EQ(h.depth, 8);
    EXPECT_EQ(h.width, r.view_w);
    EXPECT_EQ(h.height, r.view_h);
    EXPECT_TRUE(stored_blocks_only(v));
    if (r.view_shows == shows::source) {
      EXPECT_TRUE(same_pixels(copy, view_file));
    }
    if (r.view_shows == shows::result) {
      EXPECT_TRUE(same_pixels(result_file, view_file));
      EXPECT_FALSE(same_pixels(copy, view_file)) << "expected a lossy result";
    }
    if (r.files.size() == 2) {
      EXPECT_TRUE(decodes_like(copy, result_file));
      if (std::string(r.args).find("-lossless") != std::string::npos) {
        EXPECT_TRUE(same_pixels(copy, result_file));
      }
    }
  }
  // An animation has no preview: exit 22, nothing written, the file untouched.
  const bytes anim = apng(40, 30);
  for (const char* opt : {"-preview", "-preview-original", "-preview-check"}) {
    SCOPED_TRACE(opt);
    clear();
    const std::string f = put("anim.png", anim);
    EXPECT_EQ(run(std::string(opt) + " anim.png").code, 22);
    EXPECT_EQ(written(), none);
    EXPECT_EQ(read_file(f), anim);
  }
}

// ---------------------------------------------------------------------------------------------
// Command lines.

struct timespec mtime_of(const std::string& f) {
  struct stat st {};
  stat(f.c_str(), &st);
  return st.st_mtim;
}

TEST_F(PngCli, CommandLines) {
  // Fixtures: name -> bytes.
  std::map<std::string, bytes> fx;
  fx["photo.png"] = rgb_png(256, 192, photo_rgba(256, 192));
  fx["thin.png"] = rgb_png(1000, 4, photo_rgba(1000, 4));
  fx["tall.png"] = rgb_png(4, 1000, photo_rgba(4, 1000));
  fx["line.png"] = rgb_png(1000, 1, photo_rgba(1000, 1));
  fx["column.png"] = rgb_png(1, 580, photo_rgba(1, 580));
  fx["band.png"] = rgb_png(1000, 2, photo_rgba(1000, 2));
  fx["linear.png"] = rgb_png(96, 64, rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
                                p[0] = uint8_t(40 + x % 8), p[1] = uint8_t(50 + y % 8), p[2] = 60, p[3] = 255;
                              }),
                              {ref("iCCP", linear_rgb_iccp()), ref("IDAT")});
  // Greys under a profile that shows them otherwise than sRGB does: "-srgb" converts them too.
  fx["grey_linear.png"] = rgb_png(96, 64, rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
                                     p[0] = p[1] = p[2] = uint8_t(40 + (x + y) % 8), p[3] = 255;
                                   }),
                                   {ref("iCCP", linear_rgb_iccp()), ref("IDAT")});
  {
    bytes chrm;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put32(chrm, v);
    const bytes dark = rgb_of(rgba_rows(96, 64, [](uint32_t x, uint32_t y, unsigned char* p) {
      p[0] = uint8_t(40 + x % 8), p[1] = uint8_t(50 + y % 8), p[2] = 60, p[3] = 255;
    }));
    // The profile agrees with gAMA and cHRM; once the pixels are sRGB, none of them may stay.
    fx["linear_meta.png"] = build_png(96, 64, 8, 2, dark,
                                      {ref("iCCP", linear_rgb_iccp()), ref("gAMA", be32(100000)), ref("cHRM", chrm),
                                       ref("IDAT"), ref("tEXt", {'k', 0, 'v'})});
    // A profile Little CMS cannot open: nothing is converted, so everything stays.
    fx["junk_profile.png"] = build_png(96, 64, 8, 2, dark,
                                       {ref("iCCP", iccp_data(bytes(200, 7))), ref("gAMA", be32(100000)), ref("IDAT")});
  }
  // Transparent pixels of many colours: "-noalpha" keeps them.
  fx["holes.png"] = rgba_png(120, 80, rgba_rows(120, 80, [](uint32_t x, uint32_t y, unsigned char* p) {
                                p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 3), p[2] = uint8_t(x * y);
                                p[3] = (x / 10 + y / 10) % 3 == 0 ? 0 : 255;
                              }));
  fx["meta.png"] = rgb_png(64, 64, gradient_rgba(64, 64), {ref("gAMA", be32(45455)), ref("IDAT"), ref("tEXt", {'k', 0, 'v'})});
  {
    bytes rows;  // 16-bit RGB
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 50; ++x)
        for (int c = 0; c < 3; ++c) rows.insert(rows.end(), {uint8_t(x * 5 + c), uint8_t(y * 7)});
    fx["deep.png"] = build_png(50, 40, 16, 2, rows, {});
  }
  {
    const bytes good = fx["photo.png"];
    fx["truncated.png"] = bytes(good.begin(), good.begin() + good.size() / 2);
    bytes crc = good;
    crc[crc.size() - 12 - 2] ^= 0x55;  // inside the IDAT's CRC
    fx["badcrc.png"] = crc;
    const bytes rows = rgb_of(photo_rgba(64, 48));
    bytes raw;
    for (uint32_t y = 0; y < 48; ++y) {
      raw.push_back(y == 20 ? 9 : 0);  // filter type 9 does not exist
      raw.insert(raw.end(), rows.begin() + y * 192, rows.begin() + (y + 1) * 192);
    }
    fx["badfilter.png"] = png_from_filtered(64, 48, 8, 2, raw, {});
  }

  enum class want { smaller, untouched };
  struct row {
    const char* args;
    const char* file;  // the file judged
    int code;
    want result;
    std::function<void(const std::string& src, const std::string& res)> check;
  };
  auto dims = [&](uint32_t w, uint32_t h) {
    return [this, w, h](const std::string&, const std::string& res) {
      const header hd = header_of(read_file(res));
      EXPECT_EQ(hd.width, w);
      EXPECT_EQ(hd.height, h);
      std::string msg;
      EXPECT_TRUE(pngcheck_ok(res, &msg)) << msg;
    };
  };
  auto exact = [this](const std::string& src, const std::string& res) { EXPECT_TRUE(same_pixels(src, res, "exact")); };
  auto decodes = [this](const std::string& src, const std::string& res) { EXPECT_TRUE(decodes_like(src, res)); };
  auto no_iccp_and_brighter = [this](const std::string& src, const std::string& res) {
    EXPECT_EQ(count_type(read_file(res), "iCCP"), 0u);
    EXPECT_TRUE(decodes_like(src, res));
    // Linear light to sRGB lifts these dark tones by about 70; the lossy modes move them little.
    std::string a, b;
    ASSERT_EQ(judge("mean " + quoted(src), &a), 0);
    ASSERT_EQ(judge("mean " + quoted(res), &b), 0);
    EXPECT_GT(std::stod(b), std::stod(a) + 40) << a << " -> " << b;
  };
  // The ancillary chunks of the result, whatever colour type the mode wrote.
  auto ancillary = [](const std::string& f) {
    std::vector<std::string> t;
    for (auto& c : chunks_of(read_file(f)))
      if (std::islower(uint8_t(c.type[0])) && c.type != "tRNS") t.push_back(c.type);
    return t;
  };
  auto text_gone = [&](const std::string&, const std::string& res) {
    EXPECT_EQ(ancillary(res), std::vector<std::string>{});
  };
  auto text_kept = [&](const std::string&, const std::string& res) {
    EXPECT_EQ(ancillary(res), (std::vector<std::string>{"gAMA", "tEXt"}));
    EXPECT_EQ(chunk_types(read_file(res)).back(), "IEND");
    EXPECT_EQ(chunk_types(read_file(res)).rbegin()[1], "tEXt");  // after the image data, as it stood
  };
  auto none = [](const std::string&, const std::string&) {};
  auto converted_without_colour_chunks = [&](const std::string& src, const std::string& res) {
    no_iccp_and_brighter(src, res);
    EXPECT_EQ(ancillary(res), std::vector<std::string>{"tEXt"});
  };
  // A profile no reader can use is not converted through, nor kept: readers ignore it.
  auto not_converted = [&](const std::string& src, const std::string& res) {
    EXPECT_EQ(ancillary(res), (std::vector<std::string>{"gAMA"}));
    EXPECT_TRUE(decodes_like(src, res));
  };

  const row rows[] = {
      {"-resize=100 thin.png", "thin.png", 0, want::smaller, dims(100, 1)},  // never a side of 0
      {"-resize=100 tall.png", "tall.png", 0, want::smaller, dims(1, 100)},
      // A side of one pixel stays one; a short side that scales back to its own size stays too.
      {"-resize=100 line.png", "line.png", 0, want::smaller, dims(100, 1)},
      {"-resize=256 column.png", "column.png", 0, want::smaller, dims(1, 256)},
      {"-resize=800 band.png", "band.png", 0, want::smaller, dims(800, 2)},
      {"-resize=64 photo.png", "photo.png", 0, want::smaller, dims(64, 48)},
      {"-srgb linear.png", "linear.png", 0, want::smaller, no_iccp_and_brighter},
      {"-srgb grey_linear.png", "grey_linear.png", 0, want::smaller, no_iccp_and_brighter},
      {"-srgb -strip grey_linear.png", "grey_linear.png", 0, want::smaller, no_iccp_and_brighter},
      {"-srgb -nostrip linear_meta.png", "linear_meta.png", 0, want::smaller, converted_without_colour_chunks},
      {"-srgb -nostrip junk_profile.png", "junk_profile.png", 0, want::smaller, not_converted},
      {"-lossless -noalpha holes.png", "holes.png", 0, want::smaller, exact},
      {"-noalpha holes.png", "holes.png", 0, want::smaller, decodes},
      {"-noalpha -resize=60 holes.png", "holes.png", 2, want::untouched, none},  // conflicting options
      {"-lossless -resize=60 photo.png", "photo.png", 2, want::untouched, none},
      {"-lossless -srgb linear.png", "linear.png", 2, want::untouched, none},
      {"-strip meta.png", "meta.png", 0, want::smaller, text_gone},
      {"-lossless -strip meta.png", "meta.png", 0, want::smaller, text_gone},
      {"-nostrip meta.png", "meta.png", 0, want::smaller, text_kept},
      {"meta.png", "meta.png", 0, want::smaller, text_gone},
      {"-lossless deep.png", "deep.png", 2, want::untouched, none},  // 16-bit: refused in lossless mode
      {"-lossless deep.png photo.png", "deep.png", 1, want::untouched, none},
      {"deep.png", "deep.png", 0, want::smaller, decodes},  // accepted otherwise
      {"truncated.png", "truncated.png", 2, want::untouched, none},
      {"-lossless truncated.png", "truncated.png", 2, want::untouched, none},
      {"truncated.png photo.png", "truncated.png", 1, want::untouched, none},
      {"badcrc.png", "badcrc.png", 2, want::untouched, none},
      {"-lossless badcrc.png photo.png", "badcrc.png", 1, want::untouched, none},
      {"badfilter.png", "badfilter.png", 2, want::untouched, none},
      {"badfilter.png photo.png", "badfilter.png", 1, want::untouched, none},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    for (auto& [name, data] : fx) put(name, data);
    const std::string src = put("src.png", fx[r.file]);
    EXPECT_EQ(run(r.args).code, r.code);
    const bytes res = read_file(td.file(r.file));
    if (r.result == want::untouched) {
      EXPECT_EQ(res, fx[r.file]);
    } else {
      EXPECT_LT(res.size(), fx[r.file].size());
      EXPECT_EQ(count_type(res, "IDAT"), 1u);
    }
    r.check(src, td.file(r.file));
  }

  // "-notime": the rewritten file keeps its modification time, nanoseconds included.
  const std::string f = put("photo.png", fx["photo.png"]);
  struct timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  EXPECT_EQ(run("-notime photo.png").code, 0);
  EXPECT_LT(read_file(f).size(), fx["photo.png"].size());
  EXPECT_EQ(mtime_of(f).tv_sec, old[1].tv_sec);
  EXPECT_EQ(mtime_of(f).tv_nsec, old[1].tv_nsec);
  // Without it the time is the rewrite's.
  put("photo.png", fx["photo.png"]);
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  EXPECT_EQ(run("photo.png").code, 0);
  EXPECT_GT(mtime_of(f).tv_sec, old[1].tv_sec);
}

// "-noalpha": what the first run writes is what a second run over it writes ("-lossless" with the
// colours of fully transparent pixels as they were). A 41 x 47 icon of ten colours in a disc with a translucent
// ring, on a transparent ground of one colour: its palette's settings must come from the palette
// written, not from the source's transparency chunk.
TEST_F(PngCli, UnderNoalphaASecondRunChangesNoByte) {
  const uint32_t w = 41, h = 47;
  const bytes icon = rgba_png(w, h, rgba_rows(w, h, [](uint32_t x, uint32_t y, unsigned char* p) {
                                const uint32_t k = (x / 3 + y * 2) % 10;
                                const double d = std::hypot(double(x) - 20, double(y) - 23) / (41 / 2.3);
                                p[3] = d < 1 ? 255 : d < 1.15 ? 100 : 0;
                                p[0] = uint8_t(p[3] ? (k * 97 + 31) % 256 : 10);
                                p[1] = uint8_t(p[3] ? (k * 53 + 200) % 256 : 200);
                                p[2] = uint8_t(p[3] ? (k * 151 + 7) % 256 : 30);
                              }));
  const std::string src = put("src.png", icon);
  for (const char* args : {"-noalpha -lossless", "-noalpha"}) {
    SCOPED_TRACE(args);
    const std::string f = put("icon.png", icon);
    EXPECT_EQ(run(std::string(args) + " icon.png").code, 0);
    const bytes first = read_file(f);
    ASSERT_LT(first.size(), icon.size());
    EXPECT_TRUE(same_pixels(src, f, std::string(args) == "-noalpha" ? "alpha-free" : "exact"));
    EXPECT_EQ(run(std::string(args) + " icon.png").code, 0);
    EXPECT_TRUE(read_file(f) == first) << read_file(f).size() << " bytes against " << first.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Results that keep their word.

// A 32x32 game sprite: a few round blobs in colours of a 200-entry palette, with stray specks.
// The full searches of efforts 1 to 3 lose a few bytes on it to the quick search of effort 0.
bytes sprite_png() {
  uint32_t s = 8;
  bytes palette;
  for (int i = 0; i < 3 * 200; ++i) palette.push_back(uint8_t(lcg(s)));
  bytes idx(32 * 32, 0);
  for (int k = 0; k < 10; ++k) {
    const int cx = int(lcg(s) % 32), cy = int(lcg(s) % 32), r = int(lcg(s) % 8 + 2), c = int(lcg(s) % 200);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) idx[y * 32 + x] = uint8_t(c);
  }
  for (int k = 0; k < 40; ++k) {
    const uint32_t x = lcg(s) % 32, y = lcg(s) % 32;
    idx[y * 32 + x] = uint8_t(lcg(s) % 200);
  }
  return build_png(32, 32, 8, 3, idx, {ref("PLTE", palette), ref("IDAT")});
}

// More effort never gives a larger file than the quick search of "-png-s0" for the same pixels.
TEST_F(PngCli, MoreEffortNeverLosesWhatTheQuickSearchFound) {
  const bytes src = sprite_png();
  const std::string ref_file = put("s0.png", src);
  ASSERT_EQ(run("-lossless -png-s0 s0.png").code, 0);
  const size_t quick = read_file(ref_file).size();
  ASSERT_LT(quick, src.size());
  const std::string copy = put("src.png", src);
  for (const char* args : {"-lossless -png-s1", "-lossless -png-s2", "-lossless -png-s3", "-lossless -png-s4",
                           "-lossless", "-png-s1", ""}) {
    SCOPED_TRACE(args);
    const std::string f = put("f.png", src);
    ASSERT_EQ(run(std::string(args) + " f.png").code, 0);
    EXPECT_LE(read_file(f).size(), quick);
    EXPECT_TRUE(same_pixels(copy, f));
  }
}

// A shaded disc under strong noise with a hard edge, 48 x 48: the automatic mode writes it as a
// palette at every effort, where the palette's own quick encode of "-png-s0" wins.
TEST_F(PngCli, TheAutomaticModeIsNoLargerWithMoreEffort) {
  uint32_t seed = 0;
  const double c = 24, radius = 48 * 0.42;
  const bytes src = rgba_png(48, 48, rgba_rows(48, 48, [&](uint32_t x, uint32_t y, unsigned char* p) {
                               if (std::hypot(x - c, y - c) >= radius) {
                                 p[0] = p[1] = p[2] = p[3] = 0;
                                 return;
                               }
                               const double shade =
                                   std::clamp(1.2 - std::hypot(x - c + 8, y - c + 8) / (1.4 * radius), 0.2, 1.2);
                               const int base[3] = {60, 90, 40};
                               for (int k = 0; k < 3; ++k)
                                 p[k] = uint8_t(std::clamp(int(base[k] * shade) + int(lcg(seed) % 29) - 14, 0, 255));
                               p[3] = 255;
                             }));
  const std::string quick = put("s0.png", src);
  ASSERT_EQ(run("-png-s0 s0.png").code, 0);
  const bytes s0 = read_file(quick);
  ASSERT_EQ(header_of(s0).colour_type, 3);
  for (const char* args : {"-png-s1", "-png-s2", "-png-s3", "", "-png-s4"}) {
    SCOPED_TRACE(args);
    const std::string f = put("f.png", src);
    ASSERT_EQ(run(std::string(args) + " f.png").code, 0);
    EXPECT_LE(read_file(f).size(), s0.size());
  }
}

// "-resize=" on an image larger than the target and "-srgb" on a profile that is not sRGB are
// made even when the result is larger than the source. Nothing asked or needed: only a smaller
// result is written.
TEST_F(PngCli, AskedChangesAreMadeWhateverTheirSize) {
  // Two colours in one-pixel lines: shrinking brings in greys, which cost more than one bit.
  const bytes lines = rgba_rows(1000, 200, [](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = p[1] = p[2] = (x % 3 == 0 || y % 7 == 0) ? 0 : 255, p[3] = 255;
  });
  // A smooth gradient in Adobe RGB-like colours: their conversion to sRGB no longer steps evenly.
  const bytes ramp = rgba_rows(256, 256, [](uint32_t x, uint32_t y, unsigned char* p) {
    p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) / 2), p[3] = 255;
  });
  const chunk_ref adobe = ref("iCCP", adobe_rgb_iccp()), idat = ref("IDAT");
  struct row {
    const char* name;
    bytes source;  // made small first by tarno's own automatic mode
    const char* args;
    int code;
    bool written;                  // else byte-identical
    uint32_t width, height;        // of the written file
    bool profile_kept;
  } rows[] = {
      {"resized", rgb_png(1000, 200, lines), "-resize=800", 0, true, 800, 160, false},
      {"not larger than the target", rgb_png(1000, 200, lines), "-resize=1000", 0, false, 0, 0, false},
      {"converted", rgb_png(256, 256, ramp, {adobe, idat}), "-srgb", 0, true, 256, 256, false},
      {"no profile", rgb_png(256, 256, ramp), "-srgb", 0, false, 0, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string f = put("f.png", r.source);
    ASSERT_EQ(run("f.png").code, 0);
    const bytes src = read_file(f);
    const bool profiled = count_type(src, "iCCP") == 1;
    put("src.png", src);
    EXPECT_EQ(run(std::string(r.args) + " f.png").code, r.code);
    const bytes res = read_file(f);
    if (!r.written) {
      EXPECT_EQ(res, src);
      continue;
    }
    EXPECT_GE(res.size(), src.size()) << "the fixture no longer needs the rule";
    EXPECT_EQ(header_of(res).width, r.width);
    EXPECT_EQ(header_of(res).height, r.height);
    EXPECT_EQ(count_type(res, "iCCP"), r.profile_kept && profiled ? 1u : 0u);
    std::string msg;
    EXPECT_TRUE(pngcheck_ok(f, &msg)) << msg;
    if (r.width == header_of(src).width) {
      EXPECT_TRUE(decodes_like(td.file("src.png"), f));
      EXPECT_FALSE(same_pixels(td.file("src.png"), f)) << "not converted";
    }
  }
}

}  // namespace
