// Rate-distortion refinements: per-coefficient adaptation of the quantisation matrices from the
// image's coefficient histograms, and trellis quantisation of a block's AC coefficients.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

#if TARNO_CPU_X86
#include <tmmintrin.h>
#endif

namespace jpegenc {

namespace {

inline int bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Weights of the step changes -7..7 in the fit of distortion and rate against the change.
constexpr int kWeights[15] = {1, 5, 16, 43, 94, 164, 228, 255, 228, 164, 94, 43, 16, 5, 1};

inline int weight(int d) { return d <= -8 || d >= 8 ? 0 : kWeights[d + 7]; }

}  // namespace

#if TARNO_CPU_X86
namespace {

// The bins of eight coefficients at once (magnitudes as unsigned, so that -32768 is 32768 as in
// the scalar form), with their coefficient's row of the histogram added; then one increment each.
__attribute__((target("ssse3"))) void accumulate_histogram_ssse3(const int16_t* blocks, uint32_t* hist,
                                                                int block_count) {
  alignas(16) uint16_t index[64];
  const __m128i cap = _mm_set1_epi16(128);
  const __m128i step = _mm_set1_epi16(8 * 129);
  for (int b = 0; b < block_count; ++b, blocks += 64) {
    __m128i row = _mm_setr_epi16(0, 129, 2 * 129, 3 * 129, 4 * 129, 5 * 129, 6 * 129, 7 * 129);
    for (int i = 0; i < 8; ++i, row = _mm_add_epi16(row, step)) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 8 * i));
      const __m128i bin = _mm_min_epi16(_mm_srli_epi16(_mm_abs_epi16(c), 2), cap);
      _mm_store_si128(reinterpret_cast<__m128i*>(index + 8 * i), _mm_add_epi16(bin, row));
    }
    for (int k = 0; k < 64; ++k) ++hist[index[k]];
  }
}

}  // namespace
#endif

void AccumulateHistogramC(const int16_t* blocks, uint32_t* hist, int block_count) {
#if TARNO_CPU_X86
  if (cpu::has(cpu::ssse3)) return accumulate_histogram_ssse3(blocks, hist, block_count);
#endif
  for (int b = 0; b < block_count; ++b, blocks += 64) {
    for (int k = 0; k < 64; ++k) {
      const int c = blocks[k];
      int bin = (c < 0 ? -c : c) >> 2;
      if (bin > 128) bin = 128;
      ++hist[k * 129 + bin];
    }
  }
}

uint32_t BlockDistortionC(const int16_t* coeffs, const QuantRecord& q) {
  uint32_t sum = 0;
  for (int k = 0; k < 64; ++k) {
    const int c = coeffs[k];
    const int a = c < 0 ? -c : c;
    const int level = quantize_level(a, q, k);
    const int e = (a >> 4) - q.matrix[k] * level;
    sum += static_cast<uint32_t>(e * e);
  }
  return sum;
}

void Encoder::ClearHistograms() { std::memset(coeff_hist, 0, sizeof(coeff_hist)); }

void Encoder::GatherHistograms() {
  ClearHistograms();
  const Kernels& kernels = GetKernels();
  int16_t* next = block_buffer;
  for (int my = 0; my < mb_rows; ++my) {
    for (int mx = 0; mx < mb_columns; ++mx) {
      int16_t* blocks = keep_all_blocks ? next : block_buffer;
      LoadMacroblock(mx, my, clipped(mx, my), blocks);
      kernels.fdct(blocks, blocks_per_mcu);
      for (int comp = 0; comp < component_count; ++comp) {
        kernels.histogram(blocks, &coeff_hist[quant_index[comp]][0][0], component_blocks[comp]);
        blocks += 64 * component_blocks[comp];
      }
      if (keep_all_blocks) next = blocks;
    }
  }
  blocks_loaded = keep_all_blocks;
}

void Encoder::AdaptQuantization() {
  if (component_count == 3) {
    AdaptOne(quant_index[1]);
    AdaptOne(quant_index[0]);
  } else {
    AdaptOne(quant_index[0]);
  }
}

void Encoder::AdaptOne(int t) {
  QuantRecord& rec = quant[t];
  int dmax = delta_limit[t];
  if (dmax > 12) dmax = 12;  // the candidate table ends at +12

  float rate[64][25];
  float dist[64][25];
  bool adapt[64] = {};
  double total_d = 0.0, total_r = 0.0;

  // The matrix's geometric mean step g (the 64th root through six square roots, which are
  // exact to the last bit on every machine; the product of 64 entries fits a double).
  double g = 1.0;
  for (int k = 0; k < 64; ++k) g *= rec.matrix[k];
  for (int i = 0; i < 6; ++i) g = std::sqrt(g);

  for (int k = 0; k < 64; ++k) {
    if (k == 0 || k == 1 || k == 8) continue;
    const uint32_t* hist = coeff_hist[t][k];
    int h = 0;
    double n = 0.0;
    for (int b = 0; b < 128; ++b) {
      if (hist[b]) {
        h = b + 1;
        n += hist[b];
      }
    }
    if (0.5 * h > n) continue;

    const int m = rec.matrix[k];
    const int lo = rec.floor_matrix[k];
    double sw = 0, swx = 0, swxx = 0, swd = 0, swdd = 0, swdx = 0, swr = 0, swrx = 0;
    for (int l = 0; l < 25; ++l) {
      const int qs = m + (l - 12);
      if (qs < lo || qs > 255 || qs < 1) {
        rate[k][l] = 0.0f;
        dist[k][l] = FLT_MAX;
        continue;
      }
      // Magnitudes are in the transform's 16x units (bin b holds |c| >> 2, v its middle), so
      // the step is 16 q' in the same units: the level rounds v / (16 q'), and the error is
      // measured against 16 q' level.
      const uint32_t e = (static_cast<uint32_t>(qs) + 65535) / static_cast<uint32_t>(qs);
      const int step16 = 16 * qs;
      double d = 0.0, r = 0.0;
      for (int b = 0; b < h; ++b) {
        const uint32_t count = hist[b];
        if (!count) continue;
        const int v = 4 * b + 2;
        const int level = static_cast<int>((e * static_cast<uint32_t>(v) + (1u << 19)) >> 20);
        // 64-bit products: the counts of a large image overflow 32 bits.
        if (level >= 1) {
          const int64_t diff = v - step16 * level;
          d += static_cast<double>(diff * diff * static_cast<int64_t>(count));
          r += static_cast<double>(static_cast<int64_t>(bit_length(static_cast<uint32_t>(level))) * count);
        } else {
          d += static_cast<double>(static_cast<int64_t>(v) * v * count);
        }
      }
      // Errors count in proportion to g / m. Plain squared error pulls every step towards one
      // common value (for the mean squared error the best steps are equal), undoing the
      // matrix's visual weighting; errors relative to the step itself, (g / m)^2, keep the
      // matrix as it is wherever coefficients are plentiful and give up most of the gain at
      // equal structural similarity. The square root of that weight keeps the matrix's shape
      // and most of the gain.
      d *= g / m;
      rate[k][l] = static_cast<float>(r);
      dist[k][l] = static_cast<float>(d);
      const int w = weight(l - 12);
      if (w > 0) {
        const double x = l - 12;
        sw += w;
        swx += w * x;
        swxx += w * x * x;
        swd += w * d;
        swdd += w * d * d;
        swdx += w * d * x;
        swr += w * r;
        swrx += w * r * x;
      }
    }
    const double sxx = sw * swxx - swx * swx;
    const double sdd = sw * swdd - swd * swd;
    const double sxd = sw * swdx - swx * swd;
    const double sxr = sw * swrx - swx * swr;
    if (0.5 * sxx * sdd > sxd * sxd) continue;
    adapt[k] = true;
    total_d += sxd;
    total_r += sxr;
  }

  double lambda = 128.0;
  if (total_d > 1000.0 && total_r < -10.0) {
    lambda = -total_d / total_r;
    if (lambda < 1.0) lambda = 1.0;
  }
  // Never trade more error for a bit than the requested quality does: a uniform quantiser of
  // step 16 g (16x units) has error (16 g)^2 / 12 and saves one bit per doubling of the step,
  // so its trade-off is 2 (16 g)^2 ln 2 / 12. The trade-off measured from the image alone can
  // lie well above that at high qualities and would coarsen the steps the caller asked for.
  const double quality_lambda = 2.0 * 256.0 / 12.0 * 0.6931471805599453 * g * g;
  if (lambda > quality_lambda) lambda = quality_lambda;

  if (dmax + 12 >= 0) {
    for (int k = 0; k < 64; ++k) {
      if (!adapt[k]) continue;
      int best = -1;
      float best_cost = 0.0f;
      for (int l = 0; l <= 12 + dmax; ++l) {
        if (dist[k][l] == FLT_MAX) continue;
        const float cost = static_cast<float>(static_cast<double>(rate[k][l]) * lambda + dist[k][l]);
        if (best < 0 || cost < best_cost) {
          best = l;
          best_cost = cost;
        }
      }
      if (best >= 0) rec.matrix[k] = static_cast<uint8_t>(rec.matrix[k] + best - 12);
    }
  }
  PrepareQuantizer(rec, rounding_bias);
  rec.codes = ac_codes[t];
}

namespace {

struct TrellisNode {
  uint64_t cost;
  uint16_t code;  // value bits << 4 | size
  int16_t prev;
  int8_t pos;
  int8_t coded;
};

}  // namespace

int TrellisQuantize(const int16_t* coeffs, int comp, const QuantRecord& q, BlockRecord* rec,
                    RunLevel* out) {
  const uint32_t* codes = q.codes;
  auto code_len = [codes](uint32_t symbol) -> uint64_t { return codes ? (codes[symbol] & 0xFFFF) : 0; };
  const uint64_t zrl_len = code_len(0xF0);

  uint64_t prefix[64];
  int mag[64];
  prefix[0] = 0;
  for (int j = 1; j < 64; ++j) {
    const int c = coeffs[kZigzag[j]];
    mag[j] = c < 0 ? -c : c;
    prefix[j] = prefix[j - 1] + static_cast<uint64_t>(mag[j]) * static_cast<uint64_t>(mag[j]);
  }

  TrellisNode nodes[127];
  int count = 1;
  nodes[0] = {0, 0, -1, 0, 0};

  // Only coefficients that do not quantise to 0 get nodes.
  for (uint64_t zz = nonzero_zigzag_mask(coeffs, q); zz; zz &= zz - 1) {
    const int j = __builtin_ctzll(zz);
    const int k = kZigzag[j];
    const int level0 = quantize_level(mag[j], q, k);
    if (level0 == 0) continue;
    const int step16 = 16 * q.matrix[k];
    const uint64_t lambda = static_cast<uint64_t>(step16 * step16) >> 5;
    const int s0 = bit_length(static_cast<uint32_t>(level0));
    const int existing = count;
    for (int cand = 0; cand < (s0 > 1 ? 2 : 1); ++cand) {
      const int level = cand == 0 ? level0 : (1 << (s0 - 1)) - 1;
      const int s = cand == 0 ? s0 : s0 - 1;
      const int64_t diff = static_cast<int64_t>(mag[j]) - static_cast<int64_t>(step16) * level;
      const uint64_t e = static_cast<uint64_t>(diff * diff);
      int best = -1;
      uint64_t best_cost = 0;
      for (int i = existing - 1; i >= 0; --i) {
        const int run = j - 1 - nodes[i].pos;
        const uint64_t rate = code_len(static_cast<uint32_t>(((run & 15) << 4) | s)) +
                              static_cast<uint64_t>(run >> 4) * zrl_len + static_cast<uint64_t>(s);
        const uint64_t cost = lambda * rate + nodes[i].cost + e + prefix[j - 1] - prefix[nodes[i].pos];
        if (best < 0 || cost < best_cost) {
          best = i;
          best_cost = cost;
        }
      }
      const int c = coeffs[k];
      nodes[count].cost = best_cost;
      nodes[count].code = value_code(c < 0 ? -level : level);
      nodes[count].prev = static_cast<int16_t>(best);
      nodes[count].pos = static_cast<int8_t>(j);
      nodes[count].coded = static_cast<int8_t>(nodes[best].coded + 1);
      ++count;
    }
  }

  int winner = 0;
  uint64_t winner_total = 0;
  for (int i = count - 1; i >= 0; --i) {
    const uint64_t total = nodes[i].cost + prefix[63] - prefix[nodes[i].pos];
    if (i == count - 1 || total < winner_total) {
      winner = i;
      winner_total = total;
    }
  }

  const int coded = nodes[winner].coded;
  rec->last = nodes[winner].pos;
  rec->coeff_count = static_cast<int16_t>(coded);
  rec->idx = static_cast<int8_t>(comp);
  for (int i = winner, slot = coded - 1; i > 0; i = nodes[i].prev, --slot) {
    out[slot].run = static_cast<int16_t>(nodes[i].pos - nodes[nodes[i].prev].pos - 1);
    out[slot].code = nodes[i].code;
  }

  const int c0 = coeffs[0];
  const int dc = quantize_level(c0 < 0 ? -c0 : c0, q, 0);
  return c0 < 0 ? -dc : dc;
}

}  // namespace jpegenc
