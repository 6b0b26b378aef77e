// Adler-32 for the zlib form, with SSE2 and AVX2 kernels chosen once per process.
#include <atomic>

#include "libs/data/deflate/level/level_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define LEVELC_X86 1
#endif

namespace levelc {

namespace {

constexpr uint32_t adler_mod = 65521;

inline void scalar_bytes(uint32_t& s1, uint32_t& s2, const uint8_t*& p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    s1 += *p++;
    s2 += s1;
  }
}

#ifndef LEVELC_X86
uint32_t adler32_plain(uint32_t value, const uint8_t* p, size_t n) {
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  while (n) {
    size_t chunk = n < 5552 ? n : 5552;
    scalar_bytes(s1, s2, p, chunk);
    s1 %= adler_mod;
    s2 %= adler_mod;
    n -= chunk;
  }
  return (s2 << 16) | s1;
}
#endif

}  // namespace

#ifdef LEVELC_X86

namespace {

// Feature word: bit 31 once detected; the bits below follow the leaves they come from.
enum : uint32_t {
  feat_sse = 1u << 0, feat_sse2 = 1u << 1, feat_sse3 = 1u << 2, feat_pclmulqdq = 1u << 3,
  feat_ssse3 = 1u << 4, feat_sse41 = 1u << 5, feat_sse42 = 1u << 6, feat_avx = 1u << 7,
  feat_bmi1 = 1u << 8, feat_avx2 = 1u << 9, feat_bmi2 = 1u << 10, feat_detected = 1u << 31,
};

uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

uint32_t detect_features() {
  uint32_t features = feat_detected;
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a == 0) return features;
  unsigned max_leaf = a;
  __cpuid(1, a, b, c, d);
  if (d & (1u << 25)) features |= feat_sse;
  if (d & (1u << 26)) features |= feat_sse2;
  if (c & (1u << 0)) features |= feat_sse3;
  if (c & (1u << 1)) features |= feat_pclmulqdq;
  if (c & (1u << 9)) features |= feat_ssse3;
  if (c & (1u << 19)) features |= feat_sse41;
  if (c & (1u << 20)) features |= feat_sse42;
  bool os_ymm = (c & (1u << 27)) && (read_xcr0() & 6) == 6;
  if ((c & (1u << 28)) && os_ymm) features |= feat_avx;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & (1u << 3)) features |= feat_bmi1;
    if ((b & (1u << 5)) && os_ymm) features |= feat_avx2;
    if (b & (1u << 8)) features |= feat_bmi2;
  }
  return features;
}

uint32_t feature_word() {
  static const uint32_t word = detect_features();  // thread-safe one-time detection
  return word;
}

inline uint32_t reduce_tail(uint32_t s1, uint32_t s2, const uint8_t* p, size_t n) {
  scalar_bytes(s1, s2, p, n);
  return ((s2 % adler_mod) << 16) | (s1 % adler_mod);
}

}  // namespace

bool cpu_has_avx2() { return (feature_word() & feat_avx2) != 0; }

// Per 32-byte step: s2 += 32 * s1 + sum((32 - i) * b[i]), s1 += sum(b[i]). The vector sums hold
// the block sums, the running total of earlier block sums, and the weighted sums.
uint32_t adler32_sse2(uint32_t value, const uint8_t* p, size_t n) {
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  size_t head = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
  if (head > n) head = n;
  scalar_bytes(s1, s2, p, head);
  n -= head;
  s1 %= adler_mod;
  s2 %= adler_mod;
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_hi = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w_hi2 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_lo2 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    size_t chunk = n < 4096 ? n : 4096;
    size_t steps = chunk / 32;
    __m128i v_s1 = zero, v_prev = zero, v_w = zero;
    for (size_t i = 0; i < steps; ++i) {
      __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16));
      p += 32;
      v_prev = _mm_add_epi32(v_prev, v_s1);
      v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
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
    uint64_t block_sum = uint64_t(a1[0]) + a1[2];
    uint64_t prev_sum = uint64_t(ap[0]) + ap[2];
    uint64_t weighted = uint64_t(aw[0]) + aw[1] + aw[2] + aw[3];
    uint64_t t2 = s2 + uint64_t(s1) * 32 * steps + 32 * prev_sum + weighted;
    s1 = uint32_t((s1 + block_sum) % adler_mod);
    s2 = uint32_t(t2 % adler_mod);
    n -= steps * 32;
  }
  return reduce_tail(s1, s2, p, n);
}

__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t value, const uint8_t* p, size_t n) {
  uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
  size_t head = (32 - (reinterpret_cast<uintptr_t>(p) & 31)) & 31;
  if (head > n) head = n;
  scalar_bytes(s1, s2, p, head);
  n -= head;
  s1 %= adler_mod;
  s2 %= adler_mod;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (n >= 32) {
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
    uint64_t block_sum = uint64_t(a1[0]) + a1[2] + a1[4] + a1[6];
    uint64_t prev_sum = uint64_t(ap[0]) + ap[2] + ap[4] + ap[6];
    uint64_t weighted = 0;
    for (int i = 0; i < 8; ++i) weighted += aw[i];
    uint64_t t2 = s2 + uint64_t(s1) * 32 * steps + 32 * prev_sum + weighted;
    s1 = uint32_t((s1 + block_sum) % adler_mod);
    s2 = uint32_t(t2 % adler_mod);
    n -= steps * 32;
  }
  return reduce_tail(s1, s2, p, n);
}

#else

bool cpu_has_avx2() { return false; }
uint32_t adler32_sse2(uint32_t value, const uint8_t* p, size_t n) { return adler32_plain(value, p, n); }
uint32_t adler32_avx2(uint32_t value, const uint8_t* p, size_t n) { return adler32_plain(value, p, n); }

#endif

namespace {

using adler_kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

uint32_t select_kernel(uint32_t value, const uint8_t* p, size_t n);
std::atomic<adler_kernel> current_kernel{select_kernel};

uint32_t select_kernel(uint32_t value, const uint8_t* p, size_t n) {
  adler_kernel k = cpu_has_avx2() ? adler32_avx2 : adler32_sse2;
  current_kernel.store(k, std::memory_order_release);
  return k(value, p, n);
}

}  // namespace

uint32_t level_adler32(uint32_t value, const void* bytes, size_t length) {
  if (!bytes) return 1;
  return current_kernel.load(std::memory_order_acquire)(value, static_cast<const uint8_t*>(bytes), length);
}

}  // namespace levelc
