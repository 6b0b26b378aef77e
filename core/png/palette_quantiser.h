// Palette quantisation: picks at most N of the image's own colours and maps every pixel to one.
//
// Colours are compared in an alpha-weighted space (red counts half, green fully, blue 0.45,
// alpha fully). Slots are chosen greedily by the error a colour would remove, through a bucket
// queue whose priorities are only recomputed when a colour reaches the top; the choice stops
// when the palette is full or the remaining error has stayed under a budget set by the quality.
// An image of at most N colours keeps every one of them.
// No colour is ever averaged or invented: every palette entry is a colour of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/flags.h"

// Trial flag 0: writes width x height indices and the palette (4 bytes a slot, R G B A) and
// returns the palette's byte length. Trial flag 1: writes nothing, returns the number of slots.
// The palette size is taken as 1 to 256 (the palette buffer holds 1,024 bytes). All fully
// transparent pixels form one colour. Allocation failure throws std::bad_alloc.
int quantize_to_palette(const unsigned char* pixels, unsigned char* indices, unsigned char* palette,
                        uint32_t width, uint32_t height, uint16_t palette_size, uint8_t quality,
                        uint8_t animated, uint8_t trial);
// Quantises and encodes a palette PNG into `out` (stored blocks when `stored` is 1); the
// encoder's status goes into ff->status (83 when memory runs out).
void encode_quantized_png(std::vector<unsigned char>& out, const unsigned char* pixels, int stored, file_flags* ff);

// The two halves of encode_quantized_png, for a caller that looks at the quantisation first.
struct quantized_image {
  unsigned char palette[1024];  // R, G, B, A a slot; fully transparent entries are 0, 0, 0, 0
  int palette_bytes = 0;
  std::vector<unsigned char> indices;  // one a pixel
};
// choose_palette_size, then quantize_to_palette at the record's size, quality and animation flag.
// Allocation failure throws std::bad_alloc.
void quantize_for_encode(const unsigned char* pixels, quantized_image* q, file_flags* ff);
// True when the palette gives every pixel back as it was; a fully transparent pixel may change
// colour when `clean_transparent` is set.
bool quantized_keeps_pixels(const unsigned char* pixels, const quantized_image& q, const file_flags* ff);
// Every pixel's palette entry (R, G, B, A) into `rgba`, 4 bytes for each of q.indices.
void quantized_to_rgba(const quantized_image& q, unsigned char* rgba);
// Encodes `q` as a palette PNG; the encoder's status goes into ff->status.
void encode_quantized(std::vector<unsigned char>& out, const quantized_image& q, int stored, file_flags* ff);
// After a resize in palette mode, sets ff->palette_size from the colour count and the quality.
void choose_palette_size(file_flags* ff);

// Makes colour c palette slot k: slots[k] = c, then every colour nearer to c than to its present
// slot takes c's slot, and total_error (sum of count x squared distance) follows incrementally.
// The arrays hold colour_count entries (weighted coordinates, pixel counts, squared distances to
// the nearest slot, nearest slots); slots holds at least k + 1 entries.
void quant_add_centre(const uint8_t* wr, const uint8_t* wg, const uint8_t* wb, const uint8_t* wa,
                      const uint32_t* counts, uint32_t c, uint32_t k, size_t colour_count, int32_t* best_distance,
                      uint8_t* nearest_slot, uint32_t* slots, int64_t* total_error);

// Step between quantised levels for n levels: 1023 for n <= 1, 1024 / n - 1 up to 1024, else 0.
int quant_step_for_count(uint32_t n);
// Quantises ff->width x ff->height RGBA pixels in place to at most ff->palette_size of their own
// colours (RGB 0 where the chosen colour is fully transparent).
void quantize_in_place(unsigned char* pixels, file_flags* ff);
