// Test hooks of the JPEG optimiser, for its tests and the fuzz target.
#pragma once

#include <cstddef>

#include "core/flags.h"

// The transcode of an in-memory JPEG with the flags' settings. Returns 0 and the malloc'ed
// output (caller frees) or 1 on a library error.
int transcode_jpeg_buffer(const unsigned char* data, size_t size, file_flags* ff,
                          unsigned char** out, size_t* out_size, bool* turned);
