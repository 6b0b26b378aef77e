// Test form of the APNG writer that takes a file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/apng/apng_writer.h"

// write_apng into the file `file_name`, created or emptied; 1 also when it cannot be created or
// its close fails.
uint8_t write_apng(const std::string& file_name, const std::vector<ReducedFrame>& frames, uint32_t play_count,
                   int first_hidden, file_flags* ff, const apng_writer_options& options);
