// Shared by the tests that drive the built tarno executable over PNG files: a PNG writer with full
// control over the chunk layout, a chunk walker, the run of tarno in a scratch folder, and the
// independent judges (PIL through png_check.py, pngcheck, libpng).
#pragma once

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/png/optimize_png.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "tests/support/icc_profiles.h"
#include "tests/support/test_support.h"

// The road takes the file the front end opened; this opens a path as it would, for tests that
// hand the road a file directly.
inline void optimize_png(const std::string& path, file_flags* ff) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  optimize_png(source, ff);
}

namespace png_e2e {

using tarno_test::bytes;
using tarno_test::kAdobeRgbPrimaries;
using tarno_test::rgb_profile;
using tarno_test::saved_profile;

using png_fixtures::chunk;
using png_fixtures::put32;

inline uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct chunk_ref {
  std::string type;
  bytes whole;  // as it stands in the file
};

// Every chunk from byte 8 to the end (or to the first one that does not fit).
inline std::vector<chunk_ref> chunks_of(const bytes& png) {
  std::vector<chunk_ref> out;
  size_t p = 8;
  while (p + 12 <= png.size()) {
    const size_t len = get32(&png[p]);
    if (len > png.size() - p - 12) break;
    out.push_back({std::string(png.begin() + p + 4, png.begin() + p + 8),
                   bytes(png.begin() + p, png.begin() + p + 12 + len)});
    p += 12 + len;
  }
  return out;
}

inline std::vector<std::string> chunk_types(const bytes& png) {
  std::vector<std::string> t;
  for (auto& c : chunks_of(png)) t.push_back(c.type);
  return t;
}

inline size_t count_type(const bytes& png, const std::string& type) {
  size_t n = 0;
  for (auto& c : chunks_of(png)) n += c.type == type;
  return n;
}

// The IHDR fields of a PNG: width, height, depth, colour type.
struct header {
  uint32_t width = 0, height = 0;
  int depth = 0, colour_type = -1;
};
inline header header_of(const bytes& png) {
  header h;
  if (png.size() >= 33) h = {get32(&png[16]), get32(&png[20]), png[24], png[25]};
  return h;
}

// A non-interlaced PNG from rows that already carry their filter-type bytes. `layout` holds the
// other chunks in file order; an entry of type "IDAT" (its data ignored) marks where the image
// data goes. zlib level 0 keeps the source far from optimal.
inline bytes png_from_filtered(uint32_t w, uint32_t h, int depth, int colour_type, const bytes& filtered,
                               const std::vector<chunk_ref>& layout, int zlevel = 0) {
  bytes png = png_fixtures::signature();
  auto add = [&](const bytes& b) { png.insert(png.end(), b.begin(), b.end()); };
  add(chunk("IHDR", png_fixtures::ihdr_data(w, h, unsigned(depth), unsigned(colour_type))));
  uLongf zlen = compressBound(uLong(filtered.size()));
  bytes z(zlen);
  compress2(z.data(), &zlen, filtered.data(), uLong(filtered.size()), zlevel);
  z.resize(zlen);
  bool placed = false;
  for (const chunk_ref& k : layout) {
    if (k.type == "IDAT") {
      add(chunk("IDAT", z));
      placed = true;
    } else {
      add(k.whole);
    }
  }
  if (!placed) add(chunk("IDAT", z));
  add(chunk("IEND", {}));
  return png;
}

// The same from unfiltered rows (`rows`: height rows of packed samples), each given filter type 0.
inline bytes build_png(uint32_t w, uint32_t h, int depth, int colour_type, const bytes& rows,
                       const std::vector<chunk_ref>& layout, int zlevel = 0) {
  const size_t stride = rows.size() / h;
  bytes filtered;
  filtered.reserve(rows.size() + h);
  for (uint32_t y = 0; y < h; ++y) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), rows.begin() + y * stride, rows.begin() + (y + 1) * stride);
  }
  return png_from_filtered(w, h, depth, colour_type, filtered, layout, zlevel);
}

inline chunk_ref ref(const std::string& type, const bytes& data = {}) { return {type, chunk(type, data)}; }

// RGBA8 rows from a pixel function f(x, y, rgba*).
// An animation's timeline: acTL's frame and play counts, then each fcTL's delay.
inline std::vector<uint32_t> apng_timeline(const bytes& png) {
  std::vector<uint32_t> t;
  for (auto& c : chunks_of(png)) {
    const unsigned char* d = c.whole.data() + 8;
    if (c.type == "acTL") t.insert(t.end(), {get32(d), get32(d + 4)});
    if (c.type == "fcTL") t.insert(t.end(), {uint32_t(d[20] << 8 | d[21]), uint32_t(d[22] << 8 | d[23])});
  }
  return t;
}

// ICC profiles from Little CMS, as iCCP chunk data.
inline bytes iccp_data(const bytes& profile) {
  bytes d = {'i', 'c', 'c', 0, 0};
  uLongf zlen = compressBound(uLong(profile.size()));
  bytes z(zlen);
  compress2(z.data(), &zlen, profile.data(), uLong(profile.size()), 9);
  d.insert(d.end(), z.begin(), z.begin() + zlen);
  return d;
}
// An RGB profile of D65 white, the given primaries and one gamma for all three channels.
inline bytes rgb_iccp(double gamma, const cmsCIExyYTRIPLE& primaries) { return iccp_data(rgb_profile(gamma, primaries)); }
// Adobe RGB (1998)-like: wider green, gamma 2.2. Its greys show darker than sRGB's in the shadows.
inline bytes adobe_rgb_iccp() { return rgb_iccp(2.2, kAdobeRgbPrimaries); }

inline bytes rgba_rows(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, unsigned char*)>& f) {
  bytes px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f(x, y, &px[(size_t(y) * w + x) * 4]);
  return px;
}

// RGB8 rows (alpha dropped) from RGBA8 rows.
inline bytes rgb_of(const bytes& rgba) {
  bytes rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return rgb;
}

inline uint32_t lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Test programs and tarno share bin/; the build folder from the environment is the fallback.
inline std::string tarno_exe() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / "tarno")) return (self.parent_path() / "tarno").string();
  return tarno_test::binary_dir() + "/bin/tarno";
}

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct run_result {
  int code = -1;
  std::string out, err;
};

// Runs tarno with `args` in `dir` (paths in args are relative to it); previews go to
// dir/appdata. `env` is put before the command ("OMP_NUM_THREADS=1").
inline run_result run_tarno(const std::string& dir, const std::string& args, const std::string& env = "") {
  std::filesystem::create_directories(dir + "/appdata");
  run_result r;
  r.code = tarno_test::run_command("cd " + quoted(dir) + " && env LOCALAPPDATA=" + quoted(dir + "/appdata") + " " +
                                       env + " " + quoted(tarno_exe()) + " " + args,
                                   &r.out, &r.err);
  return r;
}

// The PIL judge (see png_check.py for its commands).
inline int judge(const std::string& args, std::string* out = nullptr) {
  return tarno_test::run_command(std::string(tarno_test::system_python()) + " " +
                                     quoted(tarno_test::source_dir() + "/core/png/tests/png_check.py") + " " + args,
                                 out);
}

// Writes "SRC<TAB>RES" lines to dir/name and returns the path.
inline std::string pair_list(const tarno_test::temp_dir& dir, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (auto& p : pairs) text += p.first + "\t" + p.second + "\n";
  const std::string path = dir.file(name);
  tarno_test::write_file(path, bytes(text.begin(), text.end()));
  return path;
}

// libpng's whole read (png_read_png, which reads the chunks after the image data too, as
// png_read_end does with an info record): false on any error; warnings pass.
inline bool libpng_reads(const bytes& file) {
  png_fixtures::memory_reader rd{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_fixtures::libpng_read_memory(png, &rd);
  png_read_png(png, info, PNG_TRANSFORM_EXPAND, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

inline bool have_pngcheck() { return tarno_test::run_command("command -v pngcheck") == 0; }

inline bool pngcheck_ok(const std::string& path, std::string* msg = nullptr) {
  return tarno_test::run_command("pngcheck -q " + quoted(path), msg) == 0;
}

}  // namespace png_e2e
