/*
 * Checks the flag helpers from core/flags.h: the run-wide defaults from set_default_flags, the
 * thread and worker counts that validate_flags settles, and the per-file flags that
 * make_file_flags builds from a default_flags value. Each test starts from a freshly defaulted
 * struct made by defaults(), changes a few fields and compares the result. The reconcile tests
 * first build file flags with make_file_flags, then overwrite the findings from the table row
 * before calling reconcile_alpha_flag or reconcile_metadata_flags. Their rows therefore record how
 * findings about an image override the starting per-file values.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Returns flags filled only by set_default_flags, so every test begins from the same baseline
// whatever earlier tests changed.
default_flags defaults() {
  default_flags df;
  set_default_flags(&df);
  return df;
}

TEST(DefaultFlags, Defaults) {
  default_flags df = defaults();
  EXPECT_EQ(df.png_enabled, 1);
  EXPECT_EQ(df.jpeg_enabled, 1);
  EXPECT_EQ(df.not_quiet, 1);
  EXPECT_EQ(df.process_level, 4);
  EXPECT_EQ(df.png_effort, 255);
  EXPECT_EQ(df.jpeg_effort, 255);
  EXPECT_EQ(df.mode, 0);
  EXPECT_EQ(df.quality, 90);
  EXPECT_EQ(df.quality_is_default, 1);
  EXPECT_EQ(df.resize_target, 0);
  EXPECT_EQ(df.strip_level, 1);
  // The default thread count depends on the processors of the machine running the test, so only
  // its range, 2 to 32, is checked.
  EXPECT_GE(df.thread_count, 2);
  EXPECT_LE(df.thread_count, 32);
}

// Each row feeds a processor count through thread_count_for_processors and sets a process level,
// then validate_flags settles both counts. The rows show level 4 keeps workers equal to threads (8
// processors give 8 and 8), level 3 caps workers at 2, level 2 at 1, and levels 1 and 0 force one
// thread and one worker. Fewer than 2 processors still give 2 threads, and 48 give 32.
TEST(DefaultFlags, ThreadAndWorkerCounts) {
  struct row {
    unsigned processors;
    uint8_t level;
    uint8_t threads, workers;
  } rows[] = {
      {0, 4, 2, 2},   {1, 4, 2, 2},   {8, 4, 8, 8},  {32, 4, 32, 32}, {48, 4, 32, 32},
      {8, 3, 8, 2},   {1, 3, 2, 2},   {8, 2, 8, 1},  {8, 1, 1, 1},    {48, 0, 1, 1},
  };
  for (const row& r : rows) {
    default_flags df = defaults();
    df.thread_count = thread_count_for_processors(r.processors);
    df.process_level = r.level;
    EXPECT_EQ(validate_flags(&df), 0);
    EXPECT_EQ(df.thread_count, r.threads) << r.processors << " processors, level " << int(r.level);
    EXPECT_EQ(df.worker_count, r.workers) << r.processors << " processors, level " << int(r.level);
  }
}

// Lossless mode passes with the default quality, but validate_flags returns non-zero once quality
// is marked as set; leaving lossless mode makes that same quality valid again.
TEST(DefaultFlags, LosslessExcludesExplicitQuality) {
  default_flags df = defaults();
  df.mode = 1;
  EXPECT_EQ(validate_flags(&df), 0) << "lossless alone keeps the default quality";
  df.quality_is_default = 0;
  EXPECT_NE(validate_flags(&df), 0);
  df.mode = 0;
  EXPECT_EQ(validate_flags(&df), 0);
}

TEST(FileFlags, StartingValues) {
  default_flags df = defaults();
  df.preview = 1;
  df.mode = 1;
  df.quality = 300;  // only its low byte is carried
  df.no_alpha = 1;
  df.to_srgb = 1;
  df.flatten = 7;
  df.resize_target = 4096;
  df.rotate = 1;
  df.strip_level = 2;
  df.single_file = 1;
  df.thread_count = 5;
  file_flags ff;
  // The struct is filled with a non-zero pattern first, so every field checked below, including
  // the findings that must read zero, proves make_file_flags wrote it.
  std::memset(&ff, 0xAB, sizeof ff);
  make_file_flags(&ff, df, 123456);
  EXPECT_EQ(ff.preview, 1);
  EXPECT_EQ(ff.single_file, 1);
  EXPECT_EQ(ff.thread_count, 5);
  EXPECT_EQ(ff.optimal_threads, 5);
  EXPECT_EQ(ff.original_size, 123456u);
  // Both sizes start from the byte count passed to make_file_flags.
  EXPECT_EQ(ff.new_size, 123456u);
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.colour_type, 6);
  EXPECT_EQ(ff.mode, 1);
  EXPECT_EQ(ff.quality, 300 & 0xFF);
  EXPECT_EQ(ff.palette_size, 256);
  EXPECT_EQ(ff.optimal_level, 5);
  EXPECT_EQ(ff.optimal_iterations, 1);
  EXPECT_EQ(ff.pixel_threshold, 409600u);
  EXPECT_EQ(ff.colour_limit, 8192u);
  EXPECT_EQ(ff.diff_pair_limit, 72);
  EXPECT_EQ(ff.dct_scale, 1);
  EXPECT_EQ(ff.orientation, 1);
  EXPECT_EQ(ff.is_grey, 1);
  EXPECT_EQ(ff.clean_transparent, 1);
  EXPECT_EQ(ff.single_alpha, 1);
  EXPECT_EQ(ff.alpha_all_high, 1);
  EXPECT_EQ(ff.keep_icc, 1);
  EXPECT_EQ(ff.keep_exif, 1);
  // flatten was 7 in the defaults but arrives as 1, so the per-file copy holds it as a yes/no
  // value.
  EXPECT_EQ(ff.flatten, 1);
  EXPECT_EQ(ff.no_alpha, 1);
  EXPECT_EQ(ff.to_srgb, 1);
  EXPECT_EQ(ff.resize_target, 4096);
  EXPECT_EQ(ff.rotate, 1);
  EXPECT_EQ(ff.strip_level, 2);
  // Findings start clear, whatever the stack held.
  EXPECT_EQ(ff.width, 0u);
  EXPECT_EQ(ff.non_opaque_count, 0u);
  EXPECT_EQ(ff.size_ratio, 0.0f);
  EXPECT_EQ(ff.has_icc, 0);
  EXPECT_EQ(ff.force_write, 0);
}

// Each row sets alpha findings and options on fresh file flags and checks clean_transparent after
// reconcile_alpha_flag. The rows show -noalpha clears it first, then a tRNS length sets it, then
// soft alpha clears it. An opaque image without tRNS clears it, and otherwise the starting value
// stays.
TEST(FileFlags, ReconcileAlpha) {
  struct row {
    uint64_t non_opaque;
    uint16_t trns;
    uint8_t no_alpha, soft_alpha, start, expect;
  } rows[] = {
      {0, 0, 0, 0, 1, 0},   // opaque, no tRNS
      {0, 3, 0, 0, 1, 1},   // opaque with tRNS
      {0, 3, 1, 0, 1, 0},   // opaque with tRNS under -noalpha
      {10, 3, 1, 0, 1, 0},  // -noalpha wins over everything
      {10, 0, 0, 1, 1, 0},  // soft alpha keeps the colours
      {10, 3, 0, 1, 1, 1},  // tRNS wins over soft alpha
      {10, 0, 0, 0, 1, 1},  // neither: keeps its value
      {10, 0, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    file_flags ff;
    make_file_flags(&ff, defaults(), 100);
    ff.non_opaque_count = r.non_opaque;
    ff.trns_length = r.trns;
    ff.no_alpha = r.no_alpha;
    ff.soft_alpha = r.soft_alpha;
    ff.clean_transparent = r.start;
    reconcile_alpha_flag(&ff);
    EXPECT_EQ(ff.clean_transparent, r.expect) << r.non_opaque << " " << r.trns << " " << int(r.no_alpha) << " "
                                              << int(r.soft_alpha) << " " << int(r.start);
  }
}

// Each row sets profile, grey and transparency findings, with to_grey and flatten starting at 1,
// then checks six flags after reconcile_metadata_flags. The rows show keep_icc survives only with
// a profile, no -srgb and strip level 1, and -srgb is dropped without a profile. A grey image
// clears has_icc and to_grey and drops -srgb, while an opaque image clears flatten and
// single_alpha.
TEST(FileFlags, ReconcileMetadata) {
  struct row {
    const char* what;
    uint8_t has_icc, to_srgb, strip, is_grey;
    uint64_t non_opaque;
    uint8_t e_keep_icc, e_to_srgb, e_has_icc, e_to_grey, e_flatten, e_single_alpha;
  } rows[] = {
      {"no profile drops -srgb", 0, 1, 1, 0, 5, 0, 0, 0, 1, 1, 1},
      {"profile converted, not kept", 1, 1, 1, 0, 5, 0, 1, 1, 1, 1, 1},
      {"profile kept", 1, 0, 1, 0, 5, 1, 0, 1, 1, 1, 1},
      {"-strip drops profile", 1, 0, 2, 0, 5, 0, 0, 1, 1, 1, 1},
      {"grey image", 1, 1, 1, 1, 5, 0, 0, 0, 0, 1, 1},
      {"grey keeps its profile bytes", 1, 0, 1, 1, 5, 1, 0, 0, 0, 1, 1},
      {"opaque image", 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0},
  };
  for (const row& r : rows) {
    file_flags ff;
    make_file_flags(&ff, defaults(), 100);
    ff.has_icc = r.has_icc;
    ff.to_srgb = r.to_srgb;
    ff.strip_level = r.strip;
    ff.is_grey = r.is_grey;
    ff.to_grey = 1;
    ff.flatten = 1;
    ff.non_opaque_count = r.non_opaque;
    reconcile_metadata_flags(&ff);
    EXPECT_EQ(ff.keep_icc, r.e_keep_icc) << r.what;
    EXPECT_EQ(ff.to_srgb, r.e_to_srgb) << r.what;
    EXPECT_EQ(ff.has_icc, r.e_has_icc) << r.what;
    EXPECT_EQ(ff.to_grey, r.e_to_grey) << r.what;
    EXPECT_EQ(ff.flatten, r.e_flatten) << r.what;
    EXPECT_EQ(ff.single_alpha, r.e_single_alpha) << r.what;
  }
}

}  // namespace
