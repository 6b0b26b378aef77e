#include "libs/data/png/mirnpng_filter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libs/data/deflate/stream/stream_deflate.h"

namespace {

using mirnpng::err::bad_colour_type;
using mirnpng::err::bad_filter_strategy;
using mirnpng::err::out_of_memory;

constexpr const char* kZlibVersion = "1.2.8-velktmods";

// Written without branches so that the compiler can run it over many bytes at once.
inline unsigned char paeth(unsigned char a, unsigned char b, unsigned char c) {
  int16_t pa = int16_t(b - c), pb = int16_t(a - c);
  int16_t pc = int16_t(pa + pb);
  pa = pa < 0 ? int16_t(-pa) : pa;  // |b - c|
  pb = pb < 0 ? int16_t(-pb) : pb;  // |a - c|
  pc = pc < 0 ? int16_t(-pc) : pc;  // |a + b - 2c|
  unsigned char bc = pb <= pc ? b : c;
  return (pa <= pb && pa <= pc) ? a : bc;
}

// Bits needed to write v (0 for 0).
uint32_t bit_length(uint64_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

int window_bits_for(uint64_t bytes) {
  uint32_t b = bit_length(bytes);
  if (b < 9) b = 9;
  if (b > 15) b = 15;
  return -int(b);
}

// Rewrites a row for candidate type t in prediction mode; type 0 clears transparent pixels whole.
void rewrite_for_type(unsigned char* row, const unsigned char* prev, size_t row_bytes, uint32_t t) {
  if (t == 0) {
    for (size_t i = 0; i + 4 <= row_bytes; i += 4)
      if (row[i + 3] == 0) std::memset(row + i, 0, 4);
  } else {
    mirnpng_predict_transparent_pixels(row, prev, row_bytes, t);
  }
}

uint64_t least_sum_cost(const unsigned char* f, size_t n, uint32_t t) {
  uint64_t s = 0;
  if (t == 0) {
    for (size_t i = 0; i < n; ++i) s += f[i];
  } else {
    for (size_t i = 0; i < n; ++i) s += f[i] < 128 ? f[i] : 255 - f[i];
  }
  return s;
}

// One term p log2(1 / p) of the entropy estimate, for a byte value seen `count` times in a row of
// n bytes plus its type byte. log2 comes from a short series in single precision; the exact float
// steps are kept so that choices repeat bit for bit everywhere.
float entropy_term(uint32_t count, size_t n) {
  const float inv = 1.0f / float(n + 1);
  float p = inv * float(count);
  float q = 1.0f / p;
  int k = 0;
  while (q > 32.0f) {
    q = q / 16.0f;
    k += 4;
  }
  while (q > 2.0f) {
    q = q / 2.0f;
    k += 1;
  }
  float l = (q * (q * q * 0.3333333f + 3.0f) + (-1.83333f - q * q * 1.5f)) * 1.442695f + float(k);
  return p * l;
}

// Shannon cost of a filtered row and its type byte; terms[c] holds entropy_term(c) for the row size.
// `hist` has room for four histograms: counting runs of equal bytes into one table would wait on
// each previous increment, four tables side by side do not.
float entropy_cost(const unsigned char* f, size_t n, uint32_t t, uint32_t* hist, const float* terms) {
  std::memset(hist, 0, 4 * 256 * sizeof(uint32_t));
  uint32_t *h0 = hist, *h1 = hist + 256, *h2 = hist + 512, *h3 = hist + 768;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, f + i, 8);
    if (word == f[i] * 0x0101010101010101ull) {  // eight equal bytes, common in flat areas
      h0[f[i]] += 8;
      continue;
    }
    ++h0[f[i]];
    ++h1[f[i + 1]];
    ++h2[f[i + 2]];
    ++h3[f[i + 3]];
    ++h0[f[i + 4]];
    ++h1[f[i + 5]];
    ++h2[f[i + 6]];
    ++h3[f[i + 7]];
  }
  for (; i < n; ++i) ++h0[f[i]];
  ++h0[t];
  float cost = 0.0f;
  for (int v = 0; v < 256; ++v) {
    uint32_t c = h0[v] + h1[v] + h2[v] + h3[v];
    if (c) cost += terms[c];
  }
  return cost;
}

// Feeds n bytes to a stream in pieces its 32-bit counters can take; `flush` goes with the last.
template <typename Fn>
int feed(sdefl::z_stream* s, const unsigned char* data, size_t n, int flush, Fn&& call) {
  const size_t piece = size_t(1) << 30;
  int rc = Z_OK;
  do {
    size_t take = n < piece ? n : piece;
    s->next_in = data;
    s->avail_in = uint32_t(take);
    data += take;
    n -= take;
    rc = call(s, n ? Z_NO_FLUSH : flush);
    if (rc != Z_OK && rc != Z_STREAM_END) return rc;
  } while (n);
  return rc;
}

struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, MallocDeleter>;

Block alloc_block(size_t n) { return Block(static_cast<unsigned char*>(std::malloc(n ? n : 1))); }

// A stream that ends itself.
struct Stream {
  sdefl::z_stream s{};
  bool live = false;
  ~Stream() {
    if (live) sdefl::deflateEnd(&s);
  }
};

class Chooser {
 public:
  Chooser(unsigned char* out, const unsigned char* in, uint32_t height, size_t row_bytes, size_t bytes_pp,
          uint32_t strategy, bool predict)
      : out_(out), in_(in), height_(height), rb_(row_bytes), bpp_(bytes_pp), strategy_(strategy),
        predict_(predict) {}

  uint32_t run();

 private:
  uint32_t choose_sum();
  uint32_t choose_entropy();
  uint32_t choose_row_alone();
  uint32_t choose_running();
  uint32_t start_row_alone();
  uint32_t start_running();

  unsigned char* out_;
  const unsigned char* in_;
  uint32_t height_;
  size_t rb_, bpp_;
  uint32_t strategy_;
  bool predict_;

  Block work_;                    // five candidates (type byte + row), five rewritten rows, the previous row
  unsigned char* cand_[5] = {};   // cand_[t][0] = t, then the filtered row
  unsigned char* rew_[5] = {};    // rows as rewritten for each type (prediction mode)
  unsigned char* prev_buf_ = nullptr;
  uint32_t hist_[4 * 256];

  std::unique_ptr<float[]> terms_;  // entropy term per count, for strategy 8
  Stream master_, scratch_;
  Block trial_out_;
  uint32_t trial_cap_ = 0;
  unsigned char sink_[64];  // measure-only streams write nothing; this only keeps next_out valid
};

uint32_t Chooser::run() {
  size_t slot = rb_ + 1;
  size_t total = 5 * slot + (predict_ ? 6 * rb_ : 0);
  if (total / 5 < slot) return out_of_memory;
  work_ = alloc_block(total);
  if (!work_) return out_of_memory;
  unsigned char* p = work_.get();
  for (uint32_t t = 0; t < 5; ++t) {
    cand_[t] = p;
    cand_[t][0] = (unsigned char)t;
    p += slot;
  }
  if (predict_) {
    for (uint32_t t = 0; t < 5; ++t) {
      rew_[t] = p;
      p += rb_;
    }
    prev_buf_ = p;
  }

  if (strategy_ == mirnpng::filter::least_entropy) {
    // A row's counts run from 1 to row bytes + 1: their terms are worked out once per image.
    terms_.reset(new (std::nothrow) float[rb_ + 2]);
    if (!terms_) return out_of_memory;
    terms_[0] = 0.0f;
    for (size_t c = 1; c <= rb_ + 1; ++c) terms_[c] = entropy_term(uint32_t(c), rb_);
  }
  if (strategy_ == mirnpng::filter::trial_row_thorough || strategy_ == mirnpng::filter::trial_row_fast ||
      strategy_ == mirnpng::filter::trial_row_short) {
    if (uint32_t e = start_row_alone()) return e;
  } else if (strategy_ >= mirnpng::filter::running_thorough && strategy_ <= mirnpng::filter::running_rle_short) {
    if (uint32_t e = start_running()) return e;
  }

  const unsigned char* prev = nullptr;
  for (uint32_t y = 0; y < height_; ++y) {
    const unsigned char* row = in_ + size_t(y) * rb_;
    for (uint32_t t = 0; t < 5; ++t) {
      const unsigned char* src = row;
      if (predict_ && t != 1 && t != 4) {
        std::memcpy(rew_[t], row, rb_);
        rewrite_for_type(rew_[t], prev, rb_, t);
        src = rew_[t];
      }
      mirnpng_filter_row(cand_[t] + 1, src, prev, rb_, bpp_, t);
    }
    uint32_t best;
    switch (strategy_) {
      case mirnpng::filter::least_sum: best = choose_sum(); break;
      case mirnpng::filter::least_entropy: best = choose_entropy(); break;
      case mirnpng::filter::running_thorough:
      case mirnpng::filter::running_rle:
      case mirnpng::filter::running_rle_short: best = choose_running(); break;
      default: best = choose_row_alone(); break;
    }
    if (best > 4) return out_of_memory;  // a stream call failed: treated as lack of memory
    std::memcpy(out_ + size_t(y) * (rb_ + 1), cand_[best], rb_ + 1);
    if (predict_) {
      std::memcpy(prev_buf_, (best == 1 || best == 4) ? row : rew_[best], rb_);
      prev = prev_buf_;
    } else {
      prev = row;
    }
  }
  return 0;
}

uint32_t Chooser::choose_sum() {
  uint32_t best = 0;
  uint64_t best_cost = 0;
  for (uint32_t t = 0; t < 5; ++t) {
    uint64_t c = least_sum_cost(cand_[t] + 1, rb_, t);
    if (t == 0 || c < best_cost) {
      best = t;
      best_cost = c;
    }
  }
  return best;
}

uint32_t Chooser::choose_entropy() {
  uint32_t best = 0;
  float best_cost = 0.0f;
  for (uint32_t t = 0; t < 5; ++t) {
    float c = entropy_cost(cand_[t] + 1, rb_, t, hist_, terms_.get());
    if (t == 0 || c < best_cost) {
      best = t;
      best_cost = c;
    }
  }
  return best;
}

uint32_t Chooser::start_row_alone() {
  bool thorough = strategy_ == mirnpng::filter::trial_row_thorough;
  int rc = sdefl::deflateInit2_(&master_.s, thorough ? 9 : 1, 8, window_bits_for(rb_), 9,
                             thorough ? Z_FILTERED : Z_RLE, kZlibVersion, int(sizeof(sdefl::z_stream)));
  if (rc != Z_OK) return out_of_memory;
  master_.live = true;
  // The bound covers any stream of a row; rows beyond what 32 bits count are fed in pieces and
  // only their relative sizes matter.
  uint64_t rb32 = rb_ > 0x7FFFFFFFu ? 0x7FFFFFFFu : rb_;
  trial_cap_ = sdefl::deflateBound(&master_.s, uint32_t(rb32));
  trial_out_ = alloc_block(trial_cap_);
  if (!trial_out_) return out_of_memory;
  return 0;
}

uint32_t Chooser::choose_row_alone() {
  bool short_chains = strategy_ == mirnpng::filter::trial_row_short;
  sdefl::z_stream* s = &master_.s;
  uint32_t best = 5;
  uint32_t best_size = 0;
  for (uint32_t t = 0; t < 5; ++t) {
    if (short_chains)
      sdefl::deflateTune(s, 1, 8, 8, 24);
    else
      sdefl::deflateTune(s, 4, 32, 32, 25);
    s->next_out = trial_out_.get();
    s->avail_out = trial_cap_;
    int rc = feed(s, cand_[t] + 1, rb_, Z_FINISH, [](sdefl::z_stream* z, int f) { return sdefl::deflate(z, f); });
    if (rc != Z_STREAM_END) return 5;
    uint32_t size = s->total_out;
    sdefl::deflateReset(s);
    if (best == 5 || size < best_size) {
      best = t;
      best_size = size;
    }
  }
  return best;
}

uint32_t Chooser::start_running() {
  int level = strategy_ == mirnpng::filter::running_thorough ? 9 : 1;
  int strat = strategy_ == mirnpng::filter::running_thorough ? Z_FILTERED : Z_RLE;
  int rc = sdefl::deflateInit2_(&master_.s, level, 8, window_bits_for(uint64_t(height_) * (rb_ + 1)), 9, strat,
                             kZlibVersion, int(sizeof(sdefl::z_stream)));
  if (rc != Z_OK) return out_of_memory;
  master_.live = true;
  if (strategy_ == mirnpng::filter::running_rle_short)
    sdefl::deflateTune(&master_.s, 1, 8, 8, 24);
  else
    sdefl::deflateTune(&master_.s, 4, 32, 32, 25);
  if (sdefl::deflateCopy(&scratch_.s, &master_.s, 1) != Z_OK) return out_of_memory;
  scratch_.live = true;
  return 0;
}

uint32_t Chooser::choose_running() {
  auto measure = [](sdefl::z_stream* z, int f) { return sdefl::deflate_measure(z, f); };
  uint32_t base = master_.s.total_out;
  uint32_t best = 5;
  uint32_t best_size = 0;
  for (int t = 4; t >= 0; --t) {
    if (sdefl::deflateCopy(&scratch_.s, &master_.s, 0) != Z_OK) return 5;
    scratch_.s.next_out = sink_;
    scratch_.s.avail_out = sizeof(sink_);
    int rc = feed(&scratch_.s, cand_[t], rb_ + 1, Z_FINISH, measure);
    if (rc != Z_STREAM_END) return 5;
    // Sizes relative to the stream so far, so a 32-bit count that wraps still compares right.
    uint32_t size = scratch_.s.total_out - base;
    if (best == 5 || size < best_size) {
      best = uint32_t(t);
      best_size = size;
    }
  }
  master_.s.next_out = sink_;
  master_.s.avail_out = sizeof(sink_);
  int rc = feed(&master_.s, cand_[best], rb_ + 1, Z_NO_FLUSH, measure);
  if (rc != Z_OK) return 5;
  return best;
}

}  // namespace

void mirnpng_filter_row(unsigned char* out, const unsigned char* row, const unsigned char* prev, size_t n,
                        size_t bpp, uint32_t type) {
  size_t lead = bpp < n ? bpp : n;
  switch (type) {
    case 0:
      std::memcpy(out, row, n);
      break;
    case 1:
      std::memcpy(out, row, lead);
      for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(row[i] - row[i - bpp]);
      break;
    case 2:
      if (prev) {
        for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)(row[i] - prev[i]);
      } else {
        std::memcpy(out, row, n);
      }
      break;
    case 3:
      if (prev) {
        for (size_t i = 0; i < lead; ++i) out[i] = (unsigned char)(row[i] - (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      } else {
        std::memcpy(out, row, lead);
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(row[i] - (row[i - bpp] >> 1));
      }
      break;
    case 4:
      if (prev) {
        for (size_t i = 0; i < lead; ++i) out[i] = (unsigned char)(row[i] - prev[i]);
        for (size_t i = bpp; i < n; ++i)
          out[i] = (unsigned char)(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
      } else {
        std::memcpy(out, row, lead);
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(row[i] - row[i - bpp]);
      }
      break;
    default:
      break;
  }
}

void mirnpng_predict_transparent_pixels(unsigned char* row, const unsigned char* prev, size_t row_bytes,
                                        uint32_t type) {
  if (type == 2) {
    for (size_t i = 0; i + 4 <= row_bytes; i += 4) {
      if (row[i + 3] != 0) continue;
      if (prev) {
        row[i] = prev[i];
        row[i + 1] = prev[i + 1];
        row[i + 2] = prev[i + 2];
      } else {
        std::memset(row + i, 0, 4);
      }
    }
  } else if (type == 3) {
    for (size_t i = 0; i + 4 <= row_bytes; i += 4) {
      if (row[i + 3] != 0) continue;
      for (size_t c = 0; c < 3; ++c) {
        unsigned left = i ? row[i - 4 + c] : 0;
        unsigned above = prev ? prev[i + c] : 0;
        row[i + c] = (unsigned char)((left + above) >> 1);
      }
    }
  }
}

uint32_t mirnpng_filter_scanlines(unsigned char* out, const unsigned char* in, uint32_t width, uint32_t height,
                                  const MirnPNGColorMode* mode, const MirnPNGEncoderSettings* settings) {
  if (mode->colour_type > 6) return bad_colour_type;
  uint32_t bits = mirnpng_bits_per_pixel(mode);
  if (bits == 0) return bad_colour_type;
  uint32_t strategy = settings->filter_strategy;
  if (strategy >= mirnpng::filter::count) return bad_filter_strategy;
  const size_t rb = (size_t(width) * bits + 7) / 8;
  const size_t bpp = (bits + 7) / 8;
  if (width == 0 || height == 0) return 0;

  if (strategy <= mirnpng::filter::paeth || strategy == mirnpng::filter::predefined) {
    const unsigned char* list = settings->row_filter_list;
    if (strategy == mirnpng::filter::predefined) {
      // An absent list or a type outside 0..4 would write a row the decoder must refuse.
      if (!list) return bad_filter_strategy;
      for (uint32_t y = 0; y < height; ++y)
        if (list[y] > 4) return bad_filter_strategy;
    }
    const unsigned char* prev = nullptr;
    for (uint32_t y = 0; y < height; ++y) {
      const unsigned char* row = in + size_t(y) * rb;
      unsigned char* o = out + size_t(y) * (rb + 1);
      uint32_t t = strategy == mirnpng::filter::predefined ? list[y] : strategy;
      o[0] = (unsigned char)t;
      mirnpng_filter_row(o + 1, row, prev, rb, bpp, t);
      prev = row;
    }
    return 0;
  }

  bool predict = settings->prepare_transparent && mode->colour_type == 6 && mode->bit_depth == 8 &&
                 !mode->key_present;
  Chooser chooser(out, in, height, rb, bpp, strategy, predict);
  return chooser.run();
}
