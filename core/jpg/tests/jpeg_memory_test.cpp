// The memory a JPEG's road asks for, known from its header: drawn from the run's budget before the
// road allocates, and a header that cannot be honest refused.
#include <gtest/gtest.h>

#include "core/budget/memory_budget.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"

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
    optimize_jpeg(f, &ff);
    EXPECT_EQ(ff.status, 0) << r.what;
    EXPECT_GE(ff.budget_held, r.at_least) << r.what;
    EXPECT_LT(ff.budget_held, 2 * r.at_least + (uint64_t(8) << 20)) << r.what;
    EXPECT_EQ(budget::in_use(), ff.budget_held) << r.what;
    budget::release(&ff);
  }
  budget::set_total(0);
}

}  // namespace
