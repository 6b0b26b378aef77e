// The optimal hook's parameters travel with each state: encodes on several threads at once, each
// with its own parameters, give the bytes they give alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "core/png/png_backends.h"
#include "core/png/tests/backends_test_images.h"

namespace {

using backends_test::bytes;
using backends_test::image;

struct job {
  const image* im;
  MirnPNGCompressSettings settings;  // copied into each encoding state
};

bytes encode_job(const job& j) {
  mirnpng::State st;
  st.encoder.compression = j.settings;
  bytes png;
  if (backends_test::encode_with(st, *j.im, png) != 0) png.clear();
  return png;
}

TEST(DeflateHooksThreads, ConcurrentEncodesKeepTheirOwnParameters) {
  const std::vector<image> images = backends_test::image_table();
  std::vector<job> jobs;
  const optimal_hook_params params[] = {{5, 2, 1, 0}, {5, 2, 1, 1}, {2, 1, 1, 0}, {5, 3, 3, 0}, {7, 1, 2, 1}};
  for (size_t i = 0; i < images.size(); ++i) {
    for (const optimal_hook_params& p : params) {
      MirnPNGCompressSettings s{2, deflate_hook_optimal, pack_optimal_hook_context(p)};
      jobs.push_back({&images[i], s});
    }
    // A back end chosen the way the optimiser chooses it, on a record of its own.
    default_flags df;
    set_default_flags(&df);
    file_flags ff;
    make_file_flags(&ff, df, 1000);
    ff.thread_count = uint8_t(1 + i % 3);
    ff.pixel_count = images[i].width * images[i].height;
    mirnpng::State chooser;
    set_optimal_backend(int(4 + i % 3), int(1 + i % 2), &chooser, &ff);
    jobs.push_back({&images[i], chooser.encoder.compression});
    set_deflate_backend(i % 2 ? 89 : 7, &chooser, &ff);
    jobs.push_back({&images[i], chooser.encoder.compression});
  }

  std::vector<bytes> expected;
  for (const job& j : jobs) {
    expected.push_back(encode_job(j));
    ASSERT_FALSE(expected.back().empty());
  }

  const unsigned workers = 6;
  std::vector<std::vector<bytes>> got(workers, std::vector<bytes>(jobs.size()));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      // Each worker walks the jobs in its own order, so different parameters overlap.
      for (size_t k = 0; k < jobs.size(); ++k) {
        const size_t rotated = (k + w * 5) % jobs.size();
        const size_t idx = w % 2 ? jobs.size() - 1 - rotated : rotated;
        got[w][idx] = encode_job(jobs[idx]);
      }
    });
  go = true;
  for (std::thread& t : threads) t.join();

  for (unsigned w = 0; w < workers; ++w)
    for (size_t i = 0; i < jobs.size(); ++i)
      EXPECT_TRUE(got[w][i] == expected[i]) << "worker " << w << ", job " << i << " (" << jobs[i].im->name << ")";
}

}  // namespace
