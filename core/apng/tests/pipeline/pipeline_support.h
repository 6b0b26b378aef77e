// Shared by the tests that run the whole animated PNG pipeline: the per-file record as the
// front end and the analysis would hand it over, the fixture table, the independent judge.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/apng/optimize_apng.h"
#include "core/flags.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

// The pipeline takes the file the front end opened; this opens a path as it would.
inline uint8_t optimize_apng(const std::string& path, std::vector<unsigned char>& work, file_flags* ff) {
  platform::source_file source;
  platform::testing::open_source(path, &source);
  return optimize_apng(source, work, ff);
}

namespace apng_pipeline {

using bytes = std::vector<unsigned char>;

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// What the analysis of the file would have written: size, colour type, chunk facts, animation.
inline void analysis_fields(const bytes& png, file_flags* ff) {
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint32_t length = be32(&png[pos]);
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    if (pos + 12 + uint64_t(length) > png.size()) break;
    const unsigned char* d = &png[pos + 8];
    if (type == "IHDR" && length == 13) {
      ff->width = be32(d);
      ff->height = be32(d + 4);
      const unsigned t = d[9];
      ff->colour_type = (t == 0 || t == 2 || t == 3 || t == 4) ? uint8_t(t) : 6;
    }
    if (type == "acTL" || type == "fcTL" || type == "fdAT") ff->animated = 1;
    if (type == "fcTL") ++ff->frame_count;
    if (type == "iCCP") ff->has_icc = 1;
    if (type == "PLTE") ff->plte_length = uint16_t(length);
    if (type == "tRNS") ff->trns_length = uint16_t(length);
    if (type == "bKGD") ff->bkgd_length = uint16_t(length);
    pos += 12 + size_t(length);
  }
  ff->critical_chunk_count = 3;
  ff->pixel_count = ff->width * ff->height;
  ff->channels = 4;
  if (!ff->has_icc) ff->keep_icc = 0;
}

// The record of one file: defaults, "-lossless" when asked, "-process=" level, then the analysis.
inline file_flags flags_for(const std::string& path, bool lossless, uint8_t process_level = 4) {
  default_flags df;
  set_default_flags(&df);
  df.mode = lossless ? 1 : 0;
  df.process_level = process_level;
  validate_flags(&df);
  const bytes png = tarno_test::read_file(path);
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(png.size()));
  analysis_fields(png, &ff);
  return ff;
}

// The shared corpus's animated PNGs ($TARNO_CORPUS or ../shared/corpus).
inline std::vector<std::string> corpus_apngs() {
  return tarno_test::list_files(tarno_test::corpus_dir("apng"), ".png");
}

inline std::string test_script(const std::string& name) {
  return tarno_test::source_dir() + "/core/apng/tests/" + name;
}

// Writes the fixture table into dir and lists it.
inline std::vector<std::string> make_fixtures(const std::string& dir) {
  const std::string cmd = std::string(tarno_test::system_python()) + " '" + test_script("make_apng_fixtures.py") +
                          "' '" + dir + "'";
  if (tarno_test::run_command(cmd) != 0) return {};
  return tarno_test::list_files(dir, ".png");
}

// The judge's verdict: empty when the check holds, else its reason.
inline std::string judge(const std::string& check, const std::string& a, const std::string& b = "") {
  std::string cmd = std::string(tarno_test::system_python()) + " '" + test_script("apng_judge.py") + "' " + check +
                    " '" + a + "'";
  if (!b.empty()) cmd += " '" + b + "'";
  std::string out, err;
  const int status = tarno_test::run_command(cmd, &out, &err);
  if (status == 0) return "";
  return out + err + (out.empty() && err.empty() ? "judge failed" : "");
}

inline std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace apng_pipeline
