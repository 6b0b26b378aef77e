/*
 * Converts pixel buffers between PNG colour modes and gathers colour statistics about them.
 * MirnPNGColourMap, an open-addressing table from packed RGBA to a non-negative index, serves both
 * palette lookup in mirnpng_convert and distinct-colour counting in the statistics.
 * mirnpng_get_rgba8 and mirnpng_get_rgba16 decode one pixel of a mode; mirnpng_convert_to_rgba8
 * handles RGB and RGBA 8-bit targets with loops specialised per source and falls back to per-pixel
 * reads. mirnpng_convert picks among a plain copy, a 16-bit path, that fast path, a cached palette
 * lookup and a general per-pixel writer; the statistics functions update the fields
 * mirnpng_colour_stats_init sets.
 */
#include "libs/data/png/mirnpng_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/data/png/mirnpng_state.h"

// ---------------------------------------------------------------------------------------------
// Colour map: open addressing on the packed RGBA value.

namespace {

// One 32-bit key per colour, so equal keys mean equal R, G, B and A.
inline uint32_t pack_rgba(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | uint32_t(a);
}

// Callers mask the result with capacity - 1, so the capacity must stay a power of two.
inline size_t hash_rgba(uint32_t key) { return (size_t)((key * 2654435761u) ^ (key >> 15)); }

}  // namespace

MirnPNGColourMap::MirnPNGColourMap() {}

// Both arrays are null until the first grow; free(nullptr) does nothing.
MirnPNGColourMap::~MirnPNGColourMap() {
  free(keys_);
  free(values_);
}

// Marks every slot empty but keeps the arrays and capacity.
void MirnPNGColourMap::clear() {
  if (values_)
    for (size_t i = 0; i < capacity_; ++i) values_[i] = -1;
  count_ = 0;
}

uint32_t MirnPNGColourMap::grow() {
  // 64, then doubling, so every capacity is a power of two.
  size_t capacity = capacity_ ? capacity_ * 2 : 64;
  uint32_t* keys = (uint32_t*)malloc(capacity * sizeof(uint32_t));
  int* values = (int*)malloc(capacity * sizeof(int));
  // On failure the old table stays in place, unchanged.
  if (!keys || !values) {
    free(keys);
    free(values);
    return mirnpng::err::out_of_memory;
  }
  // -1 marks an empty slot, so stored indices must be 0 or more.
  for (size_t i = 0; i < capacity; ++i) values[i] = -1;
  for (size_t i = 0; i < capacity_; ++i) {
    if (values_[i] < 0) continue;
    // A slot depends on the capacity mask, so every occupied entry is placed again in the new
    // arrays.
    size_t slot = hash_rgba(keys_[i]) & (capacity - 1);
    while (values[slot] >= 0) slot = (slot + 1) & (capacity - 1);
    keys[slot] = keys_[i];
    values[slot] = values_[i];
  }
  free(keys_);
  free(values_);
  keys_ = keys;
  values_ = values;
  capacity_ = capacity;
  return 0;
}

uint32_t MirnPNGColourMap::add(unsigned char r, unsigned char g, unsigned char b, unsigned char a, int index) {
  // Keeps the table at most half full, so a probe always reaches an empty slot. The first add
  // grows from 0 to 64; the 33rd (count 32, 33 * 2 = 66 > 64) grows to 128.
  if ((count_ + 1) * 2 > capacity_) {
    uint32_t error = grow();
    if (error) return error;
  }
  uint32_t key = pack_rgba(r, g, b, a);
  size_t slot = hash_rgba(key) & (capacity_ - 1);
  while (values_[slot] >= 0) {
    // A colour already present gets the new index; the count is unchanged.
    if (keys_[slot] == key) {
      values_[slot] = index;
      return 0;
    }
    slot = (slot + 1) & (capacity_ - 1);
  }
  keys_[slot] = key;
  values_[slot] = index;
  ++count_;
  return 0;
}

int MirnPNGColourMap::find(unsigned char r, unsigned char g, unsigned char b, unsigned char a) const {
  // With no table, capacity_ - 1 would be all ones and the arrays null, so this returns before any
  // probe.
  if (!capacity_) return -1;
  uint32_t key = pack_rgba(r, g, b, a);
  size_t slot = hash_rgba(key) & (capacity_ - 1);
  // Linear probing: the first empty slot ends the search unfound.
  while (values_[slot] >= 0) {
    if (keys_[slot] == key) return values_[slot];
    slot = (slot + 1) & (capacity_ - 1);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Reading single pixels.

namespace {

inline uint32_t read_bits(const unsigned char* in, size_t bit_pos, uint32_t depth) {
  // Sub-byte samples never straddle a byte.
  uint32_t shift = 8 - depth - (uint32_t)(bit_pos & 7);
  return (in[bit_pos >> 3] >> shift) & ((1u << depth) - 1);
}

inline void write_bits(unsigned char* out, size_t bit_pos, uint32_t depth, uint32_t value) {
  uint32_t shift = 8 - depth - (uint32_t)(bit_pos & 7);
  // Only the sample's own bits are cleared and set; the other pixels sharing the byte are kept.
  uint32_t mask = ((1u << depth) - 1) << shift;
  unsigned char& byte = out[bit_pos >> 3];
  byte = (unsigned char)((byte & ~mask) | ((value << shift) & mask));
}

inline uint32_t read16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

inline void palette_entry(unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a, uint32_t index,
                          const MirnPNGColorMode* mode) {
  // An index past the palette, or a null palette, reads as opaque black.
  if (index >= mode->palette_size || !mode->palette) {
    *r = *g = *b = 0;
    *a = 255;
    return;
  }
  const unsigned char* p = mode->palette + 4 * index;
  *r = p[0];
  *g = p[1];
  *b = p[2];
  *a = p[3];
}

}  // namespace

void mirnpng_get_rgba8(unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a,
                       const unsigned char* in, size_t i, const MirnPNGColorMode* mode) {
  // 16-bit samples give their high byte, but a colour key is compared against the full sample.
  const uint32_t depth = mode->bit_depth;
  switch (mode->colour_type) {
    case 0:
      if (depth == 8) {
        *r = *g = *b = in[i];
        *a = (mode->key_present && in[i] == mode->key_r) ? 0 : 255;
      } else if (depth == 16) {
        *r = *g = *b = in[2 * i];
        *a = (mode->key_present && read16(in + 2 * i) == mode->key_r) ? 0 : 255;
      } else {
        // Scaled to 0..255: depth 2 value 2 gives 2 * 255 / 3 = 170. The key is compared with the
        // unscaled value, so key_r is in the image's own sample range.
        uint32_t v = read_bits(in, i * depth, depth);
        *r = *g = *b = (unsigned char)(v * 255 / ((1u << depth) - 1));
        *a = (mode->key_present && v == mode->key_r) ? 0 : 255;
      }
      break;
    case 2:
      if (depth == 8) {
        const unsigned char* p = in + 3 * i;
        *r = p[0];
        *g = p[1];
        *b = p[2];
        *a = (mode->key_present && p[0] == mode->key_r && p[1] == mode->key_g && p[2] == mode->key_b) ? 0 : 255;
      } else {
        const unsigned char* p = in + 6 * i;
        *r = p[0];
        *g = p[2];
        *b = p[4];
        *a = (mode->key_present && read16(p) == mode->key_r && read16(p + 2) == mode->key_g &&
              read16(p + 4) == mode->key_b)
                 ? 0
                 : 255;
      }
      break;
    case 3: {
      uint32_t index = depth == 8 ? in[i] : read_bits(in, i * depth, depth);
      palette_entry(r, g, b, a, index, mode);
      break;
    }
    // With 16 bits, bytes 0 and 2 of each 4-byte pixel are the high bytes of grey and alpha.
    case 4:
      if (depth == 8) {
        *r = *g = *b = in[2 * i];
        *a = in[2 * i + 1];
      } else {
        *r = *g = *b = in[4 * i];
        *a = in[4 * i + 2];
      }
      break;
    case 6:
      if (depth == 8) {
        const unsigned char* p = in + 4 * i;
        *r = p[0];
        *g = p[1];
        *b = p[2];
        *a = p[3];
      } else {
        const unsigned char* p = in + 8 * i;
        *r = p[0];
        *g = p[2];
        *b = p[4];
        *a = p[6];
      }
      break;
    default:
      *r = *g = *b = 0;
      *a = 255;
  }
}

// Reads every sample as 16-bit big-endian; the palette type has no case and reads as opaque black.
void mirnpng_get_rgba16(unsigned short* r, unsigned short* g, unsigned short* b, unsigned short* a,
                        const unsigned char* in, size_t i, const MirnPNGColorMode* mode) {
  switch (mode->colour_type) {
    case 0: {
      uint32_t v = read16(in + 2 * i);
      *r = *g = *b = (unsigned short)v;
      *a = (mode->key_present && v == mode->key_r) ? 0 : 65535;
      break;
    }
    case 2: {
      const unsigned char* p = in + 6 * i;
      *r = (unsigned short)read16(p);
      *g = (unsigned short)read16(p + 2);
      *b = (unsigned short)read16(p + 4);
      *a = (mode->key_present && *r == mode->key_r && *g == mode->key_g && *b == mode->key_b) ? 0 : 65535;
      break;
    }
    case 4: {
      const unsigned char* p = in + 4 * i;
      *r = *g = *b = (unsigned short)read16(p);
      *a = (unsigned short)read16(p + 2);
      break;
    }
    case 6: {
      const unsigned char* p = in + 8 * i;
      *r = (unsigned short)read16(p);
      *g = (unsigned short)read16(p + 2);
      *b = (unsigned short)read16(p + 4);
      *a = (unsigned short)read16(p + 6);
      break;
    }
    default:
      *r = *g = *b = 0;
      *a = 65535;
  }
}

// ---------------------------------------------------------------------------------------------
// Fast path into RGBA 8-bit or RGB 8-bit.

void mirnpng_convert_to_rgba8(unsigned char* out, size_t count, uint32_t with_alpha, const unsigned char* in,
                              const MirnPNGColorMode* mode) {
  // Output pixels are 4 bytes with alpha, 3 without.
  const size_t step = with_alpha ? 4 : 3;
  const uint32_t depth = mode->bit_depth;
  const uint32_t type = mode->colour_type;
  if (type == 6 && depth == 8) {
    if (with_alpha) {
      // RGBA 8-bit to RGBA 8-bit is a byte copy.
      memcpy(out, in, count * 4);
    } else {
      for (size_t i = 0; i < count; ++i) {
        out[3 * i] = in[4 * i];
        out[3 * i + 1] = in[4 * i + 1];
        out[3 * i + 2] = in[4 * i + 2];
      }
    }
    return;
  }
  if (type == 2 && depth == 8) {
    if (!with_alpha) {
      memcpy(out, in, count * 3);
      return;
    }
    // RGB 8-bit with a key does not match this test and falls to the per-pixel loop at the end,
    // which compares every pixel with the key.
    if (!mode->key_present) {
      for (size_t i = 0; i < count; ++i) {
        out[4 * i] = in[3 * i];
        out[4 * i + 1] = in[3 * i + 1];
        out[4 * i + 2] = in[3 * i + 2];
        out[4 * i + 3] = 255;
      }
      return;
    }
  }
  if (type == 3) {
    // Table of all 2^depth indices: entries past the palette read as opaque black.
    unsigned char table[256 * 4];
    // Depth 8 fills all 256 entries (1024 bytes); no depth above 8 is valid for a palette, so no
    // entries are filled then.
    const uint32_t entries = depth <= 8 ? (1u << depth) : 0;
    for (uint32_t k = 0; k < entries; ++k)
      palette_entry(&table[4 * k], &table[4 * k + 1], &table[4 * k + 2], &table[4 * k + 3], k, mode);
    if (depth == 8) {
      if (with_alpha) {
        for (size_t i = 0; i < count; ++i) memcpy(out + 4 * i, table + 4 * in[i], 4);
      } else {
        // Without alpha, 3 of each 4-byte table entry are copied, dropping alpha.
        for (size_t i = 0; i < count; ++i) memcpy(out + 3 * i, table + 4 * in[i], 3);
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        const unsigned char* e = table + 4 * read_bits(in, i * depth, depth);
        memcpy(out + step * i, e, step);
      }
    }
    return;
  }
  if (type == 0 && depth <= 8) {
    // Table of grey values with their alpha.
    unsigned char grey[256];
    unsigned char alpha[256];
    // Depth 1 gives levels 2 and greys 0 and 255; depth 4 gives levels 16 in steps of 17.
    const uint32_t levels = 1u << depth;
    for (uint32_t v = 0; v < levels; ++v) {
      grey[v] = (unsigned char)(v * 255 / (levels - 1));
      alpha[v] = (mode->key_present && v == mode->key_r) ? 0 : 255;
    }
    for (size_t i = 0; i < count; ++i) {
      uint32_t v = depth == 8 ? in[i] : read_bits(in, i * depth, depth);
      unsigned char* o = out + step * i;
      o[0] = o[1] = o[2] = grey[v];
      if (with_alpha) o[3] = alpha[v];
    }
    return;
  }
  if (type == 4 && depth == 8) {
    for (size_t i = 0; i < count; ++i) {
      unsigned char* o = out + step * i;
      o[0] = o[1] = o[2] = in[2 * i];
      if (with_alpha) o[3] = in[2 * i + 1];
    }
    return;
  }
  // 16-bit samples keep their high byte (offsets 0, 2, 4, 6).
  if (type == 6 && depth == 16) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* p = in + 8 * i;
      unsigned char* o = out + step * i;
      o[0] = p[0];
      o[1] = p[2];
      o[2] = p[4];
      if (with_alpha) o[3] = p[6];
    }
    return;
  }
  // A 16-bit key needs full-precision comparison, so keyed RGB 16-bit goes to the per-pixel loop
  // below.
  if (type == 2 && depth == 16 && !mode->key_present) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* p = in + 6 * i;
      unsigned char* o = out + step * i;
      o[0] = p[0];
      o[1] = p[2];
      o[2] = p[4];
      if (with_alpha) o[3] = 255;
    }
    return;
  }
  if (type == 4 && depth == 16) {
    for (size_t i = 0; i < count; ++i) {
      unsigned char* o = out + step * i;
      o[0] = o[1] = o[2] = in[4 * i];
      if (with_alpha) o[3] = in[4 * i + 2];
    }
    return;
  }
  // Every other source (sub-byte grey with 16 bits, keyed RGB) is read one pixel at a time.
  for (size_t i = 0; i < count; ++i) {
    unsigned char* o = out + step * i;
    unsigned char a;
    mirnpng_get_rgba8(&o[0], &o[1], &o[2], &a, in, i, mode);
    if (with_alpha) o[3] = a;
  }
}

// ---------------------------------------------------------------------------------------------
// General conversion.

uint32_t mirnpng_convert(unsigned char* out, const unsigned char* in, const MirnPNGColorMode* out_mode,
                         const MirnPNGColorMode* in_mode, uint32_t width, uint32_t height) {
  // The sample readers assume a valid layout (a depth of 0 would divide by zero).
  if (uint32_t e = mirnpng_check_colour_type(in_mode->colour_type, in_mode->bit_depth)) return e;
  if (uint32_t e = mirnpng_check_colour_type(out_mode->colour_type, out_mode->bit_depth)) return e;
  const size_t count = size_t(width) * height;
  // Equal modes copy the raw bytes; an empty image copies nothing.
  if (mirnpng_colour_mode_equal(out_mode, in_mode)) {
    size_t n = mirnpng_raw_size(width, height, in_mode);
    if (n) memcpy(out, in, n);
    return 0;
  }

  MirnPNGColourMap map;
  if (out_mode->colour_type == 3) {
    size_t n = out_mode->palette_size;
    // Indices must fit the output depth: a depth of 4 keeps at most 16 entries. For depth 16, not
    // a palette depth, nothing is kept.
    size_t max = out_mode->bit_depth < 16 ? (size_t(1) << out_mode->bit_depth) : 0;
    if (n > max) n = max;
    if (!out_mode->palette) n = 0;
    for (size_t k = 0; k < n; ++k) {
      const unsigned char* p = out_mode->palette + 4 * k;
      // A colour listed twice ends up with the later index, since add overwrites it.
      uint32_t error = map.add(p[0], p[1], p[2], p[3], (int)k);
      if (error) return error;
    }
  }

  const uint32_t out_type = out_mode->colour_type;
  const uint32_t out_depth = out_mode->bit_depth;

  // Both 16-bit: keep full precision.
  if (out_depth == 16 && in_mode->bit_depth == 16) {
    const uint32_t channels = mirnpng_channels(out_type);
    for (size_t i = 0; i < count; ++i) {
      unsigned short r, g, b, a;
      mirnpng_get_rgba16(&r, &g, &b, &a, in, i, in_mode);
      unsigned short v[4];
      switch (out_type) {
        case 0: v[0] = r; break;
        case 2: v[0] = r; v[1] = g; v[2] = b; break;
        case 4: v[0] = r; v[1] = a; break;
        case 6: v[0] = r; v[1] = g; v[2] = b; v[3] = a; break;
        default: break;
      }
      // Written big-endian, channels * 2 bytes per pixel.
      unsigned char* o = out + 2 * channels * i;
      for (uint32_t c = 0; c < channels; ++c) {
        o[2 * c] = (unsigned char)(v[c] >> 8);
        o[2 * c + 1] = (unsigned char)v[c];
      }
    }
    return 0;
  }

  if (out_depth == 8 && (out_type == 6 || out_type == 2)) {
    mirnpng_convert_to_rgba8(out, count, out_type == 6, in, in_mode);
    return 0;
  }

  // RGBA 8-bit to 8-bit palette: a run of equal pixels costs one lookup.
  if (out_type == 3 && out_depth == 8 && in_mode->colour_type == 6 && in_mode->bit_depth == 8) {
    uint32_t last = 0;
    unsigned char index = 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t value;
      // The 4 bytes are compared as one raw value, so byte order does not matter.
      memcpy(&value, in + 4 * i, 4);
      if (i == 0 || value != last) {
        const unsigned char* p = in + 4 * i;
        int found = map.find(p[0], p[1], p[2], p[3]);
        // A colour missing from the palette gets index 255.
        index = found < 0 ? 255 : (unsigned char)found;
        last = value;
      }
      out[i] = index;
    }
    return 0;
  }

  // write_bits keeps every bit outside its field, so zeroing first leaves the unused bits of the
  // final byte at 0.
  if (out_depth < 8) memset(out, 0, mirnpng_raw_size(width, height, out_mode));
  for (size_t i = 0; i < count; ++i) {
    unsigned char r, g, b, a;
    mirnpng_get_rgba8(&r, &g, &b, &a, in, i, in_mode);
    switch (out_type) {
      case 0:
        if (out_depth == 8) {
          out[i] = r;
        } else if (out_depth == 16) {
          // The 8-bit value is doubled into both bytes: 0xAB becomes 0xABAB, which is v * 257.
          out[2 * i] = out[2 * i + 1] = r;
        } else {
          // The top bits of the grey are kept: 170 at depth 2 becomes 170 >> 6 = 2.
          write_bits(out, i * out_depth, out_depth, uint32_t(r) >> (8 - out_depth));
        }
        break;
      case 2:
        if (out_depth == 8) {
          out[3 * i] = r;
          out[3 * i + 1] = g;
          out[3 * i + 2] = b;
        } else {
          unsigned char* o = out + 6 * i;
          o[0] = o[1] = r;
          o[2] = o[3] = g;
          o[4] = o[5] = b;
        }
        break;
      case 3: {
        int found = map.find(r, g, b, a);
        uint32_t all = (1u << out_depth) - 1;
        // A missing colour gets the highest index of the depth, such as 15 at depth 4.
        uint32_t index = found < 0 ? all : (uint32_t)found;
        if (out_depth == 8)
          out[i] = (unsigned char)index;
        else
          write_bits(out, i * out_depth, out_depth, index);
        break;
      }
      case 4:
        if (out_depth == 8) {
          out[2 * i] = r;
          out[2 * i + 1] = a;
        } else {
          unsigned char* o = out + 4 * i;
          o[0] = o[1] = r;
          o[2] = o[3] = a;
        }
        break;
      case 6:
        if (out_depth == 8) {
          unsigned char* o = out + 4 * i;
          o[0] = r;
          o[1] = g;
          o[2] = b;
          o[3] = a;
        } else {
          unsigned char* o = out + 8 * i;
          o[0] = o[1] = r;
          o[2] = o[3] = g;
          o[4] = o[5] = b;
          o[6] = o[7] = a;
        }
        break;
      default:
        break;
    }
  }
  return 0;
}

uint32_t mirnpng_convert_one_transparent(unsigned char* out, const unsigned char* in,
                                         const MirnPNGColorMode* out_mode, uint32_t width, uint32_t height,
                                         const unsigned char rgb[3]) {
  // The input is RGBA 8-bit; a fully transparent pixel's RGB is replaced by rgb, so all
  // transparent pixels share one colour.
  MirnPNGColorMode rgba8;
  mirnpng_colour_mode_init(&rgba8);
  rgba8.colour_type = 6;
  rgba8.bit_depth = 8;
  if (uint32_t e = mirnpng_check_colour_type(out_mode->colour_type, out_mode->bit_depth)) return e;
  // Pieces of whole bytes in any output depth, through a small copy that holds the one colour.
  constexpr size_t kPiece = 4096;
  const size_t bits = mirnpng_bits_per_pixel(out_mode);
  // 4096 pixels of RGBA, 16 KiB on the stack; the caller's input is never written.
  unsigned char piece[4 * kPiece];
  const size_t count = size_t(width) * height;
  for (size_t start = 0; start < count; start += kPiece) {
    const size_t n = std::min(kPiece, count - start);
    memcpy(piece, in + 4 * start, 4 * n);
    for (size_t i = 0; i < n; ++i)
      if (piece[4 * i + 3] == 0) memcpy(piece + 4 * i, rgb, 3);
    // 4096 pixels at any bits per pixel make whole bytes, so every piece starts on a byte
    // boundary: at 1 bit per pixel each piece fills 512 bytes. Each piece is converted as one row
    // of n pixels.
    if (uint32_t e = mirnpng_convert(out + start * bits / 8, piece, out_mode, &rgba8, uint32_t(n), 1)) return e;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Colour statistics.

void mirnpng_colour_stats_init(MirnPNGColourStats* stats) {
  stats->has_colour = 0;
  stats->key = 0;
  stats->key_r = stats->key_g = stats->key_b = 0;
  stats->alpha = 0;
  stats->distinct_colours = 0;
  memset(stats->palette, 0, sizeof(stats->palette));
  // Starts at 1, the least a sample can need; the analysis only raises it.
  stats->bits = 1;
}

namespace {

// Bits per sample that a grey or red value v needs.
inline uint32_t value_bits(uint32_t v) {
  // 0 and 255 exist at every depth (1-bit samples scale to 0 and 255).
  if (v == 0 || v == 255) return 1;
  // 255 / 3 = 85, so 0, 85, 170 and 255 are exact 2-bit levels, and multiples of 17 (255 / 15) are
  // exact 4-bit ones: 68 needs 4 bits, 100 needs 8.
  if (v % 85 == 0) return 2;
  if (v % 17 == 0) return 4;
  return 8;
}

// The colour key found in 8-bit samples, given in 16-bit ones as the statistics report it.
void widen_key(MirnPNGColourStats* stats) {
  // Times 257 replicates the byte: 0x80 becomes 0x8080.
  stats->key_r = (uint16_t)(stats->key_r * 257);
  stats->key_g = (uint16_t)(stats->key_g * 257);
  stats->key_b = (uint16_t)(stats->key_b * 257);
}

// The analysis of 8-bit samples (also 16-bit images whose samples all fit 8 bits); `get` reads
// pixel i as RGBA 8-bit.
template <typename Get>
uint32_t stats_8bit(MirnPNGColourStats* stats, size_t count, uint32_t bpp, uint32_t limit, bool colour_done,
                    bool alpha_done, bool bits_done, Get get) {
  MirnPNGColourMap map;
  for (size_t i = 0; i < count; ++i) {
    unsigned char r, g, b, a;
    get(i, &r, &g, &b, &a);

    if (!bits_done && stats->bits < 8) {
      uint32_t need = value_bits(r);
      if (need > stats->bits) stats->bits = need;
      // Once bits reach the image's own bits per pixel, no smaller depth can come of it.
      bits_done = stats->bits >= bpp;
    }
    if (!colour_done && (r != g || r != b)) {
      stats->has_colour = 1;
      // Colour types have no depth below 8.
      if (stats->bits < 8) stats->bits = 8;
      colour_done = true;
    }
    if (!alpha_done) {
      bool matchkey = r == stats->key_r && g == stats->key_g && b == stats->key_b;
      bool set_alpha = false;
      // An opaque pixel of the key colour makes the key unusable, so alpha is needed.
      if (a == 255 && stats->key && matchkey) {
        set_alpha = true;
      } else if (a == 0 && !stats->key && !stats->alpha) {
        stats->key = 1;
        stats->key_r = r;
        stats->key_g = g;
        stats->key_b = b;
      } else if (a == 0 && stats->key && !matchkey) {
        set_alpha = true;
      } else if (a > 0 && a < 255) {
        set_alpha = true;
      }
      if (set_alpha) {
        stats->alpha = 1;
        if (stats->bits < 8) stats->bits = 8;
        alpha_done = true;
      }
    }
    // Counting stops at limit; only the first 256 colours are stored in the palette, and a limit
    // of 257 tells "more than 256" apart from exactly 256.
    if (stats->distinct_colours < limit) {
      if (map.find(r, g, b, a) < 0) {
        uint32_t error = map.add(r, g, b, a, (int)stats->distinct_colours);
        if (error) return error;
        if (stats->distinct_colours < 256) {
          unsigned char* p = stats->palette + 4 * stats->distinct_colours;
          p[0] = r;
          p[1] = g;
          p[2] = b;
          p[3] = a;
        }
        ++stats->distinct_colours;
      }
    }
    // Bits no longer change once they reach 8 in this pass, so that also ends the scan.
    if ((bits_done || stats->bits >= 8) && colour_done && alpha_done && stats->distinct_colours >= limit) break;
  }

  // An opaque pixel of the key colour anywhere rules the key out, also before the key was met.
  if (stats->key && !stats->alpha) {
    // Example: opaque red at pixel 0 and transparent red at pixel 5. The first pass sets the key
    // only at pixel 5, after pixel 0 was checked, so this pass finds pixel 0 and sets alpha.
    for (size_t i = 0; i < count; ++i) {
      unsigned char r, g, b, a;
      get(i, &r, &g, &b, &a);
      if (a == 255 && r == stats->key_r && g == stats->key_g && b == stats->key_b) {
        stats->alpha = 1;
        if (stats->bits < 8) stats->bits = 8;
        break;
      }
    }
  }
  return 0;
}

}  // namespace

uint32_t mirnpng_colour_stats(MirnPNGColourStats* stats, const unsigned char* pixels, uint32_t width,
                              uint32_t height, const MirnPNGColorMode* mode) {
  if (uint32_t e = mirnpng_check_colour_type(mode->colour_type, mode->bit_depth)) return e;
  const size_t count = size_t(width) * height;
  const uint32_t bpp = mirnpng_bits_per_pixel(mode);

  // A grey type cannot hold colour, so that check starts done.
  bool colour_done = mirnpng_is_grey_type(mode) != 0;
  // Without a key, an alpha channel or palette alpha, no pixel can be transparent.
  bool alpha_done = !mode->key_present && !mirnpng_has_alpha_channel(mode) &&
                    (mode->palette_size == 0 || !mirnpng_has_palette_alpha(mode));
  bool bits_done = bpp == 1;
  // 2^bpp colours for depths up to 8 (bpp 4 gives 16); wider pixels count up to 257.
  uint32_t limit = bpp == 1 ? 2 : bpp == 2 ? 4 : bpp == 4 ? 16 : bpp <= 8 ? 256 : 257;

  if (mode->bit_depth == 16) {
    bool reducible = true;
    const size_t bytes = mirnpng_raw_size(width, height, mode);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      // Reducible when every sample's high and low bytes match (value = byte * 257), so the 8-bit
      // analysis loses nothing.
      if (pixels[i] != pixels[i + 1]) {
        reducible = false;
        break;
      }
    }
    if (!reducible) {
      // Full 16-bit: bits stays 16 and no distinct colours are counted or stored in the palette.
      stats->bits = 16;
      bits_done = true;
      for (size_t i = 0; i < count; ++i) {
        unsigned short r, g, b, a;
        mirnpng_get_rgba16(&r, &g, &b, &a, pixels, i, mode);
        if (!colour_done && (r != g || r != b)) {
          stats->has_colour = 1;
          colour_done = true;
        }
        if (!alpha_done) {
          bool matchkey = r == stats->key_r && g == stats->key_g && b == stats->key_b;
          if (a == 65535 && stats->key && matchkey) {
            stats->alpha = 1;
            alpha_done = true;
          } else if (a == 0 && !stats->key && !stats->alpha) {
            stats->key = 1;
            stats->key_r = r;
            stats->key_g = g;
            stats->key_b = b;
          } else if (a == 0 && stats->key && !matchkey) {
            stats->alpha = 1;
            alpha_done = true;
          } else if (a > 0 && a < 65535) {
            stats->alpha = 1;
            alpha_done = true;
          }
        }
        if (colour_done && alpha_done) break;
      }
      if (stats->key && !stats->alpha) {
        for (size_t i = 0; i < count; ++i) {
          unsigned short r, g, b, a;
          mirnpng_get_rgba16(&r, &g, &b, &a, pixels, i, mode);
          if (a == 65535 && r == stats->key_r && g == stats->key_g && b == stats->key_b) {
            stats->alpha = 1;
            break;
          }
        }
      }
      // The key was found in 16-bit samples already, so it is not widened.
      return 0;
    }
  }

  uint32_t error = 0;
  // RGBA 8-bit is read straight from memory instead of through get_rgba8.
  if (mode->colour_type == 6 && mode->bit_depth == 8) {
    // The optimisers' own layout: read the samples directly.
    error = stats_8bit(stats, count, bpp, limit, colour_done, alpha_done, bits_done,
                       [pixels](size_t i, unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a) {
                         const unsigned char* p = pixels + 4 * i;
                         *r = p[0];
                         *g = p[1];
                         *b = p[2];
                         *a = p[3];
                       });
  } else {
    error = stats_8bit(stats, count, bpp, limit, colour_done, alpha_done, bits_done,
                       [pixels, mode](size_t i, unsigned char* r, unsigned char* g, unsigned char* b,
                                      unsigned char* a) { mirnpng_get_rgba8(r, g, b, a, pixels, i, mode); });
  }
  // Keys from the 8-bit analysis are widened to 16-bit on success.
  if (!error) widen_key(stats);
  return error;
}

uint32_t mirnpng_colour_stats_one_transparent(MirnPNGColourStats* stats, const unsigned char* pixels,
                                              uint32_t width, uint32_t height, const unsigned char rgb[3]) {
  const size_t count = size_t(width) * height;
  // A bpp of 32 is never reached by bits, so the scan runs to the limit of 257 colours.
  // Transparent pixels read as rgb, so they all match one key, and an opaque pixel of that colour
  // then sets alpha.
  uint32_t error = stats_8bit(
      stats, count, 32, 257, false, false, false,
      [pixels, rgb](size_t i, unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a) {
        const unsigned char* p = pixels + 4 * i;
        const unsigned char* c = p[3] == 0 ? rgb : p;
        *r = c[0];
        *g = c[1];
        *b = c[2];
        *a = p[3];
      });
  if (!error) widen_key(stats);
  return error;
}
