// How much memory a still PNG needs at its peak, judged before its pixels are decoded. The
// decoded RGBA pixels (4 bytes a pixel) live from the decode to the end; the source bytes too.
// Beside them, the largest of:
// - the decode: the inflated rows, up to 8 bytes a pixel for 16-bit RGBA;
// - a resize: the resizer's float rows, 16 bytes for every source column of every new row;
// - the encode stage of the mode (below), on the resized pixel count;
// - a preview's view: its own resize.
// The encode stage dominates as a rule: the filtered rows of the encode in progress with the
// compressor's output beside them, the trial outputs kept for comparison, a pixel copy per
// parallel trial, the automatic mode's second candidate, and the optimal engine's parse state,
// which grows with the threads the file runs.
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

// The figures below were measured as the peak resident size of runs on large photographs (RGB,
// RGBA, grey, palette) and a screenshot, less the source and kFileBase, with 1 to 8 threads; each
// one a little above the largest measured, so that the estimate bounds the peak without refusing
// a file that fits.

bool lossless_uses_optimal(const file_flags* ff, uint64_t pixels) {
  switch (ff->png_effort) {
    case 0:
    case 1: return false;
    case 2: return pixels > 10061584 && ff->thread_count > 3;
    default: return true;
  }
}

// The trials of a single-file run go side by side, each on pixels and outputs of its own.
bool side_by_side(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  return ff->single_file && ff->thread_count >= 2 && running(ff) >= 2 && n >= 16385 && n <= 16777216 &&
         (colour_type == 2 || colour_type == 4 || colour_type == 6);
}

// The rows the optimal engine parses: a palette search may end on plain RGB rows.
uint64_t engine_input(uint8_t colour_type, uint64_t n) { return colour_type == 3 ? 3 * n : row_bytes(colour_type) * n; }

// The quick search (effort 0, and the result more effort must not lose to): its encodes and the
// pixel copies of its two trials, which a single-file run makes side by side.
uint64_t quick_search(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  uint64_t tenths;
  switch (colour_type) {
    case 0: tenths = 140; break;
    case 3: tenths = 110; break;
    default: tenths = 185; break;
  }
  uint64_t need = n * tenths / 10;
  if (side_by_side(ff, colour_type, n)) need += 4 * n;
  return need;
}

uint64_t lossless(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  if (ff->png_effort == 0) return quick_search(ff, colour_type, n);
  // The search's pixels, filtered rows, outputs and the quick search's result beside them.
  uint64_t tenths;
  switch (colour_type) {
    case 0: tenths = 35; break;
    case 3: tenths = 55; break;
    default: tenths = 90; break;
  }
  uint64_t need = n * tenths / 10;
  if (lossless_uses_optimal(ff, n))
    need += optimal_engine(engine_input(colour_type, n), running(ff), colour_type == 3, ff->original_size);
  return need;
}

// The automatic mode once its mode is chosen: its lossy step's pixels and tables, then its own
// candidate and the lossless one side by side, each searched as "-lossless" searches; trials run
// side by side hold an engine's parse beside each thread's.
uint64_t automatic(const file_flags* ff, uint8_t colour_type, uint64_t n) {
  if (ff->png_effort == 0) return quick_search(ff, colour_type, n);
  uint64_t tenths;
  switch (colour_type) {
    case 0: tenths = 120; break;
    case 3: tenths = 70; break;
    default: tenths = 120; break;
  }
  const uint64_t input = engine_input(colour_type, n);
  uint64_t need = n * tenths / 10 + optimal_engine(input, running(ff), colour_type == 3, ff->original_size);
  if (side_by_side(ff, colour_type, n)) {
    need += (running(ff) - 1) * (engine_thread(input, false) * 13 / 10 + n / 4);
    // Measured: alpha rows searched side by side peak about four pixel copies higher.
    if (colour_type == 4 || colour_type == 6) need += (4 * row_bytes(colour_type) + 1) * n;
  }
  return need;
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

uint64_t engine_thread(uint64_t input, bool palette_rows) {
  // A block's match cache, cost arrays and path: a few bytes for each byte of the master block
  // (5 MB at most) it lies in; palette rows leave fewer matches to remember.
  const uint64_t block = std::min<uint64_t>(input, 5000000);
  return (palette_rows ? 2 * block : block * 68 / 10) + kMiB;
}

uint64_t optimal_engine(uint64_t input, unsigned threads, bool palette_rows, uint64_t source_size) {
  // The parse of every block is kept until the end: a few bytes a symbol. Noisy photographs leave
  // almost a symbol for each byte of input, smooth pictures far fewer: the symbols follow the
  // compressed size, which the source's own size tells (palette rows leave few). Each running
  // thread parses one block at a time; small inputs keep few threads busy.
  const uint64_t kept = palette_rows ? input : std::min(input * 9 / 2, input + 8 * std::min(source_size, input));
  const uint64_t t = std::min<uint64_t>(std::max(threads, 1u), 1 + input / (256 * 1024));
  return kept + t * engine_thread(input, palette_rows);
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
