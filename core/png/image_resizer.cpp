#include "core/png/image_resizer.h"
#include "core/png/image_resizer_testing.h"

#include <emmintrin.h>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

// The kernels use SSE2 only, which every x86_64 processor has: one fixed order of float
// operations gives the same bytes on every machine.

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;
constexpr int kFractionSteps = 1000;

// Round-to-nearest for the whole call, the caller's setting back on every way out. The float to
// byte conversion depends on it, and the passes should not depend on the caller's mode either.
class NearestRounding {
 public:
  NearestRounding() : mode_(std::fegetround()), csr_(_mm_getcsr()) {
    changed_ = mode_ != FE_TONEAREST || (csr_ & kCsrRounding) != 0;
    if (changed_) std::fesetround(FE_TONEAREST);
  }
  ~NearestRounding() {
    if (!changed_) return;
    std::fesetround(mode_);
    _mm_setcsr((_mm_getcsr() & ~kCsrRounding) | (csr_ & kCsrRounding));
  }
  NearestRounding(const NearestRounding&) = delete;
  NearestRounding& operator=(const NearestRounding&) = delete;

 private:
  static constexpr unsigned kCsrRounding = 0x6000;
  int mode_;
  unsigned csr_;
  bool changed_ = false;
};

[[noreturn]] void too_large() { throw std::bad_array_new_length(); }

thread_local int allocations_until_failure = -1;

// Dot products of one filter (replicated per element, padded to whole vectors) with the samples
// from s, one result per element. `vecs` is filter_stride / 4.
template <int E>
inline void dot(const float* w, const float* s, int vecs, float* out);

template <>
inline void dot<4>(const float* w, const float* s, int vecs, float* out) {
  // One tap per vector; tap counts are even.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
  for (int v = 0; v < vecs; v += 2) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(w + 4 * v), _mm_loadu_ps(s + 4 * v)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(w + 4 * v + 4), _mm_loadu_ps(s + 4 * v + 4)));
  }
  _mm_storeu_ps(out, _mm_add_ps(a0, a1));
}

template <int E>
inline __m128 dot_pairs(const float* w, const float* s, int vecs) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
  int v = 0;
  for (; v + 2 <= vecs; v += 2) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(w + 4 * v), _mm_loadu_ps(s + 4 * v)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(w + 4 * v + 4), _mm_loadu_ps(s + 4 * v + 4)));
  }
  if (v < vecs) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(w + 4 * v), _mm_loadu_ps(s + 4 * v)));
  const __m128 a = _mm_add_ps(a0, a1);
  return _mm_add_ps(a, _mm_movehl_ps(a, a));  // lanes 0, 1: (l0 + l2, l1 + l3)
}

template <>
inline void dot<2>(const float* w, const float* s, int vecs, float* out) {
  float l[4];
  _mm_storeu_ps(l, dot_pairs<2>(w, s, vecs));
  out[0] = l[0];
  out[1] = l[1];
}

template <>
inline void dot<1>(const float* w, const float* s, int vecs, float* out) {
  float l[4];
  _mm_storeu_ps(l, dot_pairs<1>(w, s, vecs));
  out[0] = l[0] + l[1];
}

template <>
inline void dot<3>(const float* w, const float* s, int vecs, float* out) {
  // Float m of the filter belongs to element m mod 3, so vector v holds the elements
  // (v, v+1, v+2, v) mod 3 in its lanes: one accumulator per v mod 3.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps();
  int v = 0;
  for (; v + 3 <= vecs; v += 3) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(w + 4 * v), _mm_loadu_ps(s + 4 * v)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(w + 4 * v + 4), _mm_loadu_ps(s + 4 * v + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(w + 4 * v + 8), _mm_loadu_ps(s + 4 * v + 8)));
  }
  if (v < vecs) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(w + 4 * v), _mm_loadu_ps(s + 4 * v)));
  if (v + 1 < vecs)
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(w + 4 * v + 4), _mm_loadu_ps(s + 4 * v + 4)));
  float p[4], q[4], r[4];
  _mm_storeu_ps(p, a0);
  _mm_storeu_ps(q, a1);
  _mm_storeu_ps(r, a2);
  out[0] = ((p[0] + p[3]) + q[2]) + r[1];
  out[1] = ((p[1] + q[0]) + q[3]) + r[2];
  out[2] = ((p[2] + q[1]) + r[0]) + r[3];
}

// Four values at a time: clamped, rounded to nearest with ties to even. The rest of the row:
// halves rounded up.
void to_bytes(const float* in, size_t n, unsigned char* out) {
  const size_t n4 = n & ~size_t(3);
  const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f);
  size_t i = 0;
  for (; i < n4; i += 4) {
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), lo), hi);
    __m128i q = _mm_cvtps_epi32(v);
    q = _mm_packs_epi32(q, q);
    q = _mm_packus_epi16(q, q);
    const int32_t b = _mm_cvtsi128_si32(q);
    std::memcpy(out + i, &b, 4);
  }
  for (; i < n; ++i) {
    const float v = in[i];
    if (!(v >= 0.5f))
      out[i] = 0;
    else if (v >= 255.0f)
      out[i] = 255;
    else
      out[i] = static_cast<unsigned char>(static_cast<int>(v + 0.5f));
  }
}

// Columns are gathered four at a time: one read of each source row serves four columns.
constexpr int kGatherColumns = 4;

// Columns x .. x + count - 1 into lines `line_stride` floats apart.
template <int E>
inline void gather_columns(const unsigned char* const* rows, size_t n, size_t x, int count,
                           float* line, size_t line_stride) {
  const size_t at = x * E;
  if (E == 4 && count == kGatherColumns) {
    const __m128i zero = _mm_setzero_si128();
    float* l0 = line;
    float* l1 = line + line_stride;
    float* l2 = line + 2 * line_stride;
    float* l3 = line + 3 * line_stride;
    for (size_t i = 0; i < n; ++i) {
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + at));
      const __m128i lo = _mm_unpacklo_epi8(q, zero), hi = _mm_unpackhi_epi8(q, zero);
      _mm_store_ps(l0 + 4 * i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
      _mm_store_ps(l1 + 4 * i, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
      _mm_store_ps(l2 + 4 * i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
      _mm_store_ps(l3 + 4 * i, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
  } else if (E == 3 && count == kGatherColumns) {
    // 12 bytes, exactly, as floats A = (r0 g0 b0 r1), B = (g1 b1 r2 g2), C = (b2 r3 g3 b3). Each
    // column is stored four floats wide; the fourth lands where the next sample goes, or in the
    // line's slack after the last.
    const __m128i zero = _mm_setzero_si128();
    float* l0 = line;
    float* l1 = line + line_stride;
    float* l2 = line + 2 * line_stride;
    float* l3 = line + 3 * line_stride;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* p = rows[i] + at;
      int32_t tail;
      std::memcpy(&tail, p + 8, 4);
      const __m128i q = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                           _mm_cvtsi32_si128(tail));
      const __m128i lo = _mm_unpacklo_epi8(q, zero), hi = _mm_unpackhi_epi8(q, zero);
      const __m128 a = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
      const __m128 b = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
      const __m128 c = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
      const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 3));  // r1 r1 g1 b1
      _mm_storeu_ps(l0 + 3 * i, a);
      _mm_storeu_ps(l1 + 3 * i, _mm_shuffle_ps(ab, ab, _MM_SHUFFLE(3, 3, 2, 0)));
      _mm_storeu_ps(l2 + 3 * i, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 3, 2)));
      _mm_storeu_ps(l3 + 3 * i, _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 2, 1)));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* p = rows[i] + at;
      for (int g = 0; g < count; ++g)
        for (int c = 0; c < E; ++c) line[size_t(g) * line_stride + i * E + c] = p[g * E + c];
    }
  }
}

template <int E>
void vertical_kernel(const ResizePositions& vp, const unsigned char* const* band_rows, int r0,
                     int r1, int m0, size_t n, int sw, int vecs, size_t row_floats, uint32_t hpad,
                     float* line, size_t line_stride, float* work) {
  for (int x = 0; x < sw; x += kGatherColumns) {
    const int count = std::min(kGatherColumns, sw - x);
    gather_columns<E>(band_rows, n, size_t(x), count, line, line_stride);
    for (int g = 0; g < count; ++g) {
      const float* column = line + size_t(g) * line_stride;
      float* out = work + (size_t(hpad) + size_t(x + g)) * E;
      for (int r = r0; r < r1; ++r) {
        const ResizeEntry& en = vp.entries[size_t(r)];
        dot<E>(en.filter, column + size_t(en.first - m0) * E, vecs, out + size_t(r) * row_floats);
      }
    }
  }
}

template <int E>
void horizontal_kernel(const ResizePositions& hp, const float* row, int dw, int vecs, float* line) {
  for (int x = 0; x < dw; ++x) {
    const ResizeEntry& en = hp.entries[size_t(x)];
    dot<E>(en.filter, row + size_t(en.first) * E, vecs, line + size_t(x) * E);
  }
}

// Scale and offset of one axis from the arguments; false when they cannot be used.
bool axis_scale(double s, double o, int source, int dest, double* k, double* offset) {
  if (s == 0) {
    *k = double(source) / double(dest);
    *offset = o + (*k - 1) / 2;
  } else if (s > 0) {
    *k = s;
    *offset = o + (*k - 1) / 2;
  } else {
    *k = -s;
    *offset = o;
  }
  return std::isfinite(*k) && *k > 0 && std::isfinite(*offset);
}

}  // namespace

void image_resizer_fail_allocation_after(int n) { allocations_until_failure = n; }

void ResizeFloats::reserve(size_t count) {
  if (count <= capacity_ && data_) return;
  storage_.reset();
  data_ = nullptr;
  capacity_ = 0;
  if (count > (SIZE_MAX / sizeof(float)) - 32) too_large();
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) throw std::bad_alloc();
  // Four floats of alignment slack and 16 readable zero floats after the last one.
  storage_.reset(new float[count + 20]());
  const uintptr_t a = reinterpret_cast<uintptr_t>(storage_.get());
  data_ = storage_.get() + ((16 - (a & 15)) & 15) / sizeof(float);
  capacity_ = count;
}

bool ResizeFilterBank::build(double k, int element_count, int hint) {
  filters_hint = hint;
  if (lobes == kLobes && scale == k && scale_elements == element_count) return false;
  // Left invalid until complete, so a failed allocation forces a rebuild next time.
  lobes = 0;
  double half;
  if (k > 1) {
    inverse_scale = 1.0 / k;
    kernel_freq = kPi / k;
    window_freq = kPi / (kLobes * k);
    radius = kLobes * k;
    half = std::ceil(kLobes * k);
  } else {
    inverse_scale = 1.0;
    kernel_freq = kPi;
    window_freq = kPi / kLobes;
    radius = kLobes;
    half = kLobes;
  }
  // A filter must fit an int count of floats.
  if (!(half <= double((INT_MAX - 8) / (2 * element_count)))) too_large();
  half_taps = int(half);
  tap_count = 2 * half_taps;
  fraction_steps = kFractionSteps;
  elements = element_count;
  filter_stride = (tap_count * elements + 3) & ~3;
  slot_cache.assign(kSlots, nullptr);
  block_index = 0;
  block_fill = 0;
  block_capacity = 0;
  stored_filters = 0;
  scale = k;
  scale_elements = element_count;
  lobes = kLobes;
  ++generation;
  return true;
}

const float* ResizeFilterBank::filter_for_slot(int slot) {
  if (const float* f = slot_cache[size_t(slot)]) return f;
  if (block_fill == block_capacity) {
    const int next = block_capacity == 0 ? 0 : block_index + 1;
    const int remaining = filters_hint - stored_filters;
    const int want = remaining > 0 ? std::min(remaining, kFiltersPerBlock) : 16;
    if (blocks.size() <= size_t(next)) blocks.resize(size_t(next) + 1);
    ResizeFloats& b = blocks[size_t(next)];
    b.reserve(size_t(want) * size_t(filter_stride));
    block_index = next;
    block_fill = 0;
    block_capacity = int(std::min<size_t>(kFiltersPerBlock, b.capacity() / size_t(filter_stride)));
  }
  float* out = blocks[size_t(block_index)].data() + size_t(block_fill) * size_t(filter_stride);
  compute_filter(slot, out);
  ++block_fill;
  ++stored_filters;
  slot_cache[size_t(slot)] = out;
  return out;
}

void ResizeFilterBank::compute_filter(int slot, float* out) const {
  const double f = double(slot) / fraction_steps;
  const int taps = tap_count;
  const double t0 = double(1 - half_taps) - f;
  // sin(x + a) = 2 cos(a) sin(x) - sin(x - a), once for the kernel and once for the window.
  const double kc = 2 * std::cos(kernel_freq), wc = 2 * std::cos(window_freq);
  double ks = std::sin(kernel_freq * t0), ks_prev = std::sin(kernel_freq * (t0 - 1));
  double ws = std::sin(window_freq * t0), ws_prev = std::sin(window_freq * (t0 - 1));
  const double tiny = std::ldexp(1.0, -42);
  // The taps go first into the tail of the filter's space, then replicated to the front.
  float* w = out + (filter_stride - taps);
  double sum = 0;
  for (int j = 0; j < taps; ++j) {
    const double t = t0 + j;
    const double v = std::fabs(t) < tiny ? kernel_freq * window_freq : ks * ws / (t * t);
    w[j] = float(v);
    const double kn = kc * ks - ks_prev, wn = wc * ws - ws_prev;
    ks_prev = ks;
    ks = kn;
    ws_prev = ws;
    ws = wn;
  }
  if (t0 < -radius) w[0] = 0;
  if (t0 + (taps - 1) > radius) w[taps - 1] = 0;
  for (int j = 0; j < taps; ++j) sum += w[j];
  const double inv = 1.0 / sum;
  for (int j = 0; j < taps; ++j) w[j] = float(double(w[j]) * inv);
  // Replicate per element, front to back: the copies of tap j end below the place of tap j + 1
  // at the tail, so no tap is overwritten before it is copied.
  for (int j = 0; j < taps; ++j) {
    const float v = w[j];
    for (int c = 0; c < elements; ++c) out[j * elements + c] = v;
  }
  for (int i = taps * elements; i < filter_stride; ++i) out[i] = 0;
}

void ResizePositions::update(int source, int dest, double off, ResizeFilterBank& b) {
  if (source_size == source && dest_size == dest && offset == off && bank == &b &&
      bank_generation == b.generation)
    return;
  source_size = 0;
  const int s = b.half_taps;
  const double k = b.scale;
  const double p_first = off, p_last = off + double(dest - 1) * k;
  // Positions beyond this leave no room for an int line index anyway.
  const double limit = double(INT_MAX) / 8;
  if (!(std::fabs(p_first) < limit && std::fabs(p_last) < limit)) too_large();
  const int64_t f_first = int64_t(std::floor(p_first)), f_last = int64_t(std::floor(p_last));
  const int64_t before = std::max<int64_t>(0, s - 1 - f_first);
  const int64_t after = std::max<int64_t>(0, f_last + s + 1 - source);
  // The padded line, in floats of up to four elements, must index as an int.
  if (int64_t(source) + before + after > int64_t(INT_MAX / 4 - 64)) too_large();
  if (entries.size() < size_t(dest)) entries.resize(size_t(dest));
  for (int i = 0; i < dest; ++i) {
    const double p = off + double(i) * k;
    const double fl = std::floor(p);
    int slot = int((p - fl) * kFractionSteps + 0.5);
    slot = std::clamp(slot, 0, kFractionSteps);
    ResizeEntry& en = entries[size_t(i)];
    en.first = int(before + int64_t(fl) + 1 - s);
    en.byte_offset = int64_t(en.first) * b.elements * int64_t(sizeof(float));
    en.filter = b.filter_for_slot(slot);
  }
  pad_before = uint32_t(before);
  pad_after = uint32_t(after);
  dest_size = dest;
  offset = off;
  bank = &b;
  bank_generation = b.generation;
  source_size = source;
}

bool ImageResizer::prepare(int sw, int sh, int src_stride, int dw, int dh, int e, double h_scale,
                           double v_scale, double h_offset, double v_offset) {
  const NearestRounding rounding;  // the filters are computed here
  if (dw < 1 || dh < 1 || sw < 1 || sh < 1 || e < 1 || e > 4) return false;
  double kx, ox, ky, oy;
  if (!axis_scale(h_scale, h_offset, sw, dw, &kx, &ox)) return false;
  if (!axis_scale(v_scale, v_offset, sh, dh, &ky, &oy)) return false;
  const bool shared = kx == ky;
  const int v_hint = std::min<int64_t>(ResizeFilterBank::kSlots, int64_t(dh) + (shared ? dw : 0));
  vertical_bank.build(ky, e, v_hint);
  if (shared) {
    horizontal_ = &vertical_bank;
  } else {
    horizontal_bank.build(kx, e, std::min(ResizeFilterBank::kSlots, dw));
    horizontal_ = &horizontal_bank;
  }
  vertical_positions.update(sh, dh, oy, vertical_bank);
  horizontal_positions.update(sw, dw, ox, *horizontal_);

  row_floats_ = (size_t(sw) + horizontal_positions.pad_before + horizontal_positions.pad_after) * size_t(e);
  if (row_floats_ > SIZE_MAX / sizeof(float) / size_t(dh)) too_large();
  work_buffer.reserve(row_floats_ * size_t(dh));
  const size_t column =
      size_t(sh) + vertical_positions.pad_before + vertical_positions.pad_after;
  // Four gathered columns, each line 16-byte aligned and followed by readable floats.
  line_stride_ = (column * size_t(e) + 7) & ~size_t(3);
  line_buffer.reserve(std::max(kGatherColumns * line_stride_, size_t(dw) * size_t(e)));
  if (band_sources_.size() < column) band_sources_.resize(column);

  // Bands of destination rows whose source rows and intermediate rows take about 5.5 MB.
  const double stride = src_stride > 0 ? double(src_stride) : double(sw) * e;
  const double band = std::trunc(5500000.0 * dh / (4.0 * dh * double(row_floats_) + 1 + double(sh) * stride));
  band_rows_ = int(std::min(std::max(band, 16.0), double(dh)));
  return true;
}

void ImageResizer::resize(const unsigned char* src, int sw, int sh, int src_stride,
                          unsigned char* dst, int dw, int dh, int dst_stride, int e,
                          double h_scale, double v_scale, double h_offset, double v_offset) {
  const NearestRounding rounding;
  if (dw < 1 || dh < 1 || e < 1 || e > 4) return;
  const size_t out_stride = dst_stride > 0 ? size_t(dst_stride) : size_t(dw) * size_t(e);
  if (sw < 1 || sh < 1) {
    std::memset(dst, 0, out_stride * size_t(dh));
    return;
  }
  if (!prepare(sw, sh, src_stride, dw, dh, e, h_scale, v_scale, h_offset, v_offset)) return;
  const size_t in_stride = src_stride > 0 ? size_t(src_stride) : size_t(sw) * size_t(e);
  vertical_pass(src, sw, sh, in_stride, dh, e);
  horizontal_pass(dst, dw, dh, out_stride, e);
}

void ImageResizer::vertical_pass(const unsigned char* src, int sw, int sh, size_t src_stride,
                                 int dh, int e) {
  const ResizePositions& vp = vertical_positions;
  const uint32_t hpad = horizontal_positions.pad_before, hpad_after = horizontal_positions.pad_after;
  const int taps = vertical_bank.tap_count;
  const int vecs = vertical_bank.filter_stride / 4;
  float* const line = line_buffer.data();
  float* const work = work_buffer.data();
  const unsigned char** rows = band_sources_.data();
  const int64_t pad = vp.pad_before;

  for (int r0 = 0; r0 < dh; r0 += band_rows_) {
    const int r1 = std::min(dh, r0 + band_rows_);
    const int m0 = vp.entries[size_t(r0)].first;
    const int m1 = vp.entries[size_t(r1 - 1)].first + taps;
    const size_t n = size_t(m1 - m0);
    // Edge rows repeat beyond the image, so the gathering never tests bounds.
    for (int m = m0; m < m1; ++m) {
      const int64_t y = std::clamp<int64_t>(int64_t(m) - pad, 0, sh - 1);
      rows[m - m0] = src + size_t(y) * src_stride;
    }
    switch (e) {
      case 1: vertical_kernel<1>(vp, rows, r0, r1, m0, n, sw, vecs, row_floats_, hpad, line, line_stride_, work); break;
      case 2: vertical_kernel<2>(vp, rows, r0, r1, m0, n, sw, vecs, row_floats_, hpad, line, line_stride_, work); break;
      case 3: vertical_kernel<3>(vp, rows, r0, r1, m0, n, sw, vecs, row_floats_, hpad, line, line_stride_, work); break;
      default: vertical_kernel<4>(vp, rows, r0, r1, m0, n, sw, vecs, row_floats_, hpad, line, line_stride_, work); break;
    }
    // The horizontal padding of the band's rows, while they are still in cache.
    for (int r = r0; r < r1; ++r) {
      float* row = work + size_t(r) * row_floats_;
      const float* first = row + size_t(hpad) * e;
      for (uint32_t i = 0; i < hpad; ++i) std::memcpy(row + size_t(i) * e, first, sizeof(float) * e);
      const float* last = row + (size_t(hpad) + size_t(sw) - 1) * e;
      float* after = row + (size_t(hpad) + size_t(sw)) * e;
      for (uint32_t i = 0; i < hpad_after; ++i) std::memcpy(after + size_t(i) * e, last, sizeof(float) * e);
    }
  }
}

void ImageResizer::horizontal_pass(unsigned char* dst, int dw, int dh, size_t dst_stride, int e) {
  const ResizePositions& hp = horizontal_positions;
  const int vecs = horizontal_->filter_stride / 4;
  float* const line = line_buffer.data();
  const float* const work = work_buffer.data();
  const size_t n = size_t(dw) * size_t(e);
  for (int y = 0; y < dh; ++y) {
    const float* row = work + size_t(y) * row_floats_;
    switch (e) {
      case 1: horizontal_kernel<1>(hp, row, dw, vecs, line); break;
      case 2: horizontal_kernel<2>(hp, row, dw, vecs, line); break;
      case 3: horizontal_kernel<3>(hp, row, dw, vecs, line); break;
      default: horizontal_kernel<4>(hp, row, dw, vecs, line); break;
    }
    to_bytes(line, n, dst + size_t(y) * dst_stride);
  }
}
