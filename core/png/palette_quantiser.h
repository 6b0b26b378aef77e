// Palette quantisation: picks at most N of the image's own colours and maps every pixel to one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"

// Trial flag 0: writes width x height indices and the palette (4 bytes a slot) and returns the
// palette's byte length. Trial flag 1: writes nothing, returns the number of slots.
int quantize_to_palette(const unsigned char* pixels, unsigned char* indices, unsigned char* palette,
                        uint32_t width, uint32_t height, uint16_t palette_size, uint8_t quality,
                        uint8_t animated, uint8_t trial);
// Quantises and encodes a palette PNG into `out` (stored blocks when `stored` is 1); the
// encoder's status goes into ff->status.
void encode_quantized_png(std::vector<unsigned char>& out, const unsigned char* pixels, int stored, file_flags* ff);
void choose_palette_size(file_flags* ff);
