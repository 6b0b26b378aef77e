/*
 * Encodes raw pixels into a PNG byte stream. mirnpng::encode checks the raw buffer length and
 * hands off to mirnpng_encode_png. That function picks the written colour mode, either copied from
 * png_info or chosen from pixel statistics, and may reorder a palette by the preset. It then
 * converts the pixels to that mode, filters them through mirnpng_pre_process and wraps the result
 * in a zlib stream built from stored blocks or a caller's deflate_hook. It emits the chunks in a
 * fixed order; every buffer is malloc'ed and released at one exit label, which also records the
 * chosen mode in state->last_mode and the code in state->error.
 */
#include "libs/data/png/mirnpng_encode.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libs/data/png/mirnpng_chunk.h"
#include "libs/data/png/mirnpng_convert.h"
#include "libs/data/png/mirnpng_decode.h"
#include "libs/data/png/mirnpng_filter.h"

namespace err = mirnpng::err;

namespace {

// Largest data length of one chunk the format allows.
constexpr size_t kMaxChunkData = 0x7FFFFFFF;

// Grows *buffer by realloc and appends n bytes. On any failure *buffer and *size are left as they
// were, so the caller still owns the old block. A zero total asks for 1 byte so realloc never gets
// size 0.
uint32_t append_bytes(unsigned char** buffer, size_t* size, const unsigned char* data, size_t n) {
  if (*size > SIZE_MAX - n) return err::size_overflow;
  unsigned char* grown = static_cast<unsigned char*>(std::realloc(*buffer, *size + n ? *size + n : 1));
  if (!grown) return err::out_of_memory;
  if (n) std::memcpy(grown + *size, data, n);
  *buffer = grown;
  *size += n;
  return 0;
}

// Opaque means alpha exactly 255; 254 counts as translucent.
inline bool opaque(const unsigned char* e) { return e[3] == 255; }

// Palette reordering by an encode_preset. perm[k] receives the old index of new entry k.
void reorder_palette(MirnPNGColorMode* mode, const encode_preset& preset, unsigned char perm[256]) {
  // Each key keeps the palette index in its low byte through every step. Ordering fields are ORed
  // into higher bits, so the final sort orders by them and falls back to the old index on ties.
  const size_t n = mode->palette_size;
  unsigned char* pal = mode->palette;
  uint64_t keys[256];
  for (size_t i = 0; i < n; ++i) {
    keys[i] = i;
    perm[i] = (unsigned char)i;
  }
  const int order = preset.palette_order;
  auto entry = [&](uint64_t key) { return pal + 4 * (key & 0xFF); };
  // Bit 63 is set for opaque entries, so the sort places translucent entries before opaque ones.
  auto opaque_bit = [&](size_t i) { return uint64_t(opaque(pal + 4 * i)) << 63; };
  // Nearest-neighbour chain from position 0; each key then carries its chain position.
  auto chain = [&](int alpha_weight) {
    // Greedy: at each position the closest remaining entry by squared RGBA distance, with alpha
    // scaled by alpha_weight, is swapped in next; ties keep the earlier candidate. Example: from
    // (0,0,0,255), entries (10,0,0,255) and (0,5,0,255) cost 100 and 25, so the second follows.
    for (size_t i = 0; i + 1 < n; ++i) {
      const unsigned char* c = entry(keys[i]);
      size_t best = i + 1;
      int best_d = 0;
      for (size_t j = i + 1; j < n; ++j) {
        const unsigned char* d = entry(keys[j]);
        int dr = c[0] - d[0], dg = c[1] - d[1], db = c[2] - d[2], da = c[3] - d[3];
        int dist = dr * dr + dg * dg + db * db + alpha_weight * da * da;
        if (j == i + 1 || dist < best_d) {
          best = j;
          best_d = dist;
        }
      }
      std::swap(keys[i + 1], keys[best]);
    }
    // The chain position goes into bits 40-47, above the colour fields in bits 16-39. After the
    // sort it therefore decides the order wherever bit 63 agrees.
    for (size_t i = 0; i < n; ++i) keys[i] |= uint64_t(i) << 40;
  };

  // Order 4 sorts by opacity alone. Example: alphas (255, 0, 128) set bit 63 only on entry 0,
  // giving the new order 1, 2, 0.
  if (order == 4) {
    for (size_t i = 0; i < n; ++i) keys[i] |= opaque_bit(i);
  } else if (order == 5 || order == 6 || order == 7) {
    unsigned char prev[4] = {255, 255, 255, 255};
    for (size_t i = 0; i < n; ++i) {
      size_t best = i;
      uint32_t best_cost = 0;
      for (size_t j = i; j < n; ++j) {
        const unsigned char* e = pal + 4 * j;
        int da = int(e[3]) - int(prev[3]);
        uint32_t cost;
        // Order 6: squared RGB distance to the previous entry plus the squared alpha change
        // weighted 12.
        if (order == 6) {
          int dr = int(e[0]) - prev[0], dg = int(e[1]) - prev[1], db = int(e[2]) - prev[2];
          cost = uint32_t(dr * dr + dg * dg + db * db + 12 * da * da);
        } else {
          // Red and blue weights are swapped against luma on purpose: it is the order this
          // variant has always produced.
          double a = order == 5 ? 12.0 * double(da * da) : double(da * da);
          // The weighted channel sum is truncated to an integer, so scores differing by less than
          // one tie and the earlier entry wins.
          cost = uint32_t(0.114 * e[0] + 0.587 * e[1] + 0.299 * e[2] + a);
        }
        if (j == i || cost < best_cost) {
          best = j;
          best_cost = cost;
        }
      }
      if (best != i) {
        unsigned char tmp[4];
        std::memcpy(tmp, pal + 4 * i, 4);
        std::memcpy(pal + 4 * i, pal + 4 * best, 4);
        std::memcpy(pal + 4 * best, tmp, 4);
        std::swap(perm[i], perm[best]);
      }
      std::memcpy(prev, pal + 4 * i, 4);
    }
  } else if (order == 1) {
    // Order 1: translucent entries first, then by a nearest-neighbour chain from entry 0 with
    // alpha weight 1.
    for (size_t i = 0; i < n; ++i) keys[i] |= opaque_bit(i);
    chain(1);
  } else {
    // Orders 0, 2, 3 and any other value build a colour key: luma in bits 32-39 and two chroma
    // values in bits 24-31 and 16-23, each scaled and clamped to 0..255.
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* e = pal + 4 * i;
      double r = e[0], g = e[1], b = e[2];
      if (preset.skip_colour_sort == 0) {
        auto byte = [](double v) { return uint64_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        uint64_t y = byte(0.299 * r + 0.587 * g + 0.114 * b);
        uint64_t u = byte((-0.14713 * r - 0.28886 * g + 0.436 * b + 111.18) * 1.146788990825688);
        uint64_t v = byte((0.615 * r - 0.51499 * g - 0.10001 * b + 156.825) * 0.8130081300813008);
        keys[i] |= (y << 32) | (u << 24) | (v << 16);
      }
      // alpha_rule 0 groups by opacity and then by alpha in bits 8-15, below the colour fields.
      // Rule 2 uses the alpha byte alone, and any other rule ignores alpha.
      if (preset.alpha_rule == 0)
        keys[i] |= opaque_bit(i) | (uint64_t(e[3]) << 8);
      else if (preset.alpha_rule == 2)
        keys[i] |= uint64_t(e[3]) << 8;
    }
    if (order == 0) {
      for (size_t i = 0; i < n; ++i) {
        // The XOR inverts bits 8-62, reversing the colour comparison while keeping the opacity bit
        // and the index byte. Alpha is then ORed into bits 8-15 whatever alpha_rule is.
        if (preset.start_high == 1) keys[i] ^= 0x7FFFFFFFFFFFFF00ull;
        keys[i] |= uint64_t(pal[4 * i + 3]) << 8;
      }
    } else if (order == 2 && n > 0) {
      // Order 2 starts the chain at the entry with the highest key (start_high 1) or the lowest
      // key, ignoring bit 63; ties keep the earlier entry.
      const uint64_t mask = ~(uint64_t(1) << 63);
      size_t start = 0;
      for (size_t i = 1; i < n; ++i) {
        bool better = preset.start_high == 1 ? (keys[i] & mask) > (keys[start] & mask)
                                             : (keys[i] & mask) < (keys[start] & mask);
        if (better) start = i;
      }
      std::swap(keys[0], keys[start]);
      // Alpha weight 2 is used when alpha already takes part in the key, 1 otherwise.
      chain(preset.alpha_rule == 0 || preset.alpha_rule == 2 ? 2 : 1);
    }
  }

  // The palette is rebuilt from copies so entries can move freely. perm composes with swaps
  // already made by orders 5-7, so perm[k] stays an index into the palette as it was before the
  // call.
  std::sort(keys, keys + n);
  unsigned char old[1024];
  unsigned char old_perm[256];
  std::memcpy(old, pal, 4 * n);
  std::memcpy(old_perm, perm, n);
  for (size_t k = 0; k < n; ++k) {
    size_t from = keys[k] & 0xFF;
    std::memcpy(pal + 4 * k, old + 4 * from, 4);
    perm[k] = old_perm[from];
  }
}

// The smallest colour mode that holds the raw pixels exactly; with `one_transparent`, RGBA 8-bit
// pixels whose fully transparent ones all read as that colour.
uint32_t choose_colour_mode(MirnPNGColorMode* written, const unsigned char* pixels, uint32_t width,
                            uint32_t height, const MirnPNGColorMode* raw, bool no_grey, bool no_palette,
                            const unsigned char* one_transparent) {
  // The statistics come either from raw_mode pixels or from the variant that merges all fully
  // transparent pixels into one_transparent. A non-zero code from either is returned at once.
  MirnPNGColourStats stats;
  mirnpng_colour_stats_init(&stats);
  if (uint32_t e = one_transparent
                       ? mirnpng_colour_stats_one_transparent(&stats, pixels, width, height, one_transparent)
                       : mirnpng_colour_stats(&stats, pixels, width, height, raw))
    return e;
  // Computed in 64 bits so width * height cannot wrap.
  const uint64_t n = uint64_t(width) * height;
  uint32_t alpha = stats.alpha, bits = stats.bits;
  // Grey pixels under an RGB profile are written as truecolour or palette, which carry it.
  const bool colour = stats.has_colour || no_grey;
  // Truecolour types allow only 8 or 16 bits per sample, so lower grey depths are raised to 8 once
  // colour is needed.
  if (colour && bits < 8) bits = 8;
  const uint32_t distinct = stats.distinct_colours;
  // Tiny images: a tRNS chunk costs more than an alpha channel.
  if (stats.key && n <= 49) {
    alpha = 1;
    bits = std::max<uint32_t>(bits, 8);
  }
  // Example: 5 distinct colours need 4-bit indices and 17 need 8.
  uint32_t palette_bits = distinct <= 2 ? 1 : distinct <= 4 ? 2 : distinct <= 16 ? 4 : 8;
  bool many_greys = !colour && !alpha && distinct >= 180;
  // A grey profile stays only with grey samples.
  bool use_palette =
      !no_palette && uint64_t(distinct) * 2 <= n && n > 9 && bits <= 8 && distinct <= 256 && !many_greys;

  // Any old palette and key are cleared first, so only the fields set below describe the chosen
  // mode.
  mirnpng_palette_clear(written);
  written->key_present = 0;
  written->key_r = written->key_g = written->key_b = 0;
  if (use_palette) {
    written->colour_type = 3;
    written->bit_depth = palette_bits;
    for (uint32_t i = 0; i < distinct; ++i) {
      const unsigned char* c = stats.palette + 4 * i;
      if (mirnpng_palette_add(written, c[0], c[1], c[2], c[3])) return err::out_of_memory;
    }
  } else if (!alpha) {
    written->colour_type = colour ? 2 : 0;
    written->bit_depth = bits;
    if (stats.key) {
      // The key is cut to the chosen depth, e.g. mask 255 at 8 bits or 65535 at 16.
      uint32_t mask = (1u << bits) - 1;
      written->key_present = 1;
      written->key_r = stats.key_r & mask;
      written->key_g = stats.key_g & mask;
      written->key_b = stats.key_b & mask;
    }
  } else {
    written->colour_type = colour ? 6 : 4;
    written->bit_depth = bits;
  }
  return 0;
}

// Big-endian, as PNG stores its multi-byte numbers.
void put16(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// Copies one pass of an interlaced image into padded rows of its own (pad bits zero).
void gather_pass(unsigned char* out, const unsigned char* in, uint32_t width, uint32_t bpp, int p,
                 uint32_t pass_w, uint32_t pass_h) {
  // rb is the padded row size of this pass. The input is the packed full image, so pixel (x, y)
  // starts at bit (y*width + x)*bpp with no row padding.
  const size_t rb = (size_t(pass_w) * bpp + 7) / 8;
  const uint32_t ix = mirnpng_adam7_ix[p], iy = mirnpng_adam7_iy[p];
  const uint32_t dx = mirnpng_adam7_dx[p], dy = mirnpng_adam7_dy[p];
  if (bpp >= 8) {
    const size_t bytes = bpp / 8;
    for (uint32_t j = 0; j < pass_h; ++j) {
      const size_t y = iy + size_t(j) * dy;
      unsigned char* o = out + j * rb;
      for (uint32_t i = 0; i < pass_w; ++i) {
        const size_t x = ix + size_t(i) * dx;
        std::memcpy(o + i * bytes, in + (y * width + x) * bytes, bytes);
      }
    }
  } else {
    // Sub-byte pixels are copied bit by bit, most significant bit first, into a zeroed buffer, so
    // pad bits stay 0. Example: at bpp 2, pixel i = 3 lands on bits 6 and 7 of the row's first
    // byte, masks 0x02 and 0x01.
    std::memset(out, 0, rb * pass_h);
    for (uint32_t j = 0; j < pass_h; ++j) {
      const size_t y = iy + size_t(j) * dy;
      unsigned char* o = out + j * rb;
      for (uint32_t i = 0; i < pass_w; ++i) {
        const size_t x = ix + size_t(i) * dx;
        const size_t src = (y * width + x) * bpp;
        const size_t dst = size_t(i) * bpp;
        for (uint32_t b = 0; b < bpp; ++b) {
          size_t s = src + b, d = dst + b;
          if ((in[s >> 3] >> (7 - (s & 7))) & 1) o[d >> 3] |= (unsigned char)(0x80 >> (d & 7));
        }
      }
    }
  }
}

// GCC/Clang builtin; true with the product in *r when a*b fits in size_t.
bool mul_fits(size_t a, size_t b, size_t* r) { return !__builtin_mul_overflow(a, b, r); }

// A buffer of kept chunks is copied chunk by chunk by the lengths it states; each must lie whole
// inside the buffer.
bool chunks_fit(const unsigned char* chunks, size_t size) {
  if (size && !chunks) return false;
  for (size_t off = 0; off < size;) {
    // Each chunk has a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so it spans 12
    // bytes beyond its stated length. Comparing against size - off - 12 avoids overflow from a
    // large length. Example: size 20 with length 8 ends exactly at 20 and passes, while length 9
    // fails.
    if (size - off < 12) return false;
    const size_t len = mirnpng_read32(chunks + off);
    if (len > size - off - 12) return false;
    off += len + 12;
  }
  return true;
}

}  // namespace

uint32_t mirnpng_deflate_stored(unsigned char** buffer, size_t* buffer_size, const unsigned char* data,
                                size_t size) {
  // A stored block holds at most 65535 bytes behind a 5-byte header, and empty input still needs
  // one final empty block. Example: 70000 bytes give 2 blocks of 65535 and 4465, adding 70010
  // bytes.
  const size_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
  size_t added;
  if (!mul_fits(blocks, 5, &added) || added > SIZE_MAX - size) return err::size_overflow;
  added += size;
  if (*buffer_size > SIZE_MAX - added) return err::size_overflow;
  // The caller's pointer and size change only after realloc succeeds; on failure *buffer stays
  // valid and unchanged.
  unsigned char* grown = static_cast<unsigned char*>(std::realloc(*buffer, *buffer_size + added));
  if (!grown) return err::out_of_memory;
  unsigned char* o = grown + *buffer_size;
  size_t done = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t len = std::min<size_t>(65535, size - done);
    // BFINAL is set on the last block with BTYPE 00 (stored). LEN and its one's complement NLEN
    // follow, little-endian as deflate requires.
    o[0] = b + 1 == blocks ? 1 : 0;
    o[1] = (unsigned char)len;
    o[2] = (unsigned char)(len >> 8);
    o[3] = (unsigned char)~len;
    o[4] = (unsigned char)(~len >> 8);
    if (len) std::memcpy(o + 5, data + done, len);
    o += 5 + len;
    done += len;
  }
  *buffer = grown;
  *buffer_size += added;
  return 0;
}

uint32_t mirnpng_deflate_stored_alloc(unsigned char** out, size_t* outsize, const unsigned char* data,
                                      size_t size) {
  *out = nullptr;
  *outsize = 0;
  // Starting from an empty buffer means a failure leaves *out null and *outsize 0.
  const uint32_t code = mirnpng_deflate_stored(out, outsize, data, size);
  if (code) {
    std::free(*out);
    *out = nullptr;
    *outsize = 0;
  }
  return code;
}

uint32_t mirnpng_pre_process(unsigned char** out, size_t* outsize, const unsigned char* pixels, uint32_t width,
                             uint32_t height, const MirnPNGInfo* info, const MirnPNGEncoderSettings* settings) {
  *out = nullptr;
  *outsize = 0;
  // Of info, only colour and interlace_method are read. The result buffer belongs to the caller
  // and is null on failure.
  const MirnPNGColorMode* mode = &info->colour;
  if (mode->colour_type > 6) return err::bad_colour_type;
  const uint32_t bpp = mirnpng_bits_per_pixel(mode);
  if (bpp == 0) return err::bad_colour_type;
  // Row sizes in bits and bytes must fit before anything is allocated.
  size_t row_bits, total;
  // A non-interlaced image needs height*(rb+1) bytes, one filter byte per row. An overflow here
  // returns out_of_memory rather than wrapping.
  if (!mul_fits(width, bpp, &row_bits)) return err::out_of_memory;
  const size_t rb = (row_bits + 7) / 8;
  if (!mul_fits(height, rb + 1, &total)) return err::out_of_memory;

  if (info->interlace_method == 0) {
    unsigned char* filtered = static_cast<unsigned char*>(std::malloc(total ? total : 1));
    if (!filtered) return err::out_of_memory;
    const unsigned char* src = pixels;
    unsigned char* padded = nullptr;
    // Rows that end mid-byte are padded before filtering. Example: width 3 at 1 bpp is 3 bits,
    // padded to 1 byte with 5 zero bits. Whole-byte rows are filtered straight from the caller's
    // pixels.
    if (bpp < 8 && row_bits % 8 != 0) {
      padded = static_cast<unsigned char*>(std::malloc(height * rb));
      if (!padded) {
        std::free(filtered);
        return err::out_of_memory;
      }
      mirnpng_add_padding(padded, pixels, rb * 8, row_bits, height);
      src = padded;
    }
    uint32_t code = mirnpng_filter_scanlines(filtered, src, width, height, mode, settings);
    std::free(padded);
    if (code) {
      std::free(filtered);
      return code;
    }
    *out = filtered;
    *outsize = total;
    return 0;
  }

  MirnPNGAdam7Passes passes;
  // Interlaced images are filtered pass by pass, each into its own region at filter_start[p];
  // entry 7 gives the total.
  mirnpng_adam7_passes(&passes, width, height, bpp);
  const size_t ftotal = passes.filter_start[7];
  unsigned char* filtered = static_cast<unsigned char*>(std::malloc(ftotal ? ftotal : 1));
  // The largest pass, padded, as scratch for each pass in turn.
  size_t scratch_size = 1;
  for (int p = 0; p < 7; ++p)
    scratch_size = std::max(scratch_size, (size_t(passes.width[p]) * bpp + 7) / 8 * passes.height[p]);
  unsigned char* scratch = static_cast<unsigned char*>(std::malloc(scratch_size));
  if (!filtered || !scratch) {
    std::free(filtered);
    std::free(scratch);
    return err::out_of_memory;
  }
  for (int p = 0; p < 7; ++p) {
    // Empty passes, as in a very narrow or short image, add no bytes and are skipped.
    if (passes.width[p] == 0 || passes.height[p] == 0) continue;
    gather_pass(scratch, pixels, width, bpp, p, passes.width[p], passes.height[p]);
    uint32_t code = mirnpng_filter_scanlines(filtered + passes.filter_start[p], scratch, passes.width[p],
                                             passes.height[p], mode, settings);
    if (code) {
      std::free(filtered);
      std::free(scratch);
      return code;
    }
  }
  std::free(scratch);
  *out = filtered;
  *outsize = ftotal;
  return 0;
}

uint32_t mirnpng_encode_png(unsigned char** out, size_t* outsize, const unsigned char* pixels, uint32_t width,
                            uint32_t height, mirnpng::State* state, encode_preset preset) {
  *out = nullptr;
  *outsize = 0;
  uint32_t code = 0;
  bool store_last = false;
  const MirnPNGInfo* info = &state->png_info;
  const MirnPNGEncoderSettings* enc = &state->encoder;
  MirnPNGColorMode written;
  mirnpng_colour_mode_init(&written);
  unsigned char* converted = nullptr;
  unsigned char* filtered = nullptr;
  size_t filtered_size = 0;
  unsigned char* idat = nullptr;
  size_t idat_size = 0;
  unsigned char perm[256];
  const size_t pal_size = info->colour.palette_size;
  // Fully transparent pixels counted as one colour (RGBA 8-bit pixels only).
  const bool counts_one = enc->auto_colour_mode && !enc->always_write_plte && enc->one_transparent_colour &&
                          state->raw_mode.colour_type == 6 && state->raw_mode.bit_depth == 8;
  const unsigned char* one_transparent = counts_one ? enc->transparent_rgb : nullptr;

  if (width == 0 || height == 0) {
    code = err::zero_size;
    goto done;
  }
  // A palette mode, or a forced PLTE, needs 1 to 256 entries in info's palette.
  if ((info->colour.colour_type == 3 || enc->always_write_plte) &&
      (pal_size == 0 || pal_size > 256 || !info->colour.palette)) {
    code = err::bad_palette_size;
    goto done;
  }

  // always_write_plte takes precedence over auto_colour_mode and writes info's mode as given. Both
  // chosen-mode paths set store_last, so last_mode is updated even if a later step fails.
  if (enc->always_write_plte) {
    code = mirnpng_colour_mode_copy(&written, &info->colour);
    store_last = true;
  } else if (enc->auto_colour_mode) {
    // The statistics read the raw pixels in raw_mode, which must be a layout they know.
    code = mirnpng_check_colour_type(state->raw_mode.colour_type, state->raw_mode.bit_depth);
    if (!code) code = choose_colour_mode(&written, pixels, width, height, &state->raw_mode, enc->no_grey != 0,
                                           enc->no_palette != 0, one_transparent);
    if (!code) store_last = true;
  } else {
    code = mirnpng_colour_mode_copy(&written, &info->colour);
  }
  if (code) goto done;

  // perm starts as identity, so the bKGD index mapping changes nothing unless the palette was
  // reordered. palette_order -1 skips the reorder.
  for (int i = 0; i < 256; ++i) perm[i] = (unsigned char)i;
  if (written.colour_type == 3 && preset.palette_order != -1 && written.palette)
    reorder_palette(&written, preset, perm);

  // These checks run after the choice, so they validate the mode actually written.
  if (enc->compression.btype > 2) {
    code = err::bad_btype;
    goto done;
  }
  if (info->interlace_method > 1) {
    code = err::bad_interlace_encode;
    goto done;
  }
  if ((code = mirnpng_check_colour_type(written.colour_type, written.bit_depth))) goto done;
  if ((code = mirnpng_check_colour_type(state->raw_mode.colour_type, state->raw_mode.bit_depth))) goto done;
  // A compressed block type needs a compressor to make it.
  if (enc->compression.btype != 0 && !enc->compression.deflate_hook) {
    code = err::bad_btype;
    goto done;
  }
  for (int i = 0; i < 3; ++i)
    if (!chunks_fit(info->unknown_chunks[i], info->unknown_sizes[i])) {
      code = err::chunk_past_end;
      goto done;
    }

  {
    const unsigned char* src = pixels;
    // Conversion happens only when the written mode differs from raw_mode; otherwise filtering
    // reads the caller's pixels directly.
    if (!mirnpng_colour_mode_equal(&state->raw_mode, &written)) {
      size_t n = mirnpng_raw_size(width, height, &written);
      converted = static_cast<unsigned char*>(std::malloc(n ? n : 1));
      if (!converted) {
        code = err::out_of_memory;
        goto done;
      }
      // A mode with an alpha channel keeps every pixel's own colour; the others hold the one.
      if (one_transparent && !mirnpng_has_alpha_channel(&written))
        code = mirnpng_convert_one_transparent(converted, pixels, &written, width, height, one_transparent);
      else
        code = mirnpng_convert(converted, pixels, &written, &state->raw_mode, width, height);
      if (code) goto done;
      src = converted;
    }
    MirnPNGInfo winfo = *info;  // shallow: only colour and interlace are read
    winfo.colour = written;
    if ((code = mirnpng_pre_process(&filtered, &filtered_size, src, width, height, &winfo, enc))) goto done;
    // The converted pixels are freed once filtered, before the chunks are built.
    std::free(converted);
    converted = nullptr;
  }

  {
    // Chunks are written in this order: signature, IHDR, unknown_chunks[0], PLTE, tRNS, bKGD,
    // unknown_chunks[1], IDAT, unknown_chunks[2], IEND. The compression and filter method bytes
    // are always 0.
    if ((code = append_bytes(out, outsize, mirnpng_signature, 8))) goto done;
    unsigned char ihdr[13];
    mirnpng_write32(ihdr, width);
    mirnpng_write32(ihdr + 4, height);
    ihdr[8] = (unsigned char)written.bit_depth;
    ihdr[9] = (unsigned char)written.colour_type;
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = (unsigned char)info->interlace_method;
    if ((code = mirnpng_chunk_create(out, outsize, 13, "IHDR", ihdr))) goto done;
    if (info->unknown_sizes[0] &&
        (code = mirnpng_append_chunks(out, outsize, info->unknown_chunks[0], info->unknown_sizes[0])))
      goto done;
    const uint32_t t = written.colour_type;
    // PLTE is required for palette images, and with always_write_plte it is also written as a
    // suggested palette for truecolour.
    if (t == 3 || (enc->always_write_plte && (t == 2 || t == 6)))
      if ((code = mirnpng_write_plte(out, outsize, &written))) goto done;
    // tRNS carries palette alpha for type 3 or the key colour for grey and RGB; the alpha types
    // never get one.
    if ((t == 3 && mirnpng_has_palette_alpha(&written)) || ((t == 0 || t == 2) && written.key_present))
      if ((code = mirnpng_write_trns(out, outsize, &written))) goto done;
    if (info->background_present) {
      unsigned char bkgd[6];
      uint32_t len = 0;
      // The bKGD layout follows the written type: one 16-bit grey, three 16-bit samples, or one
      // palette index byte.
      if (t == 0 || t == 4) {
        put16(bkgd, info->background_r);
        len = 2;
      } else if (t == 2 || t == 6) {
        put16(bkgd, info->background_r);
        put16(bkgd + 2, info->background_g);
        put16(bkgd + 4, info->background_b);
        len = 6;
      } else if (t == 3) {
        // The index follows its colour through any palette reorder.
        uint32_t idx = info->background_r;
        // perm[k] is the old index of new entry k, so the new index is the k where perm[k] equals
        // the old one. Example: perm (2, 0, 1) moves old index 0 to 1. An index with no match is
        // written unchanged.
        for (size_t k = 0; k < written.palette_size; ++k)
          if (perm[k] == idx) {
            idx = uint32_t(k);
            break;
          }
        bkgd[0] = (unsigned char)idx;
        len = 1;
      }
      if ((code = mirnpng_chunk_create(out, outsize, len, "bKGD", bkgd))) goto done;
    }
    if (info->unknown_sizes[1] &&
        (code = mirnpng_append_chunks(out, outsize, info->unknown_chunks[1], info->unknown_sizes[1])))
      goto done;

    // In the zlib header, CMF 0x78 means deflate with a 32K window, and 0x78DA is a multiple of 31
    // as the FCHECK bits require.
    static const unsigned char kZlibHeader[2] = {0x78, 0xDA};
    if ((code = append_bytes(&idat, &idat_size, kZlibHeader, 2))) goto done;
    if (enc->compression.btype == 0) {
      if ((code = mirnpng_deflate_stored(&idat, &idat_size, filtered, filtered_size))) goto done;
    } else {
      unsigned char* stream = nullptr;
      size_t stream_size = 0;
      // The hook's stream is placed between the zlib header and the Adler trailer and later freed
      // with free. It must therefore be a raw, malloc'ed deflate stream; a null stream with code 0
      // counts as out_of_memory.
      code = enc->compression.deflate_hook(&stream, &stream_size, filtered, filtered_size, &enc->compression);
      if (code) goto done;
      if (!stream) {
        code = err::out_of_memory;
        goto done;
      }
      code = append_bytes(&idat, &idat_size, stream, stream_size);
      std::free(stream);
      if (code) goto done;
    }
    unsigned char trailer[4];
    // Adler-32 of the uncompressed filtered bytes, starting from 1 as zlib defines it.
    mirnpng_write32(trailer, uint32_t(adler32_z(1, filtered, filtered_size)));
    if ((code = append_bytes(&idat, &idat_size, trailer, 4))) goto done;
    // One IDAT, split only where a chunk would outgrow what the format allows.
    for (size_t off = 0; off < idat_size;) {
      // Example: 3,000,000,000 bytes of zlib data become two IDAT chunks, the first 2,147,483,647
      // bytes long.
      size_t len = std::min(kMaxChunkData, idat_size - off);
      if ((code = mirnpng_chunk_create(out, outsize, uint32_t(len), "IDAT", idat + off))) goto done;
      off += len;
    }
    if (info->unknown_sizes[2] &&
        (code = mirnpng_append_chunks(out, outsize, info->unknown_chunks[2], info->unknown_sizes[2])))
      goto done;
    code = mirnpng_chunk_create(out, outsize, 0, "IEND", nullptr);
  }

// Every path ends here and frees the temporaries. On failure *out keeps the bytes already
// appended, with *outsize matching, for the caller to free.
done:
  std::free(converted);
  std::free(filtered);
  std::free(idat);
  if (store_last) {
    // The chosen mode is stored even when encoding failed; a copy failure replaces only a success
    // code.
    uint32_t e = mirnpng_colour_mode_copy(&state->last_mode, &written);
    if (!code) code = e;
  }
  mirnpng_palette_clear(&written);
  state->error = code;
  return code;
}

namespace mirnpng {

uint32_t encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, uint32_t width,
                uint32_t height, State& state, encode_preset preset) {
  // The length check covers colour types up to 6 only; other types are rejected inside by the
  // colour type checks. Output is appended to out and never replaces it.
  if (state.raw_mode.colour_type <= 6 && pixels.size() < mirnpng_raw_size(width, height, &state.raw_mode))
    return err::raw_too_short;
  unsigned char* png = nullptr;
  size_t size = 0;
  uint32_t code = mirnpng_encode_png(&png, &size, pixels.data(), width, height, &state, preset);
  // A failed encode's partial bytes are never a result.
  if (code == 0) out.insert(out.end(), png, png + size);
  std::free(png);
  return code;
}

}  // namespace mirnpng
