// The output stage: kept chunks re-inserted, then the source replaced when smaller, or previews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/platform.h"

// The ICC profile of an iCCP chunk (whole, in memory), inflated; empty when it cannot be read.
std::vector<unsigned char> iccp_profile(const unsigned char* chunk);

// The ICC profile of the iCCP chunk the output stage keeps (the one a reader takes), inflated; empty
// when there is none or it cannot be read. `chunk_size` receives that chunk's whole length (0 when
// there is none).
std::vector<unsigned char> kept_icc_profile(const std::vector<unsigned char>& source, size_t* chunk_size = nullptr);

// The source is replaced only by a smaller result, unless `asked_change_made`: then the result makes
// a change the options asked for and the image needed, and is written whatever its size.
uint8_t write_png_result(platform::source_file& file, const std::vector<unsigned char>& source,
                         std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff,
                         bool asked_change_made);
