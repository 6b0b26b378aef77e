/*
 * Builds the run's default options, settles worker and thread counts from the process level, and
 * makes each file's record from the run's options. make_file_flags zeroes the record first, so
 * every field it does not set starts at 0. The two reconcile functions then narrow a file's alpha
 * and metadata choices from what the record says about the image, so non_opaque_count,
 * trns_length, has_icc, is_grey and soft_alpha must be filled before they are called.
 */
#include "core/flags.h"

#include <cstring>

#include "platform/platform.h"

// The result stays within 2..32, so the uint8_t never wraps: 1 processor gives 2, 8 give 8, 64
// give 32.
uint8_t thread_count_for_processors(unsigned n) {
  if (n <= 1) return 2;
  if (n > 32) return 32;
  return uint8_t(n);
}

void set_default_flags(default_flags* flags) {
  std::memset(flags, 0, sizeof *flags);
  flags->png_enabled = 1;
  flags->jpeg_enabled = 1;
  flags->apng_enabled = 1;
  flags->webp_enabled = 1;
  flags->not_quiet = 1;
  flags->thread_count = thread_count_for_processors(platform::processor_count());
  flags->process_level = 4;
  flags->png_effort = 255;
  flags->jpeg_effort = 255;
  flags->quality = 90;
  flags->quality_is_default = 1;
  flags->strip_level = 1;
}

// Levels 0 to 3 override the capped thread count: level 3 gives 2 workers, level 2 one, levels 0
// and 1 one worker and one thread; other levels keep it.
uint8_t validate_flags(default_flags* flags) {
  flags->worker_count = flags->thread_count > 32 ? 32 : flags->thread_count;
  switch (flags->process_level) {
    case 3:
      flags->worker_count = 2;
      break;
    case 2:
      flags->worker_count = 1;
      break;
    case 1:
    case 0:
      flags->worker_count = 1;
      flags->thread_count = 1;
      break;
    default:
      break;
  }
  // Workers are started from this count: never let it reach 0.
  if (flags->worker_count == 0) flags->worker_count = 1;
  // An explicit quality with lossless mode is the one inconsistency reported.
  if (flags->mode == 1 && flags->quality_is_default == 0) return 1;
  return 0;
}

void make_file_flags(file_flags* ff, const default_flags& df, uint32_t file_size) {
  std::memset(ff, 0, sizeof *ff);
  ff->preview = df.preview;
  ff->preview_original = df.preview_original;
  ff->preview_check = df.preview_check;
  ff->preview_impossible = df.preview_impossible;
  ff->thread_count = df.thread_count;
  ff->running_threads = df.thread_count;
  ff->single_file = df.single_file;
  ff->original_size = file_size;
  ff->new_size = file_size;
  ff->colour_type = 6;
  ff->png_effort = df.png_effort;
  ff->jpeg_effort = df.jpeg_effort;
  ff->mode = df.mode;
  // Only the low byte is kept: a quality of 300 becomes 44.
  ff->quality = uint8_t(uint16_t(df.quality) & 0xFF);
  ff->quality_is_default = df.quality_is_default;
  ff->palette_size = 256;
  ff->optimal_level = 5;
  ff->optimal_iterations = 1;
  ff->optimal_threads = df.thread_count;
  ff->pixel_threshold = 409600;
  ff->dct_scale = 1;
  ff->orientation = 1;
  ff->is_grey = 1;
  ff->no_alpha = df.no_alpha;
  ff->clean_transparent = 1;
  ff->single_alpha = 1;
  ff->alpha_all_high = 1;
  ff->colour_limit = 8192;
  ff->diff_pair_limit = 72;
  ff->jpeg_sibling = df.jpeg_sibling;
  ff->webp_sibling = df.webp_sibling;
  ff->to_grey = df.to_grey;
  ff->to_srgb = df.to_srgb;
  ff->sharpen_level = df.sharpen_level;
  ff->flatten = df.flatten != 0 ? 1 : 0;
  ff->resize_target = uint16_t(df.resize_target);
  ff->rotate = df.rotate;
  ff->strip_level = df.strip_level;
  ff->keep_icc = 1;
  ff->keep_exif = 1;
}

// Without non-opaque pixels, clean_transparent follows a tRNS chunk unless no_alpha is set; with
// some, no_alpha clears it, and otherwise soft alpha clears it before tRNS sets it again.
void reconcile_alpha_flag(file_flags* ff) {
  if (ff->non_opaque_count == 0) {
    ff->clean_transparent = (ff->trns_length != 0 && ff->no_alpha == 0) ? 1 : 0;
    return;
  }
  if (ff->no_alpha) {
    ff->clean_transparent = 0;
    return;
  }
  if (ff->soft_alpha) ff->clean_transparent = 0;
  // A tRNS chunk wins over soft alpha.
  if (ff->trns_length != 0) ff->clean_transparent = 1;
}

void reconcile_metadata_flags(file_flags* ff) {
  if (ff->has_icc == 0) {
    ff->to_srgb = 0;
    ff->keep_icc = 0;
  } else if (ff->to_srgb) {
    ff->keep_icc = 0;  // the pixels are converted, the profile goes
  }
  if (ff->strip_level == 2) ff->keep_icc = 0;
  // has_icc is cleared only after keep_icc was decided from it, so a grey image keeps the keep_icc
  // settled above.
  if (ff->is_grey) {
    ff->to_grey = 0;
    ff->to_srgb = 0;
    ff->has_icc = 0;
  }
  if (ff->non_opaque_count == 0) {
    ff->flatten = 0;
    ff->single_alpha = 0;
  }
}

bool names_a_source(const std::string& path, const platform::file_identity& source, const file_flags* ff) {
  return platform::names_any(path, source, ff->run_files);
}
