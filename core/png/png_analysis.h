// What a PNG's header and chunks say, and the colour type the encoder aims for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

// Signature, IHDR, an empty IDAT and IEND: nothing smaller is a PNG.
constexpr size_t kMinPngSize = 37;

// 0 when the file may go on, 1 when refused (or the header reader's code); also in ff->status.
uint32_t analyse_png(const std::vector<unsigned char>& source, mirnpng::State* state, file_flags* ff);
void note_colour_type(int selector, mirnpng::State* state, file_flags* ff);
void count_trns_alpha(mirnpng::State* state, file_flags* ff);
void choose_colour_type(const unsigned char* pixels, mirnpng::State* state, file_flags* ff);
// Debugging aid, called by no stage: writes the filter types of the first rows (at most 255) to
// `out` under a heading. tarno itself prints nothing, so the caller chooses the stream. Returns 0,
// or the header reader's code, or 1 when the filter types cannot be read.
uint32_t png_analyse_display_filter(const std::vector<unsigned char>& png, FILE* out);
