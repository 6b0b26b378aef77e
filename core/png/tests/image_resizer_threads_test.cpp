// Several file workers resize at once: each resizer is its own, with nothing shared between them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/png/image_resizer.h"
#include "core/png/tests/resize_judge.h"

namespace {

using resize_judge::bytes;

bytes resized(const bytes& src, int w, int h, int e, int dw, int dh) {
  bytes out(size_t(dw) * size_t(dh) * size_t(e));
  ImageResizer r;
  r.resize(src.data(), w, h, 0, out.data(), dw, dh, 0, e);
  return out;
}

// Serial results come first. Each of three rounds then starts one thread per job, each building
// its own ImageResizer inside resized; jobs 0 and 1 are identical, so two threads resize the same
// sizes at once.
TEST(ImageResizerThreads, ConcurrentResizesMatchSerialOnes) {
  struct Job { int w, h, e, dw, dh; };
  const Job jobs[] = {{400, 300, 4, 130, 97}, {400, 300, 4, 130, 97}, {333, 222, 3, 100, 67},
                      {250, 500, 1, 40, 80}, {300, 300, 2, 299, 150}, {512, 384, 4, 256, 192}};
  const size_t n = std::size(jobs);
  std::vector<bytes> sources, expect(n), got(n);
  for (size_t i = 0; i < n; ++i) {
    sources.push_back(resize_judge::smooth_image(jobs[i].w, jobs[i].h, jobs[i].e));
    expect[i] = resized(sources[i], jobs[i].w, jobs[i].h, jobs[i].e, jobs[i].dw, jobs[i].dh);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < n; ++i)
      workers.emplace_back([&, i] {
        const Job& j = jobs[i];
        got[i] = resized(sources[i], j.w, j.h, j.e, j.dw, j.dh);
      });
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], expect[i]) << "job " << i << ", round " << round;
  }
}

}  // namespace
