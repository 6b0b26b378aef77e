// The animated PNG optimiser's entry, called by the PNG optimiser's driver for a file whose
// analysis found animation chunks. The caller holds the process-wide animated-PNG lock, so one
// animation at a time is in here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/platform.h"

// Decodes the animation into canvas frames, runs the still-image steps on them stacked as one
// tall strip, cuts the strip back into frames, reduces and rewrites the animation, and replaces
// the source only with a strictly smaller result. The source is read through `file` alone. `work` is the caller's empty byte vector, used
// as the working PNG buffer and left empty. Returns the status (also in ff->status): 0, 1 when
// the file could not be handled (the source is then untouched), or a failed encode's code.
// Never throws.
uint8_t optimize_apng(platform::source_file& file, std::vector<unsigned char>& work, file_flags* ff);

// The peak memory, in bytes, optimize_apng may need for the file the analysis described: its
// canvas size (width, height, pixel_count), frame_count, options and effort. optimize_apng draws
// it from the run's memory budget before it loads a frame.
uint64_t apng_memory_estimate(const file_flags* ff);
