// The whole animated PNG pipeline over the corpus's animated PNGs and the generated fixture table,
// judged by apngdis (frames composed by an independent program), a chunk walk and pngcheck.
#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/apng/tests/pipeline/pipeline_support.h"

namespace {

using namespace apng_pipeline;
using tarno_test::read_file;
using tarno_test::write_file;

// Damaged or non-conforming animations (sequence numbers, frame counts that disagree with acTL,
// frames without data, repeated control chunks) and 16-bit animations, which lossless mode does
// not scale: all left byte-identical with status 1.
const std::set<std::string> lossless_refusals = {
    "chunk_multi_actl.png",       "chunk_no_fctl.png",          "chunk_repeat_fctl.png",
    "chunk_no_fdat.png",          "sequence_fdat_fctl.png",     "sequence_gap.png",
    "sequence_reorder.png",       "sequence_reorder_chunk.png", "sequence_repeat.png",
    "sequence_repeat_chunk.png",  "sequence_start.png",         "syntax_num_frames_high.png",
    "syntax_num_frames_invalid.png", "syntax_num_frames_low.png", "syntax_num_frames_zero.png",
    "syntax_num_frames_zero_default.png", "mode_16bit.png",     "rgba16_3frames.png",
    "rgba16.png",                 "grey16.png"};
// Matches lossless_refusals without the four 16-bit files, because automatic mode scales those and
// only damaged animations are refused.
const std::set<std::string> damaged = {
    "chunk_multi_actl.png",       "chunk_no_fctl.png",          "chunk_repeat_fctl.png",
    "chunk_no_fdat.png",          "sequence_fdat_fctl.png",     "sequence_gap.png",
    "sequence_reorder.png",       "sequence_reorder_chunk.png", "sequence_repeat.png",
    "sequence_repeat_chunk.png",  "sequence_start.png",         "syntax_num_frames_high.png",
    "syntax_num_frames_invalid.png", "syntax_num_frames_low.png", "syntax_num_frames_zero.png",
    "syntax_num_frames_zero_default.png"};

// Collects the corpus animations and the generated fixtures once per test. Every pipeline run's
// temporary files go to an empty folder of its own, so leftovers can be detected.
class ApngPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNO_NEEDS_CORPUS();
    // corpus_ must be non-empty: TheProgramFails... derives the pillow folder from its first path.
    corpus_ = corpus_apngs();
    ASSERT_FALSE(corpus_.empty()) << "no animated PNG in the corpus";
    fixtures_ = make_fixtures(fixture_dir_.file("fixtures"));
    ASSERT_FALSE(fixtures_.empty()) << "the fixture script wrote nothing";
    // LOCALAPPDATA points the pipeline's temporary folder into app_data_, so TearDown can check
    // that every run removed its temporary files.
    setenv("LOCALAPPDATA", app_data_.path.c_str(), 1);
  }
  void TearDown() override {
    // The emptiness check and unsetenv are skipped when app_data_ has no path.
    if (!app_data_.path.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(app_data_.path)) << "temporary files left behind";
      unsetenv("LOCALAPPDATA");
    }
  }
  // Corpus files come first, then fixtures, and each test covers both.
  std::vector<std::string> all() const {
    std::vector<std::string> files = corpus_;
    files.insert(files.end(), fixtures_.begin(), fixtures_.end());
    return files;
  }

  // Runs the pipeline on a copy. With `always_replace` the copy is replaced whatever the result's
  // size, so that every result can be judged. Returns the status; the result is in `out_path`.
  uint8_t run(const std::string& source, const std::string& out_path, bool lossless, uint8_t process_level,
              bool always_replace, uint32_t* result_size = nullptr) {
    // The source is copied to out_path first, so the pipeline only ever changes the copy and the
    // source stays available for comparison.
    write_file(out_path, read_file(source));
    file_flags ff = flags_for(out_path, lossless, process_level);
    // The pipeline replaces a file only with a result smaller than original_size. The largest
    // 32-bit value therefore forces replacement, so even a bigger result can be judged.
    if (always_replace) ff.original_size = 0xFFFFFFFFu;
    std::vector<unsigned char> work;
    const uint8_t status = optimize_apng(out_path, work, &ff);
    // The work buffer must be handed back empty after every run, whatever the outcome.
    EXPECT_TRUE(work.empty());
    // The returned status must match the one written into the flags.
    EXPECT_EQ(status, ff.status);
    if (result_size) *result_size = ff.new_size;
    return status;
  }

  std::vector<std::string> corpus_, fixtures_;
  tarno_test::temp_dir fixture_dir_, work_dir_, app_data_;
};

TEST_F(ApngPipeline, LosslessKeepsEveryFrameAndTheTimeline) {
  uint64_t source_total = 0, result_total = 0;
  int judged = 0;
  for (const std::string& source : all()) {
    const std::string name = base_name(source);
    SCOPED_TRACE(name);
    const std::string out = work_dir_.file("lossless-" + name);
    // Lossless mode, process level 4, replacing whatever the size.
    const uint8_t status = run(source, out, true, 4, true);
    if (lossless_refusals.count(name)) {
      EXPECT_EQ(status, 1);
      // A refused file must be left byte-identical to the source.
      EXPECT_EQ(read_file(out), read_file(source));
      continue;
    }
    ASSERT_EQ(status, 0);
    ++judged;
    EXPECT_EQ(judge("structure", out), "");
    EXPECT_EQ(judge("same", source, out), "");
    const size_t before = read_file(source).size(), after = read_file(out).size();
    source_total += before;
    // Because replacement was forced, a result larger than its source is counted at the source's
    // size. The total is then what the replace-only-smaller rule would keep, e.g. 900 before and
    // 950 after adds 900.
    result_total += after < before ? after : before;
  }
  EXPECT_GT(judged, 0);
  printf("lossless: %d files, %llu bytes before, %llu after\n", judged, (unsigned long long)source_total,
         (unsigned long long)result_total);
}

TEST_F(ApngPipeline, OnlyASmallerResultReplacesTheSource) {
  for (const std::string& source : all()) {
    const std::string name = base_name(source);
    SCOPED_TRACE(name);
    const std::string out = work_dir_.file("sized-" + name);
    uint32_t result_size = 0;
    // always_replace is false, so the real original_size decides, and result_size receives
    // ff.new_size.
    const uint8_t status = run(source, out, true, 4, false, &result_size);
    const std::vector<unsigned char> before = read_file(source), after = read_file(out);
    // A failure, or a result not strictly smaller, must leave the copy as it was. Otherwise the
    // file on disk must be exactly the reported size.
    if (status != 0 || result_size >= before.size()) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.size(), result_size);
      EXPECT_LT(after.size(), before.size());
    }
  }
}

TEST_F(ApngPipeline, AutomaticModeKeepsTheDurations) {
  for (const std::string& source : all()) {
    const std::string name = base_name(source);
    SCOPED_TRACE(name);
    const std::string out = work_dir_.file("auto-" + name);
    // Automatic (lossy) mode: pixels may change, so the result is judged by its timeline and not
    // by "same".
    const uint8_t status = run(source, out, false, 4, true);
    if (damaged.count(name)) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(read_file(out), read_file(source));
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(judge("structure", out), "");
    EXPECT_EQ(judge("durations", source, out), "");
  }
}

// Levels 4 and 1 must give the same status and byte-identical output for every file.
TEST_F(ApngPipeline, ProcessLevelsGiveTheSameBytes) {
  for (const std::string& source : all()) {
    const std::string name = base_name(source);
    SCOPED_TRACE(name);
    const std::string four = work_dir_.file("p4-" + name), one = work_dir_.file("p1-" + name);
    const uint8_t s4 = run(source, four, true, 4, true);
    const uint8_t s1 = run(source, one, true, 1, true);
    EXPECT_EQ(s4, s1);
    EXPECT_EQ(read_file(four), read_file(one));
  }
}

// Through the program itself: a damaged animation (truncated, fcTL followed by fcTL, a bad CRC)
// or a 16-bit one under "-lossless" fails its single-file run with exit code 2 and stays as it was;
// an intact one succeeds.
TEST_F(ApngPipeline, TheProgramFailsDamagedAnimationsAndLeavesThemAlone) {
  const std::string exe = tarno_test::binary_dir() + "/bin/tarno";
  // Keeps the corpus path up to and including "/apng/" (6 characters) and adds "pillow/", e.g.
  // ".../apng/a/b.png" becomes ".../apng/pillow/".
  const std::string pillow = corpus_.front().substr(0, corpus_.front().find("/apng/") + 6) + "pillow/";
  const bytes good = read_file(pillow + "dispose_op_none.png");
  ASSERT_FALSE(good.empty());
  // Drops the last 40 bytes: the 12-byte IEND and 28 bytes of the chunk before it.
  bytes truncated(good.begin(), good.begin() + good.size() - 40);
  bytes bad_crc = good;
  // Skipping the 12-byte IEND and the 4-byte CRC puts this byte 4 bytes before the end of the
  // chunk's data, so the stored CRC no longer matches.
  bad_crc[bad_crc.size() - 20] ^= 0x10;  // inside the last frame's data
  struct {
    const char* name;
    bytes file;
    int exit_code;
  } cases[] = {
      {"truncated", truncated, 2},
      {"fcTL followed by fcTL", read_file(pillow + "chunk_repeat_fctl.png"), 2},
      {"bad CRC", bad_crc, 2},
      {"16-bit", read_file(pillow + "mode_16bit.png"), 2},
      {"intact", good, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const std::string path = work_dir_.file(std::string("cli-") + c.name + ".png");
    write_file(path, c.file);
    // Paths are single-quoted for the shell. A failed single-file run exits with 2.
    const int code = tarno_test::run_command("'" + exe + "' -lossless '" + path + "'");
    EXPECT_EQ(code, c.exit_code);
    if (c.exit_code != 0) {
      EXPECT_EQ(read_file(path), c.file);
    } else {
      // A success may keep the file as it was or shrink it, but it never grows it.
      EXPECT_LE(read_file(path).size(), c.file.size());
    }
  }
}

}  // namespace
