// The lossless searches: the full one over encoder trials, and the quick one of at most three
// fast encodes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

uint8_t lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff);
uint8_t quick_lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                              mirnpng::State* state, file_flags* ff);
