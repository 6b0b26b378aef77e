// The level compressor: one-shot deflate of a whole in-memory buffer into a raw
// deflate stream or a zlib stream, with its own level scale (0..13, 77, 80, 88, 89).
// This is the engine's one public header; level_internal.h is for this folder only,
// level_testing.h for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace levelc {

struct level_compressor;

// Null for a level outside the table or when memory is short.
level_compressor* alloc_level_compressor(int level);
// Null is accepted.
void free_level_compressor(level_compressor* c);

// Size of the raw deflate stream written at out, or 0 when it does not fit in out_avail.
size_t level_deflate_compress(level_compressor* c, const void* in, size_t in_size, void* out, size_t out_avail);
// Output room that always suffices for level_deflate_compress. c is not used.
size_t level_deflate_bound(const level_compressor* c, size_t in_size);

// Size of the zlib stream (header, deflate data, Adler-32) written at out, or 0.
size_t level_zlib_compress(level_compressor* c, const void* in, size_t in_size, void* out, size_t out_avail);
size_t level_zlib_bound(const level_compressor* c, size_t in_size);

int level_compressor_level(const level_compressor* c);

// Adler-32 of the bytes continued from value (1 starts a new checksum); null bytes give 1.
uint32_t level_adler32(uint32_t value, const void* bytes, size_t length);

}  // namespace levelc
