// The memory a JPEG's road asks for, known from its header: drawn from the run's budget before the
// road allocates, and a header that cannot be honest refused.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/budget/memory_budget.h"
#include "core/budget/memory_budget_testing.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"
#include "platform/platform.h"

using namespace tarno_test;

namespace {

struct header_reader {
  jpeg_error_trap trap;
  jpeg_decompress_struct d;
  bool ok = false;
  explicit header_reader(const bytes& data) {
    init_jpeg_error_trap(&trap, transcode_error_exit);
    d.err = &trap.mgr;
    jpeg_create_decompress(&d);
    if (setjmp(trap.jump)) return;
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    ok = jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK;
  }
  ~header_reader() { jpeg_destroy_decompress(&d); }
};

// A road's flags as the pipeline hands them over: with the file's budget holding.
void as_the_pipeline_hands_it(file_flags* ff, budget::holding* held) { ff->budget_holding = held; }

size_t find_segment(const bytes& d, int marker) {
  for (size_t p = 2; p + 4 <= d.size() && d[p] == 0xFF; p += 2 + (size_t(d[p + 2]) << 8 | d[p + 3]))
    if (d[p + 1] == marker) return p;
  return 0;
}

bytes with_size(bytes d, int sof_marker, unsigned w, unsigned h) {
  const size_t p = find_segment(d, sof_marker);
  d[p + 5] = uint8_t(h >> 8);
  d[p + 6] = uint8_t(h);
  d[p + 7] = uint8_t(w >> 8);
  d[p + 8] = uint8_t(w);
  return d;
}

// The leanest genuine baseline files, flat pictures with optimised tables, spend a little over
// two bits on a block: they pass. The same header declaring a few more blocks than their data
// can hold does not; a progressive header is never judged by its size.
TEST(JpegMemory, HonestHeaderBound) {
  temp_dir dir;
  for (int components : {1, 3}) {
    const int w = 2048, h = 1024;
    const bytes flat(size_t(w) * h * components, 128);
    bytes lean = lossy_fixture::encode(flat, w, h, 90, components == 3, false, components);
    // Optimised tables give one-bit codes to the only symbols a flat picture uses.
    const std::string f = dir.file("lean.jpg");
    write_file(f, lean);
    ASSERT_EQ(run_command("jpegtran -optimize -outfile '" + f + "' '" + f + "'"), 0);
    lean = read_file(f);
    const uint64_t blocks = components == 3 ? uint64_t(w / 8) * (h / 8) * 3 / 2 : uint64_t(w / 8) * (h / 8);
    EXPECT_LT(double(lean.size()) * 8 / double(blocks), 2.2) << components;
    {
      header_reader r(lean);
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(jpeg_header_can_be_honest(&r.d, lean.size())) << components;
    }
    file_flags ff = jpeg_test::lossless_flags(f);
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0) << components;

    const bytes taller = with_size(lean, 0xC0, w, h + 256);
    header_reader r(taller);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(jpeg_header_can_be_honest(&r.d, taller.size())) << components;
  }
  const bytes progressive = read_file(fixture("jpeg/progressive_test.jpg"));
  const bytes huge = with_size(progressive, 0xC2, 30000, 30000);
  header_reader r(huge);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(jpeg_header_can_be_honest(&r.d, huge.size()));
  // Its coefficients alone take gigabytes, whatever the file's size: the road asks for them.
  file_flags ff = jpeg_test::lossless_flags(fixture("jpeg/progressive_test.jpg"));
  EXPECT_GT(jpeg_memory_estimate(&r.d, huge.size(), &ff, jpeg_step::lossless), uint64_t(2) << 30);
}

// Each road draws its estimate from the run's budget, and the estimate covers what the road keeps
// of the whole image: the coefficients on the lossless road, pixels and encoder blocks on the
// lossy one (here 512 x 512, 4:4:4).
TEST(JpegMemory, RoadsDrawTheirNeedFromTheBudget) {
  budget::set_total(uint64_t(1) << 40);
  temp_dir dir;
  const std::string src = fixture("jpeg/tower_444.jpg");
  const uint64_t coefficients = uint64_t(512 / 8) * (512 / 8) * 3 * 128;
  struct row {
    const char* what;
    bool lossless;
    uint64_t at_least;
  } rows[] = {{"lossless", true, coefficients}, {"lossy", false, 512 * 512 * 3 + coefficients}};
  for (const row& r : rows) {
    const std::string f = jpeg_test::copy_to(dir, src, "t.jpg");
    file_flags ff = r.lossless ? jpeg_test::lossless_flags(f) : lossy_fixture::lossy_flags(f);
    budget::holding held;
    ff.budget_holding = &held;
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0) << r.what;
    EXPECT_GE(budget::held(&held), r.at_least) << r.what;
    EXPECT_LT(budget::held(&held), 2 * r.at_least + (uint64_t(8) << 20)) << r.what;
    EXPECT_EQ(budget::in_use(), budget::held(&held)) << r.what;
    budget::release(&ff);
  }
  budget::set_total(0);
}

// Bytes resident in this process now.
uint64_t resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (!f) return 0;
  const int n = fscanf(f, "%lu %lu", &pages, &resident);
  fclose(f);
  return n == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGE_SIZE)) : 0;
}

// The lossless road that has to wait for the budget holds none of the source's bytes meanwhile;
// it reads them again afterwards, and a file that changed while it waited is left alone.
TEST(JpegMemory, LosslessRoadWaitsWithoutItsSource) {
  // Large blocks go straight back to the system when freed, so that what is held shows.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  temp_dir dir;
  const std::string path = dir.file("g.jpg");
  // One component (the inspection decodes nothing) with 24 MB of padding after its image.
  const int w = 512, h = 512;
  bytes grey_px(size_t(w) * h);
  for (size_t i = 0; i < grey_px.size(); ++i) grey_px[i] = uint8_t(i * 2654435761u >> 24);
  bytes source = lossy_fixture::encode(grey_px, w, h, 90, false, false, 1);
  ASSERT_FALSE(source.empty());
  source.resize(source.size() + (size_t(24) << 20), 0);
  ASSERT_TRUE(write_file(path, source));
  const bytes replacement = read_file(fixture("jpeg/hopper.jpg"));

  file_flags ff = jpeg_test::lossless_flags(path);
  budget::holding held;
  as_the_pipeline_hands_it(&ff, &held);
  header_reader r(source);
  ASSERT_TRUE(r.ok);
  const uint64_t inspect = jpeg_memory_estimate(&r.d, source.size(), &ff, jpeg_step::inspect);
  const uint64_t lossless = jpeg_memory_estimate(&r.d, source.size(), &ff, jpeg_step::lossless);
  ASSERT_GT(lossless, inspect + 3 * source.size());

  // The test holds all but the inspection's need: the transcode has to wait.
  const uint64_t total = uint64_t(1) << 30;
  budget::set_total(total);
  budget::holding mine;
  budget::reserve(&mine, total - inspect);
  [[maybe_unused]] const uint64_t before = resident_bytes();
  std::thread run([&] { optimize_jpeg(path, &ff); });
  for (int i = 0; i < 20000 && budget::testing::waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(budget::testing::waiting(), 1u);
#ifndef __SANITIZE_ADDRESS__  // its allocator keeps freed blocks for a while
  EXPECT_LT(resident_bytes(), before + source.size() / 2) << "the source's bytes are held while waiting";
#endif
  ASSERT_TRUE(write_file(path, replacement));
  budget::release(&mine);
  run.join();
  EXPECT_EQ(ff.status, 1);
  EXPECT_EQ(read_file(path), replacement);
  budget::release(&ff);
  budget::set_total(0);
}

// The default road's lossless candidate, which would hold the source and the re-encode's bytes,
// does not wait for the budget holding them: it gives both up, waits, reads the source again and,
// where the re-encode is the smaller, makes it again. The result is the one of an unhindered run.
TEST(JpegMemory, DefaultRoadWaitsWithoutItsCandidates) {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  temp_dir dir;
  const std::string path = dir.file("g.jpg"), free_run = dir.file("free.jpg");
  // One component at quality 98 (the re-encode at 90 is the smaller) with 24 MB of padding.
  const int w = 512, h = 512;
  bytes grey_px(size_t(w) * h);
  for (size_t i = 0; i < grey_px.size(); ++i) grey_px[i] = uint8_t(96 + (i * 2654435761u >> 26));
  bytes source = lossy_fixture::encode(grey_px, w, h, 98, false, false, 1);
  ASSERT_FALSE(source.empty());
  source.resize(source.size() + (size_t(24) << 20), 0);
  ASSERT_TRUE(write_file(path, source));
  ASSERT_TRUE(write_file(free_run, source));
  file_flags unhindered = lossy_fixture::lossy_flags(free_run);
  optimize_jpeg(free_run, &unhindered);
  ASSERT_EQ(unhindered.status, 0);
  ASSERT_LT(read_file(free_run).size(), size_t(1) << 20) << "the padding goes";

  file_flags ff = lossy_fixture::lossy_flags(path);
  budget::holding held;
  as_the_pipeline_hands_it(&ff, &held);
  header_reader r(source);
  ASSERT_TRUE(r.ok);
  const uint64_t lossy = jpeg_memory_estimate(&r.d, source.size(), &ff, jpeg_step::lossy);
  const uint64_t lossless = jpeg_memory_estimate(&r.d, source.size(), &ff, jpeg_step::lossless);
  ASSERT_GT(lossless, lossy + (uint64_t(8) << 20));

  // Room for the re-encode, not for the lossless candidate.
  const uint64_t total = uint64_t(1) << 30;
  budget::set_total(total);
  budget::holding mine;
  budget::reserve(&mine, total - lossy - (uint64_t(4) << 20));
  [[maybe_unused]] const uint64_t before = resident_bytes();
  std::thread run([&] { optimize_jpeg(path, &ff); });
  for (int i = 0; i < 20000 && budget::testing::waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(budget::testing::waiting(), 1u);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(resident_bytes(), before + source.size() / 2) << "the source's bytes are held while waiting";
#endif
  budget::release(&mine);
  run.join();
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(read_file(path), read_file(free_run));
  EXPECT_NE(lossy_fixture::luma_table(read_file(path)), lossy_fixture::luma_table(source)) << "re-encoded";
  budget::release(&ff);
  budget::set_total(0);
}

}  // namespace
