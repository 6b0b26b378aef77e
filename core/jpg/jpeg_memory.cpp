// What a JPEG's road needs in memory, read from its header before anything large is allocated,
// and the checks that refuse a header the roads cannot carry or that cannot be honest.
#include <algorithm>
#include <cmath>

#include "core/budget/memory_budget.h"
#include "core/jpg/jpeg_compat.h"
#include "core/jpg/jpg_internal.h"

namespace {

// The library's tables and pools, the row buffers of a small image, the program's own records and
// what the process holds whatever the file (code, libraries, thread stacks).
constexpr uint64_t kFixedBytes = uint64_t(8) << 20;

uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct geometry {
  uint64_t blocks;       // coded blocks of all components
  uint64_t array_bytes;  // the library's whole-image coefficient arrays (whole MCUs)
  uint64_t strip_bytes;  // a decoder's buffers when it works one MCU row at a time
  bool whole_image;      // the decoder keeps every coefficient (several scans)
  bool subsampled;       // the first component is subsampled, as the lossy road sees it
};

geometry measure(j_decompress_ptr d) {
  int max_h = 1, max_v = 1;
  for (int ci = 0; ci < d->num_components; ++ci) {
    max_h = std::max(max_h, d->comp_info[ci].h_samp_factor);
    max_v = std::max(max_v, d->comp_info[ci].v_samp_factor);
  }
  geometry g{};
  for (int ci = 0; ci < d->num_components; ++ci) {
    const uint64_t h = uint64_t(d->comp_info[ci].h_samp_factor), v = uint64_t(d->comp_info[ci].v_samp_factor);
    const uint64_t wb = div_up(uint64_t(d->image_width) * h, 8 * uint64_t(max_h));
    const uint64_t hb = div_up(uint64_t(d->image_height) * v, 8 * uint64_t(max_v));
    g.blocks += wb * hb;
    g.array_bytes += div_up(wb, h) * h * div_up(hb, v) * v * sizeof(JBLOCK);
  }
  // A few copies of one MCU row of samples: entropy decoding, upsampling context, colour output.
  const uint64_t row_width = div_up(d->image_width, 8 * uint64_t(max_h)) * 8 * uint64_t(max_h);
  g.strip_bytes = row_width * 8 * uint64_t(max_v) * uint64_t(d->num_components) * 4;
  g.whole_image = d->progressive_mode || d->comps_in_scan < d->num_components;
  const jpeg_component_info& first = d->comp_info[0];
  g.subsampled = d->num_components > 1 && (first.h_samp_factor == 2 || first.v_samp_factor == 2);
  return g;
}

uint64_t decoder_bytes(const geometry& g) { return g.whole_image ? g.array_bytes : g.strip_bytes; }

// The lossless road: the file, its coefficients (twice when they are turned or cut to grey), and
// the encoded results, each about the file's size: the growing output with the copy its growth
// leaves behind, the smallest result so far and, at the highest efforts, one measuring encode
// per thread of the scan search.
uint64_t lossless_bytes(const geometry& g, uint64_t input_size, j_decompress_ptr d, const file_flags* ff) {
  const bool transform = ff->rotate || ff->to_grey;
  uint64_t outputs = 2;
  if (ff->jpeg_effort == 2) outputs = 3;  // the smaller of two scripts, kept while the other grows
  if (ff->jpeg_effort == 3 || ff->jpeg_effort == 4) {
    const uint64_t pixels = uint64_t(d->image_width) * d->image_height;
    uint64_t threads = ff->single_file && pixels >= 262144 ? std::min<uint64_t>(ff->thread_count, scan_ac_variants) : 1;
    if (ff->running_threads != 0) threads = std::min<uint64_t>(threads, ff->running_threads);
    outputs = 3 + std::max<uint64_t>(threads, 1);
  }
  return input_size * (1 + outputs) + g.array_bytes * (transform ? 2 : 1);
}

// The lossy road: the decoder and the decoded (DCT-scaled) pixels, with, one after the other, the
// copy a quarter turn makes, the resizer's work rows, and tarno's encoder with every block of the
// image, its Huffman statistics and its output.
uint64_t lossy_bytes(const geometry& g, uint64_t input_size, j_decompress_ptr d, const file_flags* ff) {
  const uint64_t scale = ff->dct_scale ? ff->dct_scale : 1;
  const uint64_t w = div_up(d->image_width, scale), h = div_up(d->image_height, scale);
  const uint64_t channels = d->num_components == 4 ? 4 : 3;
  const uint64_t pixels = w * h * channels + 2048 + w * channels;

  uint64_t out_w = w, out_h = h, resize = 0;
  if (ff->resize_target && ff->resize_target < std::max(w, h)) {
    const double t = ff->resize_target;
    if (w > h) {
      out_w = ff->resize_target;
      out_h = std::max<uint64_t>(1, uint64_t(std::llround(double(h) / double(w) * t)));
    } else {
      out_h = ff->resize_target;
      out_w = std::max<uint64_t>(1, uint64_t(std::llround(double(w) / double(h) * t)));
    }
    resize = out_h * (w + 64) * channels * sizeof(float);  // the vertical pass's rows, as floats
  }

  // The layout is chosen from the pixels later: a subsampled source stays 4:2:0, grey content
  // takes one component, anything else may take full chroma.
  uint64_t blocks;
  if (g.subsampled)
    blocks = div_up(out_w, 16) * div_up(out_h, 16) * 6;
  else if (d->num_components == 1 || (ff->is_grey && !ff->profile_needs_colour))
    blocks = div_up(out_w, 8) * div_up(out_h, 8);
  else
    blocks = div_up(out_w, 8) * div_up(out_h, 8) * 3;
  const double kept = double(out_w) * double(out_h) / double(std::max<uint64_t>(1, uint64_t(d->image_width) * d->image_height));
  // The new file takes about the source's bytes per pixel (a little more for a coarse source).
  const uint64_t output = uint64_t(1.25 * double(input_size) * kept) + (uint64_t(1) << 16);
  uint64_t encoder = blocks * 128 + output;
  // Optimised tables keep a record per block and every coded coefficient (4 bytes each, about
  // one per byte of output) in a store that grows by doubling.
  if (ff->jpeg_effort != 0 && ff->jpeg_effort != 255) encoder += blocks * 8 + 8 * output;
  // "-rotate" turns the decoded pixels; a quarter turn into a second buffer.
  const uint64_t turn = ff->rotate && ff->orientation >= 5 && ff->orientation <= 8 ? pixels : 0;
  return decoder_bytes(g) + pixels + std::max({turn, resize, encoder});
}

}  // namespace

uint64_t jpeg_memory_estimate(j_decompress_ptr dinfo, uint64_t input_size, const file_flags* ff, jpeg_step step) {
  const geometry g = measure(dinfo);
  uint64_t need = 0;
  switch (step) {
    case jpeg_step::inspect:
      // Only three-component images are decoded there, one row at a time.
      if (dinfo->num_components == 3) need = decoder_bytes(g) + 3 * uint64_t(dinfo->image_width);
      break;
    case jpeg_step::lossless: need = lossless_bytes(g, input_size, dinfo, ff); break;
    case jpeg_step::lossy: need = lossy_bytes(g, input_size, dinfo, ff); break;
  }
  return need + kFixedBytes;
}

bool jpeg_components_carried(j_decompress_ptr dinfo) {
  const int n = dinfo->num_components;
  if (n < 1 || n > 4) return false;
  // Scans name their components by id: with two alike, a reader may take the wrong one.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (dinfo->comp_info[i].component_id == dinfo->comp_info[j].component_id) return false;
  return true;
}

bool jpeg_header_can_be_honest(j_decompress_ptr dinfo, uint64_t input_size) {
  // A sequential Huffman scan spends at least one bit on the DC and one on the end of every
  // block. Progressive files carry no such floor: their later scans may be missing.
  if (dinfo->progressive_mode || dinfo->arith_code) return true;
  return measure(dinfo).blocks <= 4 * input_size;
}

bool admit_jpeg(j_decompress_ptr dinfo, uint64_t input_size, file_flags* ff, jpeg_step step, uint64_t* deferred,
                uint64_t held) {
  if (!jpeg_components_carried(dinfo) || !jpeg_header_can_be_honest(dinfo, input_size)) return false;
  const auto need = [&](unsigned threads) {
    file_flags f = *ff;
    f.running_threads = uint8_t(threads);
    return jpeg_memory_estimate(dinfo, input_size, &f, step) + held;
  };
  if (!deferred) return budget::reserve_threads(ff, need);
  if (budget::try_reserve_threads(ff, need)) return true;
  // The wait asks for the least the file can run with; the second admission takes what fits then.
  *deferred = need(1);
  return false;
}
