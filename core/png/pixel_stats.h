// Pixel statistics of a decoded RGBA8 image and the automatic mode choice.
#pragma once

#include "core/flags.h"

void check_greyscale(const unsigned char* pixels, file_flags* ff);
void gather_alpha_stats(const unsigned char* pixels, file_flags* ff);
void count_colours(const unsigned char* pixels, file_flags* ff);
void gather_pixel_stats(const unsigned char* pixels, file_flags* ff);
// Automatic mode: sets ff->mode to 1 (lossless), 2 (posterise) or 3 (palette).
void choose_mode(const unsigned char* pixels, file_flags* ff);
