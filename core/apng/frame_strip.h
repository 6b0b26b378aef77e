// The frame strip: all frames of an animation stacked top to bottom as one tall RGBA picture, so
// that the still-image steps can treat the animation as one image; and the way back, a strip PNG
// cut into frames again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/apng/apng_frames.h"
#include "core/flags.h"

// Whether `frames` pictures of width x height fit one strip: at most 2^31 - 1 rows and at most
// apng_max_strip_pixels pixels, computed without overflow.
bool strip_size_fits(uint32_t width, uint32_t height, uint64_t frames);

// Writes the frames (all of frame 0's size, 4 bytes a pixel) as one RGBA PNG with fast settings and
// stores its width, height and pixel count in ff. 1 when it cannot be written (the strip would be
// taller than 2^31 - 1 rows or beyond the size limit, the library refused, the file could not be
// written); ff is then untouched.
// The strip goes into a stream open for writing; the caller closes it (and checks the close).
uint8_t write_frame_strip(FILE* file, const std::vector<FrameImage>& frames, file_flags* ff);

// Reads a strip PNG back and cuts it into frame_count frames of equal height (at most
// canvas_height rows each), taking frame j's delay from frames[j]. 0, or 1 with `out` unchanged
// when the file cannot be read, the count is 0 or above the number of records in `frames`, or the
// height is not a multiple of the count. `colour_type` receives the strip's colour type.
// The strip comes from a stream open for reading at its start.
uint8_t read_frame_strip(FILE* file, uint32_t frame_count, uint32_t canvas_height,
                         const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out, uint8_t* colour_type);

// One ReducedFrame per entry of `out`, each rows_per_frame rows of the strip in order, with the
// strip's colour description and the delays of `frames`. False when memory is short.
bool split_strip_into_frames(const ReducedFrame& strip, uint32_t rows_per_frame, const std::vector<FrameImage>& frames,
                             std::vector<ReducedFrame>& out);
// The cut read_frame_strip makes, from a strip's RGBA pixels (width x height) in memory: what
// reading back the strip written from them gives, without the file. 0, or 1 as there.
uint8_t split_rgba_strip(const std::vector<unsigned char>& pixels, uint32_t width, uint32_t height,
                         uint32_t frame_count, uint32_t canvas_height, const std::vector<FrameImage>& frames,
                         std::vector<ReducedFrame>& out);
