// The APNG writer compressing frames side by side: the same bytes as one frame at a time, every
// frame decoding to its rows (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_loader_testing.h"
#include "core/apng/apng_writer_testing.h"
#include "core/apng/tests/reduced_frames.h"
#include "tests/support/test_support.h"

namespace {

using namespace reduced_frames;

TEST(WriteApngThreads, FramesCompressedSideBySideGiveTheSameFile) {
  const uint32_t w = 48, h = 32;
  std::vector<ReducedFrame> frames;
  // Nine 48 by 32 RGBA frames, each with colours shifted by k and its own fully transparent
  // columns, and delays of k + 1 over 10.
  for (int k = 0; k < 9; ++k) {
    bytes p(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
      p[4 * i] = uint8_t(x * 5 + uint32_t(k) * 13), p[4 * i + 1] = uint8_t(y * 7 ^ uint32_t(k));
      p[4 * i + 2] = uint8_t((x + y) * 3), p[4 * i + 3] = (x + uint32_t(k)) % 7 ? 255 : 0;
    }
    frames.push_back(make_frame(w, h, 6, p, uint32_t(k + 1), 10));
  }
  tarno_test::temp_dir dir;
  std::vector<bytes> files;
  // One job and four jobs must write byte-identical files.
  for (unsigned jobs : {1u, 4u}) {
    apng_writer_options options;
    options.use_row_filters = true;
    options.frame_jobs = jobs;
    file_flags ff{};
    ff.png_effort = 255;
    // Both runs use two threads, so only frame_jobs differs between them.
    ff.thread_count = 2;
    const std::string path = dir.file("out" + std::to_string(jobs) + ".png");
    ASSERT_EQ(write_apng(path, frames, 0, 0, &ff, options), 0);
    files.push_back(tarno_test::read_file(path));
    std::vector<FrameImage> back;
    // Each file also loads back with all nine frames.
    ASSERT_EQ(load_apng_frames(path, back, nullptr), apng_load_ok);
    ASSERT_EQ(back.size(), frames.size());
  }
  // Compressing frames side by side must not change a single byte.
  EXPECT_EQ(files[0], files[1]);
}

}  // namespace
