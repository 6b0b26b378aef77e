#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/budget/memory_budget.h"
#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "core/jpg/optimize_jpeg.h"
#include "core/png/optimize_png.h"
#include "platform/platform.h"

namespace {

pipeline_fn png_pipeline = optimize_png;
pipeline_fn jpeg_pipeline = optimize_jpeg;

// Reads up to `size` leading bytes of a regular file; the count read, or -1. A FIFO or device put
// in the file's place is neither waited on nor read.
long read_head(const std::string& file_name, unsigned char* buf, size_t size) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  long got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    got = 0;
    while (size_t(got) < size) {
      ssize_t n = ::read(fd, buf + got, size - size_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
  }
  ::close(fd);
  return got;
}

void run_pipeline(pipeline_fn pipeline, const std::string& file_name, file_flags* ff) {
  // Whatever the road draws from the run's memory budget goes back for the next file when this
  // goes, however the road ends; the road's copies of the record all draw on it.
  budget::holding holding;
  ff->budget_holding = &holding;
  // The engines run uncapped until the road's grant says otherwise.
  budget::thread_cap_scope cap(0);
  try {
    pipeline(file_name, ff);
  } catch (...) {
    // The source is only ever replaced whole, so it is still intact: fail the file.
    if (ff->status == 0) ff->status = 1;
  }
  ff->budget_holding = nullptr;
}

}  // namespace

void set_pipelines(pipeline_fn png, pipeline_fn jpeg) {
  png_pipeline = png ? png : optimize_png;
  jpeg_pipeline = jpeg ? jpeg : optimize_jpeg;
}

std::string file_extension(const std::string& file_name) {
  size_t slash = file_name.find_last_of('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = file_name.find_last_of('.');
  if (dot == std::string::npos || dot < start) return file_name.substr(start);
  return file_name.substr(dot + 1);
}

bool extension_accepted(const std::string& ext) {
  static const char* const accepted[] = {"PNG", "png", "jpg", "JPG", "JPEG", "jpeg", "webp", "WEBP"};
  for (const char* a : accepted)
    if (ext == a) return true;
  return false;
}

int sniff_format(const std::string& file_name) {
  unsigned char head[12];
  long n = read_head(file_name, head, sizeof head);
  if (n < 3) return 0;
  if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') return 1;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return 2;
  if (head[0] == 'R' && head[1] == 'I' && head[2] == 'F') return 3;
  return 0;
}

int webp_kind(const std::string& file_name) {
  unsigned char h[34];
  if (read_head(file_name, h, sizeof h) != long(sizeof h)) return 0;
  if (std::memcmp(h + 8, "WEBPVP8", 7) != 0) return 0;
  if (h[15] == 'L') return 1;
  if (h[15] == 'X' || h[15] == ' ') return std::memcmp(h + 30, "ICCP", 4) == 0 ? 1 : 2;
  return 0;
}

void skip_on_conflict(file_flags* ff, int kind) {
  if (kind == 1 && ff->no_alpha && (ff->flatten || ff->resize_target != 0)) ff->status = 1;
  if ((kind == 1 || kind == 2) && ff->mode == 1 && (ff->to_srgb || ff->sharpen_level != 0 || ff->resize_target != 0))
    ff->status = 1;
  if (ff->status != 0) ff->conflict_skipped = 1;
}

int process_file(const std::string& file_name, const default_flags& flags, const platform::file_set* run_files) {
  if (!extension_accepted(file_extension(file_name))) return 0;

  // Taken before anything reads the file: the rewrite at the end goes ahead only while the path
  // still names this file, unchanged.
  platform::file_identity identity;
  bool regular = false;
  if (!platform::take_identity(file_name, &identity, &regular)) return 1;  // missing
  // A folder, FIFO, socket or device is never a file, whatever its name: nothing to do, never opened.
  if (!regular) return 0;
  const int64_t size = identity.size;
  if (size <= 37 || size >= kMaxInputSize) return 1;
  if (!platform::file_writable(file_name)) return 1;

  // From here the content decides, not the name.
  int kind = sniff_format(file_name);
  if (kind == 0) return 1;

  file_flags ff;
  make_file_flags(&ff, flags, uint32_t(size));
  ff.source_identity = identity;
  ff.run_files = run_files;

  int result = 0;
  bool ran = false;
  platform::file_time saved{};
  bool have_time = false;
  pipeline_fn pipeline = nullptr;
  if (kind == 1 && flags.png_enabled) pipeline = png_pipeline;
  if (kind == 2 && flags.jpeg_enabled) pipeline = jpeg_pipeline;
  if (pipeline) {
    skip_on_conflict(&ff, kind);
    if (ff.status == 0) {
      if (flags.restore_time) have_time = platform::file_mtime(file_name, &saved);
      run_pipeline(pipeline, file_name, &ff);
      // A road may find the conflict itself, once it knows the file (a four-component JPEG
      // can only be transcoded losslessly).
      result = ff.conflict_skipped ? 0 : ff.status;
      ran = true;
    }
    // A conflict leaves the file alone and counts as done (status stays 1 for the single-file rule).
  }

  if (ff.preview_impossible) preview_unavailable.store(1);
  if (ff.status != 0) {
    if (flags.single_file) exit_two_flag.store(1);
    return result;
  }
  if (ran && have_time) {
    int64_t now = platform::file_size(file_name);
    // A change the options asked for is written even when not smaller: a new file all the same.
    const bool replaced = ff.source_identity.ino != identity.ino || ff.source_identity.dev != identity.dev;
    if (now >= 0 && (now < size || replaced)) platform::restore_mtime(file_name, saved);  // failure ignored
  }
  return result;
}
