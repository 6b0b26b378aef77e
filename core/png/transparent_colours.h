// Colours of fully transparent pixels: each operation rewrites only the R, G, B of pixels whose
// alpha is 0.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

void fade_transparent_rgb(unsigned char* pixels, file_flags* ff);
void set_transparent_rgb(unsigned char* pixels, unsigned char r, unsigned char g, unsigned char b, file_flags* ff);
void fill_transparent_from_neighbours(unsigned char* pixels, file_flags* ff);
void choose_transparent_colour(unsigned char* pixels, file_flags* ff);
// Encodes the pixels with stored blocks and decodes them back, so that the buffer holds what
// the encoder wrote for transparent pixels. Returns the decoder's status.
uint32_t roundtrip_encode_decode(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out,
                                 mirnpng::State& state, encode_preset preset, file_flags* ff);
void soften_transparent_edges(unsigned char* pixels, file_flags* ff);
