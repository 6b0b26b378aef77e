// Colours of fully transparent pixels: each operation rewrites only the R, G, B of pixels whose
// alpha is 0.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

// The buffers are RGBA, 4 bytes per pixel, `width` x `height` from the record, rows packed.

// Each transparent pixel becomes the Average-filter prediction of its (rewritten) left and upper
// neighbours, missing neighbours counting as 0, so its residual under that filter is zero.
void fade_transparent_rgb(unsigned char* pixels, file_flags* ff);
// Every transparent pixel gets (r, g, b). Steps `pixel_count` pixels of `channels` bytes; a
// record with `channels` 0 counts as RGBA, fewer than 4 bytes per pixel has no alpha to test.
void set_transparent_rgb(unsigned char* pixels, unsigned char r, unsigned char g, unsigned char b, file_flags* ff);
// A transparent pixel takes the colour of the nearest visible pixel to its right in its row
// (else of the row's last visible pixel); a row with nothing visible takes the colour the
// previous row's first pixel ended with (black at the top).
void fill_transparent_from_neighbours(unsigned char* pixels, file_flags* ff);
// All transparent pixels get one colour that no opaque pixel has: black for grey images, else
// the first visible colour stepped in red, then green, then blue, then drawn from a generator
// with a fixed seed (the same image always gets the same colour). Unchanged when every drawn
// colour is taken.
void choose_transparent_colour(unsigned char* pixels, file_flags* ff);
// The colour choose_transparent_colour would write, without writing it; false when it would write
// nothing.
bool pick_transparent_colour(const unsigned char* pixels, const file_flags* ff, unsigned char rgb[3]);
// Some two fully transparent pixels differ in colour.
bool transparent_colours_differ(const unsigned char* pixels, const file_flags* ff);
// Encodes the pixels with stored blocks and decodes them back, so that the buffer holds what
// the encoder wrote for transparent pixels. Returns the decoder's status (the encoder's when the
// encode fails).
// The state is set to write RGBA 8-bit without a key; automatic colour mode and btype 2 are set
// again afterwards. `status`, `width` and `height` receive the results; on any failure the
// pixels and the size are left as they were and the failing code is returned.
uint32_t roundtrip_encode_decode(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out,
                                 mirnpng::State& state, encode_preset preset, file_flags* ff);
// Smooths what shows through soft edges: clears pixels with alpha below 2 when faint colours are
// common, fills transparent pixels from their neighbours, gives pixels with alpha up to 24 a
// Gaussian blur (sigma about 2) of the colours, and moves partial alpha to the Average
// prediction plus the nearest multiple of 3 (kept within 1..254).
void soften_transparent_edges(unsigned char* pixels, file_flags* ff);

// The two RGBA buffers show the same image: equal, or both fully transparent where the colour of
// such pixels is free (clean_transparent).
bool same_visible(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, const file_flags* ff);
