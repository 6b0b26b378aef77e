// The output stage: kept chunks re-inserted, then the source replaced when smaller, or previews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"

uint8_t write_png_result(const std::string& file_name, const std::vector<unsigned char>& source,
                         std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff);
