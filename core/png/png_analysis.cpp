#include "core/png/png_analysis.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/png/pixel_stats.h"

namespace {

// Largest accepted image: 16383 x 16383 pixels.
constexpr uint64_t kMaxPixels = 0xFFF8001;

template <typename T>
void saturating_increment(T& v) {
  if (v != T(~T(0))) ++v;
}

// Chunk lengths are 32-bit and the record keeps 16 bits: a huge chunk must still read as present.
uint16_t clamp_length(uint32_t length) { return length > 0xFFFF ? 0xFFFF : uint16_t(length); }

uint32_t refuse(file_flags* ff) {
  ff->status = 1;
  return 1;
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the chunks of the first IDAT run (from byte `first` to byte `end`) inflate to at least
// `needed` bytes, the image's filtered size: a reader that stops where the run ends has the whole
// image then, and IDAT chunks after it are only surplus.
bool run_holds_image(const std::vector<unsigned char>& source, size_t first, size_t end, uint64_t needed) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return false;
  unsigned char sink[16384];
  uint64_t produced = 0;
  int ret = Z_OK;
  for (size_t pos = first; pos + 8 < end && ret == Z_OK && produced < needed;) {
    const uint64_t length = mirnpng_chunk_length(source.data() + pos);
    const uint64_t present = std::min<uint64_t>(length, source.size() - pos - 8);
    zs.next_in = const_cast<unsigned char*>(source.data() + pos + 8);
    zs.avail_in = uInt(present);
    while (zs.avail_in != 0 && ret == Z_OK && produced < needed) {
      zs.next_out = sink;
      zs.avail_out = sizeof sink;
      ret = inflate(&zs, Z_NO_FLUSH);
      produced += sizeof sink - zs.avail_out;
    }
    pos += size_t(length) + 12;
  }
  inflateEnd(&zs);
  return produced >= needed;
}

}  // namespace

uint32_t analyse_png(const std::vector<unsigned char>& source, mirnpng::State* state, file_flags* ff) {
  // The loaded bytes are what counts: the size from the directory listing may be stale, and an
  // unreadable file arrives as an empty vector.
  const size_t size = source.size();
  if (size == 0) return refuse(ff);
  const unsigned char* data = source.data();

  uint32_t width = 0, height = 0;
  ff->status = uint8_t(mirnpng_inspect(&width, &height, state, data, size));
  ff->width = width;
  ff->height = height;

  // The product in 64 bits: 65536 x 65536 must not wrap to an accepted 0.
  if (width == 0 || height == 0 || uint64_t(width) * height > kMaxPixels) return refuse(ff);
  // The lossless path keeps 8 bits per sample only; a 16-bit source would lose precision.
  if (state->png_info.colour.bit_depth > 8 && ff->mode == 1 && ff->to_grey == 0) return refuse(ff);

  // Only the length and type of each chunk are read, and both lie inside the buffer while the
  // loop runs. Positions are 64-bit, so a huge length ends the walk instead of wrapping round.
  // Up to IEND (where a PNG reader stops) the walk also notes the faults of structure that libpng
  // refuses as errors; a still image with one is left alone.
  const uint32_t colour_type = state->png_info.colour.colour_type;
  bool seen_idat = false, seen_iend = false, damaged = false;
  unsigned ihdrs = 0, pltes = 0;
  size_t run_start = 0, run_end = 0;  // the first run of consecutive IDAT chunks
  bool run_over = false, idat_after_run = false;
  for (size_t pos = 8; pos + 8 < size;) {
    const unsigned char* chunk = data + pos;
    char type[5];
    mirnpng_chunk_type(type, chunk);
    if (std::strlen(type) != 4) return refuse(ff);
    const uint32_t length = mirnpng_chunk_length(chunk);
    const bool is_idat = std::strcmp(type, "IDAT") == 0;

    if (!seen_iend) {
      for (int i = 0; i < 4; ++i) damaged |= !is_letter(chunk[4 + i]);
      if (is_idat) {
        if (!seen_idat) {
          run_start = pos;
          // A palette image needs its palette before the image data.
          damaged |= colour_type == 3 && pltes == 0;
        }
        if (run_over) idat_after_run = true;
      } else if (seen_idat && !run_over) {
        run_over = true;
        run_end = pos;
      }
      if (std::strcmp(type, "IHDR") == 0) {
        damaged |= ++ihdrs > 1;
      } else if (std::strcmp(type, "PLTE") == 0) {
        damaged |= ++pltes > 1;
        if (colour_type == 3) {
          damaged |= length == 0 || length > 768 || length % 3 != 0;
        } else if ((colour_type == 2 || colour_type == 6) && !seen_idat) {
          damaged |= length == 0;  // an empty suggested palette; a grey image's is ignored
        }
      }
    }

    if (std::strcmp(type, "IHDR") == 0) {
      saturating_increment(ff->critical_chunk_count);
    } else if (std::strcmp(type, "IEND") == 0) {
      saturating_increment(ff->critical_chunk_count);
      seen_iend = true;
    } else if (is_idat) {
      // Consecutive IDAT chunks are one image stream: count it once.
      if (!seen_idat) saturating_increment(ff->critical_chunk_count);
      // Animation chunks before the image data but no fcTL: the animation draws another picture.
      if (!seen_idat && ff->animated && ff->frame_count == 0) ff->default_image_hidden = 1;
      seen_idat = true;
    } else if (std::strcmp(type, "acTL") == 0 || std::strcmp(type, "fdAT") == 0) {
      ff->animated = 1;
    } else if (std::strcmp(type, "fcTL") == 0) {
      ff->animated = 1;
      saturating_increment(ff->frame_count);
    } else if (std::strcmp(type, "iCCP") == 0) {
      ff->has_icc = 1;
    } else if (std::strcmp(type, "PLTE") == 0) {
      ff->plte_length = clamp_length(length);
    } else if (std::strcmp(type, "tRNS") == 0) {
      ff->trns_length = clamp_length(length);
    } else if (std::strcmp(type, "bKGD") == 0) {
      ff->bkgd_length = clamp_length(length);
    }

    const uint64_t next = uint64_t(pos) + length + 12;
    if (next + 8 >= size) break;
    pos = size_t(next);
  }

  // The animated road judges its own chunks; a fault of the header itself keeps its own code.
  if (!ff->animated && ff->status == 0) {
    if (damaged) return refuse(ff);
    // IDAT chunks after another chunk: libpng reads the image from the first run alone and fails
    // when that run does not hold all of it (surplus IDAT chunks after a whole image it passes).
    if (idat_after_run) {
      const uint64_t needed = mirnpng_filtered_size(width, height, mirnpng_bits_per_pixel(&state->png_info.colour),
                                                    state->png_info.interlace_method);
      if (!run_holds_image(source, run_start, run_end, needed)) return refuse(ff);
    }
  }

  if (ff->critical_chunk_count < 3) return refuse(ff);
  if (ff->has_icc == 0) ff->keep_icc = 0;
  ff->pixel_count = uint32_t(uint64_t(width) * height);
  note_colour_type(0, state, ff);
  ff->channels = 4;  // the pipelines work on RGBA8
  return ff->status;
}

void note_colour_type(int selector, mirnpng::State* state, file_flags* ff) {
  const uint32_t type = selector == 0 ? state->png_info.colour.colour_type : state->last_mode.colour_type;
  ff->colour_type = (type == 0 || type == 2 || type == 3 || type == 4) ? uint8_t(type) : 6;
}

void count_trns_alpha(mirnpng::State* state, file_flags* ff) {
  const MirnPNGColorMode& colour = state->png_info.colour;
  if (colour.colour_type != 3 || ff->trns_length == 0) return;
  ff->trns_length = 0;
  if (!colour.palette) return;
  const size_t entries = colour.palette_size > 256 ? 256 : colour.palette_size;
  for (size_t i = 0; i < entries; ++i) {
    const unsigned char alpha = colour.palette[4 * i + 3];
    if (alpha != 255) ++ff->trns_length;
    if (alpha == 0) ff->has_transparent_pixel = 1;
  }
}

void choose_colour_type(const unsigned char* pixels, mirnpng::State* state, file_flags* ff) {
  const MirnPNGColorMode& colour = state->png_info.colour;
  if (ff->plte_length >= 3) {
    // A suggested palette of a truecolour image is no palette to keep.
    ff->plte_length = colour.colour_type == 3 ? uint16_t(colour.palette_size) : 0;
  }

  const bool translucent = ff->non_opaque_count != 0;
  uint8_t type;
  uint32_t limit;
  if (ff->is_grey) {
    type = (!translucent || ff->single_alpha) ? 0 : 4;
    limit = translucent ? 257 : 96;
  } else if (ff->plte_length != 0) {
    type = 3;
    limit = 256;
  } else {
    type = (!translucent || ff->single_alpha) ? 2 : 6;
    limit = 8192;
  }
  ff->colour_type = type;
  ff->colour_limit = limit;
  ff->count_ignores_alpha = ff->no_alpha;

  count_colours(pixels, ff);
  // Grey pixels under a grey profile that must stay keep their grey type.
  if (ff->colour_count >= 1 && ff->colour_count <= 256 && ff->colour_type != 0 && ff->colour_type != 3 &&
      !ff->profile_needs_grey)
    ff->colour_type = 3;
}

uint32_t png_analyse_display_filter(const std::vector<unsigned char>& png, FILE* out) {
  mirnpng::State state;
  uint32_t width = 0, height = 0;
  uint32_t code = mirnpng_inspect(&width, &height, &state, png.data(), png.size());
  std::vector<unsigned char> types;
  if (code == 0) code = mirnpng::get_filter_types(types, png, height);
  if (!out) return code;
  std::fputs("  ------------------------------------------------------------------------\n", out);
  std::fputs("  png_analyse_display_filter (255 max!):\n", out);
  const size_t shown = types.size() < 255 ? types.size() : 255;
  for (size_t i = 0; i < shown; ++i) std::fprintf(out, i ? " %u" : "%u", unsigned(types[i]));
  if (shown) std::fputc('\n', out);
  return code;
}
