// The run's memory budget through the front end, set small through the test hook: files wait for
// each other and change no result, the holding never passes the budget unless one file alone needs
// more (that file then runs alone), and a file that changed while it waited is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <new>
#include <thread>

#include "core/apng/optimize_apng.h"
#include "core/budget/memory_budget.h"
#include "core/budget/memory_budget_testing.h"
#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "core/png/optimize_png.h"
#include "core/png/png_analysis.h"
#include "libs/data/png/mirnpng.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;

// Still PNGs (colour, grey, RGBA), an animation and JPEGs (sequential, progressive).
const char* const kImages[] = {"png/pil_hopper.png",      "png/pil_uncompressed_l.png", "png/pil_pil123rgba.png",
                               "png/pil_transparent.png", "apng/maneki-neko.png",       "jpeg/tower_444.jpg",
                               "jpeg/progressive_test.jpg"};

bool is_jpeg(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0; }

// Three copies of every image, so that there are more files than workers; contents by name.
struct image_folder {
  tarno_test::temp_dir td;
  std::map<std::string, bytes> files;

  image_folder() {
    for (int copy = 0; copy < 3; ++copy) {
      for (const std::string image : kImages) {
        const std::string name = std::to_string(copy) + "_" + image.substr(image.find('/') + 1);
        const bytes data = tarno_test::read_file(tarno_test::fixture(image));
        EXPECT_TRUE(tarno_test::write_file(td.file(name), data)) << name;
        files[name] = data;
      }
    }
  }

  std::map<std::string, bytes> now() const {
    std::map<std::string, bytes> out;
    for (const auto& f : files) out[f.first] = tarno_test::read_file(td.file(f.first));
    return out;
  }
};

// The need a batch run draws for a PNG file.
uint64_t estimate_of(const std::string& path) {
  default_flags df;
  set_default_flags(&df);
  const bytes source = tarno_test::read_file(path);
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(source.size()));
  mirnpng::State state;
  EXPECT_EQ(analyse_png(source, &state, &ff), 0u) << path;
  return ff.animated ? apng_memory_estimate(&ff) : png_memory_estimate(&ff);
}

// Runs tarno over `path` with a budget of `total` bytes (0: the run's own); the largest holding.
uint64_t run_with_budget(const std::string& path, uint64_t total, int* exit_code) {
  budget::testing::set_total_override(total);
  budget::testing::take_peak_in_use();
  const char* argv[] = {"tarno", path.c_str()};
  *exit_code = tarno_main(2, argv);
  budget::testing::set_total_override(0);
  EXPECT_EQ(budget::in_use(), 0u) << "a file kept its holding after the run";
  return budget::testing::take_peak_in_use();
}

TEST(BudgetRun, SmallBudgetsChangeNoResult) {
  image_folder reference;
  uint64_t smallest = UINT64_MAX, largest = 0;
  for (const auto& f : reference.files) {
    if (is_jpeg(f.first)) continue;  // small beside the PNGs: their estimates bound the run
    const uint64_t e = estimate_of(reference.td.file(f.first));
    smallest = std::min(smallest, e);
    largest = std::max(largest, e);
  }
  int code = -1;
  run_with_budget(reference.td.path, 0, &code);
  ASSERT_EQ(code, 0);
  const auto expected = reference.now();
  ASSERT_NE(expected, reference.files) << "nothing was optimised, so nothing is compared";

  // Room for the largest file, never for two.
  const uint64_t one_at_a_time = largest + largest / 4;
  ASSERT_LT(one_at_a_time, 2 * smallest);
  image_folder one;
  const uint64_t peak = run_with_budget(one.td.path, one_at_a_time, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(one.now(), expected);
  EXPECT_LE(peak, one_at_a_time);
  EXPECT_GE(peak, smallest);

  // Every file needs more than the whole budget: each runs alone, and all get through.
  image_folder alone;
  const uint64_t peak_alone = run_with_budget(alone.td.path, 1 << 20, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(alone.now(), expected);
  EXPECT_LE(peak_alone, largest) << "two files held the budget at once";
}

// A road that throws after drawing on the budget: the file fails, and its holding goes back so
// the next file does not wait for it.
void reserve_and_throw(platform::source_file&, file_flags* ff) {
  budget::reserve(ff, 800);
  throw std::bad_alloc();
}

TEST(BudgetRun, ARoadThatThrowsGivesItsHoldingBack) {
  tarno_test::temp_dir td;
  const std::string path = td.file("a.png");
  const bytes source = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  ASSERT_TRUE(tarno_test::write_file(path, source));
  budget::set_total(1000);
  set_pipelines(reserve_and_throw, nullptr);
  default_flags df;
  set_default_flags(&df);
  EXPECT_EQ(process_file(path, df), 1);
  set_pipelines(nullptr, nullptr);
  EXPECT_EQ(budget::in_use(), 0u);
  budget::holding next;
  EXPECT_TRUE(budget::try_reserve(&next, 1000)) << "the next file would wait for a holding nobody has";
  budget::release(&next);
  budget::set_total(0);
  EXPECT_EQ(tarno_test::read_file(path), source);
}

TEST(BudgetRun, AFileChangedWhileItWaitedIsLeftAlone) {
  tarno_test::temp_dir td;
  const std::string path = td.file("a.png");
  ASSERT_TRUE(tarno_test::write_file(path, tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"))));
  const bytes replacement = tarno_test::read_file(tarno_test::fixture("png/pil_pil123rgba.png"));

  // The test holds the whole budget, so the file has to wait for it.
  const uint64_t total = uint64_t(1) << 30;
  budget::testing::set_total_override(total);
  budget::set_total(total);
  budget::holding mine;
  budget::reserve(&mine, total);
  int code = -1;
  std::thread run([&] {
    const char* argv[] = {"tarno", path.c_str()};
    code = tarno_main(2, argv);
  });
  for (int i = 0; i < 20000 && budget::testing::waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(budget::testing::waiting(), 1u);
  ASSERT_TRUE(tarno_test::write_file(path, replacement));
  budget::release(&mine);
  run.join();
  budget::testing::set_total_override(0);
  EXPECT_EQ(code, 2);  // the only file of the run failed
  EXPECT_EQ(tarno_test::read_file(path), replacement);
}

}  // namespace
