// PNG chunks: reading one in place, appending new ones (with their CRC) to a growing buffer,
// and copying complete ones.
//
// A growing buffer is a malloc'ed block plus its used size; an append reallocates it and on
// failure (83, or 77 when the size would overflow) leaves block and size as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/png/mirnpng_state.h"

// The 8-byte PNG signature.
extern const unsigned char mirnpng_signature[8];

// Big-endian helpers used throughout the codec.
inline uint32_t mirnpng_read32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void mirnpng_write32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// The length field (data bytes only).
uint32_t mirnpng_chunk_length(const unsigned char* chunk);
// Copies the four type letters into text and ends it with a zero byte (5 bytes written).
void mirnpng_chunk_type(char text[5], const unsigned char* chunk);
// 1 when text is exactly the four type letters.
uint32_t mirnpng_chunk_type_equals(const unsigned char* chunk, const char* text);
// Bit 5 of the first letter: lower case marks an ancillary chunk.
uint32_t mirnpng_chunk_is_ancillary(const unsigned char* chunk);
unsigned char* mirnpng_chunk_data(unsigned char* chunk);
const unsigned char* mirnpng_chunk_data_const(const unsigned char* chunk);
// chunk + length + 12 (32-bit sum). No bounds check: callers test against their buffer's end.
unsigned char* mirnpng_chunk_next(unsigned char* chunk);
const unsigned char* mirnpng_chunk_next_const(const unsigned char* chunk);
// 1 when the stored CRC differs from the one computed over type and data.
uint32_t mirnpng_chunk_check_crc(const unsigned char* chunk);
// Computes the CRC over type and data and stores it in place.
void mirnpng_chunk_set_crc(unsigned char* chunk);

// Appends one chunk: length, type (4 letters), data, CRC. 0, 77 or 83.
uint32_t mirnpng_chunk_create(unsigned char** buffer, size_t* size, uint32_t length, const char* type,
                              const unsigned char* data);
// Appends one complete chunk (length + 12 bytes), CRC copied. 0, 77 or 83.
uint32_t mirnpng_append_chunk(unsigned char** buffer, size_t* size, const unsigned char* chunk);
// Appends a run of complete chunks, `total` bytes in all. 0, 77 or 83; 64 (nothing appended)
// when a chunk's length runs past the end of the run.
uint32_t mirnpng_append_chunks(unsigned char** buffer, size_t* size, const unsigned char* chunks, size_t total);

// PLTE of the mode's palette (R, G, B of each entry).
uint32_t mirnpng_write_plte(unsigned char** buffer, size_t* size, const MirnPNGColorMode* mode);
// tRNS: palette alphas up to the last non-opaque entry (type 3), or the colour key as 16-bit
// big-endian samples (types 0 and 2 with key_present); empty otherwise.
uint32_t mirnpng_write_trns(unsigned char** buffer, size_t* size, const MirnPNGColorMode* mode);
