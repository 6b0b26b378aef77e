#include "core/apng/optimize_apng.h"

#include <algorithm>
#include <cstring>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_writer.h"
#include "core/apng/frame_reductions.h"
#include "core/apng/frame_strip.h"
#include "core/budget/memory_budget.h"
#include "core/png/colour_transforms.h"
#include "core/png/palette_quantiser.h"
#include "core/png/pixel_stats.h"
#include "core/png/png_analysis.h"
#include "core/png/png_backends.h"
#include "core/png/png_memory.h"
#include "core/png/posterize.h"
#include "core/png/resize_image.h"
#include "core/png/transparent_colours.h"
#include "libs/data/png/mirnpng.h"
#include "platform/platform.h"

namespace {

// Removes the temporary file on every way out.
struct temp_file {
  std::string path;
  ~temp_file() {
    if (!path.empty()) platform::remove_file(path);
  }
};

// Shrinks every frame of the strip on its own, so that no frame bleeds into its neighbours, each
// as a still image of the canvas's size: its longer side becomes the target. Leaves
// resize_target 0 when the canvas is not larger than the target. False when a resize that is
// needed cannot be done (the file fails) or the frames came out unequal.
bool resize_each_frame(std::vector<unsigned char>& pixels, uint32_t frame_count, file_flags* ff) {
  const uint32_t width = ff->width;
  const uint32_t height = ff->height / frame_count;
  const size_t frame_bytes = size_t(width) * height * 4;
  const uint16_t target = ff->resize_target;
  if (target >= std::max(width, height)) {
    ff->resize_target = 0;
    return true;
  }
  uint32_t new_width = 0, new_height = 0;
  for (uint32_t k = 0; k < frame_count; ++k) {
    file_flags f = *ff;
    f.width = width;
    f.height = height;
    f.pixel_count = width * height;
    f.frame_count = 1;
    f.resize_target = target;
    resize_image(pixels.data() + k * frame_bytes, &f);
    if (f.resize_target == 0) return false;
    if (k == 0) {
      new_width = f.width;
      new_height = f.height;
    } else if (f.width != new_width || f.height != new_height) {
      return false;
    }
    const size_t new_bytes = size_t(new_width) * new_height * 4;
    memmove(pixels.data() + k * new_bytes, pixels.data() + k * frame_bytes, new_bytes);
  }
  ff->width = new_width;
  ff->height = new_height * frame_count;
  ff->pixel_count = new_width * ff->height;
  pixels.resize(size_t(ff->pixel_count) * 4);
  return true;
}

struct strip_run {
  const std::string& path;
  std::vector<unsigned char>& work;
  file_flags* ff;
  temp_file temp;
  apng_writer_options writer_options;
};

uint8_t encode_strip(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, mirnpng::State& state,
                     file_flags* ff, encode_preset preset = encode_preset()) {
  out.clear();
  return uint8_t(mirnpng::encode(out, pixels, ff->width, ff->height, state, preset));
}

// The still-image steps on the strip, its re-encode and the frames read back; then the frame
// passes and the writer. Fills run.ff->status.
void run_apng(strip_run& run) {
  file_flags* ff = run.ff;
  std::vector<unsigned char>& work = run.work;

  const std::string dir = platform::app_data_dir();
  if (dir.empty() || (run.temp.path = platform::make_temp_file(dir, "apng")).empty()) {
    ff->status = 1;
    return;
  }

  std::vector<FrameImage> frames;
  uint32_t play_count = 0;
  uint8_t bit_depth = 8;
  const int32_t loaded = load_apng_frames(run.path, frames, &play_count, &bit_depth);
  // Scaling 16-bit samples to 8 bits is not lossless.
  if (loaded == apng_load_failed || (ff->mode == 1 && bit_depth > 8 && !ff->to_grey)) {
    ff->status = 1;
    return;
  }
  const int hidden = loaded == apng_load_default_hidden ? 1 : 0;
  // Every frame stacked in the strip counts, the hidden default image included.
  const uint32_t stacked = uint32_t(frames.size());
  const uint32_t canvas_height = frames[0].height;

  if (write_frame_strip(run.temp.path, frames, ff) != 0) {
    ff->status = 1;
    return;
  }
  for (FrameImage& f : frames) f.release();  // only the delays are needed from here on

  mirnpng::State state;
  std::vector<unsigned char> pixels;
  mirnpng::load_file(work, run.temp.path);
  uint32_t width = 0, height = 0;
  const uint32_t decoded = mirnpng::decode(pixels, width, height, state, work);
  if (decoded != 0 || width != ff->width || height != ff->height) {
    ff->status = uint8_t(decoded ? decoded : 1);
    return;
  }
  ff->pixel_count = width * height;
  ff->channels = 4;
  unsigned char* px = pixels.data();

  bool pixels_changed = false;
  if (ff->flatten) {
    flatten_on_white(px, ff);
    pixels_changed = true;
  }
  if (ff->to_grey) {
    to_greyscale(px, ff, 0);
    pixels_changed = true;
  }
  note_colour_type(0, &state, ff);
  gather_alpha_stats(px, ff);
  if (ff->mode == 0 && ff->alpha_all_high && !ff->flatten) {
    flatten_on_white(px, ff);
    pixels_changed = true;
  }
  check_greyscale(px, ff);
  choose_colour_type(px, &state, ff);
  gather_pixel_stats(px, ff);
  if (ff->mode == 0 && ff->near_extreme_pct > 14 && ff->extreme_pct > 40) {
    snap_near_black_white(px, ff);
    pixels_changed = true;
  }
  reconcile_alpha_flag(ff);
  reconcile_metadata_flags(ff);
  if (ff->resize_target != 0) {
    if (!resize_each_frame(pixels, stacked, ff)) {
      ff->status = 1;
      return;
    }
    px = pixels.data();
    if (ff->resize_target != 0) pixels_changed = true;
  }
  if (ff->to_srgb) {
    convert_to_srgb(run.path, px, ff);
    pixels_changed = true;
  }
  if (ff->sharpen_level != 0) {
    sharpen(px, ff, 0);
    pixels_changed = true;
  }
  if (ff->mode == 0) choose_mode(px, ff);

  // An opaque palette-sized animation goes to the frame passes as the RGBA strip already written,
  // unless a step above changed its pixels: those changes must reach the frames.
  const bool reencode = !(ff->colour_type == 3 && ff->non_opaque_pct == 0 && !pixels_changed && ff->mode == 1);
  if (reencode) {
    if (ff->mode == 1) {
      if (ff->colour_count > 1024 || ff->is_grey || ff->resize_target != 0) {
        if (ff->clean_transparent) set_transparent_rgb(px, 0, 0, 0, ff);
        set_deflate_backend(0, &state, ff);
        set_filter_strategy(0, &state, ff);
        std::vector<unsigned char> unfiltered;
        const uint8_t first_status = encode_strip(unfiltered, pixels, state, ff);
        set_filter_strategy(7, &state, ff);
        if (ff->clean_transparent && !ff->single_alpha) fill_transparent_from_neighbours(px, ff);
        ff->status = encode_strip(work, pixels, state, ff);
        if (ff->status != 0) return;
        // A failed first encode takes no part in the comparison.
        run.writer_options.use_row_filters = first_status != 0 || work.size() <= unfiltered.size();
        if (first_status == 0 && unfiltered.size() < work.size()) work.swap(unfiltered);
      } else {
        if (ff->clean_transparent) set_transparent_rgb(px, 0, 0, 0, ff);
        state.encoder.compression.btype = 0;
        encode_preset preset;
        fill_encode_preset(0, &preset);
        preset.skip_colour_sort = preset.start_high = preset.alpha_rule = 0;
        ff->status = encode_strip(work, pixels, state, ff, preset);
        if (ff->status != 0) return;
      }
    }
    if (ff->quality_is_default && !ff->is_grey) {
      ff->quality_is_default = 0;
      ff->quality = ff->mode == 3 ? 81 : 84;
    }
    choose_palette_size(ff);
    state.encoder.compression.btype = 0;
    if (ff->mode == 2) {
      state.encoder.filter_strategy = 3;
      posterize_image(px, ff);
      ff->status = encode_strip(work, pixels, state, ff);
      run.writer_options.use_row_filters = true;
      run.writer_options.average_filters_only = true;
    } else if (ff->mode == 3) {
      work.clear();
      encode_quantized_png(work, px, 1, ff);
    }
    if (ff->status != 0) return;
    if (work.empty() || mirnpng::save_file(work, run.temp.path) != 0) {
      ff->status = 1;
      return;
    }
  }
  std::vector<unsigned char>().swap(pixels);
  work.clear();

  std::vector<ReducedFrame> reduced;
  uint8_t strip_type = 6;
  if (read_frame_strip(run.temp.path, stacked, canvas_height, frames, reduced, &strip_type) != 0) {
    ff->status = 1;
    return;
  }
  const size_t first_index = size_t(hidden);
  if (reencode || (strip_type != 4 && strip_type != 6)) {
    merge_identical_frames(reduced, first_index);
    const bool small_palette = strip_type == 3 && ff->colour_count <= 127 && !run.writer_options.use_row_filters &&
                               ff->png_effort > 2;
    if (!small_palette) reduce_frame_colours(reduced);
  } else {
    for (ReducedFrame& f : reduced) clear_transparent_colour(f);
    merge_identical_frames(reduced, first_index);
    reduce_frame_colours(reduced);
  }
  if (reduced[0].colour_type == 0 || reduced[0].colour_type == 2) choose_transparent_key(reduced);

  if (write_apng(run.temp.path, reduced, play_count, hidden, ff, run.writer_options) != 0) {
    ff->status = 1;
    return;
  }
  reduced.clear();
  const int64_t size = platform::file_size(run.temp.path);
  if (size < 0 || size > 0xFFFFFFFFll) {
    ff->status = 1;
    return;
  }
  ff->new_size = uint32_t(size);
  if (ff->new_size < ff->original_size &&
      platform::replace_file_from(run.path, run.temp.path, &ff->source_identity) != 0)
    ff->status = 1;
}

}  // namespace

uint64_t apng_memory_estimate(const file_flags* ff) {
  const uint64_t canvas = uint64_t(ff->width) * ff->height;
  // Every picture the strip stacks: the frames, and a default image outside the animation.
  const uint64_t frames = std::max<uint64_t>(1, uint64_t(ff->frame_count) + ff->default_image_hidden);
  // The strip stage: the frames stacked as one picture, its PNG, and the encodes over it.
  uint64_t need = 15 * canvas * frames;
  if (ff->resize_target != 0) need += 16 * uint64_t(std::min(ff->width, ff->height)) * ff->resize_target;
  // The writer: the reduced frames, its canvas-sized work frames, trial rows and frame data, and
  // above effort 2 the optimal engine over one frame's rows.
  uint64_t writer = 4 * canvas * frames + 34 * canvas;
  if (ff->png_effort > 2) writer += pngmem::optimal_engine(4 * canvas, ff->thread_count, false);
  // Each frame's records (the reduced frame with its palette, row tables, delays) whatever its size:
  // they outweigh the pixels of an animation of many small frames.
  const uint64_t records = 1536 * frames;
  return ff->original_size + pngmem::kFileBase + std::max(need, writer) + records;
}

uint8_t optimize_apng(const std::string& path, std::vector<unsigned char>& work, file_flags* ff) {
  try {
    // Nothing of the file is held yet, so waiting here holds no memory.
    budget::reserve(ff, apng_memory_estimate(ff));
    strip_run run{path, work, ff, {}, {}};
    run_apng(run);
  } catch (...) {
    // Out of memory on the way: the source has not been touched.
    ff->status = 1;
  }
  std::vector<unsigned char>().swap(work);
  return ff->status;
}
