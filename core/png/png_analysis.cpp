#include "core/png/png_analysis.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/png/colour_transforms.h"
#include "core/png/pixel_stats.h"
#include "core/png/png_output.h"
#include "core/quiet/quiet.h"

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

// The chunks whose reading changes what a file shows: its transparency and its colour space.
bool is_shown_fact(const unsigned char* chunk) {
  for (const char* type : {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP"})
    if (std::memcmp(chunk + 4, type, 4) == 0) return true;
  return false;
}

// What libpng takes from those chunks (before the image data, where it reads them). Plain data
// only: it is filled between setjmp and longjmp.
struct shown_facts {
  int trns_count;  // palette entries, or 1 for a colour key; 0 for none
  unsigned char trns_alpha[256];
  png_color_16 key;
  int has_gamma;
  png_fixed_point gamma;
  int has_chrm;
  png_fixed_point chrm[8];
  int has_srgb;
  int intent;
  int has_iccp;
  char iccp_name[80];
  uint32_t iccp_size;
  unsigned char* iccp;  // malloc'ed
};

bool same_facts(const shown_facts& a, const shown_facts& b) {
  if (a.trns_count != b.trns_count || std::memcmp(a.trns_alpha, b.trns_alpha, sizeof a.trns_alpha) != 0 ||
      a.key.red != b.key.red || a.key.green != b.key.green || a.key.blue != b.key.blue || a.key.gray != b.key.gray)
    return false;
  if (a.has_gamma != b.has_gamma || (a.has_gamma && a.gamma != b.gamma)) return false;
  if (a.has_chrm != b.has_chrm || (a.has_chrm && std::memcmp(a.chrm, b.chrm, sizeof a.chrm) != 0)) return false;
  if (a.has_srgb != b.has_srgb || (a.has_srgb && a.intent != b.intent)) return false;
  if (a.has_iccp != b.has_iccp) return false;
  return !a.has_iccp || (std::strcmp(a.iccp_name, b.iccp_name) == 0 && a.iccp_size == b.iccp_size &&
                         std::memcmp(a.iccp, b.iccp, a.iccp_size) == 0);
}

struct memory_source {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  memory_source* m = static_cast<memory_source*>(png_get_io_ptr(png));
  if (n > m->size - m->pos) png_error(png, "end of data");
  std::memcpy(out, m->data + m->pos, n);
  m->pos += n;
}

// libpng's reading of a whole PNG held in memory, up to its image data; false when libpng fails
// on the way (or cannot be started). Every ancillary chunk but those of the facts is skipped.
bool read_shown_facts(const unsigned char* data, size_t size, shown_facts* facts) {
  std::memset(facts, 0, sizeof *facts);
  png_structp png;
  png_infop info;
  if (!quiet::png_reader_with_info(&png, &info)) return false;
  memory_source source{data, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    free(facts->iccp);
    facts->iccp = nullptr;
    return false;
  }
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
  static const png_byte read_types[] = {'g', 'A', 'M', 'A', 0, 'c', 'H', 'R', 'M', 0,
                                        's', 'R', 'G', 'B', 0, 'i', 'C', 'C', 'P', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, read_types, 4);
#endif
  png_set_read_fn(png, &source, read_from_memory);
  png_read_info(png, info);

  png_bytep alpha = nullptr;
  int count = 0;
  png_color_16p key = nullptr;
  if (png_get_tRNS(png, info, &alpha, &count, &key) && count > 0) {
    facts->trns_count = count > 256 ? 256 : count;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE && alpha)
      std::memcpy(facts->trns_alpha, alpha, size_t(facts->trns_count));
    else if (key)
      facts->key = *key;
  }
  facts->has_gamma = png_get_gAMA_fixed(png, info, &facts->gamma) ? 1 : 0;
  facts->has_chrm = png_get_cHRM_fixed(png, info, &facts->chrm[0], &facts->chrm[1], &facts->chrm[2],
                                       &facts->chrm[3], &facts->chrm[4], &facts->chrm[5], &facts->chrm[6],
                                       &facts->chrm[7])
                        ? 1
                        : 0;
  facts->has_srgb = png_get_sRGB(png, info, &facts->intent) ? 1 : 0;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) == PNG_INFO_iCCP && name && profile) {
    facts->has_iccp = 1;
    std::strncpy(facts->iccp_name, name, sizeof facts->iccp_name - 1);
    facts->iccp = static_cast<unsigned char*>(malloc(length ? length : 1));
    if (!facts->iccp) png_error(png, "out of memory");
    std::memcpy(facts->iccp, profile, length);
    facts->iccp_size = length;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Whether libpng takes from the source's transparency and colour chunks what the chunk rules take
// (see mirnpng_chunk_judge), which is all that tarno's decode and kept chunks go by: libpng reads
// the source, and a file of the source's IHDR, its PLTE and the chunks the rules take, in their
// order, with nothing else. A source libpng fails on is judged elsewhere.
bool libpng_agrees(const std::vector<unsigned char>& source) {
  std::vector<unsigned char> taken(source.begin(), source.begin() + 8);
  mirnpng_chunk_rules rules;
  size_t trns_at = 0;  // where the taken tRNS went, withdrawn by a PLTE after it
  for (size_t pos = 8; pos + 12 <= source.size();) {
    const unsigned char* chunk = source.data() + pos;
    const uint64_t total = uint64_t(mirnpng_chunk_length(chunk)) + 12;
    if (total > source.size() - pos) break;
    if (pos == 8) {
      mirnpng_chunk_rules_start(&rules, chunk, 1);
      taken.insert(taken.end(), chunk, chunk + total);
    } else {
      if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0) break;
      const bool first_plte = std::memcmp(chunk + 4, "PLTE", 4) == 0 && !rules.seen_plte;
      uint32_t withdraws_trns = 0;
      const bool take = mirnpng_chunk_judge(&rules, chunk, &withdraws_trns) == mirnpng_chunk_taken;
      if (withdraws_trns && trns_at) {
        const size_t trns_total = size_t(mirnpng_chunk_length(taken.data() + trns_at)) + 12;
        taken.erase(taken.begin() + ptrdiff_t(trns_at), taken.begin() + ptrdiff_t(trns_at + trns_total));
        trns_at = 0;
      }
      if (first_plte || (take && is_shown_fact(chunk))) {
        if (std::memcmp(chunk + 4, "tRNS", 4) == 0) trns_at = taken.size();
        taken.insert(taken.end(), chunk, chunk + total);
      }
    }
    pos += size_t(total);
  }
  static const unsigned char image_data[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
  taken.insert(taken.end(), image_data, image_data + sizeof image_data);

  shown_facts shown, kept;
  if (!read_shown_facts(source.data(), source.size(), &shown)) return true;
  const bool read = read_shown_facts(taken.data(), taken.size(), &kept);
  const bool same = read && same_facts(shown, kept);
  free(shown.iccp);
  free(kept.iccp);
  return same;
}

// Whether "-srgb" would convert the pixels through the profile a reader takes: one that shows them
// otherwise than sRGB does.
bool profile_asks_conversion(const std::vector<unsigned char>& source) {
  const std::vector<unsigned char> profile = kept_icc_profile(source);
  if (profile.empty()) return false;
  const profile_judgement verdict = judge_profile(profile.data(), profile.size());
  return (verdict.space == profile_space::rgb || verdict.space == profile_space::grey) && !verdict.shows_as_srgb;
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
  // The ancillary facts are those a reader takes: a chunk out of its place, repeated or unsound
  // shows nothing and counts for nothing.
  mirnpng_chunk_rules rules;
  mirnpng_chunk_rules_start(&rules, data + 8, 1);
  bool colour_facts = false;  // a chunk whose reading libpng must confirm (below)
  bool coding_points = false;  // a cICP a reader takes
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
    const bool whole = uint64_t(pos) + length + 12 <= size;
    uint32_t withdraws_trns = 0;
    const bool taken = pos > 8 && !seen_iend && whole &&
                       mirnpng_chunk_judge(&rules, chunk, &withdraws_trns) == mirnpng_chunk_taken;
    if (withdraws_trns) ff->trns_length = 0;
    if (!seen_iend && is_shown_fact(chunk)) colour_facts = true;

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
      if (taken) ff->has_icc = 1;
    } else if (std::strcmp(type, "cICP") == 0) {
      if (taken) coding_points = true;
    } else if (std::strcmp(type, "PLTE") == 0) {
      ff->plte_length = clamp_length(length);
    } else if (std::strcmp(type, "tRNS") == 0) {
      if (taken) ff->trns_length = clamp_length(length);
    } else if (std::strcmp(type, "bKGD") == 0) {
      if (taken) ff->bkgd_length = clamp_length(length);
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

  // Where libpng reads the transparency or the colour chunks otherwise than the rules take them
  // (a profile or a value it rejects, sRGB beside a profile, a later profile over an earlier one),
  // the file is left as it is: what its pixels and colours show is not settled.
  if (ff->status == 0 && colour_facts && !libpng_agrees(source)) return refuse(ff);

  // Readers that know cICP read the samples by its code points, before any profile. Converted to
  // sRGB through the profile, the pixels would no longer be what the code points describe, and
  // dropping those would change how such readers show the picture: "-srgb" on a file whose
  // profile asks for a conversion fails it, left as it is. One whose profile shows the pixels as
  // sRGB does, or that has none, has nothing to convert.
  if (ff->status == 0 && ff->to_srgb && coding_points && ff->has_icc && profile_asks_conversion(source))
    return refuse(ff);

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
