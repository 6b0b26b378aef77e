// The APNG writer: rebuilds an animation from its reduced full-canvas frames, choosing for every
// frame the rectangle, blend and disposal that compress smallest in a fast trial, then compressing
// the chosen rectangle with the strong compressor the PNG effort selects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/apng/apng_frames.h"
#include "core/flags.h"

// Whole chunks (length, type, data, CRC) copied into the new file as they are: at[0] before PLTE,
// at[1] after PLTE and tRNS (before the image data), at[2] after the image data (before IEND).
struct apng_kept_chunks {
  std::vector<unsigned char> at[3];
};

// Set by the pipeline for one file: row filters per row (instead of filter None), whether that
// choice is limited to None and Average, and the source's chunks that the file carries.
// `final_level` (0 to 13) has the level compressor at that level compress every frame whatever the
// effort: a cheap measure of what the effort's own compressor makes of the same frame choices.
// `frame_jobs`: frames compressed side by side, a batch at a time on as many threads (the bytes
// written are the same). `keep_transparent_colours`: a fully transparent pixel whose colour changes
// between frames counts as changed, so every frame shows the colours it holds ("-noalpha").
struct apng_writer_options {
  bool use_row_filters = false;
  bool average_filters_only = false;
  bool keep_transparent_colours = false;
  const apng_kept_chunks* kept = nullptr;
  int final_level = -1;
  unsigned frame_jobs = 1;
};

// Writes the frames (frame 0's fields describe all) as an APNG, or as a plain PNG when there is
// one frame. first_hidden: frame 0 is a default image outside the animation (written as IDAT
// without fcTL, not counted in acTL). Stores frame 0's width, height and pixel count in ff.
// The animation goes into a stream open for writing; the caller closes it (and checks the close).
// 0, or 1 when it cannot be written or the frames do not agree in size.
uint8_t write_apng(FILE* file, const std::vector<ReducedFrame>& frames, uint32_t play_count, int first_hidden,
                   file_flags* ff, const apng_writer_options& options);
