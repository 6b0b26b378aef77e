#include "core/apng/optimize_apng.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_writer.h"
#include "core/apng/frame_reductions.h"
#include "core/apng/frame_strip.h"
#include "core/apng/held_temp_file.h"
#include "core/budget/memory_budget.h"
#include "core/png/colour_transforms.h"
#include "core/png/png_output.h"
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

// Whether the automatic mode's first steps change any pixel: where one does, the decoded frames
// are kept first, for the lossless animation that bounds the result.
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

// One file's run: the source, the caller's working buffer, its record and temporary folder, and
// the strip's temporary file.
struct strip_run {
  platform::source_file& file;
  std::vector<unsigned char>& work;
  file_flags* ff;
  std::string dir;
  HeldTempFile temp;
};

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

// What every build of one file shares, read only, also by builds that run side by side.
struct build_context {
  const animation_source& src;
  const mirnpng::State& steps_state;  // the codec state as the still-image steps left it
  std::string dir;
  colour_types allowed = colour_types::any;  // the colour types that carry a kept profile
  apng_kept_chunks kept;                      // the source's chunks the new file carries
  unsigned frame_jobs = 1;                    // the writer's frames compressed side by side
};

// One candidate animation: its file and the record it was built with.
struct candidate {
  HeldTempFile file;
  file_flags ff{};
  bool built = false;
  bool probe = false;  // a measure only: the frames' final compression by the probe level
  // Its size; -1 when it was not built or its build failed.
  int64_t size() const { return built && ff.status == 0 ? file.size() : -1; }
};

// The smaller of two candidates; a tie goes to `preferred`. Null when neither was built.
candidate* smaller(candidate& preferred, candidate& other) {
  const int64_t a = preferred.size(), b = other.size();
  if (a < 0) return b < 0 ? nullptr : &other;
  return b >= 0 && b < a ? &other : &preferred;
}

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

// The record "-lossless" gives the strip's pixels: the still-image steps without the automatic
// mode's own (flattening, snapping, the mode choice), from `base`, the record as the strip's
// decode left it.
file_flags lossless_record(const file_flags& base, const unsigned char* px, const mirnpng::State& steps_state) {
  file_flags f = base;
  f.mode = 1;
  mirnpng::State state;
  copy_codec_state(state, steps_state);
  note_colour_type(0, &state, &f);
  gather_alpha_stats(px, &f);
  check_greyscale(px, &f);
  choose_colour_type(px, &state, &f);
  gather_pixel_stats(px, &f);
  reconcile_alpha_flag(&f);
  reconcile_metadata_flags(&f);
  return f;
}

// Whether the automatic mode's first steps run over pixels with these statistics (the lossless
// road then also tries an opaque palette-sized animation's other form).
bool automatic_steps_run(const file_flags& f) {
  return (f.alpha_all_high && !f.flatten) || (f.near_extreme_pct > 14 && f.extreme_pct > 40);
}

// What the still-image steps did to the strip's pixels.
struct strip_steps {
  bool pixels_changed = false;  // a step changed them since the strip was written
  bool transformed = false;     // an option changed them (flattening, grey, a resize, a conversion)
  bool stepped = false;         // the automatic mode's own first steps ran over them
  // The decoded frames, kept once an automatic step changes them before any option did.
  std::vector<unsigned char> source;
};

// The strip's statistics and colour type and, in the automatic mode, its own first steps
// (flattening alpha above 250 onto white, snapping near black and white), as the still road takes
// them.
void measure_strip(std::vector<unsigned char>& pixels, mirnpng::State& state, file_flags* ff, strip_steps* steps) {
  unsigned char* px = pixels.data();
  note_colour_type(0, &state, ff);
  gather_alpha_stats(px, ff);
  if (ff->mode == 0 && ff->alpha_all_high && !ff->flatten) {
    if (any_not_opaque(pixels)) {
      if (!steps->transformed && steps->source.empty()) steps->source = pixels;
      steps->pixels_changed = true;
    }
    steps->stepped = true;
    flatten_on_white(px, ff);
  }
  check_greyscale(px, ff);
  choose_colour_type(px, &state, ff);
  gather_pixel_stats(px, ff);
  if (ff->mode == 0 && ff->near_extreme_pct > 14 && ff->extreme_pct > 40) {
    if (snap_changes(pixels)) {
      if (!steps->transformed && steps->source.empty()) steps->source = pixels;
      steps->pixels_changed = true;
    }
    steps->stepped = true;
    snap_near_black_white(px, ff);
  }
  reconcile_alpha_flag(ff);
  reconcile_metadata_flags(ff);
}

// The level compressor's level that measures a build above effort 2 (see beaten).
constexpr int kProbeLevel = 12;

// Builds one animation from the strip's pixels in c.ff.mode (1 lossless, 2 posterise, 3 palette)
// into c.file: the strip re-encoded, read back and cut into frames, the frame passes and the
// writer. Uses the pixels up. `posterised`: mode 2's pixels are posterised already; `palette`:
// mode 3's quantisation, when made already. `pixels_changed`: a step changed the strip since it
// was written. Fills c.ff.status.
void build_animation(candidate& c, std::vector<unsigned char>& pixels, const build_context& ctx, bool pixels_changed,
                     bool posterised = false, const quantized_image* palette = nullptr) {
  HeldTempFile& out = c.file;
  file_flags* ff = &c.ff;
  c.built = true;
  if (!out.is_open() && !out.create(ctx.dir, "apng")) {
    ff->status = 1;
    return;
  }
  mirnpng::State state;
  copy_codec_state(state, ctx.steps_state);
  // Grey frames cannot carry a kept RGB profile.
  state.encoder.no_grey = ctx.allowed == colour_types::colour ? 1 : 0;
  // "-noalpha": the colours of fully transparent pixels go through every stage as they are, so the
  // frames written are the frames a second run reads.
  const bool keep_clear = ff->no_alpha != 0;
  if (keep_clear) state.encoder.prepare_transparent = 0;
  unsigned char* px = pixels.data();
  // Free colours of fully transparent pixels that the strip keeps count as one colour in a palette
  // or under a key: black, as a second run over such a result gives them.
  if (!ff->no_alpha && !ff->clean_transparent && transparent_colours_differ(px, ff))
    state.encoder.one_transparent_colour = 1;
  const transparent_rule clear_rule = keep_clear                                 ? transparent_rule::kept
                                      : state.encoder.one_transparent_colour != 0 ? transparent_rule::as_one
                                                                                  : transparent_rule::as_given;
  std::vector<unsigned char> work;
  apng_writer_options writer_options;
  writer_options.kept = &ctx.kept;
  if (c.probe) writer_options.final_level = kProbeLevel;
  writer_options.frame_jobs = ctx.frame_jobs;
  writer_options.keep_transparent_colours = keep_clear;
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
    if (!strip || read_frame_strip(strip.get(), ctx.src.stacked, ctx.src.canvas_height, ctx.src.frames, reduced,
                                   &strip_type) != 0) {
      ff->status = 1;
      return;
    }
  } else {
    const uint8_t split = split_rgba_strip(pixels, ff->width, ff->height, ctx.src.stacked, ctx.src.canvas_height,
                                           ctx.src.frames, reduced);
    std::vector<unsigned char>().swap(pixels);
    if (split != 0) {
      ff->status = 1;
      return;
    }
  }

  const size_t first_index = size_t(ctx.src.hidden);
  if (reencode || (strip_type != 4 && strip_type != 6)) {
    merge_identical_frames(reduced, first_index);
    // A grey profile needs the small palette turned grey.
    const bool small_palette = strip_type == 3 && ff->colour_count <= 127 && !writer_options.use_row_filters &&
                               ff->png_effort > 2 && ctx.allowed != colour_types::grey;
    if (!small_palette) reduce_frame_colours(reduced, ctx.allowed, clear_rule);
  } else {
    for (ReducedFrame& f : reduced) clear_transparent_colour(f);
    merge_identical_frames(reduced, first_index);
    reduce_frame_colours(reduced, ctx.allowed, clear_rule);
  }
  // A kept profile that the frames' colour type could not carry: no such animation is written.
  if (!colour_type_allowed(reduced, ctx.allowed)) {
    ff->status = 1;
    return;
  }
  if (reduced[0].colour_type == 0 || reduced[0].colour_type == 2) choose_transparent_key(reduced);

  file_stream file(out.rewrite(), fclose);
  if (!file || write_apng(file.get(), reduced, ctx.src.play_count, ctx.src.hidden, ff, writer_options) != 0 ||
      !close_written(file)) {
    ff->status = 1;
    return;
  }
}

// The lossless animation into `c` (its record set by the caller). An opaque palette-sized strip
// goes to the frame passes as written; where the automatic mode's first steps ran over it
// (`stepped`) and changed nothing, its frames are also re-encoded through the strip, and that
// animation is kept where strictly smaller. Uses the pixels up.
void build_lossless(candidate& c, std::vector<unsigned char>& pixels, const build_context& ctx, bool pixels_changed,
                    bool stepped) {
  const bool both = stepped && !pixels_changed && c.ff.colour_type == 3 && c.ff.non_opaque_pct == 0;
  const file_flags before = c.ff;
  std::vector<unsigned char> copy;
  if (both) copy = pixels;
  build_animation(c, pixels, ctx, pixels_changed);
  if (!both || c.ff.status != 0) return;
  candidate other;
  other.ff = before;
  other.probe = c.probe;
  build_animation(other, copy, ctx, true);
  const int64_t size = c.size(), other_size = other.size();
  if (size < 0 || other_size < 0 || other_size >= size) return;
  c.ff = other.ff;
  c.file.swap(other.file);
}

// Whether a full build whose probe (see candidate::probe) came out at `probe` bytes cannot come
// out smaller than a rival of `rival` bytes. A probe makes the same frame choices as the full build
// above effort 2 and compresses each frame with the level compressor's level 12 instead of the
// optimal engine. Over the corpus animations the full build never fell below 0.93 of the probe, and
// over the image data of the corpus PNGs the engine never made less than 0.85 of what level 12
// makes of it where that is 2 KB or more (0.81 from 500 bytes): a rival below 0.8 of a probe of
// 2 KB or more cannot lose.
bool beaten(int64_t rival, int64_t probe) { return rival >= 0 && probe >= 2048 && double(rival) < 0.8 * double(probe); }

// Builds the candidate `c` (its record set) through `build`, which makes pixels of its own to use
// up; but not where it cannot come out smaller than a rival of `rival` bytes (-1: none): above
// effort 2 a probe comes first. Below effort 3 the full build is cheap and is made.
void build_unless_beaten(candidate& c, int64_t rival, const std::function<void(candidate&)>& build) {
  if (c.ff.png_effort > 2 && rival >= 0) {
    candidate probe;
    probe.ff = c.ff;
    probe.probe = true;
    build(probe);
    if (beaten(rival, probe.size())) return;
  }
  build(c);
}

// The lossless road over the pixels as they stand before the lossy step: its record, and how it
// treats them (see build_lossless).
struct lossless_road {
  file_flags record;
  bool pixels_changed;
  bool stepped;
};

// The lossy step's pixels as RGBA: the palette's colours for every pixel.
std::vector<unsigned char> palette_pixels(const quantized_image& q) {
  std::vector<unsigned char> rgba(q.indices.size() * 4);
  quantized_to_rgba(q, rgba.data());
  return rgba;
}

// The automatic mode's lossy step (posterise or palette), never worse than lossless:
// - a step that changes no pixel of any frame gives the lossless animation at the effort given, as
//   if the mode choice had said lossless; so does an animation that posterising leaves unchanged,
//   or a palette animation whose colours all fit the palette, whatever the step: it may be tarno's
//   own output, which must not lose more on a second run; the step's own animation, when the step
//   itself kept every pixel, is written instead where it is strictly smaller;
// - a step that changed pixels gives the smaller of its own animation and the lossless road's
//   animation of its pixels (what a second run over the result builds), and that is kept only when
//   smaller than the lossless animation of the pixels before the step at the effort given (a tie
//   goes to lossless).
// `result` receives the candidate to write.
void build_lossy_step(candidate& result, std::vector<unsigned char>& pixels, const file_flags& chosen,
                      const build_context& ctx, const lossless_road& road, const file_flags& rerun_base) {
  file_flags step = lossy_flags(chosen, chosen.mode);
  std::vector<unsigned char> before(pixels);
  quantized_image palette;
  bool exact, own_exact;  // own_exact: the chosen step itself keeps every pixel
  if (step.mode == 2) {
    posterize_image(pixels.data(), &step);
    exact = own_exact = same_visible(before, pixels, &step);
    if (!exact && chosen.plte_length != 0 && chosen.colour_count <= 256) {
      file_flags f = lossy_flags(chosen, 3);
      quantize_for_encode(before.data(), &palette, &f);
      exact = quantized_keeps_pixels(before.data(), palette, &f);
      palette = quantized_image();
    }
  } else {
    quantize_for_encode(pixels.data(), &palette, &step);
    exact = own_exact = quantized_keeps_pixels(pixels.data(), palette, &step);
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
    if (!own_exact) std::vector<unsigned char>().swap(pixels);
    result.ff = road.record;
    build_lossless(result, before, ctx, road.pixels_changed, road.stepped);
    std::vector<unsigned char>().swap(before);
    if (!own_exact || result.size() < 0) return;
    candidate own;
    own.ff = step;
    build_animation(own, pixels, ctx, true, step.mode == 2, step.mode == 3 ? &palette : nullptr);
    palette = quantized_image();
    if (smaller(result, own) == &own) {
      result.ff = own.ff;
      result.file.swap(own.file);
    }
    return;
  }

  // The step's own animation, and the lossless road's over its pixels: what a second run over the
  // result builds. A palette animation takes that road alone (its own animation only where the
  // road fails); a posterised one may take either, and the road is built where it can win.
  // Each build uses its pixels up; posterising `before` again gives the same pixels.
  const bool posterised = step.mode == 2;
  candidate lossy, relossless;
  lossy.ff = step;
  if (!posterised) pixels = palette_pixels(palette);
  relossless.ff = lossless_record(rerun_base, pixels.data(), ctx.steps_state);
  const auto build_lossy = [&](candidate& c) {
    build_animation(c, pixels, ctx, true, posterised, posterised ? nullptr : &palette);
  };
  if (posterised) {
    build_lossy(lossy);
    build_unless_beaten(relossless, lossy.size(), [&](candidate& c) {
      std::vector<unsigned char> again(before);
      file_flags f = lossy_flags(chosen, 2);
      posterize_image(again.data(), &f);
      build_lossless(c, again, ctx, false, automatic_steps_run(c.ff));
    });
  } else {
    build_lossless(relossless, pixels, ctx, false, automatic_steps_run(relossless.ff));
    if (relossless.size() < 0) build_lossy(lossy);
  }
  std::vector<unsigned char>().swap(pixels);
  palette = quantized_image();
  candidate* own = smaller(relossless, lossy);
  const int64_t own_size = own ? own->size() : -1;

  // The lossless road over the pixels before the step, at the effort given, where it can be smaller.
  candidate lossless;
  lossless.ff = road.record;
  build_unless_beaten(lossless, own_size, [&](candidate& c) {
    std::vector<unsigned char> copy(before);
    build_lossless(c, copy, ctx, road.pixels_changed, road.stepped);
  });
  std::vector<unsigned char>().swap(before);
  candidate* best = own ? smaller(lossless, *own) : (lossless.size() >= 0 ? &lossless : nullptr);
  result.built = true;
  if (!best) {
    result.ff = lossy.ff;
    if (result.ff.status == 0) result.ff.status = 1;
    return;
  }
  result.ff = best->ff;
  result.file.swap(best->file);
}

// The still-image steps on the strip, then the animation built from it (in the automatic mode, the
// best of several); the source replaced by the result. Fills run.ff->status.
void run_apng(strip_run& run) {
  file_flags* ff = run.ff;

  run.dir = platform::app_data_dir();
  if (!run.temp.create(run.dir, "apng")) {
    ff->status = 1;
    return;
  }

  animation_source src;
  apng_source_chunks chunks;
  uint8_t bit_depth = 8;
  int32_t loaded = apng_load_failed;
  if (std::FILE* stream = platform::source_stream(run.file)) {
    loaded = load_apng_frames(stream, src.frames, &src.play_count, &bit_depth, &chunks);
    fclose(stream);
  }
  // Scaling 16-bit samples to 8 bits is not lossless.
  if (loaded == apng_load_failed || (ff->mode == 1 && bit_depth > 8 && !ff->to_grey)) {
    ff->status = 1;
    return;
  }
  src.hidden = loaded == apng_load_default_hidden ? 1 : 0;
  src.stacked = uint32_t(src.frames.size());
  src.canvas_height = src.frames[0].height;

  // The embedded profile: one that shows the pixels otherwise than sRGB does is kept with a colour
  // type that can carry it, or converted under "-srgb" (then the file fails when it cannot be).
  // One that shows them as sRGB does goes, as every other chunk but the coding points (cICP, kept
  // with any colour type at every level but "-strip") and the text ones under "-nostrip".
  const bool grey_file = ff->colour_type == 0 || ff->colour_type == 4;
  profile_judgement profile;
  if (!chunks.profile().empty()) {
    const std::vector<unsigned char> icc = iccp_profile(chunks.profile().data());
    if (!icc.empty()) profile = judge_profile(icc.data(), icc.size());
  }
  // A reader takes only a grey profile for a grey file, only an RGB one for the others.
  const bool profile_fits = grey_file ? profile.space == profile_space::grey : profile.space == profile_space::rgb;
  const bool profile_matters = profile_fits && !profile.shows_as_srgb;
  const bool convert_profile = profile_matters && ff->to_srgb;
  colour_types allowed = colour_types::any;
  apng_kept_kinds keeps;
  keeps.profile = profile_matters && !ff->to_srgb && ff->strip_level != 2;
  if (keeps.profile) allowed = grey_file ? colour_types::grey : colour_types::colour;
  keeps.coding_points = ff->strip_level != 2;
  // "-nostrip" keeps the text chunks where they stood, in their order.
  keeps.text = ff->strip_level == 0;
  // Each place gets its colour chunks first, in their order, then its text chunks, in theirs.
  apng_kept_chunks kept;
  for (const bool text : {false, true})
    for (const apng_source_chunks::carried_chunk& k : chunks.carried)
      if ((k.kind == apng_source_chunks::carried_chunk::text) == text && keeps.keeps(k.kind))
        kept.at[k.position].insert(kept.at[k.position].end(), k.bytes.begin(), k.bytes.end());
  // The source less what this level drops, where that is smaller than the source: it competes
  // with the animation built (below).
  std::vector<unsigned char> stripped = stripped_animation(chunks, keeps);
  const int64_t source_size = run.file.identity.known ? run.file.identity.size : 0;
  if (int64_t(stripped.size()) >= source_size) std::vector<unsigned char>().swap(stripped);
  chunks = apng_source_chunks();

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
  if (!run.temp.load(run.work)) {
    ff->status = 1;
    return;
  }
  uint32_t width = 0, height = 0;
  const uint32_t decoded = mirnpng::decode(pixels, width, height, state, run.work);
  std::vector<unsigned char>().swap(run.work);
  if (decoded != 0 || width != ff->width || height != ff->height) {
    ff->status = uint8_t(decoded ? decoded : 1);
    return;
  }
  ff->pixel_count = width * height;
  ff->channels = 4;
  // The record before any step: "-lossless"'s record of the decoded frames starts from it.
  const file_flags decoded_record = *ff;
  const bool automatic = ff->mode == 0;
  unsigned char* px = pixels.data();

  // What a second run reads from the result: the frames as they are now, nothing left to change.
  const auto rerun_record = [&decoded_record](const file_flags& now) {
    file_flags f = decoded_record;
    f.width = now.width;
    f.height = now.height;
    f.pixel_count = now.pixel_count;
    f.resize_target = 0;
    f.to_srgb = 0;
    return f;
  };

  strip_steps steps;
  if (ff->flatten) {
    flatten_on_white(px, ff);
    steps.pixels_changed = steps.transformed = true;
  }
  if (ff->to_grey) {
    to_greyscale(px, ff, 0);
    steps.pixels_changed = steps.transformed = true;
  }
  measure_strip(pixels, state, ff, &steps);
  bool remeasure = false;  // a resize or a conversion changed the pixels after their statistics were taken
  if (ff->resize_target != 0) {
    if (!resize_each_frame(pixels, src.stacked, ff)) {
      ff->status = 1;
      return;
    }
    px = pixels.data();
    if (ff->resize_target != 0) steps.pixels_changed = steps.transformed = remeasure = true;
  }
  // A resize or an sRGB conversion asked for, needed and made is written even when the result is
  // not smaller; one that is needed and cannot be made fails the file.
  bool forced = ff->resize_target != 0;
  if (convert_profile) {
    const srgb_conversion c = convert_to_srgb(run.file, px, ff);
    if (c != srgb_conversion::converted && c != srgb_conversion::same) {
      ff->status = 1;
      return;
    }
    forced = forced || c == srgb_conversion::converted;
    steps.pixels_changed = steps.transformed = remeasure = true;
  } else if (ff->to_srgb) {
    const srgb_conversion c = convert_to_srgb(run.file, px, ff);
    if (c == srgb_conversion::failed) {
      ff->status = 1;
      return;
    }
    if (c == srgb_conversion::converted) forced = true;
    if (c == srgb_conversion::converted || c == srgb_conversion::same) remeasure = true;
    steps.pixels_changed = steps.transformed = true;
  }
  if (ff->sharpen_level != 0) {
    sharpen(px, ff, 0);
    steps.pixels_changed = steps.transformed = true;
  }
  if (ff->mode == 0 && remeasure) {
    // The mode is chosen as a second run over what this run writes chooses it: on the frames as
    // they now are, measured and stepped once more from the record such a run starts from. The
    // resize target stays, and with it the rules of a resized animation's lossy step.
    const uint16_t resized = ff->resize_target;
    *ff = rerun_record(*ff);
    ff->resize_target = resized;
    measure_strip(pixels, state, ff, &steps);
  }
  if (ff->mode == 0) choose_mode(px, ff);

  // The steps' codec state, shared read-only by every build.
  // The writer compresses frames side by side, a thread each, where the run's memory budget holds
  // the compressors: frames of up to 4 MiB of raw rows, which the optimal engine parses on one
  // thread anyway (larger ones get its own threads).
  // No more side by side than the file may run at once (the bytes do not depend on it).
  const unsigned running = ff->running_threads ? std::min(ff->running_threads, ff->thread_count) : ff->thread_count;
  unsigned frame_jobs = running > 1 ? running : 1;
  const uint64_t frame_height = ff->height / src.stacked;
  const uint64_t frame_raw = (uint64_t(ff->width) * 4 + 1) * frame_height;
  if (frame_jobs > 1) {
    // Each frame beside the others holds its rows, its output and its parse; the threads that
    // parse are the file's running threads, counted in its estimate already. Above effort 0 the
    // quickest level's stream stands beside the effort's, and above effort 2 the level compressor
    // that makes it (its match tree) comes after the optimal engine's parse, not in its place.
    uint64_t job = 3 * frame_raw;
    if (ff->png_effort != 0) job += frame_raw;
    if (ff->png_effort > 2) job += 9 * pngmem::kMiB;
    // Only within the budget: a file that runs alone past it does not take more for speed.
    const uint64_t want = budget::held(ff) + job * (frame_jobs - 1);
    if (frame_raw > (uint64_t(4) << 20) || (budget::total() != 0 && want > budget::total()) ||
        !budget::try_reserve(ff, want))
      frame_jobs = 1;
  }
  const build_context shared{src, state, run.dir, allowed, std::move(kept), frame_jobs};

  const file_flags rerun_base = rerun_record(*ff);

  // The lossless road over the pixels as they are now. Where a step changed them after their
  // statistics were taken (snapping, a resize, a conversion), it takes them as a second run over
  // the result would: by the statistics of the pixels as they are.
  lossless_road road{*ff, steps.pixels_changed, steps.stepped};
  road.record.mode = 1;
  if (steps.pixels_changed) {
    road.record = lossless_record(rerun_base, pixels.data(), state);
    road.pixels_changed = false;
    road.stepped = automatic_steps_run(road.record);
  }

  candidate result;
  if (ff->mode == 2 || ff->mode == 3) {
    build_lossy_step(result, pixels, *ff, shared, road, rerun_base);
  } else {
    result.ff = road.record;
    build_lossless(result, pixels, shared, road.pixels_changed, road.stepped);
  }
  std::vector<unsigned char>().swap(pixels);
  // The automatic mode writes nothing larger than "-lossless" at the same effort writes from the
  // decoded frames (a 16-bit animation has none), unless an option asked for a change of the
  // pixels. Where its first steps changed nothing, its lossless road holds that result already.
  if (automatic && !steps.transformed && bit_depth <= 8 && !steps.source.empty()) {
    candidate lossless;
    file_flags base = decoded_record;
    base.resize_target = 0;
    lossless.ff = lossless_record(base, steps.source.data(), shared.steps_state);
    build_unless_beaten(lossless, result.size(), [&](candidate& c) {
      std::vector<unsigned char> copy(steps.source);
      build_lossless(c, copy, shared, false, false);
    });
    if (smaller(lossless, result) == &lossless) {
      result.ff = lossless.ff;
      result.built = true;
      result.file.swap(lossless.file);
    }
  }
  std::vector<unsigned char>().swap(steps.source);
  *ff = result.ff;
  if (!result.built && ff->status == 0) ff->status = 1;
  if (ff->status != 0) return;

  const int64_t size = result.size();
  if (size < 0 || size > 0xFFFFFFFFll) {
    ff->status = 1;
    return;
  }
  ff->new_size = uint32_t(size);
  // The source less what this level drops competes wherever it makes every change asked for: its
  // frames are the source's, which every mode allows. So an animation that holds metadata its
  // level drops is always written without it.
  const bool stripped_wins = !forced && !stripped.empty() && int64_t(stripped.size()) < size;
  if (stripped_wins) ff->new_size = uint32_t(stripped.size());
  if (ff->new_size < ff->original_size || forced) {
    std::vector<unsigned char> bytes;
    if (stripped_wins)
      bytes.swap(stripped);
    else if (!result.file.load(bytes))
      ff->status = 1;
    if (ff->status == 0 && platform::replace_source(&run.file, bytes) != 0) ff->status = 1;
  }
}

}  // namespace

uint64_t apng_memory_estimate(const file_flags* ff) {
  const uint64_t canvas = uint64_t(ff->width) * ff->height;
  // Every picture the strip stacks: the frames, and a default image outside the animation.
  const uint64_t frames = std::max<uint64_t>(1, uint64_t(ff->frame_count) + ff->default_image_hidden);
  // The strip stage: the frames stacked as one picture, its PNG, and the encodes over it.
  uint64_t need = canvas * frames * 17 / 2;
  // The automatic mode also keeps the decoded frames, or the lossy step's pixels, for the lossless
  // builds it compares with.
  if (ff->mode == 0) need += 5 * canvas * frames;
  if (ff->resize_target != 0) need += 16 * uint64_t(std::min(ff->width, ff->height)) * ff->resize_target;
  // The writer: the reduced frames, its canvas-sized work frames, trial rows and frame data, and
  // above effort 2 the optimal engine over one frame's rows.
  uint64_t writer = 4 * canvas * frames + 34 * canvas;
  if (ff->png_effort > 2) writer += pngmem::optimal_engine(4 * canvas, pngmem::running(ff), false, ff->original_size);
  // Each frame's records (the reduced frame with its palette, row tables, delays) whatever its size:
  // they outweigh the pixels of an animation of many small frames.
  const uint64_t records = 1536 * frames;
  return ff->original_size + pngmem::kFileBase + std::max(need, writer) + records;
}

uint8_t optimize_apng(platform::source_file& file, std::vector<unsigned char>& work, file_flags* ff) {
  try {
    // Nothing of the file is held yet, so waiting here holds no memory.
    const auto need = [ff](unsigned threads) {
      file_flags f = *ff;
      f.running_threads = uint8_t(threads);
      return apng_memory_estimate(&f);
    };
    if (!budget::reserve_threads(ff, need)) {
      ff->status = 1;
      return 1;
    }
    strip_run run{file, work, ff, {}, {}};
    run_apng(run);
  } catch (...) {
    // Out of memory on the way: the source has not been touched.
    ff->status = 1;
  }
  std::vector<unsigned char>().swap(work);
  return ff->status;
}
