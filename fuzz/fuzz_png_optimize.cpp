// The whole still-PNG optimiser on arbitrary files: analysis, decode, statistics, reductions,
// searches and the output stage. Every input ends with a status, never a crash; a file that is
// rewritten is smaller, decodes, and in lossless mode keeps every visible pixel.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/png/optimize_png.h"
#include "libs/data/png/mirnpng.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace {

// One scratch folder for the whole run (the input file and the application-data folder), in
// $TMPDIR or /tmp, removed again when the run ends. A run that crashes leaves it to whoever gave
// it that folder (scripts/test.sh gives each target one of its own).
std::string work_dir_path;

void remove_work_dir() {
  std::error_code ignored;
  if (!work_dir_path.empty()) std::filesystem::remove_all(work_dir_path, ignored);
}

const std::string& work_dir() {
  if (work_dir_path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_png_optimize.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    work_dir_path = tmpl;
    std::atexit(remove_work_dir);
    setenv("LOCALAPPDATA", work_dir_path.c_str(), 1);
  }
  return work_dir_path;
}

bool write_whole(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  out.close();
  return !out.fail();
}

bool read_whole(const std::string& path, std::vector<unsigned char>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool visible_pixels_equal(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i += 4) {
    if (a[i + 3] != b[i + 3]) return false;
    if (a[i + 3] != 0 && (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The options come from the last byte, so whole PNG files serve as seeds.
  const uint8_t selector = data[size - 1];
  const std::vector<unsigned char> png(data, data + size);
  {
    // Keep each run to images the fuzzer can afford to search.
    mirnpng::State probe;
    uint32_t w = 0, h = 0;
    if (mirnpng_inspect(&w, &h, &probe, png.data(), png.size()) == 0 && uint64_t(w) * h > (uint64_t(1) << 16))
      return 0;
  }
  const std::string path = work_dir() + "/in.png";
  if (!write_whole(path, png)) abort();

  default_flags df;
  set_default_flags(&df);
  df.mode = (selector & 1) ? 1 : 0;
  df.png_effort = (selector & 2) ? 1 : 0;
  df.strip_level = uint8_t((selector >> 2) % 3);
  df.no_alpha = (selector & 16) ? 1 : 0;
  df.thread_count = 1;
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(png.size()));
  {
    platform::source_file source;
    if (platform::testing::open_source(path, &source) != platform::source_open::opened) abort();
    optimize_png(source, &ff);
  }

  std::vector<unsigned char> after;
  if (!read_whole(path, after)) abort();
  if (after == png) return 0;
  if (ff.status != 0 || after.size() >= png.size()) abort();  // only a smaller success is written
  std::vector<unsigned char> a, b;
  uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
  if (mirnpng::decode(b, wb, hb, after) != 0) abort();
  if (df.mode == 1) {
    if (mirnpng::decode(a, wa, ha, png) != 0) abort();
    if (wa != wb || ha != hb || !visible_pixels_equal(a, b)) abort();
  }
  return 0;
}
