#include "core/apng/optimize_apng.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_writer.h"
#include "core/apng/frame_reductions.h"
#include "core/apng/frame_strip.h"
#include "core/apng/held_temp_file.h"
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

// The automatic mode's first steps change pixels only now and then; an animation they leave as it
// was takes the lossless road exactly as "-lossless" does.
// Flattening on white changes only pixels that are not opaque.
bool any_not_opaque(const std::vector<unsigned char>& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 255) return true;
  return false;
}

// Snapping turns near-black and near-white pixels black and white.
bool snap_changes(const std::vector<unsigned char>& rgba) {
  for (size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    const int s = rgba[i] + rgba[i + 1] + rgba[i + 2];
    if ((s > 755 && s != 765) || (s <= 9 && s != 0)) return true;
  }
  return false;
}

using file_stream = std::unique_ptr<FILE, int (*)(FILE*)>;

// Closes a stream that was written; false when a write or the close failed.
bool close_written(file_stream& f) {
  const bool failed = ferror(f.get()) != 0;
  return fclose(f.release()) == 0 && !failed;
}

// What every candidate animation of a file is built from, besides the strip's pixels.
struct animation_source {
  std::vector<FrameImage> frames;  // only their delays, once the strip is decoded
  uint32_t play_count = 0;
  int hidden = 0;          // frame 0 is a default image outside the animation
  uint32_t stacked = 0;    // frames in the strip, the hidden default image included
  uint32_t canvas_height = 0;
};

struct strip_run {
  const std::string& path;
  std::vector<unsigned char>& work;
  file_flags* ff;
  std::string dir;
  HeldTempFile temp;
  HeldTempFile second;  // the other candidate of the automatic mode's lossy step
  HeldTempFile third;   // the lossless animation's other form, where a step changed nothing
  bool stepped = false;  // the automatic mode flattened or snapped the strip, changing no pixel
};

uint8_t encode_strip(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, mirnpng::State& state,
                     file_flags* ff, encode_preset preset = encode_preset()) {
  out.clear();
  return uint8_t(mirnpng::encode(out, pixels, ff->width, ff->height, state, preset));
}

// The lossy encodes work at a lower quality than the one given by default for colour images.
void lossy_quality(file_flags* ff) {
  if (ff->quality_is_default && !ff->is_grey) {
    ff->quality_is_default = 0;
    ff->quality = ff->mode == 3 ? 81 : 84;
  }
  choose_palette_size(ff);
}

// The step's record for `mode` (2 posterise, 3 palette) from the mode choice's record.
file_flags lossy_flags(const file_flags& chosen, uint8_t mode) {
  file_flags f = chosen;
  f.mode = mode;
  lossy_quality(&f);
  return f;
}

// The codec state as the still-image steps left it, for one build. The strip, written by libpng,
// carries no chunk of its own to keep. Throws when memory is short.
void copy_codec_state(mirnpng::State& to, const mirnpng::State& from) {
  to.decoder = from.decoder;
  to.encoder = from.encoder;
  to.error = from.error;
  MirnPNGInfo& info = to.png_info;
  info.compression_method = from.png_info.compression_method;
  info.filter_method = from.png_info.filter_method;
  info.interlace_method = from.png_info.interlace_method;
  info.background_present = from.png_info.background_present;
  info.background_r = from.png_info.background_r;
  info.background_g = from.png_info.background_g;
  info.background_b = from.png_info.background_b;
  if (mirnpng_colour_mode_copy(&info.colour, &from.png_info.colour) != 0 ||
      mirnpng_colour_mode_copy(&to.raw_mode, &from.raw_mode) != 0 ||
      mirnpng_colour_mode_copy(&to.last_mode, &from.last_mode) != 0)
    throw std::bad_alloc();
}

// Builds one animation from the strip's pixels in ff->mode (1 lossless, 2 posterise, 3 palette)
// into `out`: the strip re-encoded (through `out`), read back and cut into frames, the frame passes
// and the writer. Uses the pixels up. `posterised`: mode 2's pixels are posterised already;
// `palette`: mode 3's quantisation, when made already. `pixels_changed`: a step changed the strip
// since it was written. Fills ff->status.
void build_animation(HeldTempFile& out, std::vector<unsigned char>& work, std::vector<unsigned char>& pixels,
                     const mirnpng::State& steps_state, file_flags* ff, const animation_source& src,
                     bool pixels_changed, bool posterised = false, const quantized_image* palette = nullptr) {
  mirnpng::State state;
  copy_codec_state(state, steps_state);
  unsigned char* px = pixels.data();
  apng_writer_options writer_options;
  // An opaque palette-sized animation goes to the frame passes as the RGBA strip already written,
  // unless a step above changed its pixels: those changes must reach the frames.
  const bool reencode = !(ff->colour_type == 3 && ff->non_opaque_pct == 0 && !pixels_changed && ff->mode == 1);
  std::vector<ReducedFrame> reduced;
  uint8_t strip_type = 6;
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
        writer_options.use_row_filters = first_status != 0 || work.size() <= unfiltered.size();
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
    lossy_quality(ff);
    state.encoder.compression.btype = 0;
    if (ff->mode == 2) {
      state.encoder.filter_strategy = 3;
      if (!posterised) posterize_image(px, ff);
      ff->status = encode_strip(work, pixels, state, ff);
      writer_options.use_row_filters = true;
      writer_options.average_filters_only = true;
    } else if (ff->mode == 3) {
      work.clear();
      if (palette)
        encode_quantized(work, *palette, 1, ff);
      else
        encode_quantized_png(work, px, 1, ff);
    }
    if (ff->status != 0) return;
    if (work.empty() || !out.save(work)) {
      ff->status = 1;
      return;
    }
    std::vector<unsigned char>().swap(pixels);
    std::vector<unsigned char>().swap(work);  // the encoded strip is in the file now
    file_stream strip(out.reread(), fclose);
    if (!strip || read_frame_strip(strip.get(), src.stacked, src.canvas_height, src.frames, reduced, &strip_type) != 0) {
      ff->status = 1;
      return;
    }
  } else {
    const uint8_t split =
        split_rgba_strip(pixels, ff->width, ff->height, src.stacked, src.canvas_height, src.frames, reduced);
    std::vector<unsigned char>().swap(pixels);
    if (split != 0) {
      ff->status = 1;
      return;
    }
  }

  const size_t first_index = size_t(src.hidden);
  if (reencode || (strip_type != 4 && strip_type != 6)) {
    merge_identical_frames(reduced, first_index);
    const bool small_palette = strip_type == 3 && ff->colour_count <= 127 && !writer_options.use_row_filters &&
                               ff->png_effort > 2;
    if (!small_palette) reduce_frame_colours(reduced);
  } else {
    for (ReducedFrame& f : reduced) clear_transparent_colour(f);
    merge_identical_frames(reduced, first_index);
    reduce_frame_colours(reduced);
  }
  if (reduced[0].colour_type == 0 || reduced[0].colour_type == 2) choose_transparent_key(reduced);

  file_stream file(out.rewrite(), fclose);
  if (!file || write_apng(file.get(), reduced, src.play_count, src.hidden, ff, writer_options) != 0 ||
      !close_written(file)) {
    ff->status = 1;
    return;
  }
}

// The lossless animation into `out`. An opaque palette-sized strip goes to the frame passes as
// written; where the automatic mode's first steps ran over it and changed nothing, its frames are
// also re-encoded through the strip (into `spare`), and that animation is written where strictly
// smaller. Returns the file that holds the result.
HeldTempFile* build_lossless(strip_run& run, HeldTempFile& out, HeldTempFile& spare, std::vector<unsigned char>& pixels,
                             const mirnpng::State& state, file_flags* ff, const animation_source& src,
                             bool pixels_changed) {
  const bool both = run.stepped && !pixels_changed && ff->colour_type == 3 && ff->non_opaque_pct == 0;
  const file_flags before = *ff;
  std::vector<unsigned char> copy;
  if (both) copy = pixels;
  build_animation(out, run.work, pixels, state, ff, src, pixels_changed);
  if (!both || ff->status != 0 || !spare.create(run.dir, "apng")) return &out;
  file_flags other = before;
  build_animation(spare, run.work, copy, state, &other, src, true);
  const int64_t size = out.size(), other_size = spare.size();
  if (other.status != 0 || size < 0 || other_size < 0 || other_size >= size) return &out;
  *ff = other;
  return &spare;
}

// The automatic mode's lossy step (posterise or palette), never worse than lossless:
// - a step that changes no pixel of any frame gives the lossless animation at the effort given, as
//   if the mode choice had said lossless; so does an animation that posterising leaves unchanged,
//   or a palette animation whose colours all fit the palette, whatever the step: it may be tarno's
//   own output, which must not lose more on a second run; the step's own animation, when the step
//   itself kept every pixel, is written instead where it is strictly smaller;
// - a step that changed pixels is kept only when its animation is smaller than the quick lossless
//   one (effort 0) over the pixels as they were before it (a tie goes to lossless).
// Returns the file that holds the result.
HeldTempFile* build_lossy_step(strip_run& run, std::vector<unsigned char>& pixels, const mirnpng::State& state,
                               const animation_source& src, bool pixels_changed) {
  file_flags* ff = run.ff;
  const file_flags chosen = *ff;
  *ff = lossy_flags(chosen, chosen.mode);
  std::vector<unsigned char> before(pixels);
  quantized_image palette;
  bool exact, own_exact;  // own_exact: the chosen step itself keeps every pixel
  if (ff->mode == 2) {
    posterize_image(pixels.data(), ff);
    exact = own_exact = same_visible(before, pixels, ff);
    if (!exact && chosen.plte_length != 0 && chosen.colour_count <= 256) {
      file_flags f = lossy_flags(chosen, 3);
      quantize_for_encode(before.data(), &palette, &f);
      exact = quantized_keeps_pixels(before.data(), palette, &f);
      palette = quantized_image();
    }
  } else {
    quantize_for_encode(pixels.data(), &palette, ff);
    exact = own_exact = quantized_keeps_pixels(pixels.data(), palette, ff);
    if (!exact) {
      file_flags f = lossy_flags(chosen, 2);
      std::vector<unsigned char> copy(before);
      posterize_image(copy.data(), &f);
      exact = same_visible(before, copy, &f);
    }
  }
  if (exact) {
    // The lossless animation at the effort given; a step that keeps every pixel gives a lossless
    // animation too, and where it is strictly smaller that one is written.
    const file_flags step = *ff;
    if (!own_exact) std::vector<unsigned char>().swap(pixels);
    *ff = chosen;
    ff->mode = 1;
    HeldTempFile* lossless = build_lossless(run, run.temp, run.third, before, state, ff, src, pixels_changed);
    std::vector<unsigned char>().swap(before);
    if (!own_exact || ff->status != 0 || !run.second.create(run.dir, "apng")) return lossless;
    file_flags exact_step = step;
    build_animation(run.second, run.work, pixels, state, &exact_step, src, true, step.mode == 2,
                    step.mode == 3 ? &palette : nullptr);
    palette = quantized_image();
    const int64_t lossless_size = lossless->size(), step_size = run.second.size();
    if (exact_step.status != 0 || step_size < 0 || lossless_size < 0 || step_size >= lossless_size) return lossless;
    *ff = exact_step;
    return &run.second;
  }

  // The quick lossless animation first: the pixels before the step are let go before the lossy
  // animation's writer, the larger of the two, starts.
  file_flags lossless = chosen;
  lossless.mode = 1;
  lossless.png_effort = 0;
  const bool second = run.second.create(run.dir, "apng");
  if (second) build_animation(run.second, run.work, before, state, &lossless, src, pixels_changed);
  std::vector<unsigned char>().swap(before);

  build_animation(run.temp, run.work, pixels, state, ff, src, true, ff->mode == 2, ff->mode == 3 ? &palette : nullptr);
  palette = quantized_image();
  if (ff->status != 0 || !second) return &run.temp;
  const int64_t lossy_size = run.temp.size(), lossless_size = run.second.size();
  if (lossless.status != 0 || lossless_size < 0 || lossy_size < 0 || lossless_size > lossy_size) return &run.temp;
  lossless.png_effort = chosen.png_effort;
  *ff = lossless;
  return &run.second;
}

// The still-image steps on the strip, then the animation built from it (in the automatic mode's
// lossy step, the better of two); the source replaced by the result. Fills run.ff->status.
void run_apng(strip_run& run) {
  file_flags* ff = run.ff;
  std::vector<unsigned char>& work = run.work;

  run.dir = platform::app_data_dir();
  if (!run.temp.create(run.dir, "apng")) {
    ff->status = 1;
    return;
  }

  animation_source src;
  uint8_t bit_depth = 8;
  const int32_t loaded = load_apng_frames(run.path, src.frames, &src.play_count, &bit_depth);
  // Scaling 16-bit samples to 8 bits is not lossless.
  if (loaded == apng_load_failed || (ff->mode == 1 && bit_depth > 8 && !ff->to_grey)) {
    ff->status = 1;
    return;
  }
  src.hidden = loaded == apng_load_default_hidden ? 1 : 0;
  src.stacked = uint32_t(src.frames.size());
  src.canvas_height = src.frames[0].height;

  {
    file_stream file(run.temp.rewrite(), fclose);
    if (!file || write_frame_strip(file.get(), src.frames, ff) != 0 || !close_written(file)) {
      ff->status = 1;
      return;
    }
  }
  for (FrameImage& f : src.frames) f.release();  // only the delays are needed from here on

  mirnpng::State state;
  std::vector<unsigned char> pixels;
  if (!run.temp.load(work)) {
    ff->status = 1;
    return;
  }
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
    if (any_not_opaque(pixels)) pixels_changed = true;
    run.stepped = true;
    flatten_on_white(px, ff);
  }
  check_greyscale(px, ff);
  choose_colour_type(px, &state, ff);
  gather_pixel_stats(px, ff);
  if (ff->mode == 0 && ff->near_extreme_pct > 14 && ff->extreme_pct > 40) {
    if (snap_changes(pixels)) pixels_changed = true;
    run.stepped = true;
    snap_near_black_white(px, ff);
  }
  reconcile_alpha_flag(ff);
  reconcile_metadata_flags(ff);
  if (ff->resize_target != 0) {
    if (!resize_each_frame(pixels, src.stacked, ff)) {
      ff->status = 1;
      return;
    }
    px = pixels.data();
    if (ff->resize_target != 0) pixels_changed = true;
  }
  // A resize or an sRGB conversion asked for, needed and made is written even when the result is
  // not smaller; one that is needed and cannot be made fails the file.
  bool forced = ff->resize_target != 0;
  if (ff->to_srgb) {
    const srgb_conversion c = convert_to_srgb(run.path, px, ff);
    if (c == srgb_conversion::failed) {
      ff->status = 1;
      return;
    }
    if (c == srgb_conversion::converted) forced = true;
    pixels_changed = true;
  }
  if (ff->sharpen_level != 0) {
    sharpen(px, ff, 0);
    pixels_changed = true;
  }
  if (ff->mode == 0) choose_mode(px, ff);

  HeldTempFile* result = &run.temp;
  if (ff->mode == 2 || ff->mode == 3)
    result = build_lossy_step(run, pixels, state, src, pixels_changed);
  else
    result = build_lossless(run, run.temp, run.third, pixels, state, ff, src, pixels_changed);
  std::vector<unsigned char>().swap(pixels);
  work.clear();
  if (ff->status != 0) return;

  const int64_t size = result->size();
  if (size < 0 || size > 0xFFFFFFFFll) {
    ff->status = 1;
    return;
  }
  ff->new_size = uint32_t(size);
  if (ff->new_size < ff->original_size || forced) {
    std::vector<unsigned char> bytes;
    if (!result->load(bytes) || platform::replace_file(run.path, bytes, &ff->source_identity) != 0) ff->status = 1;
  }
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
    strip_run run{path, work, ff, {}, {}, {}, {}, false};
    run_apng(run);
  } catch (...) {
    // Out of memory on the way: the source has not been touched.
    ff->status = 1;
  }
  std::vector<unsigned char>().swap(work);
  return ff->status;
}
