// Integer 8x8 forward DCT; output is about 16 times the standard coefficient.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "libs/data/jpegenc/encoder.h"
#include "platform/cpu_features.h"

#if TARNO_CPU_X86
#include <emmintrin.h>
#endif

namespace jpegenc {
namespace {

// 16-bit lane arithmetic (wrapping), as the vector form does it.
inline int16_t w16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// add, sub and shl keep only the low 16 bits, as _mm_add_epi16, _mm_sub_epi16 and _mm_slli_epi16
// do lane by lane, so the portable passes give the same words as dct_sse2 even when a sum
// overflows.
inline int16_t add(int16_t a, int16_t b) { return w16(a + b); }
inline int16_t sub(int16_t a, int16_t b) { return w16(a - b); }
inline int16_t shl(int16_t a, int n) { return w16(static_cast<uint16_t>(a) << n); }
// Keeps the high half of the 32-bit product with an arithmetic shift, as _mm_mulhi_epi16 does; for
// example mulhi(100, 27146) = 2714600 >> 16 = 41.
inline int16_t mulhi(int16_t a, int k) { return static_cast<int16_t>((int32_t(a) * k) >> 16); }
// sat clamps to the int16 range; adds uses it to match _mm_adds_epi16, and out uses it to match
// the signed pack in narrow.
inline int16_t sat(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
inline int16_t adds(int16_t a, int16_t b) { return sat(int(a) + int(b)); }

// Row k of the column-pass output is transformed with coefficient set kRowSet[k]; rows 4 to 7
// reuse the sets of rows 0, 3, 2 and 1.
constexpr int kRowSet[8] = {0, 1, 2, 3, 0, 3, 2, 1};
// K_0, K_1, K_2, K_3, K_5, K_6, K_7 of each set.
constexpr int32_t kRowK[4][7] = {{16384, 22725, 21407, 19266, 12873, 8867, 4520},
                                 {22725, 31521, 29692, 26722, 17855, 12299, 6270},
                                 {21407, 29692, 27969, 25172, 16819, 11585, 5906},
                                 {19266, 26722, 25172, 22654, 15137, 10426, 5315}};

// The row coefficients by lane: lane k holds K_j of row k's set.
struct LaneTable {
  // Each of the seven rows is 8 int16, 16 bytes, so with this alignment every row can be read with
  // an aligned vector load.
  alignas(16) int16_t v[7][8];
};
// Built at compile time; every kRowK value is below 32768, so the int16 cast is exact and the SSE2
// multiplies use the same constants as rows().
constexpr LaneTable make_lane_table() {
  LaneTable t{};
  for (int j = 0; j < 7; ++j)
    for (int k = 0; k < 8; ++k) t.v[j][k] = static_cast<int16_t>(kRowK[kRowSet[k]][j]);
  return t;
}
constexpr LaneTable kLaneTable = make_lane_table();
constexpr const int16_t (&kLaneK)[7][8] = kLaneTable.v;

// Column pass, in place: column c is read down the eight rows and its eight outputs are written
// back into the same column. For a flat block of value 10, E = F = 320, so row 0 becomes 640 in
// every column and rows 1 to 7 become 0.
void columns(int16_t* b) {
  for (int c = 0; c < 8; ++c) {
    int16_t x[8];
    for (int r = 0; r < 8; ++r) x[r] = b[8 * r + c];
    const int16_t s07 = add(x[0], x[7]), s16 = add(x[1], x[6]), s25 = add(x[2], x[5]),
                  s34 = add(x[3], x[4]);
    const int16_t d07 = sub(x[0], x[7]), d16 = sub(x[1], x[6]), d25 = sub(x[2], x[5]),
                  d34 = sub(x[3], x[4]);
    const int16_t E = shl(add(s07, s34), 3), F = shl(add(s16, s25), 3);
    const int16_t a = shl(sub(s07, s34), 3), bb = shl(sub(s16, s25), 3);
    b[0 + c] = add(E, F);
    b[32 + c] = sub(E, F);
    b[16 + c] = add(a, mulhi(bb, 27146));
    b[48 + c] = sub(mulhi(a, 27146), bb);
    const int16_t P = shl(d07, 3), Q = shl(d34, 3);
    const int16_t D1 = mulhi(sub(shl(d16, 4), shl(d25, 4)), 23170);
    const int16_t D2 = mulhi(add(shl(d16, 4), shl(d25, 4)), 23170);
    const int16_t qp = add(Q, D1), qm = sub(Q, D1), pp = add(P, D2), pm = sub(P, D2);
    // The added 1 here and on the next line goes through adds, not add, to match _mm_adds_epi16 in
    // dct_sse2, which leaves 32767 at 32767.
    b[8 + c] = adds(add(mulhi(qp, 13036), pp), 1);
    b[24 + c] = sub(pm, adds(add(mulhi(qm, -21746), qm), 1));
    b[40 + c] = add(add(qm, pm), mulhi(pm, -21746));
    b[56 + c] = sub(mulhi(pp, 13036), qp);
  }
}

// 32-bit sums wrap like the multiply-add form.
inline int32_t mac(std::initializer_list<std::pair<int32_t, int32_t>> terms) {
  // Each product is formed in int32, where K below 32768 times a 16-bit value cannot overflow, and
  // the sum wraps through uint32 like _mm_add_epi32, so the order of the terms does not change the
  // result.
  uint32_t s = 0;
  for (const auto& t : terms) s += static_cast<uint32_t>(t.first * t.second);
  return static_cast<int32_t>(s);
}
// Keeps bits 16 and up with an arithmetic shift and then saturates, which is what narrow does with
// _mm_srai_epi32 and _mm_packs_epi32.
inline int16_t out(int32_t v) { return sat(v >> 16); }

// Row pass, in place, after columns(): each row is folded into sums s and differences d, wrapped
// to 16 bits and then widened; even outputs use s and odd outputs use d. In the flat example row 0
// has s[i] = 1280, so y[0] = 16384 × 5120 >> 16 = 1280, 128 times the sample value, and every
// other output is 0.
void rows(int16_t* b) {
  for (int k = 0; k < 8; ++k) {
    int16_t* x = b + 8 * k;
    const int32_t* K = kRowK[kRowSet[k]];
    const int32_t K0 = K[0], K1 = K[1], K2 = K[2], K3 = K[3], K5 = K[4], K6 = K[5], K7 = K[6];
    int32_t s[4], d[4];
    for (int i = 0; i < 4; ++i) {
      s[i] = add(x[i], x[7 - i]);
      d[i] = sub(x[i], x[7 - i]);
    }
    int16_t y[8];
    y[0] = out(mac({{K0, s[0]}, {K0, s[1]}, {K0, s[2]}, {K0, s[3]}}));
    y[1] = out(mac({{K1, d[0]}, {K3, d[1]}, {K5, d[2]}, {K7, d[3]}}));
    y[2] = out(mac({{K2, s[0]}, {-K2, s[3]}, {K6, s[1]}, {-K6, s[2]}}));
    y[3] = out(mac({{K3, d[0]}, {-K7, d[1]}, {-K1, d[2]}, {-K5, d[3]}}));
    y[4] = out(mac({{K0, s[0]}, {-K0, s[1]}, {-K0, s[2]}, {K0, s[3]}}));
    y[5] = out(mac({{K5, d[0]}, {-K1, d[1]}, {K7, d[2]}, {K3, d[3]}}));
    y[6] = out(mac({{K6, s[0]}, {-K6, s[3]}, {-K2, s[1]}, {K2, s[2]}}));
    y[7] = out(mac({{K7, d[0]}, {-K5, d[1]}, {K3, d[2]}, {-K1, d[3]}}));
    for (int i = 0; i < 8; ++i) x[i] = y[i];
  }
}

#if TARNO_CPU_X86
// The same arithmetic on eight 16-bit lanes: SSE2 is part of every x86-64 processor.
__attribute__((target("sse2"))) inline void transpose(__m128i r[8]) {
  // Three rounds of unpacking, at 16, 32 and then 64 bits, move row i lane k to row k lane i, so a
  // second call restores the original order.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Exact 32-bit products of eight lanes, as two halves.
struct Wide {
  __m128i lo, hi;
};
__attribute__((target("sse2"))) inline Wide mul(__m128i a, __m128i k) {
  // _mm_mullo_epi16 and _mm_mulhi_epi16 give the low and high halves of each signed product;
  // interleaving them yields the exact 32-bit products, lanes 0 to 3 in lo and lanes 4 to 7 in hi,
  // so the sums below match mac.
  const __m128i l = _mm_mullo_epi16(a, k), h = _mm_mulhi_epi16(a, k);
  return {_mm_unpacklo_epi16(l, h), _mm_unpackhi_epi16(l, h)};
}
__attribute__((target("sse2"))) inline Wide operator+(Wide a, Wide b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
__attribute__((target("sse2"))) inline Wide operator-(Wide a, Wide b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
__attribute__((target("sse2"))) inline __m128i narrow(Wide w) {
  // Applies out() to each lane; the pack puts lo's four results before hi's, which restores lane
  // order.
  return _mm_packs_epi32(_mm_srai_epi32(w.lo, 16), _mm_srai_epi32(w.hi, 16));
}

// Vector form of columns() followed by rows() for one block, which must be 16-byte aligned for the
// loads and stores. Each register holds one row, so lane c carries column c through the same steps
// as columns().
__attribute__((target("sse2"))) void dct_sse2(int16_t* b) {
  __m128i x[8];
  for (int r = 0; r < 8; ++r) x[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(b + 8 * r));
  const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
  const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
  const __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
  const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
  const __m128i E = _mm_slli_epi16(_mm_add_epi16(s07, s34), 3);
  const __m128i F = _mm_slli_epi16(_mm_add_epi16(s16, s25), 3);
  const __m128i a = _mm_slli_epi16(_mm_sub_epi16(s07, s34), 3);
  const __m128i bb = _mm_slli_epi16(_mm_sub_epi16(s16, s25), 3);
  const __m128i k27146 = _mm_set1_epi16(27146), k23170 = _mm_set1_epi16(23170);
  const __m128i k13036 = _mm_set1_epi16(13036), km21746 = _mm_set1_epi16(-21746);
  const __m128i one = _mm_set1_epi16(1);
  __m128i c[8];
  c[0] = _mm_add_epi16(E, F);
  c[4] = _mm_sub_epi16(E, F);
  c[2] = _mm_add_epi16(a, _mm_mulhi_epi16(bb, k27146));
  c[6] = _mm_sub_epi16(_mm_mulhi_epi16(a, k27146), bb);
  const __m128i P = _mm_slli_epi16(d07, 3), Q = _mm_slli_epi16(d34, 3);
  const __m128i d16s = _mm_slli_epi16(d16, 4), d25s = _mm_slli_epi16(d25, 4);
  const __m128i D1 = _mm_mulhi_epi16(_mm_sub_epi16(d16s, d25s), k23170);
  const __m128i D2 = _mm_mulhi_epi16(_mm_add_epi16(d16s, d25s), k23170);
  const __m128i qp = _mm_add_epi16(Q, D1), qm = _mm_sub_epi16(Q, D1);
  const __m128i pp = _mm_add_epi16(P, D2), pm = _mm_sub_epi16(P, D2);
  c[1] = _mm_adds_epi16(_mm_add_epi16(_mm_mulhi_epi16(qp, k13036), pp), one);
  c[3] = _mm_sub_epi16(pm, _mm_adds_epi16(_mm_add_epi16(_mm_mulhi_epi16(qm, km21746), qm), one));
  c[5] = _mm_add_epi16(_mm_add_epi16(qm, pm), _mm_mulhi_epi16(pm, km21746));
  c[7] = _mm_sub_epi16(_mm_mulhi_epi16(pp, k13036), qp);

  // Row pass on the transposed block: lane k holds row k, so each lane takes its row's set.
  transpose(c);
  __m128i K[7];
  // Row j of kLaneK holds in lane k the K_j of row k's set, so one multiply serves all eight rows,
  // each with its own coefficients.
  for (int j = 0; j < 7; ++j) K[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneK[j]));
  const __m128i &K0 = K[0], &K1 = K[1], &K2 = K[2], &K3 = K[3], &K5 = K[4], &K6 = K[5], &K7 = K[6];
  __m128i s[4], d[4];
  for (int i = 0; i < 4; ++i) {
    s[i] = _mm_add_epi16(c[i], c[7 - i]);
    d[i] = _mm_sub_epi16(c[i], c[7 - i]);
  }
  __m128i y[8];
  y[0] = narrow(mul(s[0], K0) + mul(s[1], K0) + mul(s[2], K0) + mul(s[3], K0));
  y[1] = narrow(mul(d[0], K1) + mul(d[1], K3) + mul(d[2], K5) + mul(d[3], K7));
  y[2] = narrow(mul(s[0], K2) - mul(s[3], K2) + mul(s[1], K6) - mul(s[2], K6));
  y[3] = narrow(mul(d[0], K3) - mul(d[1], K7) - mul(d[2], K1) - mul(d[3], K5));
  y[4] = narrow(mul(s[0], K0) - mul(s[1], K0) - mul(s[2], K0) + mul(s[3], K0));
  y[5] = narrow(mul(d[0], K5) - mul(d[1], K1) + mul(d[2], K7) + mul(d[3], K3));
  y[6] = narrow(mul(s[0], K6) - mul(s[3], K6) - mul(s[1], K2) + mul(s[2], K2));
  y[7] = narrow(mul(d[0], K7) - mul(d[1], K5) + mul(d[2], K3) - mul(d[3], K1));
  // Lane k of y[j] is output j of row k; transposing back puts the block in natural order before
  // the store.
  transpose(y);
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(b + 8 * r), y[r]);
}
#endif

}  // namespace

// Runs the column pass and then the row pass on count consecutive 64-coefficient blocks, in place;
// a count of 0 or less writes nothing.
void ForwardDctPortable(int16_t* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    columns(blocks + 64 * i);
    rows(blocks + 64 * i);
  }
}

// Chooses the SSE2 path on each call from the CPU check and the pointer's alignment; blocks + 64 ×
// i keeps that alignment because each block is 128 bytes.
void ForwardDct(int16_t* blocks, int count) {
#if TARNO_CPU_X86
  // Blocks are 16-byte aligned everywhere the encoder keeps them; others take the portable form.
  if (cpu::has(cpu::sse2) && (reinterpret_cast<uintptr_t>(blocks) & 15) == 0) {
    for (int i = 0; i < count; ++i) dct_sse2(blocks + 64 * i);
    return;
  }
#endif
  ForwardDctPortable(blocks, count);
}

}  // namespace jpegenc
