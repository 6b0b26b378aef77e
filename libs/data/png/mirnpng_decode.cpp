#include "libs/data/png/mirnpng_decode.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libs/data/png/mirnpng_chunk.h"
#include "libs/data/png/mirnpng_convert.h"

const uint32_t mirnpng_adam7_ix[7] = {0, 4, 0, 2, 0, 1, 0};
const uint32_t mirnpng_adam7_iy[7] = {0, 0, 4, 0, 2, 0, 1};
const uint32_t mirnpng_adam7_dx[7] = {8, 8, 4, 4, 2, 2, 1};
const uint32_t mirnpng_adam7_dy[7] = {8, 8, 8, 4, 4, 2, 2};

namespace err = mirnpng::err;

// ---------------------------------------------------------------------------------------------
// Geometry.

size_t mirnpng_row_bytes(uint32_t width, uint32_t bpp) { return (size_t(width) * bpp + 7) / 8; }

void mirnpng_adam7_passes(MirnPNGAdam7Passes* p, uint32_t width, uint32_t height, uint32_t bpp) {
  for (int i = 0; i < 7; ++i) {
    p->width[i] = width > mirnpng_adam7_ix[i]
                      ? uint32_t((uint64_t(width) + mirnpng_adam7_dx[i] - mirnpng_adam7_ix[i] - 1) / mirnpng_adam7_dx[i])
                      : 0;
    p->height[i] = height > mirnpng_adam7_iy[i] ? uint32_t((uint64_t(height) + mirnpng_adam7_dy[i] -
                                                            mirnpng_adam7_iy[i] - 1) /
                                                           mirnpng_adam7_dy[i])
                                                : 0;
    if (p->width[i] == 0) p->height[i] = 0;
    if (p->height[i] == 0) p->width[i] = 0;
  }
  p->filter_start[0] = p->padded_start[0] = p->packed_start[0] = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t row = mirnpng_row_bytes(p->width[i], bpp);
    p->filter_start[i + 1] = p->filter_start[i] + (p->width[i] ? size_t(p->height[i]) * (1 + row) : 0);
    p->padded_start[i + 1] = p->padded_start[i] + size_t(p->height[i]) * row;
    p->packed_start[i + 1] = p->packed_start[i] + (size_t(p->height[i]) * p->width[i] * bpp + 7) / 8;
  }
}

size_t mirnpng_filtered_size(uint32_t width, uint32_t height, uint32_t bpp, uint32_t interlace) {
  if (interlace == 0) return size_t(height) * (1 + mirnpng_row_bytes(width, bpp));
  MirnPNGAdam7Passes passes;
  mirnpng_adam7_passes(&passes, width, height, bpp);
  return passes.filter_start[7];
}

// ---------------------------------------------------------------------------------------------
// Header inspection.

uint32_t mirnpng_inspect(uint32_t* width, uint32_t* height, mirnpng::State* state, const unsigned char* data,
                         size_t size) {
  MirnPNGInfo* info = &state->png_info;
  if (size == 0 || !data) return state->error = err::no_data;
  if (size < 33) return state->error = err::too_short;
  mirnpng_info_cleanup(info);
  mirnpng_info_init(info);
  if (memcmp(data, mirnpng_signature, 8) != 0) return state->error = err::bad_signature;
  if (mirnpng_read32(data + 8) != 13) return state->error = err::bad_ihdr_length;
  if (memcmp(data + 12, "IHDR", 4) != 0) return state->error = err::first_not_ihdr;
  *width = mirnpng_read32(data + 16);
  *height = mirnpng_read32(data + 20);
  info->colour.bit_depth = data[24];
  info->colour.colour_type = data[25];
  info->compression_method = data[26];
  info->filter_method = data[27];
  info->interlace_method = data[28];
  if (*width == 0 || *height == 0) return state->error = err::zero_size;
  if (!state->decoder.skip_crc_check) {
    uint32_t crc = (uint32_t)crc32(0L, data + 12, 17);
    if (crc != mirnpng_read32(data + 29)) return state->error = err::crc_mismatch;
  }
  if (info->compression_method != 0) return state->error = err::bad_compression_method;
  if (info->filter_method != 0) return state->error = err::bad_filter_method;
  if (info->interlace_method > 1) return state->error = err::bad_interlace_method;
  return state->error = mirnpng_check_colour_type(info->colour.colour_type, info->colour.bit_depth);
}

// ---------------------------------------------------------------------------------------------
// zlib decompression.

namespace {

uint32_t check_zlib_header(const unsigned char* data, size_t size) {
  if (size < 2) return err::zlib_too_short;
  const uint32_t cmf = data[0], flg = data[1];
  if ((cmf * 256 + flg) % 31 != 0) return err::zlib_header_check;
  if ((cmf & 15) != 8 || (cmf >> 4) > 7) return err::zlib_method;
  if (flg & 32) return err::zlib_dictionary;
  return 0;
}

// The trailer is read right after the end of the deflate stream (not at the end of the data),
// so zero padding after a complete stream does not fail the file.
uint32_t check_adler(const unsigned char* data, size_t size, const unsigned char* stream_end,
                     const unsigned char* out, size_t outsize) {
  const size_t at = size_t(stream_end - data);
  if (at > size || size - at < 4) return err::adler_mismatch;
  uint32_t stored = mirnpng_read32(data + at);
  uint32_t computed = (uint32_t)adler32_z(1L, out, outsize);
  return stored == computed ? 0 : err::adler_mismatch;
}

// Feeds the next piece of input (zlib counts in 32 bits).
inline void refill(z_stream& zs, const unsigned char*& next, size_t& left) {
  if (zs.avail_in == 0 && left > 0) {
    uInt n = left > UINT_MAX ? UINT_MAX : (uInt)left;
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = n;
    next += n;
    left -= n;
  }
}

uint32_t map_inflate_error(int ret) { return ret == Z_MEM_ERROR ? err::out_of_memory : err::inflate_failed; }

// Inflates a whole zlib stream straight into `out` (capacity `cap`). Output that would pass
// `cap` fails with 91 at once, so a small file cannot inflate to gigabytes before the check.
uint32_t inflate_direct(unsigned char* out, size_t cap, size_t* produced, const unsigned char* data, size_t size,
                        uint32_t skip_adler_check) {
  *produced = 0;
  uint32_t error = check_zlib_header(data, size);
  if (error) return error;
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, -15) != Z_OK) return err::out_of_memory;
  const unsigned char* next = data + 2;
  size_t left = size - 2;
  unsigned char* pos = out;
  size_t room = cap;
  int ret = Z_OK;
  for (;;) {
    refill(zs, next, left);
    uInt chunk = room > UINT_MAX ? UINT_MAX : (uInt)room;
    zs.next_out = pos;
    zs.avail_out = chunk;
    ret = inflate(&zs, Z_SYNC_FLUSH);
    size_t made = chunk - zs.avail_out;
    pos += made;
    room -= made;
    if (ret == Z_STREAM_END) break;
    if (room == 0) {
      // Output full but the stream goes on: more data than the image holds.
      inflateEnd(&zs);
      *produced = size_t(pos - out);
      return err::wrong_inflated_size;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) continue;
    break;  // truncated stream or bad data
  }
  *produced = size_t(pos - out);
  if (ret != Z_STREAM_END) {
    inflateEnd(&zs);
    return map_inflate_error(ret);
  }
  const unsigned char* stream_end = zs.next_in;
  if (inflateEnd(&zs) != Z_OK) return err::out_of_memory;
  if (!skip_adler_check) return check_adler(data, size, stream_end, out, *produced);
  return 0;
}

}  // namespace

uint32_t mirnpng_zlib_decompress_limited(unsigned char** out, size_t* outsize, const unsigned char* data,
                                         size_t size, uint32_t skip_adler_check, uint32_t hint_width,
                                         uint32_t hint_height, size_t max_out) {
  uint32_t error = check_zlib_header(data, size);
  if (error) return error;

  // Four bytes per pixel of the hinted image, at most 32 MiB (an oversized or missing hint
  // gets the largest buffer); the product is taken where it cannot wrap.
  const uint64_t max_work = 33554432;
  const uint64_t pixels = uint64_t(hint_width) * hint_height;
  size_t work_size = pixels == 0 || pixels > max_work / 4 ? max_work : size_t(4 * pixels);
  unsigned char* work = (unsigned char*)malloc(work_size);
  if (!work) return err::out_of_memory;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, -15) != Z_OK) {
    free(work);
    return err::out_of_memory;
  }
  const unsigned char* next = data + 2;
  size_t left = size - 2;
  const size_t start = *outsize;
  // The output grows geometrically (many passes of a small work buffer must not copy it each
  // time) and is cut to its size at the end.
  size_t capacity = *outsize;
  int ret = Z_OK;
  for (;;) {
    refill(zs, next, left);
    zs.next_out = work;
    zs.avail_out = (uInt)work_size;
    ret = inflate(&zs, Z_SYNC_FLUSH);
    size_t made = work_size - zs.avail_out;
    if (made) {
      if (made > max_out - (*outsize - start)) {
        error = err::wrong_inflated_size;
        break;
      }
      if (made > capacity - *outsize) {
        size_t want = *outsize + made;
        if (capacity < SIZE_MAX / 4 && want < 2 * capacity) want = 2 * capacity;
        unsigned char* grown = (unsigned char*)realloc(*out, want);
        if (!grown) {
          error = err::out_of_memory;
          break;
        }
        *out = grown;
        capacity = want;
      }
      memcpy(*out + *outsize, work, made);
      *outsize += made;
    }
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && left > 0) continue;
    error = map_inflate_error(ret);
    break;
  }
  free(work);
  if (capacity > *outsize && *outsize > 0) {
    unsigned char* exact = (unsigned char*)realloc(*out, *outsize);
    if (exact) *out = exact;
  }
  if (error) {
    inflateEnd(&zs);
    return error;
  }
  const unsigned char* stream_end = zs.next_in;
  if (inflateEnd(&zs) != Z_OK) return err::out_of_memory;
  if (!skip_adler_check) return check_adler(data, size, stream_end, *out + start, *outsize - start);
  return 0;
}

uint32_t mirnpng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* data, size_t size,
                                 uint32_t skip_adler_check, uint32_t hint_width, uint32_t hint_height) {
  return mirnpng_zlib_decompress_limited(out, outsize, data, size, skip_adler_check, hint_width, hint_height,
                                         SIZE_MAX);
}

// ---------------------------------------------------------------------------------------------
// Unfiltering.

namespace {

inline unsigned char paeth(int a, int b, int c) {
  int pa = b - c;
  int pb = a - c;
  int pc = pa + pb;
  pa = pa < 0 ? -pa : pa;
  pb = pb < 0 ? -pb : pb;
  pc = pc < 0 ? -pc : pc;
  if (pa <= pb && pa <= pc) return (unsigned char)a;
  if (pb <= pc) return (unsigned char)b;
  return (unsigned char)c;
}

// One row. `in` may lie at or after `out` in the same buffer (the row is read before the same
// position is written); `prev` is the previous output row or null.
template <size_t BW>
inline void unfilter_row_bw(unsigned char* out, const unsigned char* in, const unsigned char* prev, size_t len,
                            unsigned type) {
  switch (type) {
    case 0:
      memmove(out, in, len);
      break;
    case 1: {
      size_t i = 0;
      for (; i < BW && i < len; ++i) out[i] = in[i];
      for (; i < len; ++i) out[i] = (unsigned char)(in[i] + out[i - BW]);
      break;
    }
    case 2:
      if (prev) {
        for (size_t i = 0; i < len; ++i) out[i] = (unsigned char)(in[i] + prev[i]);
      } else {
        memmove(out, in, len);
      }
      break;
    case 3:
      if (prev) {
        size_t i = 0;
        for (; i < BW && i < len; ++i) out[i] = (unsigned char)(in[i] + (prev[i] >> 1));
        for (; i < len; ++i) out[i] = (unsigned char)(in[i] + ((out[i - BW] + prev[i]) >> 1));
      } else {
        size_t i = 0;
        for (; i < BW && i < len; ++i) out[i] = in[i];
        for (; i < len; ++i) out[i] = (unsigned char)(in[i] + (out[i - BW] >> 1));
      }
      break;
    case 4:
      if (prev) {
        size_t i = 0;
        for (; i < BW && i < len; ++i) out[i] = (unsigned char)(in[i] + prev[i]);
        for (; i < len; ++i) out[i] = (unsigned char)(in[i] + paeth(out[i - BW], prev[i], prev[i - BW]));
      } else {
        size_t i = 0;
        for (; i < BW && i < len; ++i) out[i] = in[i];
        for (; i < len; ++i) out[i] = (unsigned char)(in[i] + out[i - BW]);
      }
      break;
    default:
      break;
  }
}

// Paeth and Sub carry a dependency from pixel to pixel; for whole-pixel rows it pays to
// keep the left pixel in registers.
template <size_t BW>
inline void unfilter_paeth_pixels(unsigned char* out, const unsigned char* in, const unsigned char* prev,
                                  size_t len) {
  int a[BW], c[BW];
  for (size_t k = 0; k < BW; ++k) {
    a[k] = (unsigned char)(in[k] + prev[k]);
    c[k] = prev[k];
    out[k] = (unsigned char)a[k];
  }
  for (size_t i = BW; i + BW <= len; i += BW) {
    for (size_t k = 0; k < BW; ++k) {
      int b = prev[i + k];
      int pa = b - c[k];
      int pb = a[k] - c[k];
      int pc = pa + pb;
      pa = pa < 0 ? -pa : pa;
      pb = pb < 0 ? -pb : pb;
      pc = pc < 0 ? -pc : pc;
      int p = (pa <= pb && pa <= pc) ? a[k] : (pb <= pc ? b : c[k]);
      a[k] = (unsigned char)(in[i + k] + p);
      c[k] = b;
      out[i + k] = (unsigned char)a[k];
    }
  }
}

template <size_t BW>
uint32_t unfilter_image(unsigned char* out, const unsigned char* in, uint32_t height, size_t len) {
  const unsigned char* prev = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row_in = in + size_t(y) * (len + 1);
    unsigned char* row_out = out + size_t(y) * len;
    const unsigned type = row_in[0];
    if (type > 4) return err::bad_filter_type;
    if (type == 4 && prev && len >= BW && len % BW == 0)
      unfilter_paeth_pixels<BW>(row_out, row_in + 1, prev, len);
    else
      unfilter_row_bw<BW>(row_out, row_in + 1, prev, len, type);
    prev = row_out;
  }
  return 0;
}

}  // namespace

uint32_t mirnpng_unfilter(unsigned char* out, const unsigned char* in, uint32_t width, uint32_t height,
                          uint32_t bpp) {
  const size_t len = mirnpng_row_bytes(width, bpp);
  const size_t bw = (bpp + 7) / 8;
  switch (bw) {
    case 1: return unfilter_image<1>(out, in, height, len);
    case 2: return unfilter_image<2>(out, in, height, len);
    case 3: return unfilter_image<3>(out, in, height, len);
    case 4: return unfilter_image<4>(out, in, height, len);
    case 6: return unfilter_image<6>(out, in, height, len);
    case 8: return unfilter_image<8>(out, in, height, len);
    default: return err::bad_colour_type;
  }
}

// ---------------------------------------------------------------------------------------------
// Padding and Adam7.

namespace {

inline unsigned read_bit(const unsigned char* p, size_t bit) { return (p[bit >> 3] >> (7 - (bit & 7))) & 1u; }

inline void set_bit(unsigned char* p, size_t bit, unsigned value) {
  unsigned char mask = (unsigned char)(1u << (7 - (bit & 7)));
  if (value)
    p[bit >> 3] |= mask;
  else
    p[bit >> 3] &= (unsigned char)~mask;
}

}  // namespace

namespace {

// Writes the top `count` bits of `value` at bit `start` of *p (start + count <= 8), keeping the
// byte's other bits.
inline void put_bits(unsigned char* p, unsigned value, unsigned start, unsigned count) {
  const unsigned mask = ((0xFF00u >> count) & 0xFFu) >> start;
  *p = (unsigned char)((*p & ~mask) | ((value >> start) & mask));
}

// Copies `nbits` bits from the byte-aligned `in` to bit `dbit` of `out`, a byte at a time. Every
// byte written lies at or before the input byte last read, so `out` may trail `in` in one buffer.
void copy_bits_to(unsigned char* out, size_t dbit, const unsigned char* in, size_t nbits) {
  unsigned char* o = out + (dbit >> 3);
  const unsigned d = unsigned(dbit & 7);
  const size_t full = nbits >> 3;
  const unsigned rem = unsigned(nbits & 7);
  if (d == 0) {
    memmove(o, in, full);
    if (rem) put_bits(o + full, in[full], 0, rem);
    return;
  }
  unsigned acc = o[0] & (0xFF00u >> d);  // the bits before dbit stay
  for (size_t j = 0; j < full; ++j) {
    const unsigned v = in[j];
    o[j] = (unsigned char)(acc | (v >> d));
    acc = (v << (8 - d)) & 0xFFu;
  }
  // d pending bits in acc, then rem more from the last input byte.
  const unsigned v = rem ? in[full] & (0xFF00u >> rem) : 0;
  put_bits(o + full, acc | (v >> d), 0, d + rem < 8 ? d + rem : 8);
  if (d + rem > 8) put_bits(o + full + 1, (v << (8 - d)) & 0xFFu, 0, d + rem - 8);
}

// Copies `nbits` bits from bit `sbit` of `in` to the byte-aligned `out`; the bits after them in
// the last byte become 0.
void copy_bits_from(unsigned char* out, const unsigned char* in, size_t sbit, size_t nbits) {
  const unsigned char* p = in + (sbit >> 3);
  const unsigned s = unsigned(sbit & 7);
  const size_t full = nbits >> 3;
  const unsigned rem = unsigned(nbits & 7);
  if (s == 0) {
    memcpy(out, p, full);
  } else {
    for (size_t j = 0; j < full; ++j) out[j] = (unsigned char)((p[j] << s) | (p[j + 1] >> (8 - s)));
  }
  if (rem) {
    // Only bytes that hold wanted bits are read.
    unsigned v = (unsigned(p[full]) << s) & 0xFFu;
    if (s + rem > 8) v |= p[full + 1] >> (8 - s);
    out[full] = (unsigned char)(v & (0xFF00u >> rem));
  }
}

}  // namespace

void mirnpng_remove_padding(unsigned char* out, const unsigned char* in, size_t packed_row_bits,
                            size_t padded_row_bits, uint32_t rows) {
  // Forward copy: out never lies after in, so in-place use is safe.
  if (padded_row_bits % 8 == 0) {
    const size_t in_row = padded_row_bits / 8;
    for (uint32_t y = 0; y < rows; ++y) copy_bits_to(out, size_t(y) * packed_row_bits, in + size_t(y) * in_row, packed_row_bits);
    return;
  }
  size_t obit = 0;
  size_t ibit = 0;
  const size_t pad = padded_row_bits - packed_row_bits;
  for (uint32_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < packed_row_bits; ++x) set_bit(out, obit++, read_bit(in, ibit++));
    ibit += pad;
  }
}

void mirnpng_add_padding(unsigned char* out, const unsigned char* in, size_t padded_row_bits,
                         size_t packed_row_bits, uint32_t rows) {
  if (padded_row_bits % 8 == 0) {
    const size_t out_row = padded_row_bits / 8;
    const size_t used = (packed_row_bits + 7) / 8;
    for (uint32_t y = 0; y < rows; ++y) {
      unsigned char* o = out + size_t(y) * out_row;
      copy_bits_from(o, in, size_t(y) * packed_row_bits, packed_row_bits);
      if (out_row > used) memset(o + used, 0, out_row - used);
    }
    return;
  }
  size_t obit = 0;
  size_t ibit = 0;
  const size_t pad = padded_row_bits - packed_row_bits;
  for (uint32_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < packed_row_bits; ++x) set_bit(out, obit++, read_bit(in, ibit++));
    for (size_t x = 0; x < pad; ++x) set_bit(out, obit++, 0);
  }
}

uint32_t mirnpng_post_process(unsigned char* native, unsigned char* filtered, uint32_t width, uint32_t height,
                              const MirnPNGInfo* info) {
  const uint32_t bpp = mirnpng_bits_per_pixel(&info->colour);
  if (info->colour.colour_type > 6 || bpp == 0) return err::bad_colour_type;
  if (info->interlace_method == 0) {
    if (bpp < 8 && (uint64_t(width) * bpp) % 8 != 0) {
      uint32_t error = mirnpng_unfilter(filtered, filtered, width, height, bpp);
      if (error) return error;
      mirnpng_remove_padding(native, filtered, size_t(width) * bpp, mirnpng_row_bytes(width, bpp) * 8, height);
      return 0;
    }
    return mirnpng_unfilter(native, filtered, width, height, bpp);
  }

  MirnPNGAdam7Passes p;
  mirnpng_adam7_passes(&p, width, height, bpp);
  for (int i = 0; i < 7; ++i) {
    if (p.width[i] == 0) continue;
    uint32_t error =
        mirnpng_unfilter(filtered + p.padded_start[i], filtered + p.filter_start[i], p.width[i], p.height[i], bpp);
    if (error) return error;
  }
  if (bpp < 8) {
    for (int i = 0; i < 7; ++i) {
      if (p.width[i] == 0) continue;
      mirnpng_remove_padding(filtered + p.packed_start[i], filtered + p.padded_start[i], size_t(p.width[i]) * bpp,
                             mirnpng_row_bytes(p.width[i], bpp) * 8, p.height[i]);
    }
    for (int i = 0; i < 7; ++i) {
      const unsigned char* src = filtered + p.packed_start[i];
      size_t ibit = 0;
      for (uint32_t y = 0; y < p.height[i]; ++y) {
        const size_t oy = size_t(mirnpng_adam7_iy[i]) + size_t(y) * mirnpng_adam7_dy[i];
        for (uint32_t x = 0; x < p.width[i]; ++x) {
          const size_t ox = size_t(mirnpng_adam7_ix[i]) + size_t(x) * mirnpng_adam7_dx[i];
          // Samples of 1, 2 or 4 bits never straddle a byte; the native buffer starts zeroed.
          const size_t obit = (oy * width + ox) * bpp;
          const unsigned v = (src[ibit >> 3] >> (8 - bpp - (ibit & 7))) & ((1u << bpp) - 1);
          native[obit >> 3] |= (unsigned char)(v << (8 - bpp - (obit & 7)));
          ibit += bpp;
        }
      }
    }
    return 0;
  }
  const size_t bytewidth = bpp / 8;
  for (int i = 0; i < 7; ++i) {
    const unsigned char* src = filtered + p.padded_start[i];
    for (uint32_t y = 0; y < p.height[i]; ++y) {
      const size_t oy = size_t(mirnpng_adam7_iy[i]) + size_t(y) * mirnpng_adam7_dy[i];
      unsigned char* orow = native + oy * width * bytewidth;
      for (uint32_t x = 0; x < p.width[i]; ++x) {
        const size_t ox = size_t(mirnpng_adam7_ix[i]) + size_t(x) * mirnpng_adam7_dx[i];
        memcpy(orow + ox * bytewidth, src, bytewidth);
        src += bytewidth;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Chunk walk and native decode.

namespace {

// A growing block with spare capacity (the IDAT data).
struct grow_buffer {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  ~grow_buffer() { free(data); }
  bool append(const unsigned char* p, size_t n) {
    if (n > SIZE_MAX / 2 - size) return false;
    if (size + n > capacity) {
      size_t want = capacity ? capacity * 2 : 65536;
      if (want < size + n) want = size + n;
      unsigned char* grown = (unsigned char*)realloc(data, want);
      if (!grown) return false;
      data = grown;
      capacity = want;
    }
    if (n) memcpy(data + size, p, n);
    size += n;
    return true;
  }
};

// Appends a whole chunk to a kept-chunk buffer. The buffers grow with spare room during the walk
// (a file of many small chunks must not cost a copy per chunk) and go to png_info afterwards.
uint32_t keep_chunk(grow_buffer& kept, const unsigned char* chunk, size_t total) {
  if (total > SIZE_MAX / 2 - kept.size) return err::size_overflow;
  return kept.append(chunk, total) ? 0 : err::out_of_memory;
}

void hand_over_kept(MirnPNGInfo* info, grow_buffer kept[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!kept[i].size) continue;
    unsigned char* exact = (unsigned char*)realloc(kept[i].data, kept[i].size);
    info->unknown_chunks[i] = exact ? exact : kept[i].data;
    info->unknown_sizes[i] = kept[i].size;
    kept[i].data = nullptr;
    kept[i].size = kept[i].capacity = 0;
  }
}

inline bool chunk_is(const unsigned char* chunk, const char* type) { return memcmp(chunk + 4, type, 4) == 0; }

inline bool crc_ok(const unsigned char* chunk, uint32_t length) {
  uint32_t crc = (uint32_t)crc32_z(0L, chunk + 4, size_t(length) + 4);
  return crc == mirnpng_read32(chunk + 8 + length);
}

// Walks the chunks after IHDR, collecting IDAT data and reading PLTE and tRNS. A tRNS is read as
// readers take it (see mirnpng_chunk_judge): one out of its place, repeated, or of a length that
// means nothing for the colour type is ignored, as is a colour image's key that a PLTE withdraws.
// One in its place that cannot be read (a palette longer than PLTE's, an image with alpha, a
// damaged CRC) fails the decode.
uint32_t walk_chunks(mirnpng::State* state, const unsigned char* data, size_t size, grow_buffer& idat,
                     grow_buffer kept[3]) {
  MirnPNGInfo* info = &state->png_info;
  MirnPNGColorMode* colour = &info->colour;
  const bool check_crc = !state->decoder.skip_crc_check;
  mirnpng_chunk_rules rules;
  mirnpng_chunk_rules_start(&rules, data + 8, check_crc ? 1 : 0);
  int position = 1;
  size_t offset = 33;
  for (;;) {
    if (offset > size || size - offset < 12) return err::chunk_header_past_end;
    const unsigned char* chunk = data + offset;
    const uint32_t length = mirnpng_read32(chunk);
    if (length > 2147483647u) return err::chunk_too_long;
    if (size - offset - 12 < length) return err::chunk_past_end;
    const unsigned char* body = chunk + 8;
    uint32_t withdraws_trns = 0;
    const mirnpng_chunk_verdict verdict = mirnpng_chunk_judge(&rules, chunk, &withdraws_trns);
    bool used = true;

    if (chunk_is(chunk, "IDAT")) {
      if (!idat.append(body, length)) return err::out_of_memory;
      position = 3;
    } else if (chunk_is(chunk, "IEND")) {
      if (check_crc && !crc_ok(chunk, length)) return err::crc_mismatch;
      return 0;
    } else if (chunk_is(chunk, "PLTE")) {
      mirnpng_palette_clear(colour);
      // Refused before allocating: a huge length must not cost memory.
      if (length > 770) return err::bad_palette_or_trns;
      const size_t n = length / 3;
      if (n > 0) {
        colour->palette = (unsigned char*)malloc(1024);
        if (!colour->palette) return err::out_of_memory;
        memset(colour->palette, 0, 1024);
        for (size_t i = 0; i < n; ++i) {
          colour->palette[4 * i + 0] = body[3 * i + 0];
          colour->palette[4 * i + 1] = body[3 * i + 1];
          colour->palette[4 * i + 2] = body[3 * i + 2];
          colour->palette[4 * i + 3] = 255;
        }
      }
      colour->palette_size = n;
      if (withdraws_trns) colour->key_present = 0;
      position = 2;
    } else if (chunk_is(chunk, "tRNS")) {
      used = false;
      if (verdict == mirnpng_chunk_damaged) return err::crc_mismatch;
      if (verdict == mirnpng_chunk_unsound) {
        if (colour->colour_type == 4 || colour->colour_type == 6) return err::trns_with_alpha;
        if (colour->colour_type == 3 && length > colour->palette_size) return err::bad_palette_or_trns;
      }
      if (verdict == mirnpng_chunk_taken) {
        switch (colour->colour_type) {
          case 3:
            for (uint32_t i = 0; i < length; ++i) colour->palette[4 * i + 3] = body[i];
            break;
          // A key sample beyond the bit depth is cut to it, as other decoders read it; an
          // unmasked key would match no pixel and show keyed pixels opaque.
          case 0: {
            const uint32_t mask = (1u << colour->bit_depth) - 1;
            colour->key_present = 1;
            colour->key_r = colour->key_g = colour->key_b = ((uint32_t(body[0]) << 8) | body[1]) & mask;
            break;
          }
          default: {
            const uint32_t mask = (1u << colour->bit_depth) - 1;
            colour->key_present = 1;
            colour->key_r = ((uint32_t(body[0]) << 8) | body[1]) & mask;
            colour->key_g = ((uint32_t(body[2]) << 8) | body[3]) & mask;
            colour->key_b = ((uint32_t(body[4]) << 8) | body[5]) & mask;
            break;
          }
        }
      }
    } else if ((chunk[4] & 32) == 0) {
      return err::unknown_critical;
    } else {
      // Skipped ancillary chunk: its CRC does not matter to the image.
      used = false;
      if (state->decoder.keep_unknown_chunks) {
        uint32_t error = keep_chunk(kept[position - 1], chunk, size_t(length) + 12);
        if (error) return error;
      }
    }
    // Every chunk whose data the decoder uses must pass its CRC, whatever came before it (the
    // rules have tested a tRNS's already).
    if (used && check_crc && !crc_ok(chunk, length)) return err::crc_mismatch;
    offset += size_t(length) + 12;
  }
}

// Header, chunk walk and inflate: leaves the filtered data in *filtered (expected size bytes).
uint32_t decode_filtered(unsigned char** filtered, uint32_t* width, uint32_t* height, mirnpng::State* state,
                         const unsigned char* data, size_t size) {
  *filtered = nullptr;
  uint32_t error = mirnpng_inspect(width, height, state, data, size);
  if (error) return error;
  const uint64_t pixels = uint64_t(*width) * *height;
  if (pixels > 0xFFFFFFFu) return err::image_too_large;

  grow_buffer idat;
  grow_buffer kept[3];
  error = walk_chunks(state, data, size, idat, kept);
  hand_over_kept(&state->png_info, kept);
  if (error) return error;
  const MirnPNGInfo* info = &state->png_info;
  if (info->colour.colour_type == 3 && info->colour.palette_size == 0) return err::missing_palette;

  const uint32_t bpp = mirnpng_bits_per_pixel(&info->colour);
  const size_t expected = mirnpng_filtered_size(*width, *height, bpp, info->interlace_method);
  // One byte of slack tells a stream that is too long from one that fits exactly. Deflate
  // expands at most about 1032:1, so a small stream never needs the whole image's room.
  size_t cap = expected + 1;
  const size_t bound = idat.size < SIZE_MAX / 2048 ? idat.size * 1040 + 1024 : SIZE_MAX;
  if (cap > bound) cap = bound;
  unsigned char* out = (unsigned char*)malloc(cap);
  if (!out) return err::out_of_memory;
  size_t produced = 0;
  error = inflate_direct(out, cap, &produced, idat.data, idat.size, state->decoder.skip_adler_check);
  if (!error && produced != expected) error = err::wrong_inflated_size;
  if (error) {
    free(out);
    return error;
  }
  *filtered = out;
  return 0;
}

}  // namespace

void mirnpng_decode_native(unsigned char** out, uint32_t* width, uint32_t* height, mirnpng::State* state,
                           const unsigned char* data, size_t size) {
  *out = nullptr;
  unsigned char* filtered = nullptr;
  uint32_t error = decode_filtered(&filtered, width, height, state, data, size);
  if (error) {
    state->error = error;
    return;
  }
  const MirnPNGInfo* info = &state->png_info;
  if (info->interlace_method == 0) {
    // Rows unfiltered in place already lie in the native layout (padding removed in place too),
    // which saves a second image-sized buffer.
    const uint32_t bpp = mirnpng_bits_per_pixel(&info->colour);
    error = mirnpng_unfilter(filtered, filtered, *width, *height, bpp);
    if (!error && bpp < 8 && (uint64_t(*width) * bpp) % 8 != 0) {
      mirnpng_remove_padding(filtered, filtered, size_t(*width) * bpp, mirnpng_row_bytes(*width, bpp) * 8, *height);
      // The bits after the last pixel are 0, as in a fresh buffer, not left-over row data.
      const size_t bits = size_t(*width) * bpp * *height;
      if (bits % 8) filtered[bits / 8] &= (unsigned char)(0xFF00u >> (bits % 8));
    }
    if (error) {
      free(filtered);
      state->error = error;
      return;
    }
    *out = filtered;
    state->error = 0;
    return;
  }
  const size_t native_size = mirnpng_raw_size(*width, *height, &info->colour);
  unsigned char* native = (unsigned char*)calloc(native_size ? native_size : 1, 1);
  if (!native) {
    free(filtered);
    state->error = err::out_of_memory;
    return;
  }
  error = mirnpng_post_process(native, filtered, *width, *height, info);
  free(filtered);
  if (error) {
    free(native);
    state->error = error;
    return;
  }
  *out = native;
  state->error = 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding into the caller's raw_mode.

namespace {

bool can_convert_to(const MirnPNGColorMode* mode) {
  if (mirnpng_check_colour_type(mode->colour_type, mode->bit_depth) != 0) return false;
  return mode->colour_type == 2 || mode->colour_type == 6 || mode->bit_depth == 8;
}

// Decodes and settles raw_mode. *native is the decoded buffer; *needs_convert tells whether it
// must still be converted from png_info.colour to raw_mode.
uint32_t decode_prepare(unsigned char** native, bool* needs_convert, uint32_t* width, uint32_t* height,
                        mirnpng::State* state, const unsigned char* data, size_t size) {
  *native = nullptr;
  *needs_convert = false;
  mirnpng_decode_native(native, width, height, state, data, size);
  if (state->error) return state->error;
  if (!state->decoder.colour_convert) {
    uint32_t error = mirnpng_colour_mode_copy(&state->raw_mode, &state->png_info.colour);
    if (error) {
      free(*native);
      *native = nullptr;
      return state->error = error;
    }
  } else if (!mirnpng_colour_mode_equal(&state->raw_mode, &state->png_info.colour)) {
    if (!can_convert_to(&state->raw_mode)) {
      free(*native);
      *native = nullptr;
      return err::cannot_convert;
    }
    *needs_convert = true;
  }
  return 0;
}

// Decodes to a malloc'ed buffer in raw_mode.
uint32_t decode_to_raw(unsigned char** out, uint32_t* width, uint32_t* height, mirnpng::State* state,
                       const unsigned char* data, size_t size) {
  *out = nullptr;
  unsigned char* native = nullptr;
  bool needs_convert = false;
  uint32_t error = decode_prepare(&native, &needs_convert, width, height, state, data, size);
  if (error) return error;
  if (needs_convert) {
    const size_t raw_size = mirnpng_raw_size(*width, *height, &state->raw_mode);
    unsigned char* converted = (unsigned char*)malloc(raw_size ? raw_size : 1);
    if (!converted) {
      free(native);
      return state->error = err::out_of_memory;
    }
    error = mirnpng_convert(converted, native, &state->raw_mode, &state->png_info.colour, *width, *height);
    free(native);
    if (error) {
      free(converted);
      return state->error = error;
    }
    native = converted;
  }
  *out = native;
  return 0;
}

}  // namespace

uint32_t mirnpng_decode_to_buffer(unsigned char** out, uint32_t* width, uint32_t* height, mirnpng::State* state,
                                  const unsigned char* data, size_t size) {
  return decode_to_raw(out, width, height, state, data, size);
}

uint32_t mirnpng_decode_memory(unsigned char** out, uint32_t* width, uint32_t* height, const unsigned char* data,
                               size_t size, uint32_t colour_type, uint32_t bit_depth) {
  mirnpng::State state;
  state.raw_mode.colour_type = colour_type;
  state.raw_mode.bit_depth = bit_depth;
  return decode_to_raw(out, width, height, &state, data, size);
}

namespace mirnpng {

uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height, State& state,
                const unsigned char* data, size_t size) {
  unsigned char* native = nullptr;
  bool needs_convert = false;
  uint32_t error = decode_prepare(&native, &needs_convert, &width, &height, &state, data, size);
  if (error) return error;
  const size_t raw_size = mirnpng_raw_size(width, height, &state.raw_mode);
  const size_t old_size = pixels.size();
  try {
    if (needs_convert) {
      // Converted straight into the caller's vector.
      pixels.resize(old_size + raw_size);
    } else {
      pixels.insert(pixels.end(), native, native + raw_size);
    }
  } catch (const std::bad_alloc&) {
    free(native);
    return state.error = err::out_of_memory;
  }
  if (needs_convert) {
    error = mirnpng_convert(pixels.data() + old_size, native, &state.raw_mode, &state.png_info.colour, width,
                            height);
    if (error) {
      pixels.resize(old_size);
      free(native);
      return state.error = error;
    }
  }
  free(native);
  return 0;
}

uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height, State& state,
                const std::vector<unsigned char>& png) {
  return decode(pixels, width, height, state, png.data(), png.size());
}

uint32_t decode(std::vector<unsigned char>& pixels, uint32_t& width, uint32_t& height,
                const std::vector<unsigned char>& png, uint32_t colour_type, uint32_t bit_depth) {
  State state;
  state.raw_mode.colour_type = colour_type;
  state.raw_mode.bit_depth = bit_depth;
  return decode(pixels, width, height, state, png.data(), png.size());
}

}  // namespace mirnpng
