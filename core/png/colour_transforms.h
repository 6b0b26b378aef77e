// In-place pixel transforms: greyscale, sharpening, flattening on white, near black and white
// snapping, and conversion to sRGB through the file's ICC profile.
#pragma once

#include <string>

#include "core/flags.h"

void to_greyscale(unsigned char* pixels, file_flags* ff, int first_colour_byte);
// layout 0: RGBA; 1: RGB, 3 bytes a pixel.
void sharpen(unsigned char* pixels, file_flags* ff, int layout);
void flatten_on_white(unsigned char* pixels, file_flags* ff);
void snap_near_black_white(unsigned char* pixels, file_flags* ff);
void convert_to_srgb(const std::string& path, unsigned char* pixels, file_flags* ff);
