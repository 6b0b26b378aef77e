#include "core/apng/apng_writer.h"
#include "core/apng/apng_writer_testing.h"

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/apng/apng_writer_internal.h"
#include "core/budget/memory_budget.h"
#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace apng_writer_detail {

namespace {

inline unsigned filter_cost(unsigned char v) { return v < 128 ? v : 256u - v; }

inline unsigned char paeth(unsigned char a, unsigned char b, unsigned char c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Writes filter `type` of row `cur` (previous row `prev`, null on the first row) into out (type
// byte first). Gives up once the running sum passes `limit`; returns the sum (or limit + 1).
unsigned filter_row(int type, const unsigned char* cur, const unsigned char* prev, size_t n, unsigned bpp,
                    unsigned char* out, unsigned limit) {
  out[0] = (unsigned char)type;
  unsigned char* o = out + 1;
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char left = i >= bpp ? cur[i - bpp] : 0;
    const unsigned char up = prev ? prev[i] : 0;
    const unsigned char up_left = (prev && i >= bpp) ? prev[i - bpp] : 0;
    unsigned char v;
    switch (type) {
      case 1: v = (unsigned char)(cur[i] - left); break;
      case 2: v = (unsigned char)(cur[i] - up); break;
      case 3: v = (unsigned char)(cur[i] - ((unsigned(left) + up) >> 1)); break;
      default: v = (unsigned char)(cur[i] - paeth(left, up, up_left)); break;
    }
    o[i] = v;
    sum += filter_cost(v);
    if (sum > limit) return limit + 1;
  }
  return sum;
}

void put32(unsigned char* p, uint32_t v) { png_save_uint_32(p, v); }

void write_bytes(writer_state& w, const void* data, size_t n) {
  if (n && fwrite(data, 1, n, w.file) != n) w.write_failed = true;
}

// The transparent value of the animation, from frame 0.
void decide_transparent(writer_state& w, const ReducedFrame& first) {
  memset(w.value_alpha, 255, sizeof w.value_alpha);
  if (first.colour_type == 0 && first.trns_count > 0) {
    w.has_transparent = true;
    w.transparent[0] = first.trns[1];
    w.value_alpha[first.trns[1]] = 0;
    w.transparent_black = first.trns[1] == 0;
  } else if (first.colour_type == 2 && first.trns_count > 0) {
    w.has_transparent = true;
    w.transparent[0] = first.trns[1];
    w.transparent[1] = first.trns[3];
    w.transparent[2] = first.trns[5];
    w.transparent_black = (w.transparent[0] | w.transparent[1] | w.transparent[2]) == 0;
  } else if (first.colour_type == 3) {
    for (int j = 0; j < first.trns_count && j < 256; ++j) w.value_alpha[j] = first.trns[j];
    for (int j = 0; j < first.trns_count && j < 256; ++j) {
      if (first.trns[j] == 0) {
        w.has_transparent = true;
        w.transparent[0] = (unsigned char)j;
        w.transparent_black = j < first.palette_count &&
                              (first.palette[3 * j] | first.palette[3 * j + 1] | first.palette[3 * j + 2]) == 0;
        break;
      }
    }
  }
}

// The rectangle of `frame` (a canvas copy) becomes the transparent value.
void fill_transparent(writer_state& w, unsigned char* frame, const TrialSlot& rect) {
  const size_t stride = size_t(w.width) * w.bpp;
  for (uint32_t r = 0; r < rect.height; ++r) {
    unsigned char* p = frame + size_t(rect.y + r) * stride + size_t(rect.x) * w.bpp;
    if (w.bpp == 3) {
      for (uint32_t x = 0; x < rect.width; ++x, p += 3) memcpy(p, w.transparent, 3);
    } else {
      memset(p, w.transparent[0], size_t(rect.width) * w.bpp);
    }
  }
}

}  // namespace

writer_state::writer_state(const apng_writer_options& opts, uint32_t w, uint32_t h, uint32_t b)
    : options(opts), width(w), height(h), bpp(b) {
  raw_size = uint64_t(h) * (uint64_t(w) * b + 1);
  capacity = raw_size + (raw_size + 7) / 8 + (raw_size + 63) / 64 + 11;
  memset(value_alpha, 255, sizeof value_alpha);
  memset(slots, 0, sizeof slots);
}

writer_state::~writer_state() {
  if (file) fclose(file);
  for (int k = 0; k < 2; ++k)
    if (streams_open[k]) sdefl::deflateEnd(&streams[k]);
}

bool writer_state::open_streams() {
  // Trials only measure: raw streams whose sizes differ from the zlib stream by the same 6 bytes.
  for (int k = 0; k < 2; ++k) {
    if (sdefl::deflate_init2(&streams[k], 2, Z_DEFLATED, -15, 8, k) != Z_OK) return false;
    streams_open[k] = true;
  }
  const size_t row = size_t(width) * bpp + 1;
  for (auto& r : candidate_rows) r.assign(row, 0);
  const size_t canvas = size_t(width) * height * bpp;
  for (auto& f : work) f.assign(canvas, 0);
  return true;
}

size_t filter_and_deflate_rows(writer_state& w, const unsigned char* frame, size_t x_bytes, size_t row_bytes,
                               uint32_t y, uint32_t rows, unsigned char* out) {
  const size_t stride = size_t(w.width) * w.bpp;
  const bool filters = w.options.use_row_filters;
  size_t written = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const unsigned char* cur = frame + size_t(y + r) * stride + x_bytes;
    const unsigned char* prev = r > 0 ? cur - stride : nullptr;
    unsigned char* none = w.candidate_rows[0].data();
    none[0] = 0;
    memcpy(none + 1, cur, row_bytes);
    int best = 0;
    if (filters) {
      unsigned best_sum = 0;
      for (size_t i = 0; i < row_bytes; ++i) best_sum += filter_cost(cur[i]);
      static constexpr int all[] = {1, 2, 3, 4};
      static constexpr int sub_only[] = {1};
      static constexpr int average_only[] = {3};
      const int* types;
      int count;
      if (w.options.average_filters_only) {
        types = average_only;
        count = prev ? 1 : 0;
      } else if (prev) {
        types = all;
        count = 4;
      } else {
        types = sub_only;
        count = 1;
      }
      for (int t = 0; t < count; ++t) {
        const int type = types[t];
        const unsigned sum = filter_row(type, cur, prev, row_bytes, w.bpp, w.candidate_rows[type].data(), best_sum);
        if (sum < best_sum) {
          best_sum = sum;
          best = type;
        }
      }
    }
    const unsigned char* chosen = w.candidate_rows[best].data();
    if (out) {
      memcpy(out + written, chosen, row_bytes + 1);
      written += row_bytes + 1;
    } else {
      sdefl::z_stream& s = w.streams[filters ? 1 : 0];
      s.next_in = chosen;
      s.avail_in = uint32_t(row_bytes + 1);
      sdefl::deflate_measure(&s, Z_NO_FLUSH);
    }
  }
  return written;
}

void trial_compress_rect(writer_state& w, const unsigned char* frame, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height, TrialSlot& slot) {
  const int k = w.options.use_row_filters ? 1 : 0;
  sdefl::z_stream& s = w.streams[k];
  s.next_out = w.measure_sink;  // measuring a raw stream never writes through it
  s.avail_out = 0xFFFFFFFFu;
  filter_and_deflate_rows(w, frame, size_t(x) * w.bpp, size_t(width) * w.bpp, y, height, nullptr);
  s.next_in = nullptr;
  s.avail_in = 0;
  const int result = sdefl::deflate_measure(&s, Z_FINISH);
  slot.frame = frame;
  slot.size = result == Z_STREAM_END ? s.total_out : 0xFFFFFFFFu;
  slot.x = x;
  slot.y = y;
  slot.width = width;
  slot.height = height;
  slot.valid = 1;
  slot.filtered = k;
  sdefl::deflateReset(&s);
}

void build_frame_candidates(writer_state& w, const unsigned char* reference, const unsigned char* next,
                            unsigned char* work, int candidate, const TrialSlot* cleared) {
  const uint32_t W = w.width, H = w.height, bpp = w.bpp;
  const bool over_allowed = w.has_transparent;
  // Two fully transparent values look alike unless their colours are to be kept.
  const bool alike_when_clear = !w.options.keep_transparent_colours;
  // Where the colours are kept and the transparent value is not black, a pixel disposed to the
  // background shows another colour than the reference holds: the frame repaints every such pixel
  // (one of the transparent value then rules blending over out).
  if (alike_when_clear || w.transparent_black) cleared = nullptr;
  bool over = over_allowed;
  uint32_t min_x = W, min_y = H, max_x = 0, max_y = 0;
  bool any = false;
  for (uint32_t y = 0; y < H; ++y) {
    const size_t row = size_t(y) * W * bpp;
    const unsigned char* r = reference + row;
    const unsigned char* n = next + row;
    unsigned char* o = work + row;
    uint32_t row_min = W, row_max = 0;
    uint32_t clear_from = W, clear_to = W;  // the row's cleared pixels: [clear_from, clear_to)
    if (cleared && y >= cleared->y && y - cleared->y < cleared->height) {
      clear_from = cleared->x;
      clear_to = cleared->x + cleared->width;
    }
    for (uint32_t x = 0; x < W; ++x, r += bpp, n += bpp, o += bpp) {
      bool changed;
      if (x >= clear_from && x < clear_to) {
        changed = true;
        if (bpp == 1 ? w.value_alpha[*n] != 255 : memcmp(n, w.transparent, 3) == 0) over = false;
      } else if (bpp == 1) {
        changed = *r != *n;
        // Over keeps the canvas under anything not fully opaque: such a pixel needs blend source.
        if (changed && w.value_alpha[*n] != 255) over = false;
      } else if (bpp == 3) {
        changed = r[0] != n[0] || r[1] != n[1] || r[2] != n[2];
        if (changed && over_allowed && memcmp(n, w.transparent, 3) == 0) over = false;
      } else {
        changed = memcmp(r, n, bpp) != 0 && !(alike_when_clear && r[bpp - 1] == 0 && n[bpp - 1] == 0);
        if (changed && n[bpp - 1] != 255) over = false;
      }
      if (changed) {
        memcpy(o, n, bpp);
        if (x < row_min) row_min = x;
        row_max = x;
      } else if (bpp == 1 || bpp == 3) {
        memcpy(o, w.transparent, bpp);
      } else {
        memset(o, 0, bpp);
      }
    }
    if (row_min <= row_max && row_min < W) {
      any = true;
      if (row_min < min_x) min_x = row_min;
      if (row_max > max_x) max_x = row_max;
      if (y < min_y) min_y = y;
      max_y = y;
    }
  }
  uint32_t x = 0, y = 0, rw = 1, rh = 1;
  if (any) {
    x = min_x;
    y = min_y;
    rw = max_x - min_x + 1;
    rh = max_y - min_y + 1;
  }
  // Blending the transparent index over a pixel that is fully transparent already gives it the
  // index's colour in some readers and keeps its own in others: where the colours of transparent
  // pixels are kept, such a pixel under the rectangle rules blending over out.
  if (over && bpp == 1 && !alike_when_clear) {
    for (uint32_t j = 0; j < rh && over; ++j) {
      const unsigned char* r = reference + (size_t(y) + j) * W + x;
      for (uint32_t i = 0; i < rw; ++i)
        if (r[i] != w.transparent[0] && w.value_alpha[r[i]] == 0) {
          over = false;
          break;
        }
    }
  }
  trial_compress_rect(w, next, x, y, rw, rh, w.slots[2 * candidate]);
  if (over_allowed && over) trial_compress_rect(w, work, x, y, rw, rh, w.slots[2 * candidate + 1]);
}

size_t zlib_stored(const unsigned char* raw, size_t raw_length, unsigned char* out) {
  size_t n = 0;
  out[n++] = 0x78;
  out[n++] = 0x01;
  size_t pos = 0;
  do {
    const size_t block = raw_length - pos < 65535 ? raw_length - pos : 65535;
    out[n++] = pos + block == raw_length ? 1 : 0;
    out[n++] = (unsigned char)(block & 0xFF);
    out[n++] = (unsigned char)(block >> 8);
    out[n++] = (unsigned char)(~block & 0xFF);
    out[n++] = (unsigned char)((~block >> 8) & 0xFF);
    if (block) memcpy(out + n, raw + pos, block);
    n += block;
    pos += block;
  } while (pos < raw_length);
  put32(out + n, uint32_t(adler32(adler32(0L, Z_NULL, 0), raw, uInt(raw_length))));
  return n + 4;
}

void zlib_wrap_optimal_deflate(const optimal::OptimalOptions* options, const unsigned char* in, size_t in_size,
                               unsigned char** out, size_t* out_size) {
  unsigned char header[2] = {0x78, 0xDA};
  unsigned char* buffer = static_cast<unsigned char*>(malloc(2));
  if (!buffer) {
    *out = nullptr;
    *out_size = 0;
    return;
  }
  memcpy(buffer, header, 2);
  size_t size = 2;
  unsigned char bit_pos = 0;
  if (!optimal::optimal_deflate(options, 1, in, in_size, &bit_pos, &buffer, &size)) {
    free(buffer);
    *out = nullptr;
    *out_size = 0;
    return;
  }
  unsigned char* grown = static_cast<unsigned char*>(realloc(buffer, size + 4));
  if (!grown) {
    free(buffer);
    *out = nullptr;
    *out_size = 0;
    return;
  }
  put32(grown + size, uint32_t(adler32(adler32(0L, Z_NULL, 0), in, uInt(in_size))));
  *out = grown;
  *out_size = size + 4;
}

namespace {

// The rectangle's raw rows (filter byte and bytes) into `out`; returns their length.
size_t rect_raw(writer_state& w, const TrialSlot& slot, unsigned char* out) {
  const size_t row_bytes = size_t(slot.width) * w.bpp;
  if (slot.filtered) {
    filter_and_deflate_rows(w, slot.frame, size_t(slot.x) * w.bpp, row_bytes, slot.y, slot.height, out);
  } else {
    const size_t stride = size_t(w.width) * w.bpp;
    for (uint32_t r = 0; r < slot.height; ++r) {
      unsigned char* o = out + r * (row_bytes + 1);
      o[0] = 0;
      memcpy(o + 1, slot.frame + size_t(slot.y + r) * stride + size_t(slot.x) * w.bpp, row_bytes);
    }
  }
  return (row_bytes + 1) * slot.height;
}

// The level compressor's zlib stream of `raw` into `out`; empty when it failed or did not fit.
void level_compress(int level, uint64_t capacity, const unsigned char* raw, size_t raw_length,
                    std::vector<unsigned char>& out) {
  out.clear();
  levelc::level_compressor* c = levelc::alloc_level_compressor(level);
  if (!c) return;
  out.resize(levelc::level_zlib_bound(c, raw_length));
  const size_t n = levelc::level_zlib_compress(c, raw, raw_length, out.data(), out.size());
  levelc::free_level_compressor(c);
  out.resize(n > 0 && n < capacity ? n : 0);
}

// The quickest effort's level: what effort 0 makes of the same frame choices.
constexpr int kQuickestLevel = 8;

}  // namespace

void compress_raw(const writer_state& w, const unsigned char* raw, size_t raw_length, std::vector<unsigned char>& out) {
  const uint64_t capacity = w.capacity;
  out.clear();
  if (w.effort <= 2 || w.options.final_level >= 0) {
    const int level = w.options.final_level >= 0 ? w.options.final_level : kQuickestLevel + w.effort;
    level_compress(level, capacity, raw, raw_length, out);
  } else {
    optimal::OptimalOptions options;
    optimal::init_options_for_level(&options, 5, w.threads, 1, w.effort == 3 ? 2 : 4, 0);
    options.max_running = w.engine_cap;
    unsigned char* data = nullptr;
    size_t size = 0;
    zlib_wrap_optimal_deflate(&options, raw, raw_length, &data, &size);
    std::unique_ptr<unsigned char, decltype(&free)> owned(data, &free);
    if (data && size < capacity) out.assign(data, data + size);
  }
  // The frame choices do not depend on the effort, only this compressor does: above effort 0 the
  // quickest effort's stream of the same rows stands where it is strictly smaller, so that more
  // effort never gives a larger frame.
  if (w.effort != 0 && w.options.final_level < 0) {
    std::vector<unsigned char> quickest;
    level_compress(kQuickestLevel, capacity, raw, raw_length, quickest);
    if (!quickest.empty() && (out.empty() || quickest.size() < out.size())) out.swap(quickest);
  }
  // A compressor that failed or grew the data: stored blocks always fit.
  if (out.empty()) {
    out.resize(raw_length + 5 * (raw_length / 65535 + 1) + 6);
    out.resize(zlib_stored(raw, raw_length, out.data()));
  }
}

void compress_frame_final(writer_state& w, const TrialSlot& slot) {
  w.filter_buffer.resize(size_t(uint64_t(slot.height) * (uint64_t(slot.width) * w.bpp + 1)));
  const size_t raw_length = rect_raw(w, slot, w.filter_buffer.data());
  compress_raw(w, w.filter_buffer.data(), raw_length, w.frame_data);
  w.data_length = w.frame_data.size();
}

void shrink_zlib_window(unsigned char* data, size_t length, uint64_t raw_size) {
  if (length < 2 || (data[0] & 0x0F) != 8) return;
  int cinfo = data[0] >> 4;
  if (cinfo > 7) return;
  const int original = cinfo;
  // c is half the window: halving stops while the window still covers the raw data.
  uint64_t c = uint64_t(1) << (cinfo + 7);
  while (c >= raw_size && c > 255) {
    c >>= 1;
    --cinfo;
  }
  if (cinfo == original) return;
  data[0] = (unsigned char)(cinfo * 16 + 8);
  const unsigned kept = data[1] & 0xE0;
  data[1] = (unsigned char)(kept + 31 - ((data[0] * 256 + kept) % 31));
}

void write_png_chunk(writer_state& w, const char* type, const unsigned char* data, size_t length) {
  unsigned char head[12];
  put32(head, uint32_t(length));
  memcpy(head + 4, type, 4);
  size_t head_length = 8;
  uLong crc = crc32(0L, Z_NULL, 0);
  const bool fdat = memcmp(type, "fdAT", 4) == 0;
  if (fdat) {
    put32(head + 8, w.sequence++);
    head_length = 12;
    length -= 4;
  }
  crc = crc32(crc, head + 4, uInt(head_length - 4));
  if (length) crc = crc32(crc, data, uInt(length));
  unsigned char tail[4];
  put32(tail, uint32_t(crc));
  write_bytes(w, head, head_length);
  write_bytes(w, data, length);
  write_bytes(w, tail, 4);
}

void write_frame_data_chunk(writer_state& w, int fdat, const unsigned char* data, size_t length, uint64_t raw_size) {
  if (length == 0) return;
  unsigned char* d = const_cast<unsigned char*>(data);
  shrink_zlib_window(d, length, raw_size);
  if (fdat)
    write_png_chunk(w, "fdAT", data, length + 4);
  else
    write_png_chunk(w, "IDAT", data, length);
}

}  // namespace apng_writer_detail

using namespace apng_writer_detail;

namespace {

// The fcTL data of a frame: its rectangle, delay, disposal and blend (the sequence number comes
// when it is written).
void set_control(frame_entry& e, const TrialSlot& rect, const ReducedFrame& frame, int dispose, int blend) {
  unsigned char* d = e.control;
  put32(d + 4, rect.width);
  put32(d + 8, rect.height);
  put32(d + 12, rect.x);
  put32(d + 16, rect.y);
  png_save_uint_16(d + 20, frame.delay_num & 0xFFFF);
  png_save_uint_16(d + 22, frame.delay_den & 0xFFFF);
  d[24] = (unsigned char)dispose;
  d[25] = (unsigned char)blend;
  e.control_known = true;
}

// Compresses every queued frame not compressed yet, side by side where there are several.
void compress_queued(writer_state& w) {
  std::vector<frame_entry*> todo;
  for (frame_entry& e : w.pending)
    if (!e.compressed) todo.push_back(&e);
  if (todo.empty()) return;
  std::vector<char> failed(todo.size(), 0);
  // The file's running threads shared among the frames of the batch.
  const unsigned cap = budget::thread_cap();
  w.engine_cap = budget::threads_per_part(cap, unsigned(todo.size()));
  struct restore_cap {
    writer_state& w;
    unsigned cap;
    ~restore_cap() { w.engine_cap = cap; }
  } whole{w, cap};
  const auto job = [&](size_t k) noexcept {
    try {
      compress_raw(w, todo[k]->raw.data(), todo[k]->raw.size(), todo[k]->data);
    } catch (...) {
      failed[k] = 1;
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < todo.size(); ++k) {
    try {
      threads.emplace_back(job, k);
    } catch (...) {
      break;  // no thread, or no memory for one: this thread does the rest
    }
  }
  job(0);
  for (size_t k = threads.size() + 1; k < todo.size(); ++k) job(k);
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < todo.size(); ++k) {
    frame_entry& e = *todo[k];
    // Short of memory on a side thread: once more here, where a failure ends the writer.
    if (failed[k]) compress_raw(w, e.raw.data(), e.raw.size(), e.data);
    e.compressed = true;
    std::vector<unsigned char>().swap(e.raw);
  }
}

// Compresses the queue once a batch is full (or all of it at the end), then writes every frame at
// its front whose control chunk is known.
void advance(writer_state& w, bool finish) {
  size_t waiting = 0;
  for (const frame_entry& e : w.pending) waiting += e.compressed ? 0 : 1;
  if (waiting > 0 && (finish || waiting >= w.batch)) compress_queued(w);
  while (!w.pending.empty()) {
    frame_entry& e = w.pending.front();
    if (!e.compressed || (e.has_control && !e.control_known)) break;
    if (e.has_control) {
      put32(e.control, w.sequence++);
      write_png_chunk(w, "fcTL", e.control, sizeof e.control);
    }
    write_frame_data_chunk(w, e.fdat, e.data.data(), e.data.size(), e.raw_size);
    w.pending.pop_front();
  }
}

// Queues the data of the frame whose rectangle `slot` holds.
void queue_frame(writer_state& w, const TrialSlot& slot, int fdat, bool has_control) {
  w.pending.emplace_back();
  frame_entry& e = w.pending.back();
  e.fdat = fdat;
  e.has_control = has_control;
  e.raw_size = uint64_t(slot.height) * (uint64_t(slot.width) * w.bpp + 1);
  e.raw.resize(size_t(e.raw_size));
  rect_raw(w, slot, e.raw.data());
  advance(w, false);
}

// Trial of the whole canvas into slot 0, and the frame queued from it.
void whole_frame(writer_state& w, const ReducedFrame& frame, int fdat, bool has_control) {
  trial_compress_rect(w, frame.pixels(), 0, 0, w.width, w.height, w.slots[0]);
  queue_frame(w, w.slots[0], fdat, has_control);
}

int write_frames(writer_state& w, const std::vector<ReducedFrame>& frames, uint32_t play_count, int hidden) {
  const ReducedFrame& first = frames[0];
  const size_t n = frames.size();
  static const unsigned char signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  write_bytes(w, signature, 8);
  unsigned char ihdr[13];
  put32(ihdr, w.width);
  put32(ihdr + 4, w.height);
  ihdr[8] = 8;
  ihdr[9] = (unsigned char)first.colour_type;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  write_png_chunk(w, "IHDR", ihdr, 13);
  if (n > 1) {
    unsigned char actl[8];
    put32(actl, uint32_t(n - size_t(hidden)));
    put32(actl + 4, play_count);
    write_png_chunk(w, "acTL", actl, 8);
  }
  const apng_kept_chunks* kept = w.options.kept;
  if (kept) write_bytes(w, kept->at[0].data(), kept->at[0].size());
  if (first.palette_count > 0) write_png_chunk(w, "PLTE", first.palette, size_t(first.palette_count) * 3);
  if (first.trns_count > 0) write_png_chunk(w, "tRNS", first.trns, size_t(first.trns_count));
  if (kept) write_bytes(w, kept->at[1].data(), kept->at[1].size());
  if (!w.open_streams()) return 1;

  w.batch = w.options.frame_jobs > 1 ? w.options.frame_jobs : 1;
  const size_t f = size_t(hidden);
  whole_frame(w, frames[0], 0, n > 1 && !hidden);
  if (hidden) whole_frame(w, frames[1], 1, true);
  TrialSlot rect = w.slots[0];  // frame f: the whole canvas, blend source
  int blend = 0;
  unsigned char* background = w.work[0].data();
  unsigned char* before = w.work[1].data();
  TrialSlot before_cleared{};  // the rectangle of `before` disposed to the background, if valid
  const size_t canvas = w.work[0].size();
  for (size_t i = f; i + 1 < n; ++i) {
    for (TrialSlot& s : w.slots) s.valid = 0;
    const unsigned char* current = frames[i].pixels();
    const unsigned char* next = frames[i + 1].pixels();
    build_frame_candidates(w, current, next, w.work[2].data(), 0);
    if (w.has_transparent) {
      memcpy(background, current, canvas);
      fill_transparent(w, background, rect);
      build_frame_candidates(w, background, next, w.work[3].data(), 1, &rect);
    }
    if (i > f) build_frame_candidates(w, before, next, w.work[4].data(), 2, before_cleared.valid ? &before_cleared : nullptr);
    int best = -1;
    for (int s = 0; s < 6; ++s)
      if (w.slots[s].valid && (best < 0 || w.slots[s].size < w.slots[best].size)) best = s;
    const int dispose = best / 2;
    set_control(w.pending.back(), rect, frames[i], dispose, blend);
    if (dispose != 2) {
      memcpy(before, current, canvas);
      if (dispose == 1) fill_transparent(w, before, rect);
      before_cleared = rect;
      before_cleared.valid = dispose == 1;
    }
    rect = w.slots[best];
    blend = best & 1;
    queue_frame(w, w.slots[best], 1, true);
  }
  if (n > 1) set_control(w.pending.back(), rect, frames[n - 1], 0, blend);
  advance(w, true);
  if (kept) write_bytes(w, kept->at[2].data(), kept->at[2].size());
  write_png_chunk(w, "IEND", nullptr, 0);
  return w.write_failed ? 1 : 0;
}

}  // namespace

namespace {

// The frames agree in size and bytes a pixel. 0, or 1 when they do not or a write failed.
uint8_t write_apng_to(FILE* file, const std::vector<ReducedFrame>& frames, uint32_t play_count, int first_hidden,
                      file_flags* ff, const apng_writer_options& options) {
  const ReducedFrame& first = frames[0];
  const int hidden = frames.size() > 1 && first_hidden ? 1 : 0;
  writer_state w(options, first.width, first.height, first.bytes_per_pixel);
  decide_transparent(w, first);
  w.effort = ff->png_effort;
  w.threads = ff->thread_count ? ff->thread_count : 1;
  w.file = file;
  // The stream stays the caller's, also when the writer throws.
  struct release_file {
    writer_state& w;
    ~release_file() { w.file = nullptr; }
  } keep{w};
  ff->width = first.width;
  ff->height = first.height;
  ff->pixel_count = uint32_t(uint64_t(first.width) * first.height);
  return write_frames(w, frames, play_count, hidden) ? 1 : 0;
}

bool frames_agree(const std::vector<ReducedFrame>& frames) {
  if (frames.empty()) return false;
  const ReducedFrame& first = frames[0];
  for (const ReducedFrame& f : frames)
    if (f.width != first.width || f.height != first.height || f.bytes_per_pixel != first.bytes_per_pixel ||
        !f.pixels())
      return false;
  return first.bytes_per_pixel >= 1 && first.bytes_per_pixel <= 4;
}

}  // namespace

uint8_t write_apng(const std::string& file_name, const std::vector<ReducedFrame>& frames, uint32_t play_count,
                   int first_hidden, file_flags* ff, const apng_writer_options& options) {
  if (!frames_agree(frames)) return 1;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(file_name.c_str(), "wb"), fclose);
  if (!file) return 1;
  uint8_t failed = write_apng(file.get(), frames, play_count, first_hidden, ff, options);
  if (fclose(file.release()) != 0) failed = 1;
  return failed;
}

uint8_t write_apng(FILE* file, const std::vector<ReducedFrame>& frames, uint32_t play_count, int first_hidden,
                   file_flags* ff, const apng_writer_options& options) {
  if (!file || !frames_agree(frames)) return 1;
  uint8_t failed = write_apng_to(file, frames, play_count, first_hidden, ff, options);
  if (fflush(file) != 0) failed = 1;
  return failed;
}
