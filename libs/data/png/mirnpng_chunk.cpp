#include "libs/data/png/mirnpng_chunk.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

const unsigned char mirnpng_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

namespace {

uint32_t chunk_crc(const unsigned char* chunk, uint32_t length) {
  // zlib's crc32 takes a uInt length; feed large chunks in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const unsigned char* p = chunk + 4;
  size_t left = size_t(length) + 4;
  while (left > 0) {
    uInt n = left > 0x40000000u ? 0x40000000u : (uInt)left;
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return (uint32_t)crc;
}

// Grows *buffer by `extra` bytes; on success returns a pointer to the new tail.
unsigned char* grow(unsigned char** buffer, size_t* size, size_t extra, uint32_t* error) {
  if (extra > SIZE_MAX - *size) {
    *error = mirnpng::err::size_overflow;
    return nullptr;
  }
  size_t total = *size + extra;
  unsigned char* block = (unsigned char*)realloc(*buffer, total ? total : 1);
  if (!block) {
    *error = mirnpng::err::out_of_memory;
    return nullptr;
  }
  *buffer = block;
  unsigned char* tail = block + *size;
  *size = total;
  return tail;
}

}  // namespace

uint32_t mirnpng_chunk_length(const unsigned char* chunk) { return mirnpng_read32(chunk); }

void mirnpng_chunk_type(char text[5], const unsigned char* chunk) {
  for (int i = 0; i < 4; ++i) text[i] = (char)chunk[4 + i];
  text[4] = 0;
}

uint32_t mirnpng_chunk_type_equals(const unsigned char* chunk, const char* text) {
  if (strlen(text) != 4) return 0;
  for (int i = 0; i < 4; ++i)
    if (chunk[4 + i] != (unsigned char)text[i] || chunk[4 + i] >= 128) return 0;
  return 1;
}

uint32_t mirnpng_chunk_is_ancillary(const unsigned char* chunk) { return (chunk[4] & 32) != 0; }

unsigned char* mirnpng_chunk_data(unsigned char* chunk) { return chunk + 8; }
const unsigned char* mirnpng_chunk_data_const(const unsigned char* chunk) { return chunk + 8; }

unsigned char* mirnpng_chunk_next(unsigned char* chunk) {
  uint32_t step = mirnpng_chunk_length(chunk) + 12u;
  return chunk + step;
}

const unsigned char* mirnpng_chunk_next_const(const unsigned char* chunk) {
  uint32_t step = mirnpng_chunk_length(chunk) + 12u;
  return chunk + step;
}

uint32_t mirnpng_chunk_check_crc(const unsigned char* chunk) {
  uint32_t length = mirnpng_chunk_length(chunk);
  return chunk_crc(chunk, length) != mirnpng_read32(chunk + 8 + length) ? 1 : 0;
}

void mirnpng_chunk_set_crc(unsigned char* chunk) {
  uint32_t length = mirnpng_chunk_length(chunk);
  mirnpng_write32(chunk + 8 + length, chunk_crc(chunk, length));
}

uint32_t mirnpng_chunk_create(unsigned char** buffer, size_t* size, uint32_t length, const char* type,
                              const unsigned char* data) {
  if (size_t(length) > SIZE_MAX - 12) return mirnpng::err::size_overflow;
  uint32_t error = 0;
  unsigned char* c = grow(buffer, size, size_t(length) + 12, &error);
  if (!c) return error;
  mirnpng_write32(c, length);
  memcpy(c + 4, type, 4);
  if (length) memcpy(c + 8, data, length);
  mirnpng_chunk_set_crc(c);
  return 0;
}

uint32_t mirnpng_append_chunk(unsigned char** buffer, size_t* size, const unsigned char* chunk) {
  size_t total = size_t(mirnpng_chunk_length(chunk)) + 12;
  uint32_t error = 0;
  unsigned char* c = grow(buffer, size, total, &error);
  if (!c) return error;
  memcpy(c, chunk, total);
  return 0;
}

uint32_t mirnpng_append_chunks(unsigned char** buffer, size_t* size, const unsigned char* chunks, size_t total) {
  // A run whose lengths lead past its end is refused whole, before anything is read past it or
  // appended.
  for (size_t at = 0; at < total;) {
    if (total - at < 12) return mirnpng::err::chunk_past_end;
    const size_t step = size_t(mirnpng_chunk_length(chunks + at)) + 12;
    if (step > total - at) return mirnpng::err::chunk_past_end;
    at += step;
  }
  size_t offset = 0;
  while (offset < total) {
    const unsigned char* chunk = chunks + offset;
    uint32_t error = mirnpng_append_chunk(buffer, size, chunk);
    if (error) return error;
    offset += size_t(mirnpng_chunk_length(chunk)) + 12;
  }
  return 0;
}

uint32_t mirnpng_write_plte(unsigned char** buffer, size_t* size, const MirnPNGColorMode* mode) {
  size_t n = mode->palette ? (mode->palette_size > 256 ? 256 : mode->palette_size) : 0;
  unsigned char data[768];
  for (size_t i = 0; i < n; ++i) {
    data[3 * i + 0] = mode->palette[4 * i + 0];
    data[3 * i + 1] = mode->palette[4 * i + 1];
    data[3 * i + 2] = mode->palette[4 * i + 2];
  }
  return mirnpng_chunk_create(buffer, size, (uint32_t)(3 * n), "PLTE", data);
}

uint32_t mirnpng_write_trns(unsigned char** buffer, size_t* size, const MirnPNGColorMode* mode) {
  unsigned char data[256];
  uint32_t length = 0;
  if (mode->colour_type == 3) {
    size_t n = mode->palette ? (mode->palette_size > 256 ? 256 : mode->palette_size) : 0;
    while (n > 0 && mode->palette[4 * (n - 1) + 3] == 255) --n;
    for (size_t i = 0; i < n; ++i) data[i] = mode->palette[4 * i + 3];
    length = (uint32_t)n;
  } else if (mode->colour_type == 0 && mode->key_present) {
    data[0] = (unsigned char)(mode->key_r >> 8);
    data[1] = (unsigned char)mode->key_r;
    length = 2;
  } else if (mode->colour_type == 2 && mode->key_present) {
    const uint32_t k[3] = {mode->key_r, mode->key_g, mode->key_b};
    for (int i = 0; i < 3; ++i) {
      data[2 * i] = (unsigned char)(k[i] >> 8);
      data[2 * i + 1] = (unsigned char)k[i];
    }
    length = 6;
  }
  return mirnpng_chunk_create(buffer, size, length, "tRNS", data);
}
