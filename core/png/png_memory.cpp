// How much memory a still PNG needs at its peak, judged before its pixels are decoded. The
// decoded RGBA pixels (4 bytes a pixel) live from the decode to the end; the source bytes too.
// Beside them, the largest of:
// - the decode: the inflated rows, up to 8 bytes a pixel for 16-bit RGBA;
// - a resize: the resizer's float rows, 16 bytes for every source column of every new row;
// - the encode stage of the mode (below), on the resized pixel count;
// - a preview's view: its own resize.
// The encode stage dominates as a rule: the filtered rows of the encode in progress with the
// compressor's output beside them, the trial outputs kept for comparison, a pixel copy per
// parallel trial, the automatic mode's second candidate, and the optimal engine's parse state.
#include <algorithm>

#include "core/png/optimize_png.h"
#include "core/png/png_memory.h"

namespace pngmem {

namespace {

// Bytes a pixel of an encoding's rows takes, by colour type.
uint64_t row_bytes(uint8_t colour_type) {
  switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;  // grey, palette
  }
}

// Tenths of a byte a pixel that the full lossless search needs beside the pixels, by the colour
// type it writes: an encode's filtered rows and output bound, the trial outputs kept (a palette
// image also tries plain RGB rows).
uint64_t full_search_tenths(uint8_t colour_type) {
  switch (colour_type) {
    case 0: return 25;
    case 2: return 75;
    case 3: return 55;
    case 4: return 50;
    default: return 115;
  }
}

bool lossless_uses_optimal(const file_flags* ff, uint64_t pixels) {
  switch (ff->png_effort) {
    case 0:
    case 1: return false;
    case 2: return pixels > 10061584 && ff->thread_count > 3;
    default: return true;
  }
}

// The quick search (effort 0, and the result more effort must not lose to): grey, palette and
// photographic images encode once, the others keep a pixel copy for the second of two trials.
uint64_t quick_search(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  const uint64_t rows = n * row_bytes(colour_type) * 26 / 10;
  if (colour_type == 0 || colour_type == 3 || ff->photo_like) return 4 * n + rows;
  return 8 * n + rows;
}

uint64_t lossless(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  uint64_t need;
  if (ff->png_effort == 0) {
    need = quick_search(ff, colour_type, n);
  } else {
    // The quick search's result competes.
    need = 4 * n + n * full_search_tenths(colour_type) / 10 + quick_search(ff, colour_type, n);
    if (lossless_uses_optimal(ff, n)) {
      // The palette search may end on plain RGB rows.
      const bool palette = colour_type == 3;
      need += optimal_engine(palette ? 3 * n : row_bytes(colour_type) * n, running(ff), palette);
    }
  }
  // The parallel trials of a single-file run work on pixel copies of their own.
  if (ff->single_file && ff->thread_count >= 2 && n >= 16385 && n <= 16777216 && colour_type != 0 &&
      colour_type != 4)
    need += 6 * n;
  return need;
}

// The automatic mode once its mode is chosen: its lossy step works on a copy of the pixels (the
// quantiser with its index image and tables); then two candidates, its own pixels and the lossless
// one's, stand side by side with a result held while each is searched as "-lossless" searches.
uint64_t automatic(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  return std::max(13 * n, 8 * n + lossless(ff, colour_type, n));
}

// A preview's view is shrunk to 850 rows, or 1536 columns when it is only too wide.
uint64_t view_resize(uint64_t width, uint64_t height) {
  if (height > 1024) return 16 * width * 850;
  if (width > 1536) return 16 * height * 1536;
  return 0;
}

}  // namespace

unsigned running(const file_flags* ff) {
  const unsigned t = ff->running_threads != 0 ? std::min(ff->running_threads, ff->thread_count) : ff->thread_count;
  return std::max(t, 1u);
}

uint64_t optimal_engine(uint64_t input, unsigned threads, bool palette_rows) {
  // Each thread parses a master block of up to 5 MB with its match cache and cost arrays, and the
  // parse of every block is kept until the end; small inputs keep few threads busy.
  const uint64_t t = std::min<uint64_t>(std::max(threads, 1u), 1 + input / (256 * 1024));
  if (palette_rows) return std::min(t * 32 * kMiB, 6 * input + t * 6 * kMiB);
  return std::min(t * 104 * kMiB, 20 * input + t * 4 * kMiB);
}

uint64_t encode_stage(const file_flags* ff) {
  if (ff->mode == 1) return lossless(ff, ff->colour_type, ff->pixel_count);
  return automatic_stage(ff);
}

uint64_t automatic_stage(const file_flags* ff) { return automatic(ff, ff->colour_type, ff->pixel_count); }

}  // namespace pngmem

uint64_t png_memory_estimate(const file_flags* ff) {
  const uint64_t width = ff->width, height = ff->height, n = uint64_t(ff->width) * ff->height;
  file_flags f = *ff;
  // A transparent colour key gives the decoded pixels an alpha channel to keep.
  if (f.trns_length != 0 && (f.colour_type == 0 || f.colour_type == 2)) f.colour_type += 4;
  // 16-bit samples are refused in lossless mode only.
  const uint64_t source_bytes = pngmem::row_bytes(f.colour_type) * (f.mode == 1 ? 1 : 2);
  uint64_t need = 4 * n + source_bytes * n;

  uint64_t new_width = width, new_height = height;
  const uint64_t target = f.resize_target, longer = std::max(width, height);
  if (target >= 24 && target <= 4096 && target < longer) {
    new_width = std::max<uint64_t>(1, width * target / longer);
    new_height = std::max<uint64_t>(1, height * target / longer);
    need = std::max(need, 4 * n + 16 * std::min(width, height) * target);
  }
  const uint64_t new_n = new_width * new_height;
  f.pixel_count = uint32_t(new_n);
  // The encode writes the file's own colour type or fewer channels: grey or a palette, whatever
  // the source. The resize leaves the pixels' first allocation in place.
  uint64_t encode = 0;
  for (const uint8_t written : {f.colour_type, uint8_t(0), uint8_t(3)}) {
    file_flags w = f;
    w.colour_type = written;
    encode = std::max(encode, pngmem::encode_stage(&w));
  }
  need = std::max(need, encode + 4 * (n - new_n));
  if (f.preview || f.preview_original) need = std::max(need, 8 * n + pngmem::view_resize(new_width, new_height));
  return ff->original_size + pngmem::kFileBase + need;
}
