#include "core/png/optimize_png.h"

#include <algorithm>
#include <cstring>
#include <exception>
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
#include "platform/memory_cap.h"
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
bool reserve_budget(const platform::source_file& file, std::vector<unsigned char>& source, file_flags* ff) {
  const auto need = [ff](unsigned threads) {
    file_flags f = *ff;
    f.running_threads = uint8_t(threads);
    return png_memory_estimate(&f);
  };
  if (budget::try_reserve_threads(ff, need)) return true;
  const size_t size = source.size();
  std::vector<unsigned char>().swap(source);
  if (!budget::reserve_threads(ff, need) || !platform::source_unchanged(file) || !platform::read_source(file, source) ||
      source.size() != size) {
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

// The one judgement of a kept profile over grey pixels, which could be written in a type that
// cannot carry it. A profile that shows them as sRGB does shows nothing a reader without it would
// not: it may go with any colour type, so the searches charge it to none, and it goes (under
// "-nostrip" it stays where the chosen type carries it). One that does not stays, with a type that
// carries it (an RGB profile: colour or palette; a grey one: grey only), or under "-srgb" is
// converted here, so that the grey choices that follow see the converted pixels. Under "-strip"
// the profile goes and any type will do. `converted` is set when a profile that is not sRGB was
// converted.
void settle_profile(const std::vector<unsigned char>& source, unsigned char* px, file_flags* ff,
                    const platform::source_file& file, bool* converted) {
  if (!ff->is_grey || !ff->keep_icc || (ff->strip_level == 2 && !ff->to_srgb)) return;
  size_t chunk = 0;
  const std::vector<unsigned char> profile = kept_icc_profile(source, &chunk);
  if (profile.empty()) return;
  const profile_judgement verdict = judge_profile(profile.data(), profile.size());
  if (verdict.space != profile_space::rgb && verdict.space != profile_space::grey) return;
  const bool grey = verdict.space == profile_space::grey;
  ff->profile_chunk_size = uint32_t(std::min<size_t>(chunk, UINT32_MAX));
  ff->profile_on_grey = grey ? 1 : 0;
  if (verdict.shows_as_srgb) {
    ff->profile_chunk_size = 0;
    if (ff->strip_level != 0) ff->keep_icc = 0;
    return;
  }
  if (ff->to_srgb) {
    const srgb_conversion c = convert_to_srgb(file, px, ff);
    *converted = c == srgb_conversion::converted;
    if (!ff->keep_icc) {
      ff->to_srgb = 0;  // done: not again after the resize
      check_greyscale(px, ff);
      return;
    }
    if (grey) {  // a needed conversion that cannot be made fails the file
      if (ff->status == 0) ff->status = 1;
      return;
    }
  }
  if (grey) {
    ff->profile_needs_grey = 1;
  } else {
    ff->is_grey = 0;
    ff->profile_needs_colour = 1;
  }
}

// What the reductions did to the decoded pixels.
struct reduction_outcome {
  bool asked_change_made = false;  // a change the options ask for and the image needs: written anyway
  bool transformed = false;        // a resize or an sRGB conversion changed the pixels
  bool steps_changed = false;      // the automatic mode's own steps (flatten, snap) changed them
  bool srgb_made = false;          // the pixels went through an sRGB conversion
};

// The record a run over pixels made from the source starts from: the source's facts and the
// options, less the changes already made (a resize, a conversion and the profile it took away).
file_flags rerun_record(const file_flags& base, const file_flags& now, const reduction_outcome& outcome) {
  file_flags r = base;
  r.width = now.width;
  r.height = now.height;
  r.pixel_count = now.pixel_count;
  if (outcome.transformed) {
    r.resize_target = 0;
    r.to_srgb = 0;
    r.keep_icc = now.keep_icc;
  }
  return r;
}

// The statistics of the pixels as they stand and, in automatic mode, its own steps over them
// (flattening alpha above 250 onto white, snapping near black and white, the smoothness probe).
// Returns keep_icc as it stood before the options settled it.
uint8_t measure_pixels(const platform::source_file& file, const std::vector<unsigned char>& source,
                       unsigned char* px, mirnpng::State& state, file_flags* ff, reduction_outcome* outcome,
                       bool* converted) {
  note_colour_type(0, &state, ff);
  gather_alpha_stats(px, ff);
  if (ff->colour_type == 3 && ff->trns_length != 0) count_trns_alpha(&state, ff);
  // Nothing below alpha 251 means the alpha is noise on an opaque image: flatten it away.
  if (ff->mode == 0 && ff->alpha_all_high && !ff->flatten) {
    flatten_on_white(px, ff);
    if (ff->non_opaque_count != 0) outcome->steps_changed = true;
  }
  check_greyscale(px, ff);
  settle_profile(source, px, ff, file, converted);
  if (*converted) outcome->transformed = outcome->srgb_made = true;
  choose_colour_type(px, &state, ff);
  gather_pixel_stats(px, ff);
  if (ff->mode == 0 && ff->near_extreme_pct > 14 && snap_near_black_white(px, ff)) outcome->steps_changed = true;
  const uint8_t keep_icc = ff->keep_icc;
  reconcile_alpha_flag(ff);
  reconcile_metadata_flags(ff);
  if (ff->mode == 0 && ff->diff_pair_pct > 80 && ff->pixel_count > 589823) probe_smoothness(px, ff);
  return keep_icc;
}

// The statistics and, by the options, the transforms; in automatic mode also the automatic steps
// and the mode choice. A needed change that cannot be made fails the file.
void run_reductions(const platform::source_file& file, const std::vector<unsigned char>& source,
                    std::vector<unsigned char>& pixels, mirnpng::State& state, file_flags* ff,
                    reduction_outcome* outcome) {
  const file_flags entry = *ff;
  unsigned char* px = pixels.data();
  if (ff->flatten) flatten_on_white(px, ff);
  if (ff->to_grey) to_greyscale(px, ff, 0);
  bool converted = false;
  const uint8_t keep_icc_before = measure_pixels(file, source, px, state, ff, outcome, &converted);
  bool remeasure = false;  // a transform changed the pixels after their statistics were taken
  if (ff->resize_target != 0) {
    // An image not larger than the target stays as it is; a resize that is needed and refused
    // fails the file rather than pass for done.
    const bool needed = ff->resize_target < std::max(ff->width, ff->height);
    resize_image(px, ff);
    if (needed && ff->resize_target == 0 && ff->status == 0) ff->status = 1;
    if (needed && ff->resize_target != 0) outcome->asked_change_made = outcome->transformed = remeasure = true;
    fit_to_image(pixels, ff);
    px = pixels.data();
  }
  if (ff->to_srgb) {
    // The profile goes only with a conversion that happened: a profile Little CMS cannot use
    // stays with the unconverted pixels (the conversion clears keep_icc when it succeeds).
    ff->keep_icc = (keep_icc_before && ff->strip_level != 2) ? 1 : 0;
    const srgb_conversion c = convert_to_srgb(file, px, ff);
    if (c == srgb_conversion::failed && ff->status == 0) ff->status = 1;
    converted = converted || c == srgb_conversion::converted;
    if (c == srgb_conversion::same || c == srgb_conversion::converted)
      outcome->transformed = outcome->srgb_made = remeasure = true;
  }
  if (converted) outcome->asked_change_made = true;
  if (ff->sharpen_level != 0) sharpen(px, ff, 0);
  if (ff->mode == 0 && remeasure && ff->status == 0) {
    // The mode is chosen as a second run over what this run writes chooses it: on the pixels as
    // they now are, measured and stepped once more from the record such a run starts from. The
    // resize target stays, and with it the rules of a resized picture's lossy step.
    const uint16_t resized = ff->resize_target;
    *ff = rerun_record(entry, *ff, *outcome);
    ff->resize_target = resized;
    bool again = false;
    measure_pixels(file, source, px, state, ff, outcome, &again);
  }
  if (!ff->keep_icc) ff->profile_chunk_size = 0;
  if (ff->mode == 0) choose_mode(px, ff);
}

// The record "-lossless" would start from for a file of these pixels.
file_flags lossless_record(const file_flags& base, const file_flags& now, const reduction_outcome& outcome) {
  file_flags r = rerun_record(base, now, outcome);
  r.mode = 1;
  return r;
}

// A fresh search state for every search: what one search sets never steers another.
uint8_t quick_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff) {
  mirnpng::State state;
  return quick_lossless_search(out, pixels, &state, ff);
}

// What "-lossless" writes at the record's effort for pixels whose statistics are gathered: the
// quick search at effort 0; above it the smaller of the full search's result and the quick
// search's, so that more effort never gives a larger file. The quick search runs on the same pixels
// first (it only gives fully transparent pixels colours, which the full search gives them again),
// unless the caller has its result already (`quick`, with its record).
uint8_t run_lossless(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff,
                     std::vector<unsigned char>* quick = nullptr, file_flags* quick_ff = nullptr) {
  if (ff->png_effort == 0) return quick_search(out, pixels, ff);
  std::vector<unsigned char> own;
  file_flags own_ff = *ff;
  own_ff.png_effort = 0;
  own_ff.status = 1;  // none yet
  if (!quick) {
    quick_search(own, pixels, &own_ff);
    quick = &own;
    quick_ff = &own_ff;
  }
  lossless_search(out, pixels, ff);
  const bool quick_ok = quick_ff->status == 0 && quick->size() > kMinPngSize;
  if (!quick_ok || (ff->status == 0 && written_size(out, ff) <= written_size(*quick, quick_ff))) return ff->status;
  const uint8_t effort = ff->png_effort;
  *ff = *quick_ff;
  ff->png_effort = effort;
  out.swap(*quick);
  if (ff->preview) show_result(out, pixels, ff);  // the view shows what is written
  return ff->status;
}

// The lossless road over `pixels` from a fresh record: its statistics, then its search.
uint8_t lossless_road(const platform::source_file& file, const std::vector<unsigned char>& source,
                      mirnpng::State& state, std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                      file_flags* ff) {
  reduction_outcome ignored;
  run_reductions(file, source, pixels, state, ff, &ignored);
  if (ff->status != 0) return ff->status;
  return run_lossless(out, pixels, ff);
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

// Encodes pixels that are already posterised, with the lossy back end.
void encode_posterized(std::vector<unsigned char>& out, const std::vector<unsigned char>& pixels, file_flags* ff) {
  mirnpng::State state;
  state.encoder.filter_strategy = 8;
  state.encoder.no_grey = ff->profile_needs_colour;
  state.encoder.no_palette = ff->profile_needs_grey;
  // Colours of transparent pixels that are not free stay as posterising left them.
  if (ff->clean_transparent == 0) state.encoder.prepare_transparent = 0;
  choose_lossy_deflate_backend(&state, ff);
  if (mirnpng::encode(out, pixels, ff->width, ff->height, state, encode_preset()) != 0) out.clear();
}

// The lossy step's own encode (`encode`, given the output and a record) at the record's effort
// and, above effort 0, also at effort 0, where that is strictly smaller: what the step gives
// "-png-s0" competes at every effort.
// A single file's two encodes run side by side where its grant allows two threads; the result is
// the same either way.
template <class Encode>
void step_encode(std::vector<unsigned char>* encoded, const file_flags& f, const Encode& encode) {
  file_flags own = f;
  if (f.png_effort == 0 || f.preview) {  // a preview's back end is the same at every effort
    encode(*encoded, &own);
    return;
  }
  std::vector<unsigned char> quickest;
  file_flags q = f;
  q.png_effort = 0;
  std::vector<unsigned char>* outs[2] = {encoded, &quickest};
  file_flags* records[2] = {&own, &q};
  std::exception_ptr failed[2];
  const unsigned cap = budget::thread_cap();
  const bool side_by_side = f.single_file && budget::parts_at_once(cap, 2) >= 2;
  const unsigned each = side_by_side ? budget::threads_per_part(cap, 2) : cap;
#pragma omp parallel for num_threads(side_by_side ? 2 : 1)
  for (int i = 0; i < 2; ++i) {
    budget::thread_cap_scope scope(each);
    try {
      encode(*outs[i], records[i]);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  if (quickest.size() > kMinPngSize && (encoded->size() <= kMinPngSize || quickest.size() < encoded->size()))
    encoded->swap(quickest);
}

// The pixels of the automatic mode's lossy step (mode 2 or 3), or nothing when the step would
// change no visible pixel. An image that posterising leaves unchanged, or a palette image whose
// colours all fit the palette, counts as unchanged whatever the step: it may be tarno's own
// output, which must not lose more on a second run. `encoded` receives the step's own encode of
// them (fast encodes, posterised RGBA or the palette in its quantiser's order), where a kept
// profile allows it; empty otherwise.
std::vector<unsigned char> lossy_pixels(const std::vector<unsigned char>& pixels, file_flags* ff,
                                        std::vector<unsigned char>* encoded) {
  std::vector<unsigned char> step(pixels);
  file_flags f = *ff;
  encoded->clear();
  if (ff->mode == 2) {
    posterize_image(step.data(), &f);
    if (same_visible(pixels, step, ff) || (ff->plte_length != 0 && palette_keeps(pixels, ff))) return {};
    step_encode(encoded, f, [&](std::vector<unsigned char>& out, file_flags* r) { encode_posterized(out, step, r); });
  } else {
    quantized_image palette;
    quantize_for_encode(pixels.data(), &palette, &f);
    if (quantized_keeps_pixels(pixels.data(), palette, &f) || posterize_keeps(pixels, ff)) return {};
    quantized_to_rgba(palette, step.data());
    if (!ff->profile_needs_grey) {
      step_encode(encoded, f, [&](std::vector<unsigned char>& out, file_flags* r) {
        encode_quantized(out, palette, 0, r);
        if (r->status != 0) out.clear();
      });
    }
  }
  return step;
}

// Up to this many pixels the full search's result can come to a small share of the quick one's.
constexpr uint32_t kSmallImagePixels = 65536;

// The least share of the quick search's result that the full search's can come to for the same
// pixels. On images above kSmallImagePixels it never fell below these on the corpus, at any effort,
// for the source's pixels or the automatic mode's (least seen in brackets): photographs 0.8 (0.93:
// both searches filter them by least entropy and differ in the deflate engine alone), few colours
// 0.75 (0.91), palette images 0.55 (0.70), the others 0.4 (0.49). On smaller images it fell to
// 0.18, so there nothing is ruled out.
double full_search_floor(const file_flags* ff) {
  if (ff->pixel_count <= kSmallImagePixels) return 0;
  if (ff->photo_like) return 0.8;
  if (ff->few_colours) return 0.75;
  if (ff->colour_type == 3) return 0.55;
  return 0.4;
}

// One candidate of the automatic mode: pixels, the record "-lossless" makes for them, and its result.
struct candidate {
  std::vector<unsigned char> pixels;
  file_flags ff{};
  std::vector<unsigned char> out;
  std::vector<unsigned char> quick;  // the quick search's result, above effort 0
  file_flags quick_ff{};
  size_t quick_size = 0;  // its written size (at effort 0 the result's); 0 when it failed
};

// A candidate's quick search: its result at effort 0, else the result its full search must beat.
void quick_candidate(candidate& c) {
  if (c.ff.png_effort == 0) {
    quick_search(c.out, c.pixels, &c.ff);
    c.quick_size = c.ff.status == 0 && c.out.size() > kMinPngSize ? written_size(c.out, &c.ff) : 0;
    return;
  }
  c.quick_ff = c.ff;
  c.quick_ff.png_effort = 0;
  quick_search(c.quick, c.pixels, &c.quick_ff);
  c.quick_size = c.quick_ff.status == 0 && c.quick.size() > kMinPngSize ? written_size(c.quick, &c.quick_ff) : 0;
}

// A candidate's written size, SIZE_MAX when it has no result.
size_t result_size(const candidate& c) {
  return c.ff.status == 0 && c.out.size() > kMinPngSize ? written_size(c.out, &c.ff) : SIZE_MAX;
}

// The lossy step's own encode of the automatic mode's pixels stands for them where it is smaller
// than their search's result (or where that did not run).
void keep_step_encode(candidate& own, std::vector<unsigned char>& encoded) {
  if (encoded.size() <= kMinPngSize || written_size(encoded, &own.ff) >= result_size(own)) return;
  own.out.swap(encoded);
  own.ff.status = 0;
  encoded.clear();
}

// The automatic mode writes the smaller of its own result (the pixels its steps made, through the
// lossless search of the effort given, so that a second run finds nothing to gain) and what
// "-lossless" writes from the source's pixels; a tie goes to the lossless one. Where a resize or an
// sRGB conversion was made, or the source has 16-bit samples, "-lossless" has no result to give:
// the pixels as they stood before the lossy step stand in for the source's (the lossless result
// never undoes a change asked for).
void automatic_mode(const platform::source_file& file, const std::vector<unsigned char>& source, mirnpng::State& state,
                    std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff,
                    const file_flags& base, const reduction_outcome& outcome) {
  std::vector<unsigned char> own, step_encode;
  if (ff->mode == 2 || ff->mode == 3) own = lossy_pixels(pixels, ff, &step_encode);
  const bool from_source = !outcome.transformed && state.png_info.colour.bit_depth <= 8;

  if (own.empty() && (!outcome.steps_changed || !from_source)) {
    // One candidate: the reduced pixels are the source's, or stand in for them.
    *ff = lossless_record(base, *ff, outcome);
    lossless_road(file, source, state, out, pixels, ff);
    return;
  }

  candidate own_c, lossless_c;
  own_c.ff = lossless_record(base, *ff, outcome);
  lossless_c.ff = own_c.ff;
  const bool lossy_changed = !own.empty();
  if (own.empty()) {
    own_c.pixels.swap(pixels);
  } else {
    own_c.pixels.swap(own);
    if (!from_source) lossless_c.pixels.swap(pixels);
  }
  std::vector<unsigned char>().swap(pixels);
  reduction_outcome ignored;
  run_reductions(file, source, own_c.pixels, state, &own_c.ff, &ignored);
  mirnpng::State decoded;
  if (from_source) {
    if (decode_source(source, decoded, lossless_c.pixels, &lossless_c.ff) == 0)
      run_reductions(file, source, lossless_c.pixels, decoded, &lossless_c.ff, &ignored);
  } else {
    run_reductions(file, source, lossless_c.pixels, state, &lossless_c.ff, &ignored);
  }
  if (own_c.ff.status != 0 && lossless_c.ff.status != 0) {
    ff->status = own_c.ff.status;
    return;
  }

  // The likelier winner first: a lossy step's result (above effort 0 without its quick search),
  // else the smaller quick result; the other only where it can still win. Without a "-lossless"
  // result to match, the lossless candidate must already beat the other with its quick result.
  const bool own_first = lossy_changed && ff->png_effort != 0;
  if (lossless_c.ff.status == 0) quick_candidate(lossless_c);
  if (own_c.ff.status == 0 && !own_first) quick_candidate(own_c);
  if (ff->png_effort != 0) {
    const size_t qo = own_c.quick_size ? own_c.quick_size : SIZE_MAX;
    const size_t ql = lossless_c.quick_size ? lossless_c.quick_size : SIZE_MAX;
    candidate& first = own_first || qo < ql ? own_c : lossless_c;
    candidate& second = &first == &own_c ? lossless_c : own_c;
    if (&first == &own_c && own_first) {
      // Its quick result is not at hand: the full search runs it where it can still win.
      if (first.ff.status == 0) run_lossless(first.out, first.pixels, &first.ff);
    } else if (first.ff.status == 0) {
      run_lossless(first.out, first.pixels, &first.ff, &first.quick, &first.quick_ff);
    }
    if (&first == &own_c) keep_step_encode(own_c, step_encode);
    const size_t found = result_size(first);
    const double share = &second == &lossless_c && !from_source ? 1.0 : full_search_floor(&second.ff);
    const double floor = second.quick_size == 0 ? 0 : share * double(second.quick_size);
    const bool can_win = &second == &lossless_c
                             ? floor <= double(found)
                             : floor < double(found) ||
                                   (step_encode.size() > kMinPngSize && written_size(step_encode, &own_c.ff) < found);
    if (second.ff.status == 0 && can_win)
      run_lossless(second.out, second.pixels, &second.ff, &second.quick, &second.quick_ff);
  }
  keep_step_encode(own_c, step_encode);

  candidate& winner = result_size(own_c) < result_size(lossless_c) ? own_c : lossless_c;
  if (result_size(winner) == SIZE_MAX) {
    ff->status = winner.ff.status ? winner.ff.status : 1;
    return;
  }
  const uint8_t mode = ff->mode;
  *ff = winner.ff;
  if (&winner == &own_c && lossy_changed) ff->mode = mode;  // the lossy step's result won
  out.swap(winner.out);
  pixels.swap(winner.pixels);
}

// An animation whose frames all came out alike is written as a still image. The still road takes
// that image on at once, as a second run would, so that a second run finds nothing left to do:
// read through the descriptor of the file the animation's rewrite made, never by name. The
// animation's write stands whatever this pass does.
void still_road_after_animation(platform::source_file& file, const file_flags& entry, file_flags* ff) {
  std::vector<unsigned char> written;
  if (!platform::read_source(file, written) || written.size() <= kMinPngSize) return;
  file_flags again = entry;
  mirnpng::State probe;
  if (analyse_png(written, &probe, &again) != 0 || again.animated) return;
  again = entry;
  again.original_size = again.new_size = uint32_t(written.size());
  std::vector<unsigned char>().swap(written);
  optimize_png(file, &again);
  if (again.status == 0) ff->new_size = again.new_size;
  // Memory refused to the still road leaves the file half done: it fails, and is tried again.
  if (again.status != 0 && platform::memcap::refused_during_file()) ff->status = again.status;
}

}  // namespace

void optimize_png(platform::source_file& file, file_flags* ff) {
  const file_flags entry = *ff;
  try {
    std::vector<unsigned char> source;
    if (!platform::read_source(file, source) || source.empty()) {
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
      // Nor its budget: a file that waits for the animation's turn must hold nothing that the
      // animation running now may wait for.
      budget::release(ff);
      std::vector<unsigned char> work;
      const platform::file_identity before = file.identity;
#pragma omp critical
      optimize_apng(file, work, ff);
      // Only a rewritten file can have become a still image.
      const bool rewritten = platform::replaced_since(file, before);
      if (ff->status == 0 && rewritten) still_road_after_animation(file, entry, ff);
      return;
    }
    if (ff->preview_check) return;
    if (!reserve_budget(file, source, ff)) return;

    std::vector<unsigned char> pixels;
    if (decode_source(source, state, pixels, ff) != 0) return;

    std::vector<unsigned char> out;
    if (ff->preview_original) {
      write_png_result(file, source, out, pixels, ff, false);
      return;
    }

    const file_flags base = *ff;  // what "-lossless" starts from
    reduction_outcome outcome;
    run_reductions(file, source, pixels, state, ff, &outcome);
    if (ff->status != 0) return;
    if (base.mode == 1) {
      keep_budget(pngmem::encode_stage(ff), pixels, ff);
      ff->status = run_lossless(out, pixels, ff);
    } else {
      keep_budget(pngmem::automatic_stage(ff), pixels, ff);
      automatic_mode(file, source, state, out, pixels, ff, base, outcome);
    }
    // The output stage drops what described the colours before a conversion.
    if (outcome.srgb_made) ff->to_srgb = 1, ff->keep_icc = 0;

    if (ff->status == 0) {
      if (out.empty()) {
        ff->status = 1;  // nothing to write is a failure, never a silent success
        return;
      }
      if (write_png_result(file, source, out, pixels, ff, outcome.asked_change_made) != 0) ff->status = 1;
    }
  } catch (const std::exception&) {
    ff->status = 1;
  }
}
