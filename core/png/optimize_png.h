#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/platform.h"

// Optimises one PNG file in place (or writes previews); reports through ff->status. The file is
// read through `file` alone and rewritten only through platform::replace_source.
void optimize_png(platform::source_file& file, file_flags* ff);

// The peak memory, in bytes, a still PNG may need on its way through optimize_png, judged from
// what the analysis found (pixel count, colour type, options, effort) before anything is
// decoded. In automatic mode the mode is not chosen yet, so the largest need of the three
// counts; once it is chosen, the road keeps only the budget its encode needs.
uint64_t png_memory_estimate(const file_flags* ff);

