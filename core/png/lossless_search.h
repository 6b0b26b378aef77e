// The lossless searches: the full one over encoder trials, and the quick one of at most three
// fast encodes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

uint8_t lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff);
// The search state it is given is its own to change; a fresh one gives the same result.
uint8_t quick_lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                              mirnpng::State* state, file_flags* ff);

// The bytes a finished PNG comes to once written: its own, and the kept profile's where its colour
// type carries that profile (the output stage adds it there and drops it elsewhere).
size_t written_size(const std::vector<unsigned char>& png, const file_flags* ff);
