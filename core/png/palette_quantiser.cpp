#include "core/png/palette_quantiser.h"

#include <emmintrin.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int kLevels = 7;          // cells of side 4 to 256
constexpr int kBuckets = 16384;     // priority >> 4 per bucket
constexpr int32_t kMaxDistance = 4 * 255 * 255;
constexpr uint32_t kNoColour = UINT32_MAX;

// round(sqrt(0.2 x d)) for every squared distance the weighted space allows.
const uint8_t* scaled_table() {
  static uint8_t table[kMaxDistance + 1];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int32_t d = 0; d <= kMaxDistance; ++d) table[d] = uint8_t(std::sqrt(0.2 * double(d)) + 0.5);
  });
  return table;
}

// Spreads the 8 bits of a byte to every fourth bit of a 32-bit value.
constexpr uint32_t spread_bits(uint32_t v) {
  uint32_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (4 * b);
  return r;
}
struct spread_table_t {
  uint32_t v[256];
  constexpr spread_table_t() : v() {
    for (int i = 0; i < 256; ++i) v[i] = spread_bits(uint32_t(i));
  }
};
constexpr spread_table_t kSpread;

// Squared distance from a coordinate to the farthest corner of its level-k cell: the larger of
// (v AND m) and (NOT v AND m), squared, with m = 2^(k+2) - 1.
struct far_table_t {
  int32_t v[kLevels][256];
  constexpr far_table_t() : v() {
    for (int k = 0; k < kLevels; ++k) {
      const int m = (4 << k) - 1;
      for (int x = 0; x < 256; ++x) {
        const int a = x & m, b = ~x & m;
        const int f = a > b ? a : b;
        v[k][x] = f * f;
      }
    }
  }
};
constexpr far_table_t kFar;

// Single-precision halves-away rounding, as the weights are defined.
struct weight_tables_t {
  uint8_t half[256];   // round(A x 0.5)
  uint8_t blue[256];   // round(0.45 x A)
  weight_tables_t() {
    for (int a = 0; a < 256; ++a) {
      half[a] = uint8_t(std::round(float(a) * 0.5f));
      blue[a] = uint8_t(std::round(0.45f * float(a)));
    }
  }
};
const weight_tables_t& weight_tables() {
  static const weight_tables_t t;  // thread-safe static initialisation
  return t;
}

float budget_weight(uint8_t quality, bool animated) {
  if (quality < 50) {
    if (!animated) return 2.2f;
    if (quality < 35) return 1.4f;
    if (quality < 40) return 1.5f;
    if (quality < 45) return 1.6f;
    return 1.7f;
  }
  static const float above[9] = {2.2f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f, 5.9f};
  return above[(quality - 50) / 5];
}

// Key -> colour number, numbers given in order of first appearance. Open addressing, linear
// probing, one flat table.
class colour_index {
 public:
  colour_index() { resize(4096); }
  // The number of `key`, or kNoColour after inserting it with number `next`.
  uint32_t find_or_insert(uint32_t key, uint32_t next) {
    size_t i = slot(key);
    while (values_[i] != kNoColour) {
      if (keys_[i] == key) return values_[i];
      i = (i + 1) & mask_;
    }
    keys_[i] = key;
    values_[i] = next;
    if (++count_ * 2 > values_.size()) resize(values_.size() * 2);
    return kNoColour;
  }

 private:
  std::vector<uint32_t> keys_, values_;
  size_t mask_ = 0, count_ = 0;
  int shift_ = 0;

  size_t slot(uint32_t key) const { return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_); }
  void resize(size_t capacity) {
    std::vector<uint32_t> old_keys, old_values;
    old_keys.swap(keys_);
    old_values.swap(values_);
    keys_.assign(capacity, 0);
    values_.assign(capacity, kNoColour);
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
    for (size_t j = 0; j < old_values.size(); ++j) {
      if (old_values[j] == kNoColour) continue;
      size_t i = slot(old_keys[j]);
      while (values_[i] != kNoColour) i = (i + 1) & mask_;
      keys_[i] = old_keys[j];
      values_[i] = old_values[j];
    }
  }
};

// Everything one quantisation works on; all flat arrays indexed by colour number.
struct quantiser {
  size_t n = 0;                         // distinct colours
  std::vector<uint32_t> rgba;           // R, G, B, A bytes as found
  std::vector<uint8_t> wr, wg, wb, wa;  // weighted coordinates
  std::vector<uint32_t> counts;
  std::vector<int32_t> best;            // squared distance to the nearest slot
  std::vector<uint8_t> nearest;         // that slot
  std::vector<uint8_t> chosen;
  std::vector<uint32_t> ring;           // kLevels per colour: pixels of the ring around it
  std::vector<uint32_t> pixel_colour;   // colour number of every pixel
  uint32_t slots[256];
  uint32_t slot_count = 0;
  int64_t total_error = 0;

  void scan(const unsigned char* pixels, uint64_t w);
  void add(uint32_t c) {
    chosen[c] = 1;
    quant_add_centre(wr.data(), wg.data(), wb.data(), wa.data(), counts.data(), c, slot_count, n, best.data(),
                     nearest.data(), slots, &total_error);
    ++slot_count;
  }
  void first_choice(uint64_t w, uint32_t limit);
  void density_pass();
  // The error a colour would remove as a slot: its own pixels at its present distance Z, and
  // the pixels of every ring whose cell lies wholly within Z of it, at Z less the cell's reach.
  int64_t priority(uint32_t j, const uint8_t* scaled) const {
    const int32_t z = scaled[best[j]];
    int64_t p = int64_t(counts[j]) * z;
    const uint32_t* rc = &ring[size_t(j) * kLevels];
    for (int k = 0; k < kLevels; ++k) {
      // Distance to the farthest corner of the level-k cell; it grows with k.
      const int32_t r = scaled[kFar.v[k][wr[j]] + kFar.v[k][wg[j]] + kFar.v[k][wb[j]] + kFar.v[k][wa[j]]];
      if (r >= z) break;
      p += int64_t(z - r) * rc[k];
    }
    return p;
  }
  void choose(uint64_t w, uint32_t limit, int64_t budget);
};

void quantiser::scan(const unsigned char* pixels, uint64_t w) {
  const weight_tables_t& wt = weight_tables();
  colour_index index;
  pixel_colour.resize(w);
  uint32_t prev_key = 0, prev_colour = kNoColour;
  for (uint64_t i = 0; i < w; ++i) {
    const unsigned char* p = pixels + 4 * i;
    const uint32_t a = p[3];
    const uint32_t key = a ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | a) : 0;
    uint32_t c;
    if (key == prev_key && prev_colour != kNoColour) {
      c = prev_colour;
    } else {
      c = index.find_or_insert(key, uint32_t(n));
      if (c == kNoColour) {
        c = uint32_t(n++);
        uint32_t bytes;
        std::memcpy(&bytes, p, 4);
        rgba.push_back(bytes);
        wr.push_back(uint8_t((wt.half[a] * p[0]) >> 8));
        wg.push_back(uint8_t((a * p[1]) >> 8));
        wb.push_back(uint8_t((wt.blue[a] * p[2]) >> 8));
        wa.push_back(uint8_t(a));
        counts.push_back(0);
      }
      prev_key = key;
      prev_colour = c;
    }
    pixel_colour[i] = c;
    ++counts[c];
  }
}

void quantiser::first_choice(uint64_t w, uint32_t limit) {
  const uint64_t threshold = n > 256 ? 4 * w / limit : n;
  // Never more slots than asked: with few colours more than `limit` of them can qualify.
  for (uint32_t c = 0; c < n && slot_count < limit; ++c)
    if (counts[c] > threshold) add(c);
  if (slot_count == 0) {
    uint32_t top = 0;
    for (uint32_t c = 1; c < n; ++c)
      if (counts[c] > counts[top]) top = c;
    add(top);
  }
}

// Pixel counts of the not-chosen colours around each of them, ring by ring outwards through the
// seven nested cells of the Morton grid. Colours of one cell are neighbours in Morton order at
// every level, so one sort gives every level's cell totals as runs.
void quantiser::density_pass() {
  std::vector<uint64_t> order, tmp;
  order.reserve(n);
  for (uint32_t c = 0; c < n; ++c) {
    if (chosen[c]) continue;
    const uint32_t code = kSpread.v[wr[c]] << 3 | kSpread.v[wg[c]] << 2 | kSpread.v[wb[c]] << 1 | kSpread.v[wa[c]];
    order.push_back(uint64_t(code >> 8) << 32 | c);  // level-0 cell key above the colour number
  }
  const size_t m = order.size();
  tmp.resize(m);
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = 32 + 8 * pass;
    size_t start[257] = {};
    for (uint64_t v : order) ++start[((v >> shift) & 255) + 1];
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (uint64_t v : order) tmp[start[(v >> shift) & 255]++] = v;
    order.swap(tmp);
  }
  tmp = std::vector<uint64_t>();

  // Each colour's cell total at every level first, then the rings as differences of them.
  ring.assign(n * kLevels, 0);
  for (int k = 0; k < kLevels; ++k) {
    const int shift = 32 + 4 * k;
    for (size_t p = 0; p < m;) {
      const uint64_t cell = order[p] >> shift;
      size_t e = p;
      uint64_t total = 0;
      while (e < m && (order[e] >> shift) == cell) total += counts[uint32_t(order[e++])];
      for (; p < e; ++p) ring[size_t(uint32_t(order[p])) * kLevels + k] = uint32_t(total);
    }
  }
  for (size_t p = 0; p < m; ++p) {
    const uint32_t c = uint32_t(order[p]);
    uint32_t* r = &ring[size_t(c) * kLevels];
    for (int k = kLevels - 1; k > 0; --k) r[k] -= r[k - 1];
    r[0] -= counts[c];
  }
}

// Greedy choice through a bucket queue. A colour's priority only falls as slots are added, so
// it is recomputed only when it reaches the top and then moved down or taken.
void quantiser::choose(uint64_t w, uint32_t limit, int64_t budget) {
  const uint8_t* scaled = scaled_table();
  std::vector<uint32_t> head(kBuckets, kNoColour), next(n, kNoColour);  // one stack per bucket
  auto bucket_of = [](int64_t p) { return int(p >> 4 < kBuckets - 1 ? p >> 4 : kBuckets - 1); };
  int top = -1;
  for (uint32_t j = 0; j < n; ++j) {
    if (chosen[j]) continue;
    const int b = bucket_of(priority(j, scaled));
    next[j] = head[b];
    head[b] = j;
    if (b > top) top = b;
  }
  if (top < 0) return;

  const double slack_limit = w > 5139999 ? 256.0 : w < 200000 ? 10.0 : double(w / 20000);
  double slack = 0.0;
  while (slot_count < limit) {
    if (total_error < budget) {
      const int64_t under = budget - total_error;
      slack += double(under < budget ? under : budget);
      if (slack >= slack_limit * double(budget)) break;
    }
    const uint32_t j = head[top];
    head[top] = next[j];
    const int b = bucket_of(priority(j, scaled));
    if (b < top) {
      next[j] = head[b];
      head[b] = j;
    } else {
      add(j);
    }
    while (head[top] == kNoColour)
      if (--top < 0) return;
  }
}

}  // namespace

void quant_add_centre(const uint8_t* wr, const uint8_t* wg, const uint8_t* wb, const uint8_t* wa,
                      const uint32_t* counts, uint32_t c, uint32_t k, size_t colour_count, int32_t* best_distance,
                      uint8_t* nearest_slot, uint32_t* slots, int64_t* total_error) {
  slots[k] = c;
  nearest_slot[c] = uint8_t(k);
  int64_t err = *total_error - int64_t(counts[c]) * best_distance[c];
  best_distance[c] = 0;

  // Eight colours a step: 16-bit differences, pairs squared and summed by madd, and the error
  // removed (count x distance drop, 64-bit) summed with unsigned 32 x 32 products.
  const __m128i zero = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi16(wr[c]), cg = _mm_set1_epi16(wg[c]);
  const __m128i cb = _mm_set1_epi16(wb[c]), ca = _mm_set1_epi16(wa[c]);
  __m128i removed = _mm_setzero_si128();  // two 64-bit lanes
  size_t i = 0;
  for (; i + 8 <= colour_count; i += 8) {
    auto load = [&](const uint8_t* p, __m128i centre) {
      const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)), zero);
      return _mm_sub_epi16(v, centre);
    };
    const __m128i dr = load(wr, cr), dg = load(wg, cg), db = load(wb, cb), da = load(wa, ca);
    const __m128i d_lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(dr, dg), _mm_unpacklo_epi16(dr, dg)),
                                       _mm_madd_epi16(_mm_unpacklo_epi16(db, da), _mm_unpacklo_epi16(db, da)));
    const __m128i d_hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(dr, dg), _mm_unpackhi_epi16(dr, dg)),
                                       _mm_madd_epi16(_mm_unpackhi_epi16(db, da), _mm_unpackhi_epi16(db, da)));
    __m128i* bd = reinterpret_cast<__m128i*>(best_distance + i);
    const __m128i b_lo = _mm_loadu_si128(bd), b_hi = _mm_loadu_si128(bd + 1);
    const __m128i m_lo = _mm_cmpgt_epi32(b_lo, d_lo), m_hi = _mm_cmpgt_epi32(b_hi, d_hi);
    const int mask = _mm_movemask_epi8(_mm_or_si128(m_lo, m_hi));
    if (!mask) continue;
    const __m128i drop_lo = _mm_and_si128(_mm_sub_epi32(b_lo, d_lo), m_lo);
    const __m128i drop_hi = _mm_and_si128(_mm_sub_epi32(b_hi, d_hi), m_hi);
    _mm_storeu_si128(bd, _mm_sub_epi32(b_lo, drop_lo));
    _mm_storeu_si128(bd + 1, _mm_sub_epi32(b_hi, drop_hi));
    const __m128i* cn = reinterpret_cast<const __m128i*>(counts + i);
    const __m128i n_lo = _mm_loadu_si128(cn), n_hi = _mm_loadu_si128(cn + 1);
    removed = _mm_add_epi64(removed, _mm_mul_epu32(drop_lo, n_lo));
    removed = _mm_add_epi64(removed, _mm_mul_epu32(_mm_srli_epi64(drop_lo, 32), _mm_srli_epi64(n_lo, 32)));
    removed = _mm_add_epi64(removed, _mm_mul_epu32(drop_hi, n_hi));
    removed = _mm_add_epi64(removed, _mm_mul_epu32(_mm_srli_epi64(drop_hi, 32), _mm_srli_epi64(n_hi, 32)));
    const int lanes = _mm_movemask_ps(_mm_castsi128_ps(m_lo)) | _mm_movemask_ps(_mm_castsi128_ps(m_hi)) << 4;
    for (int l = 0; l < 8; ++l)
      if (lanes >> l & 1) nearest_slot[i + l] = uint8_t(k);
  }
  uint64_t lanes[2];
  std::memcpy(lanes, &removed, 16);
  err -= int64_t(lanes[0] + lanes[1]);
  const int32_t r = wr[c], g = wg[c], b = wb[c], a = wa[c];
  for (; i < colour_count; ++i) {
    const int32_t x = wr[i] - r, y = wg[i] - g, z = wb[i] - b, t = wa[i] - a;
    const int32_t d = x * x + y * y + z * z + t * t;
    if (d < best_distance[i]) {
      err += int64_t(d - best_distance[i]) * counts[i];
      best_distance[i] = d;
      nearest_slot[i] = uint8_t(k);
    }
  }
  *total_error = err;
}

int quantize_to_palette(const unsigned char* pixels, unsigned char* indices, unsigned char* palette,
                        uint32_t width, uint32_t height, uint16_t palette_size, uint8_t quality,
                        uint8_t animated, uint8_t trial) {
  const uint64_t w = uint64_t(width) * height;
  if (w == 0) return 0;
  // Colour numbers and pixel counts are 32-bit.
  if (w > UINT32_MAX) throw std::bad_alloc();
  // The palette holds 1 to 256 entries; 0 would divide by zero in the first choice.
  const uint32_t limit = palette_size == 0 ? 1 : palette_size > 256 ? 256 : palette_size;

  quantiser q;
  q.scan(pixels, w);
  const size_t n = q.n;
  q.best.assign(n, INT32_MAX);
  q.nearest.assign(n, 0);
  q.chosen.assign(n, 0);
  // An image with room for every colour keeps them all (no error budget stops the choice), so
  // quantising a palette's own output changes nothing.
  const int64_t budget =
      (quality >= 95 || n <= limit) ? 0 : int64_t(float(w) / budget_weight(quality, animated != 0));

  q.first_choice(w, limit);
  q.density_pass();
  q.total_error = 0;
  for (size_t c = 0; c < n; ++c) q.total_error += int64_t(q.counts[c]) * q.best[c];
  q.choose(w, limit, budget);

  if (trial) return int(q.slot_count);
  for (uint32_t k = 0; k < q.slot_count; ++k) std::memcpy(palette + 4 * k, &q.rgba[q.slots[k]], 4);
  const uint8_t* nearest = q.nearest.data();
  const uint32_t* pc = q.pixel_colour.data();
  for (uint64_t i = 0; i < w; ++i) indices[i] = nearest[pc[i]];
  return int(4 * q.slot_count);
}

void choose_palette_size(file_flags* ff) {
  if (ff->mode != 3 || ff->resize_target == 0) return;
  const double p = std::round(double(ff->colour_count) * 1.6);
  const uint8_t q = ff->quality;
  if (p < 48) {
    uint16_t size = 48;
    if (q >= 95) size = 256;
    else if (q >= 90) size = 208;
    else if (q >= 85) size = 168;
    else if (q >= 80) size = 128;
    else if (q >= 75) size = 88;
    ff->palette_size = size;
  } else if (p <= 256) {
    ff->palette_size = q >= 95 ? 256 : uint16_t(p);
  } else {
    ff->palette_size = 256;
  }
}

int quant_step_for_count(uint32_t n) {
  if (n <= 1) return 1023;
  if (n <= 1024) return int(1024 / n - 1);
  return 0;
}

void quantize_in_place(unsigned char* pixels, file_flags* ff) {
  choose_palette_size(ff);
  const uint64_t w = uint64_t(ff->width) * ff->height;
  unsigned char palette[1024];
  std::vector<unsigned char> indices(size_t(w), 0);
  quantize_to_palette(pixels, indices.data(), palette, ff->width, ff->height, ff->palette_size, ff->quality,
                      ff->animated, 0);
  for (uint64_t i = 0; i < w; ++i) {
    unsigned char* p = pixels + 4 * i;
    std::memcpy(p, palette + 4 * indices[i], 4);
    if (p[3] == 0) p[0] = p[1] = p[2] = 0;
  }
}
