// The run-wide option record and the per-file record that every stage of a file reads and writes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace budget {
class holding;
}

// Filled by set_default_flags, then by the command line, then checked by validate_flags.
// Written only by main's thread before the workers start; each worker holds a copy.
struct default_flags {
  uint8_t png_enabled;
  uint8_t jpeg_enabled;
  uint8_t apng_enabled;
  uint8_t webp_enabled;
  uint8_t preview;
  uint8_t preview_original;
  uint8_t preview_check;
  uint8_t preview_impossible;
  uint8_t not_quiet;
  uint8_t thread_count;
  uint8_t worker_count;
  uint8_t process_level;
  uint8_t single_file;
  uint8_t restore_time;
  uint8_t png_effort;   // 0..4, 255 = not given
  uint8_t jpeg_effort;  // 0..4, 255 = not given
  uint8_t mode;         // 0 automatic, 1 lossless
  int16_t quality;
  uint8_t quality_is_default;
  uint8_t no_alpha;
  uint8_t jpeg_sibling;
  uint8_t webp_sibling;
  uint8_t to_grey;
  uint8_t to_srgb;
  uint8_t sharpen_level;
  uint8_t flatten;
  int16_t resize_target;
  uint8_t rotate;
  uint8_t strip_level;  // 0 keep, 1 default, 2 strip
};

// One per file, on the stack of process_file; passed by pointer to every stage of that file.
// `status` is the result channel: 0 = go on, anything else stops the following stages.
struct file_flags {
  uint8_t preview;
  uint8_t preview_original;
  uint8_t preview_check;
  uint8_t preview_impossible;
  uint8_t thread_count;
  // Threads the file may run at once, granted from the memory budget (at most thread_count). Only
  // how many run side by side: what the file's choices depend on is thread_count.
  uint8_t running_threads;
  uint8_t single_file;
  uint8_t parallel_trials;
  uint32_t original_size;
  uint32_t new_size;
  uint8_t status;
  uint32_t width;
  uint32_t height;
  uint32_t pixel_count;
  uint8_t channels;
  uint8_t colour_type;
  uint8_t png_effort;
  uint8_t jpeg_effort;
  uint8_t mode;  // 0 automatic, 1 lossless, 2 posterise, 3 palette
  uint8_t quality;
  uint8_t quality_is_default;
  uint8_t lossy_score;
  uint32_t first_trial_size;
  uint32_t second_trial_size;
  uint32_t best_size;
  float size_ratio;
  uint8_t best_is_second;
  uint16_t palette_size;
  uint8_t backend_kind;  // 1 level compressor, 2 optimal engine
  uint8_t backend_level;
  uint8_t optimal_level;
  uint8_t optimal_iterations;
  uint8_t optimal_threads;
  uint8_t second_trial_better;
  uint8_t extra_trial;
  uint32_t pixel_threshold;
  uint8_t filter_code;
  uint8_t alt_filter_code;
  uint8_t animated;
  uint8_t critical_chunk_count;
  uint32_t frame_count;           // fcTL chunks
  uint8_t default_image_hidden;   // an animation's default image is not one of its frames
  uint16_t plte_length;
  uint16_t trns_length;
  uint16_t bkgd_length;
  uint8_t dct_scale;
  uint8_t orientation;
  uint8_t has_icc;
  uint8_t is_grey;
  uint8_t no_alpha;
  uint8_t clean_transparent;
  uint8_t single_alpha;
  uint8_t has_transparent_pixel;
  uint64_t non_opaque_count;
  uint8_t alpha_all_high;
  uint8_t count_ignores_alpha;
  uint32_t colour_limit;
  uint32_t colour_count;
  uint64_t red_edge_count;
  uint64_t near_pair_pct;
  uint64_t diff_pair_pct;
  uint64_t same_pair_pct;
  uint64_t extreme_pct;
  uint64_t near_extreme_pct;
  uint64_t faint_colour_pct;
  uint8_t non_opaque_pct;
  uint8_t diff_pair_limit;
  uint8_t smooth_image;
  uint8_t few_colours;
  uint8_t photo_like;
  uint8_t soft_alpha;
  uint8_t jpeg_sibling;
  uint8_t webp_sibling;
  uint8_t to_grey;
  uint8_t to_srgb;
  uint8_t sharpen_level;
  uint8_t flatten;
  uint16_t resize_target;
  uint8_t view_tall;
  uint8_t view_wide;
  uint8_t rotate;
  uint8_t strip_level;
  uint8_t keep_icc;
  uint8_t profile_needs_colour;  // grey pixels under a kept RGB profile: never written as grey
  uint8_t profile_needs_grey;    // grey pixels under a kept grey profile: never as palette or colour
  // Bytes the kept profile adds to a result whose colour type carries it (0 when that is every
  // type or none), and whether grey types carry it (a grey profile) or the others (an RGB one).
  uint32_t profile_chunk_size;
  uint8_t profile_on_grey;
  uint8_t keep_exif;
  uint8_t source_subsampled;
  uint8_t force_write;
  uint8_t conflict_skipped;  // left alone for options its road cannot honour: counts as done
  // The file's share of the run's memory budget (core/budget), owned by the front end's call for
  // this file; copies of the record share it. Null in records made without the front end.
  budget::holding* budget_holding;
  // Every file the run was given or met in its walk, which no file tarno makes for itself (a
  // preview) may replace. Null in records made without the front end's work list.
  const platform::file_set* run_files;
};

void set_default_flags(default_flags* flags);
// The default internal thread count for n processors: 2 for 0 or 1, at most 32.
uint8_t thread_count_for_processors(unsigned n);
// 0 when consistent; also settles worker_count and applies process_level to the thread counts.
uint8_t validate_flags(default_flags* flags);

void make_file_flags(file_flags* ff, const default_flags& df, uint32_t file_size);
void reconcile_alpha_flag(file_flags* ff);
void reconcile_metadata_flags(file_flags* ff);

// Whether `path` (links followed) names this file's source (`source`) or any other file of the run:
// the one check of every road before it writes a preview there.
bool names_a_source(const std::string& path, const platform::file_identity& source, const file_flags* ff);
