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

// ---------------------------------------------------------------------------------------------
// What a PNG reader takes of a file's ancillary chunks, as libpng reads them: a chunk only in its
// place (gAMA, cHRM, sRGB, iCCP, sBIT, cICP, mDCV and cLLI before PLTE and the image data; tRNS,
// bKGD, hIST, pHYs, oFFs, pCAL, sCAL, sTER and sPLT before the image data; a palette image's tRNS
// and bKGD, and every hIST, after PLTE), only when sound (its CRC, and a length and values that fit
// the image; a profile of the image's colour space; coding points with matrix coefficients 0) and,
// for a kind a file holds once, only the first sound one (a profile after sRGB is a second one).
// libpng ignores every other with a warning, so it shows nothing; a colour image's tRNS that a
// suggested PLTE follows is withdrawn. cICP, mDCV and cLLI are judged as the libpng versions that
// read them judge them (older ones, such as Debian 12's, skip them unread wherever they stand).
// Text chunks, tIME, eXIf and kinds not listed are taken wherever they stand. What libpng makes of
// values it rejects beyond that (a rejected gAMA or profile silences the other colour chunks) is
// not modelled: callers that depend on it ask libpng.

enum mirnpng_chunk_verdict : uint32_t {
  mirnpng_chunk_taken = 0,  // every critical chunk too
  mirnpng_chunk_misplaced,  // after the PLTE or image data it must precede, or before a PLTE it must follow
  mirnpng_chunk_repeated,   // a kind held once, taken already
  mirnpng_chunk_damaged,    // its CRC does not match
  mirnpng_chunk_unsound,    // a length or values that do not fit the image
};

// The zlib stream of an iCCP chunk's profile, after a keyword of 1 to 79 bytes, its zero byte and
// compression method 0: its size, and its start in *stream; 0 when the chunk is not so made.
uint32_t mirnpng_iccp_stream(const unsigned char* chunk, const unsigned char** stream);
// The colour space of an iCCP chunk's profile (bytes 16 to 19 of its header, "RGB " or "GRAY" as
// a big-endian number), or 0 when its keyword, compression method or profile cannot be read.
uint32_t mirnpng_iccp_colour_space(const unsigned char* chunk);

// The reader's state over one file; start it with the file's IHDR chunk.
struct mirnpng_chunk_rules {
  uint32_t colour_type = 0;
  uint32_t bit_depth = 0;
  uint32_t check_crc = 1;
  uint32_t palette_size = 0;  // entries of the PLTE of a colour image
  uint32_t seen_plte = 0;
  uint32_t seen_idat = 0;
  uint32_t taken = 0;         // one bit per kind held once, taken already
};

// `ihdr` is the whole IHDR chunk (its 13 data bytes are read). Without `check_crc` no CRC is tested.
void mirnpng_chunk_rules_start(mirnpng_chunk_rules* rules, const unsigned char* ihdr, uint32_t check_crc);
// Judges the next chunk after IHDR, in file order up to IEND (the whole chunk lies in memory).
// `*withdraws_trns` (may be null) is set when the chunk is a PLTE that withdraws the tRNS taken
// before it.
mirnpng_chunk_verdict mirnpng_chunk_judge(mirnpng_chunk_rules* rules, const unsigned char* chunk,
                                          uint32_t* withdraws_trns);
