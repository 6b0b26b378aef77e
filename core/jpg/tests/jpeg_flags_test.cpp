// Option reconciliation, effort mapping, quality clamp, DCT scale and Exif parsing.
#include <gtest/gtest.h>

#include <cstring>

#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"

namespace {

file_flags base(int channels, int strip, bool srgb, bool icc) {
  default_flags df;
  set_default_flags(&df);
  file_flags ff;
  make_file_flags(&ff, df, 1000);
  ff.channels = uint8_t(channels);
  ff.strip_level = uint8_t(strip);
  ff.to_srgb = srgb;
  ff.has_icc = icc;
  return ff;
}

TEST(NormalizeJpegFlags, FourComponentRoads) {
  struct row {
    int strip;
    bool srgb, icc;
    int status, mode;
  } rows[] = {
      {0, false, false, 0, 1}, {0, true, true, 0, 1},  {1, false, false, 0, 1}, {2, false, false, 2, 0},
      {2, true, false, 2, 0},  {2, true, true, 0, 0},  {1, true, true, 0, 0},   {1, true, false, 0, 1},
  };
  for (const row& r : rows) {
    file_flags ff = base(4, r.strip, r.srgb, r.icc);
    normalize_jpeg_flags(&ff);
    EXPECT_EQ(ff.status, r.status) << r.strip << r.srgb << r.icc;
    if (r.status == 0) {
      EXPECT_EQ(ff.mode, r.mode) << r.strip << r.srgb << r.icc;
      EXPECT_EQ(ff.is_grey, 0);
    }
  }
}

TEST(NormalizeJpegFlags, ProfileExifRotateAndEffort) {
  file_flags ff = base(1, 1, true, true);
  normalize_jpeg_flags(&ff);
  EXPECT_EQ(ff.to_srgb + ff.has_icc + ff.keep_icc, 0);
  EXPECT_EQ(ff.keep_exif, 0);  // orientation 1
  EXPECT_EQ(ff.jpeg_effort, 0);  // lossy mode default

  ff = base(3, 1, false, true);
  ff.is_grey = 0;
  ff.orientation = 6;
  ff.mode = 1;
  normalize_jpeg_flags(&ff);
  EXPECT_EQ(ff.keep_icc, 1);
  EXPECT_EQ(ff.keep_exif, 1);
  EXPECT_EQ(ff.jpeg_effort, 1);

  ff = base(3, 0, false, false);
  ff.rotate = 1;
  normalize_jpeg_flags(&ff);
  EXPECT_EQ(ff.rotate, 0);  // -nostrip
  ff = base(3, 1, true, true);
  ff.rotate = 1;
  ff.is_grey = 0;
  normalize_jpeg_flags(&ff);
  EXPECT_EQ(ff.rotate, 0);  // -srgb
  EXPECT_EQ(ff.keep_icc, 1);
}

// The profile of grey pixels stays where it shows them otherwise than an untagged file and the
// layout can carry it (one component: a grey profile; grey content in three: an RGB one, which
// then keeps them in colour), or "-srgb" converts it; any other may go with the colour components.
TEST(NormalizeJpegFlags, ProfileOfGreyPixels) {
  const profile_judgement grey_off{profile_space::grey, false}, grey_srgb{profile_space::grey, true},
      rgb_off{profile_space::rgb, false}, rgb_srgb{profile_space::rgb, true};
  struct row {
    const char* name;
    int channels, strip;
    bool srgb;
    profile_judgement profile;
    int has_icc, keep_icc, to_srgb, needs_colour;
  } rows[] = {
      {"one component, grey gamma 1.0", 1, 1, false, grey_off, 1, 1, 0, 0},
      {"one component, grey gamma 1.0, -srgb", 1, 1, true, grey_off, 1, 1, 1, 0},
      {"one component, grey gamma 1.0, -nostrip", 1, 0, false, grey_off, 1, 1, 0, 0},
      {"one component, grey gamma 1.0, -strip", 1, 2, false, grey_off, 0, 0, 0, 0},
      {"one component, grey gamma 1.0, -strip -srgb", 1, 2, true, grey_off, 1, 1, 1, 0},
      {"one component, sRGB's greys, -srgb", 1, 1, true, grey_srgb, 0, 0, 0, 0},
      {"one component, an RGB profile", 1, 1, true, rgb_off, 0, 0, 0, 0},
      {"grey content, RGB gamma 1.0", 3, 1, false, rgb_off, 1, 1, 0, 1},
      {"grey content, RGB gamma 1.0, -srgb", 3, 1, true, rgb_off, 1, 1, 1, 0},
      {"grey content, RGB gamma 1.0, -nostrip", 3, 0, false, rgb_off, 1, 1, 0, 1},
      {"grey content, sRGB", 3, 1, false, rgb_srgb, 0, 0, 0, 0},
      {"grey content, a grey profile", 3, 1, false, grey_off, 0, 0, 0, 0},
      {"grey content, not judged", 3, 1, true, profile_judgement{}, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    file_flags ff = base(r.channels, r.strip, r.srgb, true);
    normalize_jpeg_flags(&ff, r.profile);
    EXPECT_EQ(ff.has_icc, r.has_icc) << r.name;
    EXPECT_EQ(ff.keep_icc, r.keep_icc) << r.name;
    EXPECT_EQ(ff.to_srgb, r.to_srgb) << r.name;
    EXPECT_EQ(ff.profile_needs_colour, r.needs_colour) << r.name;
    EXPECT_EQ(ff.to_grey, 0) << r.name;
  }
}

// Under "-srgb" a colour file's profile is converted only where it shows the pixels otherwise than
// sRGB does; one that shows them as sRGB does goes, with nothing to convert.
TEST(NormalizeJpegFlags, SrgbOfAColourProfile) {
  struct row {
    const char* name;
    bool srgb;
    profile_judgement profile;
    int has_icc, keep_icc, to_srgb;
  } rows[] = {
      {"sRGB, -srgb", true, {profile_space::rgb, true}, 0, 0, 0},
      {"sRGB", false, {profile_space::rgb, true}, 1, 1, 0},
      {"Display P3 kind, -srgb", true, {profile_space::rgb, false}, 1, 1, 1},
      {"unusable, -srgb", true, {}, 1, 1, 1},
  };
  for (const row& r : rows) {
    file_flags ff = base(3, 1, r.srgb, true);
    ff.is_grey = 0;
    normalize_jpeg_flags(&ff, r.profile);
    EXPECT_EQ(ff.has_icc, r.has_icc) << r.name;
    EXPECT_EQ(ff.keep_icc, r.keep_icc) << r.name;
    EXPECT_EQ(ff.to_srgb, r.to_srgb) << r.name;
  }
}

TEST(ClampJpegQuality, Table) {
  struct row {
    int q, photo, want;
  } rows[] = {{100, 0, 99}, {99, 0, 99}, {98, 0, 98}, {75, 0, 80}, {75, 1, 75}, {50, 1, 70}, {50, 0, 80}};
  for (const row& r : rows) {
    file_flags ff = base(3, 1, false, false);
    ff.quality = uint8_t(r.q);
    ff.photo_like = uint8_t(r.photo);
    clamp_jpeg_quality(&ff);
    EXPECT_EQ(ff.quality, r.want) << r.q << " " << r.photo;
  }
}

TEST(ChooseDctScale, Table) {
  struct row {
    uint32_t w, h;
    int target, scale, target_after;
  } rows[] = {
      {4000, 3000, 800, 4, 800}, {1600, 1200, 800, 1, 800}, {1602, 1200, 800, 2, 800},
      {2000, 1000, 3000, 1, 0},  {2000, 1000, 23, 1, 0},     {2000, 1000, 4097, 1, 0},
      {1000, 9000, 500, 8, 500},
      // The scaled sides, rounded down, still hold the new size: 166 / 8 rows are fewer than the
      // 21 that 999 / 8000 x 166 gives; a side of one pixel takes no scaling.
      {8000, 166, 999, 4, 999}, {1000, 1, 100, 1, 100},
  };
  for (const row& r : rows) {
    file_flags ff = base(3, 1, false, false);
    ff.width = r.w;
    ff.height = r.h;
    ff.resize_target = uint16_t(r.target);
    choose_dct_scale(&ff);
    EXPECT_EQ(ff.dct_scale, r.scale) << r.w << "x" << r.h << " " << r.target;
    EXPECT_EQ(ff.resize_target, r.target_after) << r.w << "x" << r.h << " " << r.target;
  }
}

// An APP1 Exif payload with IFD0 holding the given entries (tag, 16-bit value).
std::vector<unsigned char> exif(bool big, std::vector<std::pair<uint16_t, uint16_t>> entries, int cut = 0) {
  std::vector<unsigned char> d = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](uint16_t v) {
    if (big) {
      d.push_back(uint8_t(v >> 8));
      d.push_back(uint8_t(v));
    } else {
      d.push_back(uint8_t(v));
      d.push_back(uint8_t(v >> 8));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (big) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  };
  d.push_back(big ? 'M' : 'I');
  d.push_back(big ? 'M' : 'I');
  u16(42);
  u32(8);
  u16(uint16_t(entries.size()));
  for (auto [tag, value] : entries) {
    u16(tag);
    u16(3);
    u32(1);
    u16(value);
    u16(0);
  }
  u32(0);
  d.resize(d.size() - size_t(cut));
  return d;
}

// The same payload with the first entry's type and count rewritten.
std::vector<unsigned char> typed(bool big, uint16_t type, uint32_t count) {
  std::vector<unsigned char> d = exif(big, {{0x0112, 6}});
  unsigned char* e = d.data() + 6 + 10;  // identifier, TIFF header, entry count
  for (int i = 0; i < 2; ++i) e[2 + (big ? 1 - i : i)] = uint8_t(type >> (8 * i));
  for (int i = 0; i < 4; ++i) e[4 + (big ? 3 - i : i)] = uint8_t(count >> (8 * i));
  return d;
}

TEST(ExifOrientation, ParseCases) {
  struct row {
    const char* name;
    std::vector<unsigned char> data;
    int want;
  } rows[] = {
      {"big endian 6", exif(true, {{0x0110, 0}, {0x0112, 6}}), 6},
      {"little endian 6", exif(false, {{0x0112, 6}}), 6},
      {"little endian 8 after others", exif(false, {{0x010F, 1}, {0x0110, 2}, {0x0112, 8}}), 8},
      {"zero", exif(true, {{0x0112, 0}}), 0},
      {"nine", exif(false, {{0x0112, 9}}), 0},
      {"no entry", exif(false, {{0x0110, 6}}), 0},
      {"entry cut off", exif(false, {{0x0110, 1}, {0x0112, 6}}, 10), 0},
      {"bad byte order", [] { auto d = exif(false, {{0x0112, 6}}); d[7] = 'M'; return d; }(), 0},
      {"not Exif", [] { auto d = exif(false, {{0x0112, 6}}); d[0] = 'X'; return d; }(), 0},
      {"too short", std::vector<unsigned char>{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}, 0},
      // Viewers see an orientation only in one SHORT; the value field alone says nothing.
      {"big endian SHORT x1", typed(true, 3, 1), 6},
      {"big endian count 0", typed(true, 3, 0), 0},
      {"little endian count 0", typed(false, 3, 0), 0},
      {"big endian count 2", typed(true, 3, 2), 0},
      {"little endian count 2", typed(false, 3, 2), 0},
      {"big endian LONG", typed(true, 4, 1), 0},
      {"little endian LONG", typed(false, 4, 1), 0},
      {"count 65537", typed(false, 3, 65537), 0},
      // A viewer reads all 16 bits: 0x0106 is no orientation, not 6.
      {"big endian 0x0106", exif(true, {{0x0112, 0x0106}}), 0},
      {"little endian 0x0106", exif(false, {{0x0112, 0x0106}}), 0},
  };
  for (auto& r : rows) {
    EXPECT_EQ(exif_orientation(r.data.data(), r.data.size()), r.want) << r.name;
    if (r.want) {
      ASSERT_TRUE(exif_reset_orientation(r.data.data(), r.data.size())) << r.name;
      EXPECT_EQ(exif_orientation(r.data.data(), r.data.size()), 1) << r.name;
    } else {
      EXPECT_FALSE(exif_reset_orientation(r.data.data(), r.data.size())) << r.name;
    }
  }
  for (int cut = 1; cut < 30; ++cut) {  // every truncation is refused or read, never overrun
    auto d = exif(true, {{0x0112, 3}});
    d.resize(d.size() - size_t(cut));
    std::vector<unsigned char> exact(d.begin(), d.end());  // lets ASan see the real end
    const int o = exif_orientation(exact.data(), exact.size());
    EXPECT_TRUE(o == 0 || o == 3);
  }
}

TEST(ExifPixelSize, RewrittenAsLong) {
  // IFD0: one pointer to an Exif directory with PixelXDimension and PixelYDimension as SHORT.
  std::vector<unsigned char> d = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                  0, 1, 0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 22,
                                  0, 2, 0xA0, 0x02, 0, 3, 0, 0, 0, 1, 0x03, 0x20, 0, 0,
                                  0xA0, 0x03, 0, 3, 0, 0, 0, 1, 0x02, 0x58, 0, 0, 0, 0, 0, 0};
  exif_set_pixel_size(d.data(), d.size(), 600, 800);
  const unsigned char* x = d.data() + 6 + 24;
  EXPECT_EQ(x[3], 4);                                   // type LONG
  EXPECT_EQ(x[7], 1);                                   // count 1
  EXPECT_EQ((x[10] << 8) | x[11], 600);                 // width
  EXPECT_EQ((x[12 + 10] << 8) | x[12 + 11], 800);       // height
  EXPECT_EQ(x[8] | x[9], 0);
}

TEST(MergeTableSegments, JoinsRunsOfOneKind) {
  using b = std::vector<unsigned char>;
  const b in = {0xFF, 0xD8,                                  // SOI
                0xFF, 0xDB, 0, 4, 1, 2, 0xFF, 0xDB, 0, 3, 3,   // two DQT
                0xFF, 0xC0, 0, 3, 9,                         // SOF
                0xFF, 0xC4, 0, 3, 4, 0xFF, 0xC4, 0, 4, 5, 6,   // two DHT
                0xFF, 0xDA, 0, 3, 7, 0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34,  // SOS, data with a restart
                0xFF, 0xC4, 0, 3, 8,                         // DHT before the next scan
                0xFF, 0xDA, 0, 3, 7, 0x56, 0xFF, 0xD9};
  const b want = {0xFF, 0xD8, 0xFF, 0xDB, 0, 5, 1, 2, 3, 0xFF, 0xC0, 0, 3, 9, 0xFF, 0xC4, 0, 5, 4, 5, 6,
                  0xFF, 0xDA, 0, 3, 7, 0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34, 0xFF, 0xC4, 0, 3, 8,
                  0xFF, 0xDA, 0, 3, 7, 0x56, 0xFF, 0xD9};
  b d = in;
  d.resize(merge_table_segments(d.data(), d.size()));
  EXPECT_EQ(d, want);

  b broken = in;
  broken[13] = 0x00;  // no marker where one must be: left alone
  const b copy = broken;
  EXPECT_EQ(merge_table_segments(broken.data(), broken.size()), broken.size());
  EXPECT_EQ(broken, copy);

  // A joined segment never passes the 65535-byte length limit.
  b big = {0xFF, 0xD8};
  for (int k = 0; k < 3; ++k) {
    big.insert(big.end(), {0xFF, 0xC4, 0x80, 0x00});
    big.insert(big.end(), 0x8000 - 2, 0x11);
  }
  big.insert(big.end(), {0xFF, 0xD9});
  const size_t n = merge_table_segments(big.data(), big.size());
  EXPECT_EQ(n, big.size() - 4);  // only two of the three fit into one segment
  EXPECT_EQ(big[4], 0xFF);
  EXPECT_EQ(big[5], 0xFE);  // 0x8000 + 0x8000 - 2
}

}  // namespace
