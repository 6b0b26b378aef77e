// Adler-32 for the zlib form: SSE2 and AVX2 kernels, chosen by the processor-feature probe,
// and the portable loop for everything else.
#include "libs/data/deflate/level/level_internal.h"
#include "libs/data/deflate/level/level_testing.h"
#include "platform/cpu_features.h"

#if TARNO_CPU_X86
#include <immintrin.h>
#endif

namespace levelc {

namespace {

// 65521 is the largest prime below 65536; both sums are kept modulo it, and each half of the
// packed result fits in 16 bits.
constexpr uint32_t adler_mod = 65521;

// Adds every byte to s1 and the running s1 to s2 without reducing either sum, so callers must
// bound n to keep s2 inside 32 bits; p advances by reference so the caller continues after the
// consumed bytes.
inline void scalar_bytes(uint32_t& s1, uint32_t& s2, const uint8_t*& p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    s1 += *p++;
    s2 += s1;
  }
}

}  // namespace

uint32_t adler32_plain(uint32_t value, const uint8_t* p, size_t n) {
  // The low 16 bits of value carry s1 and the high 16 bits carry s2, so passing an earlier result
  // continues that checksum.
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  while (n) {
    // 5552 is the largest byte count for which s2, starting from reduced sums below 65521 and
    // adding bytes of 255, stays within 32 bits before the modulo.
    size_t chunk = n < 5552 ? n : 5552;
    scalar_bytes(s1, s2, p, chunk);
    s1 %= adler_mod;
    s2 %= adler_mod;
    n -= chunk;
  }
  // With n zero the loop is skipped and value comes back reassembled from its halves.
  return (s2 << 16) | s1;
}

#if TARNO_CPU_X86

namespace {

// The bytes before the first `align`-byte boundary one at a time, then both sums reduced.
inline void align_head(uint32_t& s1, uint32_t& s2, const uint8_t*& p, size_t& n, size_t align) {
  // Bytes up to the next boundary, e.g. align 16 with an address ending in 5 gives (16 - 5) & 15 =
  // 11 head bytes, while an aligned address gives (16 - 0) & 15 = 0.
  size_t head = (align - (reinterpret_cast<uintptr_t>(p) & (align - 1))) & (align - 1);
  if (head > n) head = n;
  scalar_bytes(s1, s2, p, head);
  n -= head;
  // Reducing here lets fold_steps and reduce_tail start from sums below the modulus.
  s1 %= adler_mod;
  s2 %= adler_mod;
}

// Folds `steps` 32-byte steps, summed by a kernel, into the reduced sums.
inline void fold_steps(uint32_t& s1, uint32_t& s2, size_t steps, uint64_t block_sum, uint64_t prev_sum,
                       uint64_t weighted) {
  // Over the steps, the starting s1 adds 32 to s2 per step, each step also adds 32 times the block
  // sums of earlier steps (prev_sum), and weighted adds the in-step part; 64 bits hold the total
  // before the modulo.
  uint64_t t2 = s2 + uint64_t(s1) * 32 * steps + 32 * prev_sum + weighted;
  s1 = uint32_t((s1 + block_sum) % adler_mod);
  s2 = uint32_t(t2 % adler_mod);
}

// Only fewer than 32 bytes reach this point after reduced sums, so the unreduced byte loop cannot
// overflow before the final modulo.
inline uint32_t reduce_tail(uint32_t s1, uint32_t s2, const uint8_t* p, size_t n) {
  scalar_bytes(s1, s2, p, n);
  return ((s2 % adler_mod) << 16) | (s1 % adler_mod);
}

}  // namespace

// Per 32-byte step: s2 += 32 * s1 + sum((32 - i) * b[i]), s1 += sum(b[i]). The vector sums hold
// the block sums, the running total of earlier block sums, and the weighted sums.
__attribute__((target("sse2"))) uint32_t adler32_sse2(uint32_t value, const uint8_t* p, size_t n) {
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  // Aligning to 16 bytes is what makes the _mm_load_si128 aligned loads valid, and 32-byte steps
  // keep p aligned.
  align_head(s1, s2, p, n, 16);
  const __m128i zero = _mm_setzero_si128();
  // The weights are 32 down to 1 across the 32 bytes of a step, so byte i of the step is
  // multiplied by 32 - i.
  const __m128i w_hi = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w_hi2 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_lo2 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    // 4096 bytes is 128 steps, which bounds the 32-bit lane sums before they are moved into the
    // 64-bit totals.
    size_t chunk = n < 4096 ? n : 4096;
    size_t steps = chunk / 32;
    __m128i v_s1 = zero, v_prev = zero, v_w = zero;
    for (size_t i = 0; i < steps; ++i) {
      __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16));
      p += 32;
      // v_prev is updated before v_s1, so it adds up the block sums of the earlier steps only.
      v_prev = _mm_add_epi32(v_prev, v_s1);
      // _mm_sad_epu8 against zero sums each 8-byte half into the low bits of a 64-bit lane, so
      // only 32-bit lanes 0 and 2 are ever nonzero.
      v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
      // Bytes are widened to 16 bits against zero, then _mm_madd_epi16 multiplies them by the
      // weights and adds adjacent pairs into 32-bit lanes.
      __m128i m = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), w_hi),
                                _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), w_hi2));
      m = _mm_add_epi32(m, _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), w_lo));
      m = _mm_add_epi32(m, _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), w_lo2));
      v_w = _mm_add_epi32(v_w, m);
    }
    alignas(16) uint32_t a1[4], ap[4], aw[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a1), v_s1);
    _mm_store_si128(reinterpret_cast<__m128i*>(ap), v_prev);
    _mm_store_si128(reinterpret_cast<__m128i*>(aw), v_w);
    // Lanes 1 and 3 of the SAD totals stay zero, so only lanes 0 and 2 are added.
    uint64_t block_sum = uint64_t(a1[0]) + a1[2];
    uint64_t prev_sum = uint64_t(ap[0]) + ap[2];
    uint64_t weighted = uint64_t(aw[0]) + aw[1] + aw[2] + aw[3];
    fold_steps(s1, s2, steps, block_sum, prev_sum, weighted);
    // For example, n = 100 gives 3 steps and leaves 4 bytes for reduce_tail.
    n -= steps * 32;
  }
  return reduce_tail(s1, s2, p, n);
}

__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t value, const uint8_t* p, size_t n) {
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  // Aligning to 32 bytes makes the _mm256_load_si256 loads valid.
  align_head(s1, s2, p, n, 32);
  const __m256i zero = _mm256_setzero_si256();
  // _mm256_maddubs_epi16 multiplies unsigned bytes by these signed weights and adds pairs into 16
  // bits; the largest pair, 255 * (32 + 31) = 16065, stays below the saturation point.
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (n >= 32) {
    // 5536 bytes is 173 steps per fold.
    size_t chunk = n < 5536 ? n : 5536;
    size_t steps = chunk / 32;
    __m256i v_s1 = zero, v_prev = zero, v_w = zero;
    for (size_t i = 0; i < steps; ++i) {
      __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
      p += 32;
      v_prev = _mm256_add_epi32(v_prev, v_s1);
      v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(a, zero));
      v_w = _mm256_add_epi32(v_w, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights), ones));
    }
    alignas(32) uint32_t a1[8], ap[8], aw[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a1), v_s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ap), v_prev);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aw), v_w);
    // The four 64-bit SAD lanes put their sums in 32-bit lanes 0, 2, 4 and 6.
    uint64_t block_sum = uint64_t(a1[0]) + a1[2] + a1[4] + a1[6];
    uint64_t prev_sum = uint64_t(ap[0]) + ap[2] + ap[4] + ap[6];
    uint64_t weighted = 0;
    for (int i = 0; i < 8; ++i) weighted += aw[i];
    fold_steps(s1, s2, steps, block_sum, prev_sum, weighted);
    n -= steps * 32;
  }
  return reduce_tail(s1, s2, p, n);
}

#endif

uint32_t level_adler32(uint32_t value, const void* bytes, size_t length) {
  // A null pointer returns 1 whatever value and length are.
  if (!bytes) return 1;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
#if TARNO_CPU_X86
  // AVX2 is preferred over SSE2, and both give the same result as adler32_plain, which x86 builds
  // without either feature and other processors use.
  if (cpu::has(cpu::avx2)) return adler32_avx2(value, p, length);
  if (cpu::has(cpu::sse2)) return adler32_sse2(value, p, length);
#endif
  return adler32_plain(value, p, length);
}

}  // namespace levelc
