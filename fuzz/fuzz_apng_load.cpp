// The APNG frame loader over arbitrary files: every frame it delivers must be a whole canvas;
// anything else fails the file. What it delivers (when small) is written again as an animation
// and read back, and so is the source less what any strip level drops, which must show the same
// frames.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_loader_testing.h"
#include "core/apng/apng_writer_testing.h"
#include "core/apng/frame_reductions.h"

namespace {

// In $TMPDIR or /tmp (scripts/test.sh gives each target a folder of its own there).
std::string scratch(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

// The loader and the writer work on files: one input and one output name for the whole run,
// both removed again after every input.
const std::string& input_file() {
  static const std::string path = scratch("fuzz-apng-in");
  return path;
}
const std::string& output_file() {
  static const std::string path = scratch("fuzz-apng-out");
  return path;
}

int check(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  unlink(input_file().c_str());
  unlink(output_file().c_str());
  return 0;
}

namespace {

int check(const uint8_t* data, size_t size) {
  const std::string& in = input_file();
  const std::string& out = output_file();
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  std::vector<FrameImage> frames;
  uint32_t plays = 0;
  apng_source_chunks chunks;
  const int32_t result = load_apng_frames(in, frames, &plays, nullptr, &chunks);
  if (result == apng_load_failed) {
    if (!frames.empty()) __builtin_trap();
    return 0;
  }
  // The round trips are for small animations: large seeds would spend the time limit in the
  // compressor.
  if (uint64_t(frames[0].width) * frames[0].height * frames.size() > 65536) return 0;
  for (int keep = 0; keep < 8; ++keep) {
    apng_kept_kinds kinds;
    kinds.profile = keep & 1;
    kinds.text = keep & 2;
    kinds.coding_points = keep & 4;
    const std::vector<unsigned char> stripped = stripped_animation(chunks, kinds);
    FILE* s = fopen(out.c_str(), "wb");
    if (!s) return 0;
    const bool written = fwrite(stripped.data(), 1, stripped.size(), s) == stripped.size();
    if (fclose(s) != 0 || !written) return 0;
    std::vector<FrameImage> again;
    if (load_apng_frames(out, again, nullptr) != result || again.size() != frames.size()) __builtin_trap();
    for (size_t i = 0; i < frames.size(); ++i)
      if (again[i].byte_size() != frames[i].byte_size() || again[i].delay_num != frames[i].delay_num ||
          again[i].delay_den != frames[i].delay_den ||
          !std::equal(frames[i].pixels(), frames[i].pixels() + frames[i].byte_size(), again[i].pixels()))
        __builtin_trap();
  }
  std::vector<ReducedFrame> reduced(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameImage& a = frames[i];
    if (a.width != frames[0].width || a.height != frames[0].height || a.bytes_per_pixel != 4 || !a.pixels())
      __builtin_trap();
    if (!reduced[i].allocate(a.width, a.height, 4)) return 0;
    std::copy(a.pixels(), a.pixels() + a.byte_size(), reduced[i].pixels());
    reduced[i].colour_type = 6;
    reduced[i].delay_num = a.delay_num;
    reduced[i].delay_den = a.delay_den;
  }
  for (ReducedFrame& r : reduced) clear_transparent_colour(r);
  merge_identical_frames(reduced, result == apng_load_default_hidden ? 1 : 0);
  reduce_frame_colours(reduced);
  choose_transparent_key(reduced);
  file_flags ff{};
  ff.png_effort = 0;
  ff.thread_count = 1;
  if (write_apng(out, reduced, plays, result == apng_load_default_hidden, &ff, apng_writer_options()) != 0) return 0;
  std::vector<FrameImage> again;
  if (load_apng_frames(out, again, nullptr) == apng_load_failed || again.size() != reduced.size()) __builtin_trap();
  return 0;
}

}  // namespace
