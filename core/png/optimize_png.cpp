#include "core/png/optimize_png.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/apng/optimize_apng.h"
#include "core/budget/memory_budget.h"
#include "core/png/colour_transforms.h"
#include "core/png/lossless_search.h"
#include "core/png/palette_quantiser.h"
#include "core/png/pixel_stats.h"
#include "core/png/png_analysis.h"
#include "core/png/png_backends.h"
#include "core/png/png_memory.h"
#include "core/png/png_output.h"
#include "core/png/posterize.h"
#include "core/png/resize_image.h"
#include "core/png/transparent_colours.h"
#include "libs/data/png/mirnpng.h"
#include "platform/platform.h"

namespace {

uint8_t status_of(uint32_t code) { return uint8_t(code > 255 ? 1 : code); }

// Decodes the whole source to RGBA8 and notes the size.
uint8_t decode_source(const std::vector<unsigned char>& source, mirnpng::State& state,
                      std::vector<unsigned char>& pixels, file_flags* ff) {
  pixels.clear();
  uint32_t w = 0, h = 0;
  uint32_t err = mirnpng::decode(pixels, w, h, state, source);
  ff->status = status_of(err);
  if (err == 0) {
    ff->width = w;
    ff->height = h;
    ff->pixel_count = uint32_t(uint64_t(w) * h);
  }
  return ff->status;
}

// The pixel vector holds exactly the image after a resize (the resizer works in place and
// leaves the old allocation); shrinking keeps the allocation.
void fit_to_image(std::vector<unsigned char>& pixels, const file_flags* ff) {
  size_t bytes = size_t(ff->width) * ff->height * 4;
  if (bytes < pixels.size()) pixels.resize(bytes);
}

// Replaces the pixels by the decode of the encoded result (kept as they were when it fails).
void show_result(const std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, const file_flags* ff) {
  mirnpng::State state;
  std::vector<unsigned char> shown;
  uint32_t w = 0, h = 0;
  if (mirnpng::decode(shown, w, h, state, out) == 0 && w == ff->width && h == ff->height) pixels.swap(shown);
}

// Draws the file's estimated need from the run's memory budget. A file that has to wait for it
// does not hold its source bytes meanwhile: they are read again afterwards, only while the file is
// as it was first looked at. False (with the status set) when the file cannot go on.
bool reserve_budget(const std::string& file_name, std::vector<unsigned char>& source, file_flags* ff) {
  const uint64_t need = png_memory_estimate(ff);
  if (budget::try_reserve(ff, need)) return true;
  const size_t size = source.size();
  std::vector<unsigned char>().swap(source);
  budget::reserve(ff, need);
  if ((ff->source_identity.known && !platform::same_identity(file_name, ff->source_identity)) ||
      mirnpng::load_file_checked(source, file_name) != 0 || source.size() != size) {
    ff->status = 1;
    return false;
  }
  return true;
}

// From here on the file keeps only what it holds besides the pixels (the source, and what a
// resize left of the pixels' first allocation) and what the coming stage needs.
void keep_budget(uint64_t stage, const std::vector<unsigned char>& pixels, file_flags* ff) {
  if (ff->preview || ff->preview_original) return;  // the view's own resize is still to come
  const uint64_t pixel_bytes = uint64_t(ff->pixel_count) * 4;
  const uint64_t left = pixels.capacity() > pixel_bytes ? pixels.capacity() - pixel_bytes : 0;
  const uint64_t need = ff->original_size + pngmem::kFileBase + left + stage;
  if (need < budget::held(ff)) budget::reserve(ff, need);
}

// Grey pixels under an RGB profile that shows greys otherwise than an untagged file. The profile
// stays, so the image is handled as a colour one and never written grey (a grey PNG cannot carry
// an RGB profile). Under "-srgb" these greys are converted like any colour, here, so that the
// grey choices that follow see the converted pixels. Under "-strip" the profile goes and grey is
// fine. `converted` is set when a profile that is not sRGB was converted.
void keep_rgb_profile(const std::string& file_name, const std::vector<unsigned char>& source, unsigned char* px,
                      file_flags* ff, bool* converted) {
  if (!ff->is_grey || !ff->keep_icc || (ff->strip_level == 2 && !ff->to_srgb)) return;
  const std::vector<unsigned char> profile = kept_icc_profile(source);
  if (profile.empty() || !rgb_profile_changes_greys(profile.data(), profile.size())) return;
  if (ff->to_srgb) {
    *converted = convert_to_srgb(file_name, px, ff) == srgb_conversion::converted;
    if (!ff->keep_icc) {
      ff->to_srgb = 0;  // done: not again after the resize
      check_greyscale(px, ff);
      return;
    }
  }
  ff->is_grey = 0;
  ff->profile_needs_colour = 1;
}

// `asked_change_made` is set when a change that the options ask for and the image needs was made:
// a resize of an image larger than the target, a conversion from a profile that is not sRGB. A
// needed change that cannot be made fails the file.
void run_reductions(const std::string& file_name, const std::vector<unsigned char>& source,
                    std::vector<unsigned char>& pixels, mirnpng::State& state, file_flags* ff,
                    bool* asked_change_made) {
  unsigned char* px = pixels.data();
  if (ff->flatten) flatten_on_white(px, ff);
  if (ff->to_grey) to_greyscale(px, ff, 0);
  note_colour_type(0, &state, ff);
  gather_alpha_stats(px, ff);
  if (ff->colour_type == 3 && ff->trns_length != 0) count_trns_alpha(&state, ff);
  // Nothing below alpha 251 means the alpha is noise on an opaque image: flatten it away.
  if (ff->mode == 0 && ff->alpha_all_high && !ff->flatten) flatten_on_white(px, ff);
  check_greyscale(px, ff);
  bool converted = false;
  keep_rgb_profile(file_name, source, px, ff, &converted);
  choose_colour_type(px, &state, ff);
  gather_pixel_stats(px, ff);
  if (ff->mode == 0 && ff->near_extreme_pct > 14) snap_near_black_white(px, ff);
  const uint8_t keep_icc_before = ff->keep_icc;
  reconcile_alpha_flag(ff);
  reconcile_metadata_flags(ff);
  if (ff->mode == 0 && ff->diff_pair_pct > 80 && ff->pixel_count > 589823) probe_smoothness(px, ff);
  if (ff->resize_target != 0) {
    // An image not larger than the target stays as it is; a resize that is needed and refused
    // fails the file rather than pass for done.
    const bool needed = ff->resize_target < std::max(ff->width, ff->height);
    resize_image(px, ff);
    if (needed && ff->resize_target == 0 && ff->status == 0) ff->status = 1;
    if (needed && ff->resize_target != 0) *asked_change_made = true;
    fit_to_image(pixels, ff);
    px = pixels.data();
  }
  if (ff->to_srgb) {
    // The profile goes only with a conversion that happened: a profile Little CMS cannot use
    // stays with the unconverted pixels (the conversion clears keep_icc when it succeeds).
    ff->keep_icc = (keep_icc_before && ff->strip_level != 2) ? 1 : 0;
    const srgb_conversion c = convert_to_srgb(file_name, px, ff);
    if (c == srgb_conversion::failed && ff->status == 0) ff->status = 1;
    converted = converted || c == srgb_conversion::converted;
  }
  if (converted) *asked_change_made = true;
  if (ff->sharpen_level != 0) sharpen(px, ff, 0);
  if (ff->mode == 0) choose_mode(px, ff);
}

// Encodes pixels that are already posterised.
uint8_t encode_posterized(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, file_flags* ff) {
  mirnpng::State state;
  state.encoder.filter_strategy = 8;
  state.encoder.no_grey = ff->profile_needs_colour;
  // Colours of transparent pixels that are not free stay as posterising left them.
  if (ff->clean_transparent == 0) state.encoder.prepare_transparent = 0;
  choose_lossy_deflate_backend(&state, ff);
  out.clear();
  uint32_t err = mirnpng::encode(out, pixels, ff->width, ff->height, state, encode_preset());
  if (err != 0) out.clear();  // a failed encode's partial output is never written
  ff->status = status_of(err);
  return ff->status;
}

// Posterising would change no visible pixel.
bool posterize_keeps(const std::vector<unsigned char>& pixels, const file_flags* ff) {
  std::vector<unsigned char> copy(pixels);
  file_flags f = *ff;
  posterize_image(copy.data(), &f);
  return same_visible(pixels, copy, ff);
}

// The palette would change no visible pixel: the image has no more colours than it holds.
bool palette_keeps(const std::vector<unsigned char>& pixels, const file_flags* ff) {
  if (ff->colour_count > 256) return false;
  file_flags f = *ff;
  f.mode = 3;
  quantized_image q;
  quantize_for_encode(pixels.data(), &q, &f);
  return quantized_keeps_pixels(pixels.data(), q, &f);
}

// More effort never loses what less found: above effort 0 the quick search's result (exactly what
// "-png-s0" writes for these pixels) competes with the full search's and wins only when strictly
// smaller. It works on a pixel copy of its own (it may rewrite transparent colours) and the decode
// state, which the full search never reads; a single-file run has threads to spare, so there it
// runs beside the full search.
uint8_t run_lossless(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, mirnpng::State& state,
                     file_flags* ff) {
  if (ff->png_effort == 0) return quick_lossless_search(out, pixels, &state, ff);
  file_flags quick = *ff;
  quick.png_effort = 0;
  std::vector<unsigned char> quick_out, copy(pixels);  // copied before the full search touches them
  auto run_quick = [&]() noexcept {
    try {
      quick_lossless_search(quick_out, copy, &state, &quick);
    } catch (...) {
      quick_out.clear();
      quick.status = 1;
    }
    std::vector<unsigned char>().swap(copy);
  };
  std::thread beside;
  if (ff->single_file && ff->thread_count >= 2) {
    try {
      beside = std::thread(run_quick);
    } catch (const std::system_error&) {
    }
  }
  if (!beside.joinable()) run_quick();
  lossless_search(out, pixels, ff);
  if (beside.joinable()) beside.join();

  const bool quick_ok = quick.status == 0 && quick_out.size() > kMinPngSize;
  if (!quick_ok || (ff->status == 0 && out.size() <= quick_out.size())) return ff->status;
  const uint8_t effort = ff->png_effort;
  *ff = quick;
  ff->png_effort = effort;
  out.swap(quick_out);
  if (ff->preview) show_result(out, pixels, ff);  // the view shows what is written
  return ff->status;
}

// The automatic mode's lossy step (mode 2 or 3), never worse than lossless.
// - A step that changes no visible pixel gives a lossless result: the lossless search runs as if
//   the mode choice had said lossless. An image that posterising leaves unchanged, or a palette
//   image whose colours all fit the palette, goes there too whatever the step: it may be tarno's
//   own output, which must not lose more on a second run.
// - A step that changed pixels is kept only when its result is smaller than the quick lossless
//   search over the pixels as they were before it (a tie goes to lossless). Those pixels are
//   resized and converted already, so the lossless result never undoes a transform.
void encode_lossy(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, mirnpng::State& state,
                  file_flags* ff) {
  std::vector<unsigned char> before(pixels);
  const file_flags saved = *ff;
  bool exact;
  quantized_image palette;
  if (ff->mode == 2) {
    posterize_image(pixels.data(), ff);
    exact = same_visible(before, pixels, ff) || (saved.plte_length != 0 && palette_keeps(before, &saved));
  } else {
    quantize_for_encode(pixels.data(), &palette, ff);
    exact = quantized_keeps_pixels(pixels.data(), palette, ff) || posterize_keeps(before, &saved);
  }
  if (exact) {
    pixels.swap(before);
    std::vector<unsigned char>().swap(before);
    palette = quantized_image();
    *ff = saved;
    ff->mode = 1;
    keep_budget(pngmem::encode_stage(ff), pixels, ff);
    ff->status = run_lossless(out, pixels, state, ff);
    return;
  }
  keep_budget(pngmem::lossy_step_stage(ff), pixels, ff);

  if (ff->mode == 2) {
    encode_posterized(out, pixels, ff);
  } else {
    encode_quantized(out, palette, 0, ff);
    palette = quantized_image();
    if (ff->status != 0) out.clear();
  }
  if (ff->status != 0) return;

  file_flags lossless = saved;
  lossless.mode = 1;
  std::vector<unsigned char> plain;
  quick_lossless_search(plain, before, &state, &lossless);
  if (lossless.status == 0 && !plain.empty() && plain.size() <= out.size()) {
    out.swap(plain);
    pixels.swap(before);
    *ff = lossless;
  } else if (ff->mode == 3 && ff->preview) {
    // The quantiser leaves the pixels as they were; a preview's view must show the result.
    show_result(out, pixels, ff);
  }
}

}  // namespace

void optimize_png(const std::string& file_name, file_flags* ff) {
  try {
    std::vector<unsigned char> source;
    if (mirnpng::load_file_checked(source, file_name) != 0 || source.empty()) {
      ff->status = 1;
      return;
    }
    mirnpng::State state;
    ff->status = status_of(analyse_png(source, &state, ff));
    if (ff->status != 0) return;

    if (ff->animated) {
      if (ff->preview_check || ff->preview || ff->preview_original) {
        ff->preview_impossible = 1;  // no preview of an animation; the file counts as done
        return;
      }
      // One animation at a time in the whole process: the animated optimiser's strip and
      // writer are large, and it runs every still-image step on them.
      std::vector<unsigned char>().swap(source);
      std::vector<unsigned char> work;
#pragma omp critical
      optimize_apng(file_name, work, ff);
      return;
    }
    if (ff->preview_check) return;
    if (!reserve_budget(file_name, source, ff)) return;

    std::vector<unsigned char> pixels;
    if (decode_source(source, state, pixels, ff) != 0) return;

    std::vector<unsigned char> out;
    if (ff->preview_original) {
      write_png_result(file_name, source, out, pixels, ff, false);
      return;
    }

    bool asked_change_made = false;
    run_reductions(file_name, source, pixels, state, ff, &asked_change_made);
    if (ff->status != 0) return;
    keep_budget(pngmem::encode_stage(ff), pixels, ff);

    if (ff->mode == 1)
      ff->status = run_lossless(out, pixels, state, ff);
    else if (ff->mode == 2 || ff->mode == 3)
      encode_lossy(out, pixels, state, ff);

    if (ff->status == 0) {
      if (out.empty()) {
        ff->status = 1;  // nothing to write is a failure, never a silent success
        return;
      }
      if (write_png_result(file_name, source, out, pixels, ff, asked_change_made) != 0) ff->status = 1;
    }
  } catch (const std::exception&) {
    ff->status = 1;
  }
}
