#include <atomic>
#include <cstring>

#include "core/budget/memory_budget.h"
#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "core/jpg/optimize_jpeg.h"
#include "core/png/optimize_png.h"
#include "platform/memory_cap.h"
#include "platform/platform.h"

namespace {

pipeline_fn png_pipeline = optimize_png;
pipeline_fn jpeg_pipeline = optimize_jpeg;

std::atomic<opened_hook> after_open{nullptr};

thread_local bool last_wants_retry = false;

// Runs the road on the file; true when it failed for memory: an allocation was refused somewhere
// in the process while it ran, and the road failed or did not replace the source. Such a file may
// have given up a trial and settled for other bytes than it makes with the memory it needs (the
// replacement refuses to write those), so it fails rather than counting as done. A road that
// failed after a first write of its own (an animation written as a still image, whose still road
// then failed) is tried again on what it wrote, as its second step would have been.
bool run_pipeline(pipeline_fn pipeline, platform::source_file& source, file_flags* ff, uint64_t size) {
  // Whatever the road draws from the run's memory budget goes back for the next file when this
  // goes, however the road ends; the road's copies of the record all draw on it.
  budget::holding holding;
  ff->budget_holding = &holding;
  // The engines run uncapped until the road's grant says otherwise.
  budget::thread_cap_scope cap(0);
  // The source counts before the road reads it; one that cannot fit fails at once, unread, and
  // one changed while it waited for the budget is left as it now is.
  if (!budget::reserve_source(ff, size) || !platform::source_unchanged(source)) {
    ff->status = 1;
    ff->budget_holding = nullptr;
    return false;
  }
  const platform::file_identity before = source.identity;
  platform::memcap::begin_file();
  try {
    pipeline(source, ff);
  } catch (...) {
    // The source is only ever replaced whole, so it is still intact: fail the file.
    if (ff->status == 0) ff->status = 1;
  }
  const bool refused = platform::memcap::refused_during_file();
  platform::memcap::end_file();
  ff->budget_holding = nullptr;
  const bool replaced = platform::replaced_since(source, before);
  if (!refused || (replaced && ff->status == 0)) return false;
  if (ff->status == 0) ff->status = 1;
  return true;
}

}  // namespace

bool wants_retry_alone() { return last_wants_retry; }

void set_pipelines(pipeline_fn png, pipeline_fn jpeg) {
  png_pipeline = png ? png : optimize_png;
  jpeg_pipeline = jpeg ? jpeg : optimize_jpeg;
}

void set_after_open_hook(opened_hook hook) { after_open.store(hook); }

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

int sniff_format(const platform::source_file& source) {
  unsigned char head[12];
  const long n = platform::read_source_at(source, 0, head, sizeof head);
  if (n < 3) return 0;
  if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') return 1;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return 2;
  if (head[0] == 'R' && head[1] == 'I' && head[2] == 'F') return 3;
  return 0;
}

int webp_kind(const platform::source_file& source) {
  unsigned char h[34];
  if (platform::read_source_at(source, 0, h, sizeof h) != long(sizeof h)) return 0;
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

int process_file(int folder, const std::string& name, const default_flags& flags,
                 const platform::file_set* run_files, platform::links rule) {
  if (!extension_accepted(file_extension(name))) return 0;

  // Opened once, before anything reads it; its identity then is what the rewrite at the end
  // checks the name against.
  platform::source_file source;
  switch (platform::open_source_at(folder, name, rule, &source)) {
    case platform::source_open::opened:
      break;
    case platform::source_open::not_a_file:
      // A folder, FIFO, socket or device is never a file, whatever its name: nothing to do.
      return 0;
    default:
      return 1;  // missing, unreadable, or a link of someone else's
  }
  if (opened_hook hook = after_open.load()) hook(folder, name);
  const platform::file_identity identity = source.identity;
  const int64_t size = identity.size;
  if (size <= 37 || size >= kMaxInputSize) return 1;
  if (!platform::source_writable(source)) return 1;

  // From here the content decides, not the name.
  int kind = sniff_format(source);
  if (kind == 0) return 1;

  file_flags ff;
  make_file_flags(&ff, flags, uint32_t(size));
  ff.run_files = run_files;

  int result = 0;
  bool ran = false;
  bool memory_failed = false;
  last_wants_retry = false;
  pipeline_fn pipeline = nullptr;
  if (kind == 1 && flags.png_enabled) pipeline = png_pipeline;
  if (kind == 2 && flags.jpeg_enabled) pipeline = jpeg_pipeline;
  if (pipeline) {
    skip_on_conflict(&ff, kind);
    if (ff.status == 0) {
      memory_failed = run_pipeline(pipeline, source, &ff, uint64_t(size));
      // A road may find the conflict itself, once it knows the file (a four-component JPEG
      // can only be transcoded losslessly).
      result = ff.conflict_skipped ? 0 : ff.status;
      ran = true;
    }
    // A conflict leaves the file alone and counts as done (status stays 1 for the single-file rule).
  }

  if (ff.preview_impossible) preview_unavailable.store(1);
  // Tried again alone on one thread once the other files are done, unless it ran so already.
  last_wants_retry = memory_failed && !budget::alone() &&
                     !((flags.single_file || flags.worker_count <= 1) && flags.thread_count <= 1);
  if (ff.status != 0) {
    if (flags.single_file && !last_wants_retry) exit_two_flag.store(1);
    return result;
  }
  // A rewrite leaves the record on the new file.
  const bool replaced = platform::replaced_since(source, identity);
  if (ran && flags.restore_time && replaced) {
    // A change the options asked for is written even when not smaller: a new file all the same.
    platform::restore_source_mtime(source, identity.mtime);  // failure ignored
  }
  return result;
}

