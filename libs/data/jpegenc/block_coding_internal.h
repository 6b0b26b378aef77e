// Helpers shared by the encoder's coding passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "libs/data/jpegenc/encoder.h"
#include "platform/cpu_features.h"

#if TARNO_CPU_X86
#include <emmintrin.h>
#endif

namespace jpegenc {

// Output room asked of the sink before each macroblock. Six blocks of a 4:2:0 macroblock can
// take up to about 2.5 KB when many bytes need stuffing, so 2 KB is not always enough.
inline constexpr size_t kOutputRoom = 4096;
// Largest output of one coded block with the bits still pending before it (23 + 27 + 63 x 26
// bits, every byte stuffed: 422), plus the final flush after the last block (6).
inline constexpr size_t kMaxBlockBytes = 432;

// JPEG value bits of v shifted left by 4, with the bit count in the low 4 bits (0 for 0).
inline uint16_t value_code(int v) {
  const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  const int n = a ? 32 - __builtin_clz(a) : 0;
  const uint32_t bits = v < 0 ? (static_cast<uint32_t>(v - 1) & ((1u << n) - 1)) : a;
  return static_cast<uint16_t>((bits << 4) | static_cast<uint32_t>(n));
}

// Quantised magnitude of coefficient k (natural order) of the given record.
inline int quantize_level(int magnitude, const QuantRecord& q, int k) {
  int s = magnitude + q.bias[k];
  if (s > 32767) s = 32767;
  const int level = static_cast<int>((static_cast<uint32_t>(s) * q.inverse_steps[k]) >> 20);
  // Baseline AC values carry at most 10 bits, DC values 11.
  const int cap = k == 0 ? 2047 : 1023;
  return level > cap ? cap : level;
}

// Grows the run/level store to hold `needed` entries; false (and ok false) when out of memory.
bool grow_run_level_store(Encoder& e, size_t needed);

// Zigzag position of each natural index.
inline constexpr std::array<uint8_t, 64> make_unzigzag() {
  std::array<uint8_t, 64> u{};
  for (int j = 0; j < 64; ++j) u[kZigzag[j]] = static_cast<uint8_t>(j);
  return u;
}
inline constexpr std::array<uint8_t, 64> kUnzigzag = make_unzigzag();

// Bit k set when coefficient k (natural order) reaches its zero threshold: the portable form
// and, where the processor-feature probe has SSE2, eight lanes at a time.
inline uint64_t nonzero_natural_portable(const int16_t* coeffs, const QuantRecord& q) {
  uint64_t natural = 0;
  for (int k = 0; k < 64; ++k) {
    const int c = coeffs[k];
    if ((c < 0 ? -c : c) >= q.zero_thresholds[k]) natural |= uint64_t{1} << k;
  }
  return natural;
}

#if TARNO_CPU_X86
__attribute__((target("sse2"))) inline uint64_t nonzero_natural_sse2(const int16_t* coeffs, const QuantRecord& q) {
  uint64_t natural = 0;
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + 8 * i));
    const __m128i a = _mm_max_epi16(c, _mm_subs_epi16(zero, c));
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.zero_thresholds + 8 * i));
    // Thresholds stay far below 32768, so the signed compare is exact.
    const __m128i below = _mm_cmpgt_epi16(t, a);
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(below, zero))) & 0xFF;
    natural |= static_cast<uint64_t>(~m & 0xFF) << (8 * i);
  }
  return natural;
}
#endif

// Bit j set when the AC coefficient at zigzag position j reaches its zero threshold.
inline uint64_t nonzero_zigzag_mask(const int16_t* coeffs, const QuantRecord& q) {
#if TARNO_CPU_X86
  uint64_t natural = cpu::has(cpu::sse2) ? nonzero_natural_sse2(coeffs, q) : nonzero_natural_portable(coeffs, q);
#else
  uint64_t natural = nonzero_natural_portable(coeffs, q);
#endif
  natural &= ~uint64_t{1};  // the DC is quantised on its own
  uint64_t zz = 0;
  while (natural) {
    const int k = __builtin_ctzll(natural);
    natural &= natural - 1;
    zz |= uint64_t{1} << kUnzigzag[k];
  }
  return zz;
}

// Appends a (code << 16) | length entry.
inline void put_code(Encoder& e, uint32_t entry) { e.PutBits(entry >> 16, static_cast<int>(entry & 0xFFFF)); }

}  // namespace jpegenc
