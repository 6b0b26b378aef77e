// The two lossless searches. Every trial encodes the same visible pixels; trials differ in row
// filters, deflate back end, palette order and the colours given to fully transparent pixels.
// Parallel sections each own a codec state, an output vector, a record copy and, where they
// rewrite pixels, a pixel copy; results are combined after the barrier in a fixed order, so the
// bytes never depend on which section finished first.
#include "core/png/lossless_search.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/budget/memory_budget.h"
#include "core/png/png_analysis.h"
#include "core/png/png_backends.h"
#include "core/png/transparent_colours.h"

namespace {

bool effort_at_least(const file_flags* ff, int e) { return ff->png_effort == 255 || ff->png_effort >= e; }

uint8_t status_of(uint32_t code) { return uint8_t(code > 255 ? 1 : code); }

encode_preset preset_for(int code) {
  encode_preset p;
  fill_encode_preset(code, &p);
  return p;
}

// Encodes into `target` (emptied first); the result counts only when it is a whole file.
uint32_t encode_into(std::vector<unsigned char>& target, const std::vector<unsigned char>& pixels,
                     const file_flags* ff, mirnpng::State& state, const encode_preset& preset) {
  target.clear();
  uint32_t err = mirnpng::encode(target, pixels, ff->width, ff->height, state, preset);
  if (err != 0) {
    target.clear();
    return err;
  }
  if (target.empty()) return 1;
  return 0;
}

// A section's own state with the settings of another: hook and its context, filters, colour mode.
void copy_settings(mirnpng::State& dst, const mirnpng::State& src) {
  dst.encoder = src.encoder;
  dst.raw_mode.colour_type = src.raw_mode.colour_type;
  dst.raw_mode.bit_depth = src.raw_mode.bit_depth;
  mirnpng_colour_mode_copy(&dst.png_info.colour, &src.png_info.colour);
  dst.png_info.interlace_method = src.png_info.interlace_method;
}

// Replaces the pixels by the decode of a finished PNG (so they hold exactly what was written).
// `state` receives what the file says; on failure the pixels stay as they were.
bool decode_back(std::vector<unsigned char>& pixels, const std::vector<unsigned char>& png, mirnpng::State& state,
                 file_flags* ff) {
  std::vector<unsigned char> fresh;
  uint32_t w = 0, h = 0;
  if (mirnpng::decode(fresh, w, h, state, png) != 0 || w != ff->width || h != ff->height) return false;
  pixels.swap(fresh);
  return true;
}

bool usable(const std::vector<unsigned char>& v) { return v.size() > kMinPngSize; }

// What the kept profile adds to a file of this colour type.
size_t profile_cost(uint32_t colour_type, const file_flags* ff) {
  const bool grey = colour_type == 0 || colour_type == 4;
  return grey == (ff->profile_on_grey != 0) ? ff->profile_chunk_size : 0;
}

// The encoder never writes a colour type that would drop a profile that must stay.
void keep_profile_type(mirnpng::State& state, const file_flags* ff) {
  state.encoder.no_grey = ff->profile_needs_colour;
  state.encoder.no_palette = ff->profile_needs_grey;
}

// Where the colours of fully transparent pixels are free but the search leaves them as they are
// (soft alpha keeps them for the modes with an alpha channel), the encoder still counts them as
// one colour, and writes them so in a palette or under a colour key: the colour `rgb` receives,
// the one the search gives them where a tRNS chunk frees them, as a second run over such a
// result does. False where they are one colour already, or not free.
bool transparent_kept_apart(const std::vector<unsigned char>& pixels, const file_flags* ff, bool single_colour,
                            unsigned char rgb[3]) {
  if (ff->no_alpha || ff->clean_transparent || !ff->has_transparent_pixel ||
      !transparent_colours_differ(pixels.data(), ff))
    return false;
  if (!single_colour || !pick_transparent_colour(pixels.data(), ff, rgb)) rgb[0] = rgb[1] = rgb[2] = 0;
  return true;
}

void count_transparent_as(mirnpng::State& st, const unsigned char rgb[3]) {
  st.encoder.one_transparent_colour = 1;
  std::copy(rgb, rgb + 3, st.encoder.transparent_rgb);
}

void copy_transparent_count(mirnpng::State& dst, const mirnpng::State& src) {
  dst.encoder.one_transparent_colour = src.encoder.one_transparent_colour;
  std::copy(src.encoder.transparent_rgb, src.encoder.transparent_rgb + 3, dst.encoder.transparent_rgb);
}

// The quick search's preset and row filters for grey and palette images, by their neighbour
// statistics and colour count; `white` is set where it gives fully transparent pixels white.
struct quick_choice {
  encode_preset preset;
  int strategy = 0;
  bool white = false;
};
quick_choice quick_grey_palette_choice(const file_flags* ff) {
  quick_choice c;
  if (ff->diff_pair_pct < ff->same_pair_pct) {
    c.preset = preset_for(0);
  } else {
    c.preset = preset_for(2);
    c.strategy = 4;
  }
  if (ff->is_grey && ff->same_pair_pct < ff->diff_pair_pct) {
    c.white = true;
    c.preset = preset_for(22);
    c.strategy = 8;
  }
  if (ff->colour_count <= 96) {
    c.preset = preset_for(4);
    c.strategy = 0;
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Full search.

struct search {
  std::vector<unsigned char>& out;
  std::vector<unsigned char>& pixels;
  file_flags* ff;
  mirnpng::State main;
  std::vector<unsigned char> second;
  std::vector<unsigned char> row_filters;
  encode_preset final_preset;
  uint32_t first_error = 0;  // the first failure's code, reported when nothing succeeded
  // Transparent pixels keep their colours, but a palette holds them as one (see
  // transparent_kept_apart).
  bool free_in_palette = false;

  // The settings the trials would have chosen had the quick search's choice not won its trial. A
  // trial's engine is not the final one, so the final encode makes both finalists and keeps the
  // smaller: a choice the trials made never costs the result. `rows_of` is the runner-up's trial,
  // whose row filters it keeps; without one it takes `strategy`.
  struct finalist {
    bool set = false;
    int strategy = 0;
    encode_preset preset;
    std::vector<unsigned char> rows_of;
    std::vector<unsigned char> rows;
  } runner_up;

  search(std::vector<unsigned char>& o, std::vector<unsigned char>& p, file_flags* f) : out(o), pixels(p), ff(f) {
    keep_profile_type(main, ff);
  }

  void note_failure(uint32_t err) {
    if (first_error == 0) first_error = err ? err : 1;
  }

  void plain_settings(mirnpng::State& st, encode_preset* preset) {
    set_filter_strategy(0, &st, ff);
    *preset = preset_for(4);
  }
  void converted_settings(mirnpng::State& st, encode_preset* preset) {
    *preset = preset_for(ff->pixel_count >= 65537 ? 1 : 10);
    choose_filter_strategy(&st, ff);
  }

  void use_row_filters_of(const std::vector<unsigned char>& png) {
    if (mirnpng::get_filter_types(row_filters, png, ff->height) != 0 || row_filters.size() < ff->height) return;
    main.encoder.filter_strategy = 6;
    main.encoder.row_filter_list = row_filters.data();
  }

  bool quick_choice_trial(size_t* converted_size);
  uint8_t run();
  uint8_t main_trials();
  bool parallel_main_trials();
  uint8_t after_compare(bool second_wins);
  uint8_t extra_filter_trial();
  uint8_t by_colour_type();
  uint8_t palette_image();
  uint8_t palette_search();
  uint8_t few_colours();
  uint8_t photo_like();
  uint8_t final_encode();
  uint8_t fail();
};

// One trial of the main search on its own state.
size_t trial_encode(mirnpng::State& state, std::vector<unsigned char>& pixels, std::vector<unsigned char>& out,
                    bool converted, bool extra, file_flags* ff, uint32_t* error) {
  if (!ff->clean_transparent || ff->single_alpha) state.encoder.prepare_transparent = 0;
  choose_deflate_backend(1, &state, ff);
  encode_preset preset;
  if (converted) {
    if (ff->clean_transparent && (ff->colour_type == 4 || ff->colour_type == 6) && !ff->single_alpha)
      fill_transparent_from_neighbours(pixels.data(), ff);
    preset = preset_for(ff->pixel_count >= 65537 ? 1 : 10);
    if (extra)
      set_filter_strategy(11, &state, ff);
    else
      choose_filter_strategy(&state, ff);
  } else {
    preset = preset_for(4);
    set_filter_strategy(0, &state, ff);
  }
  *error = encode_into(out, pixels, ff, state, preset);
  return *error == 0 ? out.size() : 0;
}

// The quick search filters its converted trial by least entropy (with the plain trial's palette
// order). Where this search's own converted trial filters otherwise, that choice is tried too, with
// this search's trial engine, and takes the converted trial's place when strictly smaller (a failed
// converted trial counts as 0 here and is always beaten). The pixels are the converted trial's.
bool search::quick_choice_trial(size_t* converted_size) {
  file_flags f = *ff;
  mirnpng::State own;
  choose_filter_strategy(&own, &f);
  if (f.filter_code == mirnpng::filter::least_entropy) return false;
  mirnpng::State st;
  copy_settings(st, main);
  if (!ff->clean_transparent || ff->single_alpha) st.encoder.prepare_transparent = 0;
  st.encoder.filter_strategy = mirnpng::filter::least_entropy;
  std::vector<unsigned char> trial;
  if (encode_into(trial, pixels, ff, st, preset_for(4)) != 0 || !usable(trial) ||
      (*converted_size != 0 && trial.size() >= *converted_size))
    return false;
  second.swap(trial);
  runner_up.rows_of.swap(trial);  // the converted trial it displaced, if that one succeeded
  if (!usable(runner_up.rows_of)) runner_up.rows_of.clear();
  *converted_size = second.size();
  return true;
}

uint8_t search::fail() {
  out.clear();
  pixels.clear();
  ff->status = status_of(first_error ? first_error : 1);
  return ff->status;
}

uint8_t search::run() {
  // Transparent pixels first: one colour for a single alpha level, else black for the filters to
  // rewrite per trial.
  unsigned char rgb[3];
  if (transparent_kept_apart(pixels, ff, ff->single_alpha && ff->colour_type != 3, rgb)) {
    count_transparent_as(main, rgb);
    free_in_palette = true;
  }
  if (ff->clean_transparent) {
    if (ff->single_alpha && ff->colour_type != 3) {
      choose_transparent_colour(pixels.data(), ff);
      main.encoder.prepare_transparent = 0;
      ff->clean_transparent = 0;
    } else {
      set_transparent_rgb(pixels.data(), 0, 0, 0, ff);
    }
  } else {
    main.encoder.prepare_transparent = 0;
  }
  if (ff->few_colours) return few_colours();
  if (ff->photo_like) return photo_like();
  return main_trials();
}

bool search::parallel_main_trials() {
  std::vector<unsigned char> copy1(pixels);
  const bool third = effort_at_least(ff, 4) && ff->pixel_count < ff->pixel_threshold && ff->colour_type != 3 &&
                     ff->colour_count > 1280 && ff->backend_level == 0;
  std::vector<unsigned char> copy2;
  if (third) copy2 = pixels;
  std::vector<unsigned char> third_out;
  file_flags f1 = *ff, f2 = *ff, f3 = *ff;
  size_t s1 = 0, s2 = 0, s3 = 0;
  uint32_t e1 = 0, e2 = 0, e3 = 0;
  bool x1 = false, x2 = false, x3 = false;

  // The sections: plain, converted, and converted with the extra filter strategy.
  mirnpng::State st1, st2, st3;
  copy_settings(st1, main);
  copy_settings(st2, main);
  copy_settings(st3, main);
  // The file's running threads shared among the sections (the trials' bytes do not depend on it).
  const unsigned cap = budget::thread_cap();
  const unsigned each = budget::threads_per_part(cap, third ? 3 : 2);
#pragma omp parallel sections num_threads(budget::parts_at_once(cap, third ? 3 : 2))
  {
#pragma omp section
    {
      budget::thread_cap_scope scope(each);
      try {
        s1 = trial_encode(st1, copy1, out, false, false, &f1, &e1);
      } catch (...) {
        x1 = true;
      }
    }
#pragma omp section
    {
      budget::thread_cap_scope scope(each);
      try {
        s2 = trial_encode(st2, pixels, second, true, false, &f2, &e2);
      } catch (...) {
        x2 = true;
      }
    }
#pragma omp section
    {
      budget::thread_cap_scope scope(each);
      if (third) {
        try {
          s3 = trial_encode(st3, copy2, third_out, true, true, &f3, &e3);
        } catch (...) {
          x3 = true;
        }
      }
    }
  }
  if (x1 || x2 || x3) {
    note_failure(1);
    return false;
  }
  ff->pixel_threshold = 0;  // the strategy-11 trial is not repeated later
  if (s1 == 0) {
    note_failure(e1);
    return false;
  }
  if (s2 == 0) {
    note_failure(e2);
    if (s3 == 0) return false;
  }
  ff->first_trial_size = uint32_t(s1);
  // A failed trial never wins: it counts as infinitely large.
  if (s3 != 0 && (s2 == 0 || s3 < s2)) {
    second.swap(third_out);
    s2 = s3;
  }
  const size_t converted_before = s2;
  const bool quick_choice = quick_choice_trial(&s2);
  ff->second_trial_size = uint32_t(s2);
  // The palette search reads the palette that the plain trial wrote.
  mirnpng_colour_mode_copy(&main.last_mode, &st1.last_mode);
  if (s1 >= s2) {
    final_preset = preset_for(1);
    choose_filter_strategy(&main, ff);
    if (quick_choice) {
      runner_up.set = true;
      runner_up.preset = final_preset;
      if (converted_before == 0 || s1 < converted_before) {  // the plain trial had won
        runner_up.rows_of.clear();
        runner_up.strategy = 0;
        runner_up.preset = preset_for(4);
      }
      final_preset = preset_for(4);
      set_filter_strategy(mirnpng::filter::least_entropy, &main, ff);
    }
  } else {
    plain_settings(main, &final_preset);
  }
  if (ff->colour_count <= 256 && !ff->profile_needs_grey) ff->colour_type = 3;
  return true;
}

uint8_t search::main_trials() {
  choose_deflate_backend(1, &main, ff);
  decide_parallel_trials(ff);
  if (ff->parallel_trials) {
    if (!parallel_main_trials()) return fail();
  } else {
    encode_preset preset;
    plain_settings(main, &preset);
    uint32_t err = encode_into(out, pixels, ff, main, preset);
    if (err != 0) {
      note_failure(err);
      return fail();
    }
    ff->first_trial_size = uint32_t(out.size());
    note_colour_type(1, &main, ff);
    if (ff->clean_transparent && (ff->colour_type == 4 || ff->colour_type == 6) && !ff->single_alpha)
      fill_transparent_from_neighbours(pixels.data(), ff);
    converted_settings(main, &final_preset);
    if (ff->colour_type == 4) {
      std::vector<unsigned char> scratch;
      roundtrip_encode_decode(pixels, scratch, main, final_preset, ff);
      ff->status = 0;
      if (pixels.size() < size_t(ff->width) * ff->height * 4) return fail();
    }
    err = encode_into(second, pixels, ff, main, final_preset);
    if (err != 0) {
      note_failure(err);
      return fail();
    }
    size_t converted = second.size();
    const size_t converted_before = converted;
    if (quick_choice_trial(&converted)) {
      runner_up.set = true;
      runner_up.preset = final_preset;
      if (ff->first_trial_size <= converted_before) {  // the plain trial had won
        runner_up.rows_of.clear();
        runner_up.preset = preset_for(4);
      }
      final_preset = preset_for(4);
      set_filter_strategy(mirnpng::filter::least_entropy, &main, ff);
    }
    ff->second_trial_size = uint32_t(converted);
  }

  // Compare the plain and the converted trial.
  const uint32_t first = ff->first_trial_size, sec = ff->second_trial_size;
  ff->second_trial_better = sec < first ? 1 : 0;
  if (sec < first) return after_compare(true);
  if (ff->non_opaque_pct != 0 && (ff->colour_type == 3 || ff->colour_type == 4 || ff->colour_type == 6) &&
      sec > first) {
    ff->size_ratio = float(first) * 100.0f / float(sec);
    const float limit = ff->colour_type == 3 ? 96.0f : 98.5f;
    const bool above = ff->size_ratio > limit;
    ff->second_trial_better = above ? 1 : 0;
    if (ff->colour_count <= 96) ff->second_trial_better = 0;
    if (above) return after_compare(true);
  }
  return after_compare(false);
}

uint8_t search::after_compare(bool second_wins) {
  if (!second_wins) {
    runner_up.set = false;
    if ((ff->colour_type == 4 || ff->colour_type == 6) && ff->clean_transparent)
      set_transparent_rgb(pixels.data(), 0, 0, 0, ff);
    plain_settings(main, &final_preset);
    ff->best_size = ff->first_trial_size;
    ff->best_is_second = 0;
    if (ff->colour_type == 3) return palette_image();
    return final_encode();
  }
  ff->best_size = ff->second_trial_size;
  ff->best_is_second = 1;
  if (ff->colour_type == 3) return palette_image();
  if (usable(second)) out.swap(second);
  return extra_filter_trial();
}

uint8_t search::extra_filter_trial() {
  if (effort_at_least(ff, 4) && ff->pixel_count < ff->pixel_threshold && ff->colour_count > 1280 &&
      ff->backend_level == 0) {
    ff->extra_trial = 1;
    choose_filter_strategy(&main, ff);
    uint32_t err = encode_into(second, pixels, ff, main, final_preset);
    if (err == 0 && second.size() < ff->best_size) {
      runner_up.set = false;  // the quick search's choice is no longer the finalist
      out.swap(second);
      ff->alt_filter_code = ff->filter_code;
      ff->second_trial_size = ff->best_size = uint32_t(out.size());
    }
  } else {
    ff->extra_trial = 0;
  }
  // The final encode keeps the rows' filters of the best trial and only pays for a stronger
  // compressor.
  use_row_filters_of(out);
  return by_colour_type();
}

uint8_t search::by_colour_type() {
  if (ff->colour_type == 6 && ff->non_opaque_pct > 2 && ff->clean_transparent) {
    mirnpng::State reader;
    decode_back(pixels, out, reader, ff);
    return final_encode();
  }
  if (ff->colour_type == 3) return palette_image();
  return final_encode();
}

uint8_t search::palette_image() {
  // A palette may lose to a plain grey or truecolour encoding.
  // `with` holds the pixels to encode where they are not the search's own.
  auto try_mode = [&](uint32_t type, bool default_filter, std::vector<unsigned char>* with = nullptr) -> bool {
    mirnpng::State st;
    copy_settings(st, main);
    st.encoder.auto_colour_mode = 0;
    mirnpng_palette_clear(&st.png_info.colour);
    st.png_info.colour.colour_type = type;
    st.png_info.colour.bit_depth = 8;
    if (default_filter) st.encoder.filter_strategy = 0, st.encoder.row_filter_list = nullptr;
    uint32_t err = encode_into(second, with ? *with : pixels, ff, st, final_preset);
    // The profile counts where one of the two types carries it and the other drops it.
    if (err != 0 || !usable(second) ||
        second.size() + profile_cost(type, ff) >= ff->best_size + profile_cost(ff->colour_type, ff))
      return false;
    if (with) pixels.swap(*with);
    out.swap(second);
    ff->best_size = uint32_t(out.size());
    main.encoder = st.encoder;
    mirnpng_colour_mode_copy(&main.png_info.colour, &st.png_info.colour);
    ff->colour_type = uint8_t(type);
    return true;
  };
  if (ff->non_opaque_pct == 0) {
    bool tried = false, won = false;
    if (ff->is_grey) {
      tried = true;
      won = try_mode(0, false);
    } else if (ff->best_is_second) {
      tried = true;
      won = try_mode(2, false);
    }
    if (tried && won) {
      if (ff->second_trial_better) return extra_filter_trial();
      return final_encode();
    }
    return palette_search();
  }
  if (ff->best_size <= 4095 && ff->pixel_count <= 16384) {
    const uint32_t type = ff->is_grey ? 4 : 6;
    bool won = try_mode(type, true);
    if (free_in_palette) {
      // The palette holds the transparent pixels as one colour: so does the alpha channel it is
      // weighed against, as a second run over the palette weighs them.
      std::vector<unsigned char> one(pixels);
      const unsigned char* rgb = main.encoder.transparent_rgb;
      set_transparent_rgb(one.data(), rgb[0], rgb[1], rgb[2], ff);
      won = try_mode(type, true, &one) || won;
    }
    if (won) {
      ff->second_trial_better = 0;
      return final_encode();
    }
  }
  return palette_search();
}

// The palette's settings where none of its trials won.
encode_preset palette_fallback_preset(const file_flags* ff) {
  encode_preset p{};
  fill_encode_preset(ff->trns_length < 24 ? 0 : 3, &p);
  if (ff->trns_length == 0) fill_encode_preset(4, &p);
  return p;
}

uint8_t search::palette_search() {
  runner_up.set = false;  // the palette's own trials decide from here
  runner_up.rows_of.clear();
  // The palette the trials wrote.
  const MirnPNGColorMode& pal = main.last_mode;
  const size_t entries = pal.palette ? pal.palette_size : 0;
  // The transparency the palette needs, as a second run over the result reads it from its tRNS:
  // also where the colours of transparent pixels are kept, or free but held apart so far.
  if (ff->clean_transparent || free_in_palette || ff->no_alpha) {
    uint16_t n = 0;
    for (size_t i = 0; i < entries; ++i)
      if (pal.palette[4 * i + 3] < 255) ++n;
    ff->trns_length = n;
  }
  if (ff->clean_transparent || free_in_palette) {
    if (ff->non_opaque_pct != 0 && ff->pixel_count > 65536 && entries != 0) {
      uint64_t r = 0, g = 0, b = 0;
      for (size_t i = 0; i < entries; ++i) {
        r += pal.palette[4 * i];
        g += pal.palette[4 * i + 1];
        b += pal.palette[4 * i + 2];
      }
      const unsigned char average[3] = {uint8_t(r / entries), uint8_t(g / entries), uint8_t(b / entries)};
      if (free_in_palette)
        count_transparent_as(main, average);
      else
        set_transparent_rgb(pixels.data(), average[0], average[1], average[2], ff);
    }
  }
  if (ff->pixel_count > 8959999 && entries <= 128 && ff->same_pair_pct > 69 && ff->second_trial_better) {
    final_preset = preset_for(3);
    set_filter_strategy(5, &main, ff);
    return final_encode();
  }

  set_filter_strategy(8, &main, ff);
  const bool big = ff->pixel_count >= 65537;
  encode_preset presets[4];
  bool runs[4];
  presets[0] = preset_for(big ? 2 : 11);
  runs[0] = true;
  presets[1] = encode_preset();
  presets[1].palette_order = 6;
  runs[1] = effort_at_least(ff, 2);
  if (ff->pixel_count <= 65536) {
    presets[2] = preset_for(12);
  } else {
    presets[2] = encode_preset();
    presets[2].palette_order = 7;
  }
  runs[2] = effort_at_least(ff, 2);
  presets[3] = preset_for(big ? 11 : 13);
  runs[3] = effort_at_least(ff, 4);

  std::vector<unsigned char> outs[5];
  size_t sizes[5];
  const size_t absent = size_t(ff->pixel_count) * 4;
  auto run_one = [&](int i) {
    sizes[i] = absent;
    if (!runs[i]) return;
    try {
      mirnpng::State st;
      copy_settings(st, main);
      if (encode_into(outs[i], pixels, ff, st, presets[i]) == 0) sizes[i] = outs[i].size();
    } catch (...) {
      outs[i].clear();
    }
  };
  if (ff->single_file && ff->parallel_trials) {
    const unsigned cap = budget::thread_cap();
    const unsigned each = budget::threads_per_part(cap, 4);
    const auto run_capped = [&](int i) {
      budget::thread_cap_scope scope(each);
      run_one(i);
    };
#pragma omp parallel sections num_threads(budget::parts_at_once(cap, 4))
    {
#pragma omp section
      run_capped(0);
#pragma omp section
      run_capped(1);
#pragma omp section
      run_capped(2);
#pragma omp section
      run_capped(3);
    }
  } else {
    for (int i = 0; i < 4; ++i) run_one(i);
  }
  // The quick search's own palette order and filters, with this search's trial engine; it is
  // weighed after the others, so that the choice it displaces stays a finalist.
  const quick_choice quick = quick_grey_palette_choice(ff);
  sizes[4] = absent;
  try {
    mirnpng::State st;
    copy_settings(st, main);
    set_filter_strategy(quick.strategy, &st, ff);
    if (encode_into(outs[4], pixels, ff, st, quick.preset) == 0) sizes[4] = outs[4].size();
  } catch (...) {
    outs[4].clear();
  }
  set_filter_strategy(8, &main, ff);

  if (ff->second_trial_better) final_preset = preset_for(big ? 1 : 10);
  bool any_won = false;
  for (int i = 0; i < 4; ++i) {
    if (!runs[i] || outs[i].empty()) continue;
    if (sizes[i] < ff->best_size) {
      ff->second_trial_better = 1;
      ff->best_size = uint32_t(sizes[i]);
      final_preset = presets[i];
      set_filter_strategy(8, &main, ff);
      any_won = true;
      if (usable(outs[i])) out.swap(outs[i]);
    }
  }
  const uint8_t better_before = ff->second_trial_better;
  if (!outs[4].empty() && sizes[4] < ff->best_size) {
    ff->second_trial_better = 1;
    runner_up.set = true;
    runner_up.strategy = any_won || better_before ? 8 : 0;
    runner_up.preset = final_preset;
    if (!any_won && !better_before) {
      runner_up.preset = palette_fallback_preset(ff);
    }
    ff->best_size = uint32_t(sizes[4]);
    final_preset = quick.preset;
    set_filter_strategy(quick.strategy, &main, ff);
    any_won = true;
    if (usable(outs[4])) out.swap(outs[4]);
  }
  if (!any_won && !ff->second_trial_better) {
    final_preset = palette_fallback_preset(ff);
    set_filter_strategy(0, &main, ff);
  }
  return final_encode();
}

uint8_t search::few_colours() {
  final_preset = encode_preset();
  final_preset.palette_order = -1;
  set_filter_strategy(0, &main, ff);
  if (!(effort_at_least(ff, 3) && ff->colour_count > 4)) return final_encode();

  choose_deflate_backend(1, &main, ff);
  uint32_t err = encode_into(out, pixels, ff, main, final_preset);
  if (err != 0) {
    note_failure(err);
    return fail();
  }
  // The same colour type again, written with whole bytes per sample: sometimes the smaller.
  if (decode_back(pixels, out, main, ff)) {
    main.encoder.auto_colour_mode = 0;
    main.raw_mode.bit_depth = 8;
    const uint32_t old_depth = main.png_info.colour.bit_depth;
    main.png_info.colour.bit_depth = 8;
    // A grey colour key is in the file's sample range: widen it with the samples.
    if (main.png_info.colour.key_present && main.png_info.colour.colour_type == 0 && old_depth < 8) {
      uint32_t scale = 255 / ((1u << old_depth) - 1);
      main.png_info.colour.key_r *= scale;
      main.png_info.colour.key_g *= scale;
      main.png_info.colour.key_b *= scale;
    }
    main.png_info.interlace_method = 0;
    if (encode_into(second, pixels, ff, main, final_preset) == 0 && usable(second) && second.size() <= out.size())
      out.swap(second);
  }
  ff->best_size = uint32_t(out.size());
  ff->status = 0;
  return 0;
}

uint8_t search::photo_like() {
  final_preset = encode_preset();
  const uint32_t full_height = ff->height;
  if (ff->pixel_count > 16777215) {
    // Judge the two fast levels on the first rows only.
    const uint32_t rows = std::min<uint32_t>(128, full_height);
    std::vector<unsigned char> sample(pixels.begin(), pixels.begin() + size_t(ff->width) * rows * 4);
    file_flags fs = *ff;
    fs.height = rows;
    fs.pixel_count = uint32_t(uint64_t(ff->width) * rows);
    mirnpng::State a, b;
    a.encoder.prepare_transparent = b.encoder.prepare_transparent = main.encoder.prepare_transparent;
    copy_transparent_count(a, main);
    copy_transparent_count(b, main);
    keep_profile_type(a, ff);
    keep_profile_type(b, ff);
    set_filter_strategy(8, &a, &fs);
    set_filter_strategy(8, &b, &fs);
    set_deflate_backend(77, &a, &fs);
    set_deflate_backend(10, &b, &fs);
    std::vector<unsigned char> sa, sb;
    uint32_t ea = encode_into(sa, sample, &fs, a, final_preset);
    uint32_t eb = encode_into(sb, sample, &fs, b, final_preset);
    set_filter_strategy(8, &main, ff);
    if (ea == 0 && (eb != 0 || sa.size() < sb.size())) {
      set_deflate_backend(77, &main, ff);
      uint32_t err = encode_into(out, pixels, ff, main, final_preset);
      if (err != 0) {
        note_failure(err);
        return fail();
      }
      ff->best_size = uint32_t(out.size());
      ff->status = 0;
      return 0;
    }
    return final_encode();
  }

  set_filter_strategy(8, &main, ff);
  set_deflate_backend(77, &main, ff);
  uint32_t err = encode_into(second, pixels, ff, main, final_preset);
  if (err != 0) {
    note_failure(err);
    return fail();
  }
  if (effort_at_least(ff, 4) && ff->pixel_count > 10061584) use_row_filters_of(second);
  return final_encode();  // keeps the level-77 output when that is smaller
}

uint8_t search::final_encode() {
  // The best whole file held so far stays the answer when the final encode fails or comes out
  // larger: a stronger compressor should not lose, but a failed one must never win.
  std::vector<unsigned char> held;
  if (usable(out)) held.swap(out);
  if (usable(second) && (held.empty() || written_size(second, ff) < written_size(held, ff))) held.swap(second);
  second.clear();
  second.shrink_to_fit();

  choose_deflate_backend(0, &main, ff);
  uint32_t err = encode_into(out, pixels, ff, main, final_preset);
  if (err != 0) note_failure(err);
  if (!held.empty() && (err != 0 || !usable(out) || written_size(held, ff) < written_size(out, ff))) out.swap(held);
  held.clear();
  held.shrink_to_fit();
  if (runner_up.set) {
    // The runner-up's own final encode, on the same pixels; it wins only when strictly smaller.
    mirnpng::State st;
    copy_settings(st, main);
    file_flags f = *ff;
    if (!runner_up.rows_of.empty()) {
      if (mirnpng::get_filter_types(runner_up.rows, runner_up.rows_of, ff->height) == 0 &&
          runner_up.rows.size() >= ff->height) {
        st.encoder.filter_strategy = 6;
        st.encoder.row_filter_list = runner_up.rows.data();
      } else {
        set_filter_strategy(runner_up.strategy, &st, &f);
      }
    } else {
      set_filter_strategy(runner_up.strategy, &st, &f);
    }
    choose_deflate_backend(0, &st, &f);
    if (encode_into(held, pixels, ff, st, runner_up.preset) == 0 && usable(held) &&
        (!usable(out) || written_size(held, ff) < written_size(out, ff)))
      out.swap(held);
  }
  if (!usable(out)) return fail();
  ff->best_size = uint32_t(out.size());
  ff->status = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Quick search.

// One of the quick search's two trials, on a fresh state: plain (strategy 0) or converted
// (transparent pixels from their neighbours, strategy 8). Both paths, sequential and parallel,
// run exactly this, so the bytes never depend on the thread count.
size_t quick_trial_encode(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out, bool converted,
                          const mirnpng::State& caller, file_flags* ff) {
  mirnpng::State st;
  keep_profile_type(st, ff);
  copy_transparent_count(st, caller);
  if (!ff->clean_transparent || ff->single_alpha) st.encoder.prepare_transparent = 0;
  set_deflate_backend(80, &st, ff);
  encode_preset preset = preset_for(4);
  preset.palette_order = -1;
  if (converted) {
    if (ff->clean_transparent && (ff->colour_type == 4 || ff->colour_type == 6) && !ff->single_alpha)
      fill_transparent_from_neighbours(pixels.data(), ff);
    if (ff->colour_type == 4) {
      std::vector<unsigned char> scratch;
      roundtrip_encode_decode(pixels, scratch, st, preset, ff);
    }
    set_filter_strategy(8, &st, ff);
  } else {
    set_filter_strategy(0, &st, ff);
  }
  uint32_t err = encode_into(out, pixels, ff, st, preset);
  ff->status = status_of(err);
  return err == 0 ? out.size() : 0;
}

uint8_t quick_trial_sections(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                             const mirnpng::State& caller, file_flags* ff) {
  std::vector<unsigned char> second;
  std::vector<unsigned char> copy(pixels);
  file_flags f1 = *ff, f2 = *ff;
  size_t s1 = 0, s2 = 0;
  bool x1 = false, x2 = false;
  if (ff->parallel_trials) {
    const unsigned cap = budget::thread_cap();
    const unsigned each = budget::threads_per_part(cap, 2);
#pragma omp parallel sections num_threads(budget::parts_at_once(cap, 2))
    {
#pragma omp section
      {
        budget::thread_cap_scope scope(each);
        try {
          s1 = quick_trial_encode(pixels, out, false, caller, &f1);
        } catch (...) {
          x1 = true;
        }
      }
#pragma omp section
      {
        budget::thread_cap_scope scope(each);
        try {
          s2 = quick_trial_encode(copy, second, true, caller, &f2);
        } catch (...) {
          x2 = true;
        }
      }
    }
  } else {
    s1 = quick_trial_encode(pixels, out, false, caller, &f1);
    s2 = quick_trial_encode(copy, second, true, caller, &f2);
  }
  ff->first_trial_size = uint32_t(s1);
  ff->second_trial_size = uint32_t(s2);
  if (x1 || x2) s1 = x1 ? 0 : s1, s2 = x2 ? 0 : s2;
  // The converted trial wins only when strictly smaller; a failed trial never wins.
  if (s2 != 0 && (s1 == 0 || s2 < s1)) out.swap(second);
  if (s1 == 0 && s2 == 0) {
    out.clear();
    ff->status = (x1 || f1.status == 0) ? 1 : f1.status;
    return ff->status;
  }
  ff->status = 0;
  return 0;
}

}  // namespace

size_t written_size(const std::vector<unsigned char>& png, const file_flags* ff) {
  constexpr size_t kColourTypeAt = 25;  // signature, IHDR length and type, width, height, depth
  if (png.size() <= kColourTypeAt) return png.size();
  return png.size() + profile_cost(png[kColourTypeAt], ff);
}

uint8_t lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff) {
  try {
    search s(out, pixels, ff);
    return s.run();
  } catch (...) {
    out.clear();
    ff->status = 1;
    return 1;
  }
}

uint8_t quick_lossless_search(std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                              mirnpng::State* state, file_flags* ff) {
  try {
    // The decode state describes the source; the result is never interlaced, whichever path
    // encodes it.
    state->png_info.interlace_method = 0;
    keep_profile_type(*state, ff);
    for (int i = 0; i < 3; ++i) {
      std::free(state->png_info.unknown_chunks[i]);
      state->png_info.unknown_chunks[i] = nullptr;
      state->png_info.unknown_sizes[i] = 0;
    }
    unsigned char rgb[3];
    if (transparent_kept_apart(pixels, ff, ff->single_alpha, rgb)) {
      if ((ff->colour_type == 0 || ff->colour_type == 3) && quick_grey_palette_choice(ff).white)
        rgb[0] = rgb[1] = rgb[2] = 255;
      count_transparent_as(*state, rgb);
    }
    if (ff->clean_transparent) {
      if (ff->single_alpha) {
        choose_transparent_colour(pixels.data(), ff);
        state->encoder.prepare_transparent = 0;
        ff->clean_transparent = 0;
      } else {
        set_transparent_rgb(pixels.data(), 0, 0, 0, ff);
      }
    } else {
      state->encoder.prepare_transparent = 0;
    }

    encode_preset preset;
    std::vector<unsigned char> second;
    if (ff->colour_type == 0 || ff->colour_type == 3) {
      const quick_choice choice = quick_grey_palette_choice(ff);
      if (choice.white && ff->clean_transparent) set_transparent_rgb(pixels.data(), 255, 255, 255, ff);
      preset = choice.preset;
      set_filter_strategy(choice.strategy, state, ff);
      if (ff->colour_type == 3 && !ff->photo_like) {
        choose_deflate_backend(0, state, ff);
        uint32_t err = encode_into(out, pixels, ff, *state, preset);
        ff->status = status_of(err);
        return ff->status;
      }
    }

    if (ff->photo_like) {
      const uint32_t rows = std::min<uint32_t>(128, ff->height);
      std::vector<unsigned char> sample(pixels.begin(), pixels.begin() + size_t(ff->width) * rows * 4);
      file_flags fs = *ff;
      fs.height = rows;
      fs.pixel_count = uint32_t(uint64_t(ff->width) * rows);
      std::vector<unsigned char> sa, sb;
      set_filter_strategy(8, state, ff);
      set_deflate_backend(77, state, &fs);
      uint32_t ea = encode_into(sa, sample, &fs, *state, preset);
      set_deflate_backend(7, state, &fs);
      uint32_t eb = encode_into(sb, sample, &fs, *state, preset);
      set_deflate_backend(ea == 0 && (eb != 0 || sa.size() < sb.size()) ? 77 : 8, state, ff);
      uint32_t err = encode_into(out, pixels, ff, *state, preset);
      ff->status = status_of(err);
      return ff->status;
    }

    set_deflate_backend(80, state, ff);
    decide_parallel_trials(ff);
    return quick_trial_sections(out, pixels, *state, ff);
  } catch (...) {
    out.clear();
    ff->status = 1;
    return 1;
  }
}
