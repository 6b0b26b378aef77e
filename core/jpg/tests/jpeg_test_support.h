// Shared by the JPEG optimiser's tests: flag records, the Python judge, segment listing.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpg_internal.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

// The road's stages take the file the front end opened; these open a path as it would, for tests
// that hand a stage a file directly (a path that cannot be opened reaches the stage unopened).
inline void optimize_jpeg(const std::string& path, file_flags* ff) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  optimize_jpeg(source, ff);
}
inline void inspect_jpeg(const std::string& path, file_flags* ff, profile_judgement* profile = nullptr) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  inspect_jpeg(source, ff, profile);
}
inline void transcode_jpeg(const std::string& path, file_flags* ff) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  transcode_jpeg(source, ff);
}
inline void reencode_jpeg(const std::string& path, file_flags* ff, reencode_result* result) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  reencode_jpeg(source, ff, result);
}

namespace jpeg_test {

// A file_flags as the dispatcher builds it for `path`, lossless, with the given strip level.
inline file_flags lossless_flags(const std::string& path, int strip_level = 1, int effort = 255) {
  default_flags df;
  set_default_flags(&df);
  df.mode = 1;
  df.strip_level = uint8_t(strip_level);
  df.jpeg_effort = uint8_t(effort);
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(tarno_test::read_file(path).size()));
  return ff;
}

inline int judge(const std::string& args, std::string* out = nullptr) {
  return tarno_test::run_command(std::string(tarno_test::system_python()) + " " + tarno_test::source_dir() +
                                     "/core/jpg/tests/jpeg_check.py " + args,
                                 out);
}

inline std::string copy_to(const tarno_test::temp_dir& dir, const std::string& src, const std::string& name) {
  const std::string dst = dir.file(name);
  tarno_test::write_file(dst, tarno_test::read_file(src));
  return dst;
}

struct segment {
  int marker;
  std::string head;  // first bytes of the data, up to 4, as text
  bool operator==(const segment&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const segment& s) {
  return os << std::hex << s.marker << std::dec << ":" << s.head;
}

// The APPn and COM segments before the first SOF/SOS, in order.
inline std::vector<segment> list_segments(const tarno_test::bytes& d) {
  std::vector<segment> out;
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const int m = d[p + 1];
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m == 0xDA || (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xCC)) break;
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      std::string head;
      for (size_t i = 0; i < 4 && i + 2 < len && p + 4 + i < d.size(); ++i) head += char(d[p + 4 + i]);
      out.push_back({m, head});
    }
    p += 2 + len;
  }
  return out;
}

// A file without the APPn and comment segments before its first scan that `drop(marker, data,
// length)` picks; every other byte as it was.
template <typename Drop>
tarno_test::bytes without_segments(const tarno_test::bytes& d, Drop drop) {
  tarno_test::bytes out(d.begin(), d.begin() + long(std::min<size_t>(2, d.size())));
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF && d[p + 1] != 0xDA) {
    const int m = d[p + 1];
    const size_t end = std::min(d.size(), p + 2 + (size_t(d[p + 2]) << 8 | d[p + 3]));
    if (!(((m >= 0xE0 && m <= 0xEF) || m == 0xFE) && drop(m, &d[p + 4], end - p - 4)))
      out.insert(out.end(), d.begin() + long(p), d.begin() + long(end));
    p = end;
  }
  if (p < d.size()) out.insert(out.end(), d.begin() + long(p), d.end());
  return out;
}

// What no strip level touches: the file without its APPn and comment segments.
inline tarno_test::bytes image_data(const tarno_test::bytes& d) {
  return without_segments(d, [](int, const unsigned char*, size_t) { return true; });
}

}  // namespace jpeg_test
