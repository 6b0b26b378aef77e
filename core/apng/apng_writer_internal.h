// Internals of the APNG writer, for its own source and its tests: the working state of one
// write_apng call and the steps it is made of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "core/apng/apng_writer.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"
#include "libs/data/deflate/stream/stream_deflate.h"

namespace apng_writer_detail {

// One trial: slot 2c holds candidate c with blend source, slot 2c + 1 with blend over.
struct TrialSlot {
  const unsigned char* frame;  // full-canvas pixels the rectangle is taken from
  uint32_t size;
  uint32_t x, y, width, height;
  uint32_t valid;
  uint32_t filtered;
};

// One frame's data on its way into the file: its raw rows (taken when its rectangle is chosen: the
// rectangle may lie in a work frame that the next choice overwrites), then its zlib stream; its
// control chunk once the next frame's choice has fixed its disposal.
struct frame_entry {
  bool has_control = false;  // an fcTL goes before the data
  bool control_known = false;
  unsigned char control[26];  // the fcTL's data; its sequence number is set when it is written
  int fdat = 0;               // 0: IDAT, else fdAT
  uint64_t raw_size = 0;
  std::vector<unsigned char> raw;
  std::vector<unsigned char> data;
  bool compressed = false;
};

struct writer_state {
  writer_state(const apng_writer_options& options, uint32_t width, uint32_t height, uint32_t bpp);
  ~writer_state();
  writer_state(const writer_state&) = delete;
  writer_state& operator=(const writer_state&) = delete;
  // The trial streams and buffers; false when they cannot be had.
  bool open_streams();

  apng_writer_options options;
  uint32_t width, height, bpp;
  uint64_t raw_size;  // R: rows of filter byte + width x bpp, whole canvas
  uint64_t capacity;  // Z: more than any stored encoding of R bytes needs
  bool has_transparent = false;
  unsigned char transparent[3] = {0, 0, 0};
  // The transparent value shows as transparent black, which is what background disposal leaves.
  bool transparent_black = false;
  unsigned char value_alpha[256];  // one-byte pixels: the alpha each value shows
  uint8_t effort = 255;
  uint32_t threads = 1;
  // The optimal engine's threads running at once for each frame compressed now (0: no cap).
  uint32_t engine_cap = 0;

  sdefl::z_stream streams[2];  // 0 unfiltered rows, 1 filtered rows; measured, never emitted
  bool streams_open[2] = {false, false};
  unsigned char measure_sink[16];
  std::vector<unsigned char> candidate_rows[5];  // filter type byte + filtered row, types 0..4
  std::vector<unsigned char> filter_buffer;      // compress_frame_final: the rectangle's raw rows
  std::vector<unsigned char> frame_data;         // compress_frame_final: their zlib stream
  size_t data_length = 0;
  uint32_t sequence = 0;
  TrialSlot slots[6];
  // Canvas-sized work frames: 0 the canvas after background disposal, 1 the canvas before the
  // current frame, 2..4 the over variant of each disposal candidate.
  std::vector<unsigned char> work[5];
  FILE* file = nullptr;
  bool write_failed = false;
  // Frames queued for compression and writing, in file order; up to `batch` are compressed side by
  // side (each frame's stream depends on its own rows only).
  std::deque<frame_entry> pending;
  unsigned batch = 1;
};

// `cleared`: a rectangle of the reference that readers hold as transparent black (disposed to the
// background) where the reference holds the transparent value; null for none.
void build_frame_candidates(writer_state& w, const unsigned char* reference, const unsigned char* next,
                            unsigned char* work, int candidate, const TrialSlot* cleared = nullptr);
void trial_compress_rect(writer_state& w, const unsigned char* frame, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height, TrialSlot& slot);
// Filters the rectangle's rows (x_bytes in, row_bytes long, rows from y) and either appends them
// to `out` (returns the bytes written) or feeds them to the trial stream the options select.
size_t filter_and_deflate_rows(writer_state& w, const unsigned char* frame, size_t x_bytes, size_t row_bytes,
                               uint32_t y, uint32_t rows, unsigned char* out);
// The chosen rectangle's zlib stream into frame_data: the level compressor (effort 0..2) or the
// optimal engine; a stored stream when neither result fits.
void compress_frame_final(writer_state& w, const TrialSlot& slot);
// The zlib stream of `raw` as compress_frame_final makes it, into `out`. Reads only the writer's
// settings, so several may run side by side.
void compress_raw(const writer_state& w, const unsigned char* raw, size_t raw_length, std::vector<unsigned char>& out);
// zlib framing around the optimal engine: header 78 DA, one final raw deflate stream of the
// input, its Adler-32. *out is a malloc block the caller frees (null when memory ran out).
void zlib_wrap_optimal_deflate(const optimal::OptimalOptions* options, const unsigned char* in, size_t in_size,
                               unsigned char** out, size_t* out_size);
// A zlib stream of stored blocks; returns its size (out must hold raw_length + 5 per 65535 + 6).
size_t zlib_stored(const unsigned char* raw, size_t raw_length, unsigned char* out);
// Shrinks the zlib header's window field to the smallest window that still covers raw_size
// bytes (never below 256), keeping the header check valid.
void shrink_zlib_window(unsigned char* data, size_t length, uint64_t raw_size);
void write_frame_data_chunk(writer_state& w, int fdat, const unsigned char* data, size_t length, uint64_t raw_size);
void write_png_chunk(writer_state& w, const char* type, const unsigned char* data, size_t length);

}  // namespace apng_writer_detail
