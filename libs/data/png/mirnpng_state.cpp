/*
 * Sets up, copies, compares and frees the codec's colour modes, settings and file records, and
 * answers size and layout questions about a colour mode. mirnpng::State's constructor and
 * destructor call mirnpng_state_init and mirnpng_state_cleanup, which pass each record to its own
 * init or cleanup function. The heap memory handled here is each colour mode's palette block and
 * the file record's three unknown-chunk buffers. A palette block is always allocated with room for
 * 256 entries, so mirnpng_palette_add appends without reallocating, and the copy, compare and
 * alpha checks clamp palette_size to 256 before reading the block.
 */
#include "libs/data/png/mirnpng_state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Defined out of line, so the polymorphic base has its virtual destructor here; deleting a
// mirnpng::State through a MirnPNGState pointer runs State's destructor and with it the cleanup.
MirnPNGState::~MirnPNGState() {}

namespace mirnpng {

State::State() { mirnpng_state_init(this); }

// Copying is deleted in the class, which keeps two states from freeing the same palette and chunk
// buffers here.
State::~State() { mirnpng_state_cleanup(this); }

}  // namespace mirnpng

// Samples per pixel: a palette image (3) has one, the index. Returning 0 for undefined types makes
// mirnpng_bits_per_pixel 0 as well.
uint32_t mirnpng_channels(uint32_t colour_type) {
  switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// For example, RGB (2) at depth 16 gives 3 x 16 = 48, and grey at depth 1 gives 1.
uint32_t mirnpng_bits_per_pixel(const MirnPNGColorMode* mode) {
  return mirnpng_channels(mode->colour_type) * mode->bit_depth;
}

void mirnpng_colour_mode_init(MirnPNGColorMode* mode) {
  mode->colour_type = 6;
  mode->bit_depth = 8;
  mode->palette = nullptr;
  mode->palette_size = 0;
  mode->key_present = 0;
  mode->key_r = mode->key_g = mode->key_b = 0;
}

void mirnpng_palette_clear(MirnPNGColorMode* mode) {
  free(mode->palette);
  mode->palette = nullptr;
  mode->palette_size = 0;
}

uint32_t mirnpng_colour_mode_copy(MirnPNGColorMode* dest, const MirnPNGColorMode* src) {
  // A copy onto itself returns at once; otherwise freeing dest's palette first would free the
  // block src still reads from.
  if (dest == src) return 0;
  free(dest->palette);
  *dest = *src;
  // The struct copy put src's palette pointer in dest; clearing it keeps the two from sharing one
  // block.
  dest->palette = nullptr;
  if (src->palette) {
    // The new block is full size even when src has fewer entries, so a later mirnpng_palette_add
    // on dest can append in place.
    dest->palette = (unsigned char*)malloc(1024);
    if (!dest->palette) {
      // When the allocation fails, a palette that held entries is an error (83, size reset to 0);
      // an allocated but empty palette is dropped and 0 returned.
      if (src->palette_size > 0) {
        dest->palette_size = 0;
        return mirnpng::err::out_of_memory;
      }
      return 0;
    }
    memset(dest->palette, 0, 1024);
    // Entries past 256 are not copied; palette_size itself keeps src's value from the struct copy.
    size_t n = src->palette_size > 256 ? 256 : src->palette_size;
    memcpy(dest->palette, src->palette, 4 * n);
  }
  return 0;
}

uint32_t mirnpng_colour_mode_equal(const MirnPNGColorMode* a, const MirnPNGColorMode* b) {
  if (a->colour_type != b->colour_type || a->bit_depth != b->bit_depth || a->key_present != b->key_present)
    return 0;
  // Key values count only when both modes have a key, since key_present already agreed above.
  if (a->key_present && (a->key_r != b->key_r || a->key_g != b->key_g || a->key_b != b->key_b)) return 0;
  if (a->palette_size != b->palette_size) return 0;
  size_t n = a->palette_size > 256 ? 256 : a->palette_size;
  // With entries claimed but a block missing, the modes agree only when both blocks are null.
  if (n && (!a->palette || !b->palette)) return a->palette == b->palette;
  if (n && memcmp(a->palette, b->palette, 4 * n) != 0) return 0;
  return 1;
}

// Grey allows depths 1 to 16, palette 1 to 8, and the colour and alpha types only 8 and 16. A bad
// type wins over depth: (5, 8) gives 31.
uint32_t mirnpng_check_colour_type(uint32_t colour_type, uint32_t bit_depth) {
  switch (colour_type) {
    case 0:
      return (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16)
                 ? 0
                 : mirnpng::err::bad_bit_depth;
    case 2:
    case 4:
    case 6:
      return (bit_depth == 8 || bit_depth == 16) ? 0 : mirnpng::err::bad_bit_depth;
    case 3:
      return (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8) ? 0
                                                                                    : mirnpng::err::bad_bit_depth;
    default:
      return mirnpng::err::bad_colour_type;
  }
}

uint32_t mirnpng_palette_add(MirnPNGColorMode* mode, unsigned char r, unsigned char g, unsigned char b,
                             unsigned char a) {
  // The first entry allocates and zeroes the whole 256-entry block.
  if (!mode->palette) {
    mode->palette = (unsigned char*)malloc(1024);
    if (!mode->palette) return mirnpng::err::out_of_memory;
    memset(mode->palette, 0, 1024);
  }
  // The block holds 256 entries; a 257th entry would write past it.
  if (mode->palette_size >= 256) return mirnpng::err::bad_palette_size;
  unsigned char* p = mode->palette + 4 * mode->palette_size;
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
  ++mode->palette_size;
  return 0;
}

uint32_t mirnpng_is_grey_type(const MirnPNGColorMode* mode) {
  return mode->colour_type == 0 || mode->colour_type == 4;
}

// Tests the alpha bit of the type: true for 4 and 6, false for 0, 2 and 3.
uint32_t mirnpng_has_alpha_channel(const MirnPNGColorMode* mode) { return (mode->colour_type & 4) != 0; }

uint32_t mirnpng_has_palette_alpha(const MirnPNGColorMode* mode) {
  size_t n = mode->palette_size > 256 ? 256 : mode->palette_size;
  // A null palette has no alpha whatever palette_size says; otherwise any used entry with alpha
  // below 255 counts.
  if (!mode->palette) return 0;
  for (size_t i = 0; i < n; ++i)
    if (mode->palette[4 * i + 3] != 255) return 1;
  return 0;
}

size_t mirnpng_raw_size(uint32_t width, uint32_t height, const MirnPNGColorMode* mode) {
  if (mode->colour_type > 6) return 0;
  // The product is formed in 128 bits so width x bpp x height cannot wrap. For example, 3 x 2 grey
  // at depth 1 is 6 bits, and (6 + 7) / 8 = 1 byte; 3 x 1 RGB 8-bit is 72 bits, 9 bytes.
  unsigned __int128 bits = (unsigned __int128)width * mirnpng_bits_per_pixel(mode) * height;
  unsigned __int128 bytes = (bits + 7) / 8;
  if (bytes > (unsigned __int128)SIZE_MAX) return SIZE_MAX;
  return (size_t)bytes;
}

void mirnpng_decoder_settings_init(MirnPNGDecoderSettings* settings) {
  settings->skip_adler_check = 0;
  settings->skip_crc_check = 0;
  settings->colour_convert = 1;
  settings->keep_unknown_chunks = 0;
}

void mirnpng_decompress_settings_init(MirnPNGDecompressSettings* settings) { settings->skip_adler_check = 0; }

void mirnpng_compress_settings_init(MirnPNGCompressSettings* settings) {
  // btype 2 leaves deflate to deflate_hook, which stays null until the caller sets one.
  settings->btype = 2;
  settings->deflate_hook = nullptr;
  settings->hook_context = nullptr;
}

void mirnpng_encoder_settings_init(MirnPNGEncoderSettings* settings) {
  mirnpng_compress_settings_init(&settings->compression);
  settings->auto_colour_mode = 1;
  settings->prepare_transparent = 1;
  // 8 is the least-entropy filter strategy.
  settings->filter_strategy = 8;
  settings->row_filter_list = nullptr;
  settings->always_write_plte = 0;
  settings->no_grey = 0;
  settings->no_palette = 0;
  settings->one_transparent_colour = 0;
  settings->transparent_rgb[0] = settings->transparent_rgb[1] = settings->transparent_rgb[2] = 0;
}

void mirnpng_info_init(MirnPNGInfo* info) {
  info->compression_method = 0;
  info->filter_method = 0;
  info->interlace_method = 0;
  mirnpng_colour_mode_init(&info->colour);
  info->background_present = 0;
  info->background_r = info->background_g = info->background_b = 0;
  for (int i = 0; i < 3; ++i) {
    info->unknown_chunks[i] = nullptr;
    info->unknown_sizes[i] = 0;
  }
}

void mirnpng_info_cleanup(MirnPNGInfo* info) {
  mirnpng_palette_clear(&info->colour);
  for (int i = 0; i < 3; ++i) {
    free(info->unknown_chunks[i]);
    info->unknown_chunks[i] = nullptr;
    info->unknown_sizes[i] = 0;
  }
}

void mirnpng_state_init(mirnpng::State* state) {
  mirnpng_decoder_settings_init(&state->decoder);
  mirnpng_encoder_settings_init(&state->encoder);
  mirnpng_colour_mode_init(&state->raw_mode);
  mirnpng_info_init(&state->png_info);
  mirnpng_colour_mode_init(&state->last_mode);
  // Type 0, depth 0: depth 0 fails mirnpng_check_colour_type, so last_mode equals no mode an
  // encode writes until one sets it.
  state->last_mode.colour_type = 0;
  state->last_mode.bit_depth = 0;
  state->error = mirnpng::err::not_done;
}

void mirnpng_state_cleanup(mirnpng::State* state) {
  // Settings are not touched, because their pointers (hook, hook context, row filter list) belong
  // to the caller.
  mirnpng_palette_clear(&state->raw_mode);
  mirnpng_info_cleanup(&state->png_info);
  mirnpng_palette_clear(&state->last_mode);
}

// The codec keeps no message texts: callers test the code for non-zero.
const char* mirnpng_error_text(uint32_t) { return ""; }
