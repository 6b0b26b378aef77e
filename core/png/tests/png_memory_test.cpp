// The PNG roads' memory estimates: they grow with the picture, hold at least the pixels and the
// source, and the need a still PNG keeps once its mode is chosen is never more than it drew before
// the decode. (How close they come to the measured peaks is for bench/memory_budget.)
#include <gtest/gtest.h>

#include "core/apng/optimize_apng.h"
#include "core/png/optimize_png.h"
#include "core/png/png_memory.h"

namespace {

file_flags record(uint64_t width, uint64_t height, uint8_t colour_type, uint8_t lossless, uint8_t effort,
                  uint8_t single_file) {
  default_flags df;
  set_default_flags(&df);
  df.mode = lossless;
  df.png_effort = effort;
  df.single_file = single_file;
  file_flags ff;
  // A source of about one byte a pixel.
  make_file_flags(&ff, df, uint32_t(width * height));
  ff.width = uint32_t(width);
  ff.height = uint32_t(height);
  ff.pixel_count = uint32_t(width * height);
  ff.colour_type = colour_type;
  return ff;
}

TEST(PngMemory, GrowsWithThePictureAndCoversTheChosenMode) {
  const uint64_t sides[] = {1, 16, 300, 1000, 4000, 12000, 16383};
  for (uint8_t ct : {0, 2, 3, 4, 6}) {
    for (uint8_t lossless : {0, 1}) {
      for (uint8_t effort : {0, 1, 2, 3, 4, 255}) {
        for (uint8_t single : {0, 1}) {
          uint64_t before = 0;
          for (uint64_t side : sides) {
            SCOPED_TRACE(testing::Message() << "type " << int(ct) << " lossless " << int(lossless) << " effort "
                                            << int(effort) << " single " << int(single) << " side " << side);
            const file_flags ff = record(side, side, ct, lossless, effort, single);
            const uint64_t estimate = png_memory_estimate(&ff);
            EXPECT_GT(estimate, before);
            before = estimate;
            EXPECT_GE(estimate, ff.original_size + 4 * side * side);
            // What the road keeps after the reductions: the mode chosen, the colour type the
            // encode writes (the file's own, grey or a palette).
            for (uint8_t mode = 1; mode <= 3; ++mode) {
              if (lossless && mode != 1) continue;
              for (uint8_t target : {ct, uint8_t(0), uint8_t(3)}) {
                file_flags chosen = ff;
                chosen.mode = mode;
                chosen.colour_type = target;
                EXPECT_LE(ff.original_size + pngmem::kFileBase + pngmem::encode_stage(&chosen), estimate)
                    << "mode " << int(mode) << " writing type " << int(target);
              }
            }
          }
        }
      }
    }
  }
}

TEST(PngMemory, AColourKeyOrAResizeIsCovered) {
  // A truecolour source with a colour key decodes with alpha: the RGBA encode stage is covered.
  file_flags keyed = record(3000, 2000, 2, 1, 255, 0);
  keyed.trns_length = 6;
  file_flags rgba = keyed;
  rgba.colour_type = 6;
  rgba.mode = 1;
  EXPECT_LE(keyed.original_size + pngmem::kFileBase + pngmem::encode_stage(&rgba), png_memory_estimate(&keyed));

  // A resize to a quarter of the side needs less than none, but never less than its decode.
  file_flags whole = record(8000, 6000, 6, 0, 255, 0);
  file_flags resized = whole;
  resized.resize_target = 2000;
  EXPECT_LT(png_memory_estimate(&resized), png_memory_estimate(&whole));
  EXPECT_GE(png_memory_estimate(&resized), whole.original_size + 8 * uint64_t(8000) * 6000);
}

TEST(ApngMemory, GrowsWithTheCanvasAndTheFrames) {
  uint64_t before_canvas = 0;
  for (uint64_t side : {1, 100, 1000, 4000, 16384}) {
    uint64_t before_frames = 0;
    for (uint16_t frames : {1, 2, 10, 300}) {
      file_flags ff = record(side, side, 6, 0, 255, 0);
      ff.animated = 1;
      ff.frame_count = frames;
      const uint64_t estimate = apng_memory_estimate(&ff);
      EXPECT_GT(estimate, before_frames) << side << " " << frames;
      EXPECT_GE(estimate, ff.original_size + 4 * side * side * frames);
      before_frames = estimate;
      if (frames == 1) {
        EXPECT_GT(estimate, before_canvas) << side;
        before_canvas = estimate;
      }
    }
  }
}

}  // namespace
