// optimize_apng on small built files: damaged input, the temporary file, replacement only by a
// smaller result, a hidden default image.
#include "core/apng/optimize_apng.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_loader_testing.h"
#include "core/apng/tests/apng_test_files.h"
#include "core/apng/tests/pipeline/pipeline_support.h"
#include "core/png/png_analysis.h"

namespace {

using namespace apng_files;
using apng_pipeline::flags_for;
using tarno_test::read_file;
using tarno_test::write_file;

class OptimizeApng : public ::testing::Test {
 protected:
  // Points the pipeline's temporary folder into app_data_, so that TearDown can check it was
  // emptied.
  void SetUp() override { setenv("LOCALAPPDATA", app_data_.path.c_str(), 1); }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(app_data_.path)) << "temporary files left behind";
    unsetenv("LOCALAPPDATA");
  }
  // Each call overwrites a.png. original_size replaces the computed size only when it is non-zero,
  // and result receives the file as it stands afterwards.
  uint8_t run(const bytes& file, bool lossless, bytes* result, file_flags* out_flags = nullptr,
              uint32_t original_size = 0) {
    const std::string path = dir_.file("a.png");
    write_file(path, file);
    file_flags ff = flags_for(path, lossless);
    if (original_size) ff.original_size = original_size;
    std::vector<unsigned char> work;
    const uint8_t status = optimize_apng(path, work, &ff);
    EXPECT_EQ(status, ff.status);
    EXPECT_TRUE(work.empty());
    *result = read_file(path);
    if (out_flags) *out_flags = ff;
    return status;
  }
  tarno_test::temp_dir dir_, app_data_;
};

// Two full 8x6 frames around a 3x2 frame at offset 1,1, so the animation has a sub-canvas frame.
std::vector<Frame> three_frames() {
  return {{8, 6, 0, 0, pattern(8, 6, 1, true)}, {3, 2, 1, 1, pattern(3, 2, 2)}, {8, 6, 0, 0, pattern(8, 6, 3)}};
}

TEST_F(OptimizeApng, DamagedAnimationsLeaveTheSourceByteIdentical) {
  struct damage {
    const char* name;
    std::function<void(std::vector<Chunk>&)> edit;
  };
  // Each edit changes the chunk list by index, so which chunk it hits depends on the order in
  // which rgba_apng emits chunks.
  const std::vector<damage> cases = {
      {"fcTL followed by fcTL", [](auto& c) { c.erase(c.begin() + 5); }},
      {"bad CRC", [](auto& c) { c[7].bad_crc = true; }},
      {"sequence error", [](auto& c) { c[6].data[3] = 9; }},
      {"frame outside the canvas", [](auto& c) { c[4] = {"fcTL", fctl(1, 3, 2, 6, 5)}; }},
      {"second IHDR", [](auto& c) { c.insert(c.begin() + 2, Chunk{"IHDR", ihdr(8, 6)}); }},
      {"no IEND", [](auto& c) { c.pop_back(); }},
  };
  for (bool lossless : {true, false}) {
    for (const damage& d : cases) {
      SCOPED_TRACE(d.name);
      std::vector<Chunk> c = rgba_apng(8, 6, three_frames());
      d.edit(c);
      const bytes file = serialise(c);
      bytes result;
      // With original_size at its maximum any result would replace the file, so an identical file
      // shows the refusal and not the size rule.
      EXPECT_EQ(run(file, lossless, &result, nullptr, 0xFFFFFFFFu), 1);
      EXPECT_EQ(result, file);
    }
    // Truncated in the middle of a frame's data.
    const bytes whole = serialise(rgba_apng(8, 6, three_frames()));
    // Cutting at two thirds lands inside a frame's data rather than on a chunk boundary.
    const bytes cut(whole.begin(), whole.begin() + whole.size() * 2 / 3);
    bytes result;
    EXPECT_EQ(run(cut, lossless, &result, nullptr, 0xFFFFFFFFu), 1);
    EXPECT_EQ(result, cut);
  }
}

TEST_F(OptimizeApng, SixteenBitIsRefusedInLosslessModeAndScaledOtherwise) {
  bytes px;
  // 64 samples are 4x4 pixels of 16-bit RGBA; image_stream's 8 is bytes per pixel.
  for (int i = 0; i < 4 * 4 * 4; ++i) put16(px, uint32_t(i * 1000 + 7));
  std::vector<Chunk> c = {{"IHDR", ihdr(4, 4, 16, 6)}, {"acTL", actl(2, 0)}, {"fcTL", fctl(0, 4, 4, 0, 0)},
                          {"IDAT", image_stream(4, 4, 8, px)}, {"fcTL", fctl(1, 2, 2, 1, 1)}};
  bytes small;
  for (int i = 0; i < 2 * 2 * 4; ++i) put16(small, 65535);
  c.push_back(fdat(2, image_stream(2, 2, 8, small)));
  c.push_back({"IEND", {}});
  const bytes file = serialise(c);
  bytes result;
  EXPECT_EQ(run(file, true, &result, nullptr, 0xFFFFFFFFu), 1);
  EXPECT_EQ(result, file);
  // Automatic mode reduces the samples to 8 bits, which the reload confirms while keeping both
  // frames.
  EXPECT_EQ(run(file, false, &result, nullptr, 0xFFFFFFFFu), 0);
  tarno_test::write_file(dir_.file("b.png"), result);
  std::vector<FrameImage> frames;
  uint8_t depth = 0;
  ASSERT_EQ(load_apng_frames(dir_.file("b.png"), frames, nullptr, &depth), apng_load_ok);
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(OptimizeApng, OnlyAStrictlySmallerResultReplacesTheSource) {
  const bytes file = serialise(rgba_apng(8, 6, three_frames()));
  file_flags ff;
  bytes result;
  // Pretend the source is one byte larger than the result: replaced. As large: kept.
  ASSERT_EQ(run(file, true, &result, &ff, 0xFFFFFFFFu), 0);
  const uint32_t size = uint32_t(result.size());
  EXPECT_EQ(ff.new_size, size);
  // A source exactly as large as the result is kept byte for byte, yet new_size still reports the
  // result's size.
  ASSERT_EQ(run(file, true, &result, &ff, size), 0);
  EXPECT_EQ(result, file);
  EXPECT_EQ(ff.new_size, size);
  ASSERT_EQ(run(file, true, &result, &ff, size + 1), 0);
  EXPECT_EQ(result.size(), size);
}

TEST_F(OptimizeApng, AOneFrameAnimationWithAHiddenDefaultImageStaysAnimated) {
  const bytes def = pattern(8, 6, 50);
  const std::vector<Frame> frames = {{8, 6, 0, 0, pattern(8, 6, 51, true), 7, 100}};
  const bytes file = serialise(rgba_apng(8, 6, frames, 4, &def));
  bytes result;
  ASSERT_EQ(run(file, true, &result, nullptr, 0xFFFFFFFFu), 0);
  tarno_test::write_file(dir_.file("b.png"), result);
  std::vector<FrameImage> got;
  uint32_t plays = 0;
  // The hidden default image comes back as frame 0 and the single animation frame as frame 1, with
  // the loop count of 4 and the 7/100 delay intact.
  ASSERT_EQ(load_apng_frames(dir_.file("b.png"), got, &plays), apng_load_default_hidden);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(plays, 4u);
  EXPECT_EQ(got[1].delay_num, 7u);
  EXPECT_EQ(got[1].delay_den, 100u);
  const bytes want = compose(8, 6, frames)[0];
  const bytes have(got[1].pixels(), got[1].pixels() + got[1].byte_size());
  // Alpha must match everywhere, but colour only where alpha is non-zero: the colour of fully
  // transparent pixels may change.
  for (size_t i = 0; i < want.size(); i += 4) {
    EXPECT_EQ(have[i + 3], want[i + 3]);
    if (want[i + 3]) {
      EXPECT_EQ(0, memcmp(&have[i], &want[i], 3)) << i / 4;
    }
  }
  // The default image must survive unchanged, byte for byte.
  for (size_t i = 0; i < def.size(); ++i) EXPECT_EQ(got[0].pixels()[i], def[i]);
}

TEST_F(OptimizeApng, NoUsableTemporaryFolderFailsTheFile) {
  const bytes file = serialise(rgba_apng(8, 6, three_frames()));
  // A folder under /proc can't be created, so the run fails and the file stays identical. The real
  // folder is restored afterwards for TearDown's check.
  setenv("LOCALAPPDATA", "/proc/no-such-folder/tarno", 1);
  bytes result;
  EXPECT_EQ(run(file, true, &result, nullptr, 0xFFFFFFFFu), 1);
  EXPECT_EQ(result, file);
  setenv("LOCALAPPDATA", app_data_.path.c_str(), 1);
}

// The estimate covers every picture the strip stacks: a default image outside the animation
// (noted by the analysis) counts as one frame more, and frame counts go past 16 bits.
TEST(ApngEstimate, CountsAHiddenDefaultImageAndEveryFrame) {
  const bytes def = pattern(8, 6, 50);
  const std::vector<Frame> frames = {{8, 6, 0, 0, pattern(8, 6, 51)}, {8, 6, 0, 0, pattern(8, 6, 52)}};
  // Runs the PNG analysis with default flags and returns the file_flags it fills in.
  auto analysed = [](const bytes& file) {
    default_flags df;
    set_default_flags(&df);
    file_flags ff;
    make_file_flags(&ff, df, uint32_t(file.size()));
    mirnpng::State state;
    EXPECT_EQ(analyse_png(file, &state, &ff), 0u);
    return ff;
  };
  const file_flags shown = analysed(serialise(rgba_apng(8, 6, frames)));
  const file_flags hidden = analysed(serialise(rgba_apng(8, 6, frames, 0, &def)));
  EXPECT_EQ(shown.default_image_hidden, 0);
  EXPECT_EQ(hidden.default_image_hidden, 1);
  // frame_count counts animation frames only; the hidden default image is reported by its own
  // flag.
  EXPECT_EQ(hidden.frame_count, 2u);

  file_flags ff = hidden;
  ff.width = ff.height = 2000;
  ff.pixel_count = 2000 * 2000;
  ff.original_size = 1000;
  file_flags three = ff;
  three.default_image_hidden = 0;
  three.frame_count = 3;
  // Two frames plus a hidden default image cost the same as three frames shown.
  EXPECT_EQ(apng_memory_estimate(&ff), apng_memory_estimate(&three));
  ff.default_image_hidden = 0;
  EXPECT_LT(apng_memory_estimate(&ff), apng_memory_estimate(&three));

  file_flags many = ff;
  many.width = many.height = 4;
  many.frame_count = 65535;
  const uint64_t at_16_bits = apng_memory_estimate(&many);
  many.frame_count = 1000000;
  // If the count were cut to 16 bits, 1000000 would act as 16960 and the estimate would fall.
  // Instead it must grow by more than 15*16 bytes for each of the 934465 extra 16-pixel frames.
  EXPECT_GT(apng_memory_estimate(&many), at_16_bits + 15 * 16 * uint64_t(1000000 - 65535));
}

}  // namespace
