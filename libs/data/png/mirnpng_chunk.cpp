/*
 * Builds, reads and judges PNG chunks, each laid out as a 4-byte big-endian data length, 4 type
 * letters, the data and a 4-byte CRC over type and data. Writers append to a realloc'ed buffer
 * through grow, which hands back the new tail and leaves block and size unchanged on failure;
 * mirnpng_chunk_create then fills in length, type and data, and sets the CRC in place last. The
 * reader side keeps one mirnpng_chunk_rules per file. mirnpng_chunk_rules_start loads it from
 * IHDR, and mirnpng_chunk_judge must then see every later chunk in file order, because it updates
 * the PLTE and IDAT flags, the palette size and the taken bits that later verdicts read. An iCCP
 * profile is partly inflated with zlib to read its colour space.
 */
#include "libs/data/png/mirnpng_chunk.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

const unsigned char mirnpng_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

namespace {

// Hashes from chunk + 4, so the length field is left out and type plus data are covered: a chunk
// of length 13 hashes 17 bytes.
uint32_t chunk_crc(const unsigned char* chunk, uint32_t length) {
  // zlib's crc32 takes a uInt length; feed large chunks in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const unsigned char* p = chunk + 4;
  // The sum is taken in size_t, so a length near the 32-bit maximum plus 4 does not wrap.
  size_t left = size_t(length) + 4;
  while (left > 0) {
    // Pieces of at most 2^30 bytes keep every call within zlib's uInt length.
    uInt n = left > 0x40000000u ? 0x40000000u : (uInt)left;
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return (uint32_t)crc;
}

// Grows *buffer by `extra` bytes; on success returns a pointer to the new tail.
unsigned char* grow(unsigned char** buffer, size_t* size, size_t extra, uint32_t* error) {
  // Tested before adding, so *size + extra cannot wrap; buffer and size are left untouched on this
  // error.
  if (extra > SIZE_MAX - *size) {
    *error = mirnpng::err::size_overflow;
    return nullptr;
  }
  size_t total = *size + extra;
  // A total of 0 (empty buffer, nothing added) asks for one byte, so realloc is never called with
  // size 0, which may return null without failing.
  unsigned char* block = (unsigned char*)realloc(*buffer, total ? total : 1);
  // A failed realloc leaves the old block valid and still owned by *buffer.
  if (!block) {
    *error = mirnpng::err::out_of_memory;
    return nullptr;
  }
  *buffer = block;
  // The tail is taken at the old size, before *size is raised to the new total.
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

// Any text that is not exactly four letters never matches, and a type byte of 128 or more fails
// even when equal.
uint32_t mirnpng_chunk_type_equals(const unsigned char* chunk, const char* text) {
  if (strlen(text) != 4) return 0;
  for (int i = 0; i < 4; ++i)
    if (chunk[4 + i] != (unsigned char)text[i] || chunk[4 + i] >= 128) return 0;
  return 1;
}

// Bit value 32 is set in lower-case ASCII letters: 'g' (0x67) of gAMA has it, 'I' (0x49) of IDAT
// does not.
uint32_t mirnpng_chunk_is_ancillary(const unsigned char* chunk) { return (chunk[4] & 32) != 0; }

unsigned char* mirnpng_chunk_data(unsigned char* chunk) { return chunk + 8; }
const unsigned char* mirnpng_chunk_data_const(const unsigned char* chunk) { return chunk + 8; }

unsigned char* mirnpng_chunk_next(unsigned char* chunk) {
  // 12 framing bytes (length, type, CRC) plus the data: a chunk of length 13 is followed by the
  // next one 25 bytes on.
  uint32_t step = mirnpng_chunk_length(chunk) + 12u;
  return chunk + step;
}

const unsigned char* mirnpng_chunk_next_const(const unsigned char* chunk) {
  uint32_t step = mirnpng_chunk_length(chunk) + 12u;
  return chunk + step;
}

uint32_t mirnpng_chunk_check_crc(const unsigned char* chunk) {
  uint32_t length = mirnpng_chunk_length(chunk);
  // The stored CRC sits right after the data, at offset 8 + length; the result is 1 on a mismatch,
  // 0 when the CRC matches.
  return chunk_crc(chunk, length) != mirnpng_read32(chunk + 8 + length) ? 1 : 0;
}

void mirnpng_chunk_set_crc(unsigned char* chunk) {
  uint32_t length = mirnpng_chunk_length(chunk);
  mirnpng_write32(chunk + 8 + length, chunk_crc(chunk, length));
}

uint32_t mirnpng_chunk_create(unsigned char** buffer, size_t* size, uint32_t length, const char* type,
                              const unsigned char* data) {
  // Guards size_t(length) + 12 where size_t is no wider than 32 bits.
  if (size_t(length) > SIZE_MAX - 12) return mirnpng::err::size_overflow;
  uint32_t error = 0;
  unsigned char* c = grow(buffer, size, size_t(length) + 12, &error);
  if (!c) return error;
  mirnpng_write32(c, length);
  memcpy(c + 4, type, 4);
  // Skipped for length 0, so data may be null for an empty chunk.
  if (length) memcpy(c + 8, data, length);
  // The CRC is computed in the buffer, so it must come after type and data are written there.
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
    // Fewer than 12 bytes left cannot hold even an empty chunk's length, type and CRC.
    if (total - at < 12) return mirnpng::err::chunk_past_end;
    const size_t step = size_t(mirnpng_chunk_length(chunks + at)) + 12;
    // Example: total 30 holding a chunk of length 13 (25 bytes) leaves 5 bytes, which fails the
    // test above on the next turn, so nothing is appended.
    if (step > total - at) return mirnpng::err::chunk_past_end;
    at += step;
  }
  // Second pass appends; if an append fails partway, the chunks already appended stay in the
  // buffer.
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
  // The palette holds 4 bytes (RGBA) per entry; at most 256 entries are kept, so 3 * n fits the
  // 768-byte array. A null palette gives an empty PLTE.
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
    // A grey key is held in key_r and written as one 16-bit big-endian sample.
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
  // Other colour types, or a missing key, append a tRNS chunk of length 0.
  return mirnpng_chunk_create(buffer, size, length, "tRNS", data);
}

// ---------------------------------------------------------------------------------------------
// What a reader takes.

namespace {

// Where an ancillary kind may stand: anywhere, only before the first IDAT, or only before both
// PLTE and IDAT.
enum class place { anywhere, before_idat, before_plte };

// One ancillary kind: its type letters, its place, and whether a file may hold it only once.
struct ancillary_kind {
  const char* type;
  place where;
  bool once;
};

// Every kind the rules judge; its index is its bit in mirnpng_chunk_rules::taken.
constexpr ancillary_kind kKinds[] = {
    {"gAMA", place::before_plte, true}, {"cHRM", place::before_plte, true}, {"sRGB", place::before_plte, true},
    {"iCCP", place::before_plte, true}, {"sBIT", place::before_plte, true}, {"cICP", place::before_plte, true},
    {"mDCV", place::before_plte, true}, {"cLLI", place::before_plte, true}, {"tRNS", place::before_idat, true},
    {"bKGD", place::before_idat, true}, {"hIST", place::before_idat, true}, {"pHYs", place::before_idat, true},
    {"oFFs", place::before_idat, true}, {"pCAL", place::before_idat, true}, {"sCAL", place::before_idat, true},
    {"sTER", place::before_idat, true}, {"sPLT", place::before_idat, false}, {"tIME", place::anywhere, true},
    {"eXIf", place::anywhere, true},
};
// 19 kinds, so every bit index fits the 32-bit taken field.
constexpr int kKindCount = int(sizeof kKinds / sizeof kKinds[0]);

// Evaluated at compile time by the judge; "tRNS", index 8, gives bit 256, and a type not listed
// gives 0.
constexpr uint32_t kind_bit(const char* type) {
  for (int i = 0; i < kKindCount; ++i) {
    const char* t = kKinds[i].type;
    if (t[0] == type[0] && t[1] == type[1] && t[2] == type[2] && t[3] == type[3]) return 1u << i;
  }
  return 0;
}

// -1 for a type not in kKinds; the judge takes such chunks after only a CRC test.
int kind_of(const unsigned char* chunk) {
  for (int i = 0; i < kKindCount; ++i)
    if (memcmp(chunk + 4, kKinds[i].type, 4) == 0) return i;
  return -1;
}

bool is_type(const unsigned char* chunk, const char* type) { return memcmp(chunk + 4, type, 4) == 0; }

uint32_t read16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// Samples of the image's bit depth (16-bit ones take any value).
bool samples_fit(const unsigned char* data, uint32_t count, uint32_t bit_depth) {
  if (bit_depth >= 16) return true;
  for (uint32_t i = 0; i < count; ++i)
    if (read16(data + 2 * i) >> bit_depth) return false;
  return true;
}

// An iCCP chunk's profile must fit the image: a grey profile for grey images, an RGB one for the
// others (libpng rejects any other). Its keyword, compression method and the start of the profile
// are read.
bool profile_fits(const unsigned char* chunk, uint32_t colour_type) {
  // An unreadable profile gives colour space 0, which matches neither name and so fails for every
  // colour type.
  const uint32_t space = mirnpng_iccp_colour_space(chunk);
  return colour_type == 0 || colour_type == 4 ? space == 0x47524159 : space == 0x52474220;  // "GRAY", "RGB "
}

// Whether a chunk in its place has a length and values a reader takes.
bool sound(const mirnpng_chunk_rules& r, const unsigned char* chunk) {
  const uint32_t length = mirnpng_chunk_length(chunk);
  const unsigned char* d = chunk + 8;
  const uint32_t type = r.colour_type;
  if (is_type(chunk, "gAMA")) {
    if (length != 4) return false;
    const uint32_t gamma = mirnpng_read32(d);
    // Gamma is stored times 100000; values outside 16..625000000 are refused.
    return gamma >= 16 && gamma <= 625000000;
  }
  if (is_type(chunk, "cHRM")) return length == 32;
  if (is_type(chunk, "sRGB")) return length == 1 && d[0] <= 3;
  if (is_type(chunk, "iCCP")) return length >= 14 && profile_fits(chunk, type);
  // Coding points of an RGB picture: matrix coefficients 0, the only ones a PNG may hold (readers
  // drop any other).
  if (is_type(chunk, "cICP")) return length == 4 && d[2] == 0;
  if (is_type(chunk, "mDCV")) return length == 24;
  if (is_type(chunk, "cLLI")) return length == 8;
  if (is_type(chunk, "sBIT")) {
    // One sBIT byte per channel: grey 1, grey with alpha 2, RGBA 4, RGB and palette 3.
    const uint32_t want = type == 0 ? 1 : type == 4 ? 2 : type == 6 ? 4 : 3;
    if (length != want) return false;
    // Palette entries are 8-bit whatever the index depth, so 8 bounds a palette image's
    // significant bits.
    const uint32_t most = type == 3 ? 8 : r.bit_depth;
    for (uint32_t i = 0; i < length; ++i)
      if (d[i] == 0 || d[i] > most) return false;
    return true;
  }
  if (is_type(chunk, "tRNS")) {
    if (type == 0) return length == 2;
    if (type == 2) return length == 6;
    // A palette image's tRNS holds one alpha per entry at most; needs_plte in the judge keeps it
    // after PLTE, so palette_size is already set.
    if (type == 3) return length >= 1 && length <= r.palette_size;
    return false;  // the image has an alpha channel
  }
  if (is_type(chunk, "bKGD")) {
    // A palette image's background is one index that must name an existing entry.
    if (type == 3) return length == 1 && d[0] < r.palette_size;
    if (type == 0 || type == 4) return length == 2 && samples_fit(d, 1, r.bit_depth);
    return length == 6 && samples_fit(d, 3, r.bit_depth);
  }
  // Two bytes per palette entry.
  if (is_type(chunk, "hIST")) return length == 2 * r.palette_size;
  if (is_type(chunk, "pHYs") || is_type(chunk, "oFFs")) return length == 9;
  if (is_type(chunk, "sTER")) return length == 1;
  if (is_type(chunk, "tIME")) return length == 7;
  if (is_type(chunk, "eXIf")) return length >= 2 && (memcmp(d, "II", 2) == 0 || memcmp(d, "MM", 2) == 0);
  // Kinds without a rule here (pCAL, sCAL, sPLT) pass on any length.
  return true;
}

}  // namespace

uint32_t mirnpng_iccp_stream(const unsigned char* chunk, const unsigned char** stream) {
  const uint32_t length = mirnpng_chunk_length(chunk);
  const unsigned char* data = chunk + 8;
  // A keyword of 1 to 79 bytes, its zero byte and compression method 0.
  const void* nul = memchr(data, 0, length < 80 ? length : 80);
  // An empty keyword (zero byte first) is refused.
  if (!nul || nul == data) return 0;
  const size_t at = size_t(static_cast<const unsigned char*>(nul) - data) + 1;
  // at is the compression method's offset and at least one stream byte must follow: keyword "ICC"
  // puts the zero at 3, the method at 4 and the stream at 5, of size length - 5.
  if (at + 1 >= length || data[at] != 0) return 0;
  *stream = data + at + 1;
  return uint32_t(length - at - 1);
}

uint32_t mirnpng_iccp_colour_space(const unsigned char* chunk) {
  const unsigned char* stream = nullptr;
  const uint32_t size = mirnpng_iccp_stream(chunk, &stream);
  if (size == 0) return 0;
  // Only the first 20 profile bytes are inflated; the colour space is bytes 16 to 19.
  unsigned char head[20];
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return 0;
  zs.next_in = const_cast<unsigned char*>(stream);
  zs.avail_in = uInt(size);
  zs.next_out = head;
  zs.avail_out = sizeof head;
  int r = Z_OK;
  while (zs.avail_out != 0 && r == Z_OK) r = inflate(&zs, Z_SYNC_FLUSH);
  const bool whole_head = zs.avail_out == 0;
  // Called on every path after a successful init, so zlib's state is always released.
  inflateEnd(&zs);
  return whole_head ? mirnpng_read32(head + 16) : 0;
}

void mirnpng_chunk_rules_start(mirnpng_chunk_rules* rules, const unsigned char* ihdr, uint32_t check_crc) {
  *rules = mirnpng_chunk_rules();
  // Offset 8 skips length and type; IHDR data bytes 8 and 9 are bit depth and colour type.
  rules->bit_depth = ihdr[8 + 8];
  rules->colour_type = ihdr[8 + 9];
  rules->check_crc = check_crc;
}

mirnpng_chunk_verdict mirnpng_chunk_judge(mirnpng_chunk_rules* rules, const unsigned char* chunk,
                                          uint32_t* withdraws_trns) {
  if (withdraws_trns) *withdraws_trns = 0;
  constexpr uint32_t trns_bit = kind_bit("tRNS");
  // Critical chunks are always taken; they only update the PLTE and IDAT state.
  if (!mirnpng_chunk_is_ancillary(chunk)) {
    if (is_type(chunk, "IDAT")) {
      rules->seen_idat = 1;
    } else if (is_type(chunk, "PLTE") && !rules->seen_plte) {
      // Grey images ignore a palette, but it still ends the place of the colour-space chunks.
      rules->seen_plte = 1;
      const uint32_t type = rules->colour_type;
      // Grey types keep palette_size 0.
      if (type == 2 || type == 3 || type == 6) rules->palette_size = mirnpng_chunk_length(chunk) / 3;
      // A tRNS must follow the palette: a colour image's key before it is withdrawn (and stays
      // taken as a kind, so a later tRNS is a repeat).
      if (type == 2 && (rules->taken & trns_bit) && withdraws_trns) *withdraws_trns = 1;
    }
    return mirnpng_chunk_taken;
  }
  const int kind = kind_of(chunk);
  if (kind >= 0) {
    const ancillary_kind& k = kKinds[kind];
    // hIST always, and tRNS or bKGD of a palette image, need a PLTE before them.
    const bool needs_plte = is_type(chunk, "hIST") || (rules->colour_type == 3 && (is_type(chunk, "tRNS") ||
                                                                                    is_type(chunk, "bKGD")));
    if ((k.where != place::anywhere && rules->seen_idat) || (k.where == place::before_plte && rules->seen_plte) ||
        (needs_plte && !rules->seen_plte))
      return mirnpng_chunk_misplaced;
    if (k.once && (rules->taken & (1u << kind))) return mirnpng_chunk_repeated;
    // One profile only: an iCCP after sRGB is a second one.
    constexpr uint32_t srgb_bit = kind_bit("sRGB");
    if (is_type(chunk, "iCCP") && (rules->taken & srgb_bit)) return mirnpng_chunk_repeated;
  }
  // The CRC is tested after place and repeat, so a damaged chunk in the wrong place is reported
  // misplaced.
  if (rules->check_crc && mirnpng_chunk_check_crc(chunk)) return mirnpng_chunk_damaged;
  if (kind < 0) return mirnpng_chunk_taken;
  if (!sound(*rules, chunk)) return mirnpng_chunk_unsound;
  // Only a sound chunk marks its kind taken, so a later sound one of the same kind can still be
  // taken; sPLT, not held once, never sets a bit.
  if (kKinds[kind].once) rules->taken |= 1u << kind;
  return mirnpng_chunk_taken;
}
