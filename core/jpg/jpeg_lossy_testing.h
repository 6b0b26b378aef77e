// Test hooks of the lossy JPEG road: the pixel statistics, the layout and quality rule and MD5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags.h"

namespace jpegenc {
struct EncodingOptions;
}

// Adds the pair, grey and red-edge counts of ff->pixel_count pixels of ff->channels bytes (the
// buffer holds at least 4 readable bytes after them; they take part in the last two pixels),
// then turns the pair counts into percentages and sets photo_like. Clears to_srgb for grey images
// whose profile does not stay.
void measure_jpeg_pixels(const unsigned char* pixels, file_flags* ff);

// The chroma layout of the new file (1 4:2:0, 3 4:4:4, 4 greyscale); may lower ff->quality.
int choose_jpeg_layout(file_flags* ff, int source_components);

// RFC 1321.
std::array<uint8_t, 16> md5sum(const unsigned char* data, size_t size);

// The encoder the re-encode calls (EncodeRGBToString's contract); null restores it. Tests put a
// failing stand-in here. Not for use while workers run.
using lossy_encode_fn = bool (*)(const uint8_t* pixels, int width, int height, int stride,
                                 const jpegenc::EncodingOptions& options, std::string* out);
void set_lossy_encoder(lossy_encode_fn fn);
