// Helpers shared by the encoder's coding passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

// Output room asked of the sink before each macroblock. Six blocks of a 4:2:0 macroblock can
// take up to about 2.5 KB when many bytes need stuffing, so 2 KB is not always enough.
inline constexpr size_t kOutputRoom = 4096;
// Largest output of one coded block (all 63 AC values at full size, every byte stuffed).
inline constexpr size_t kMaxBlockBytes = 420;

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
// Appends a (code << 16) | length entry.
inline void put_code(Encoder& e, uint32_t entry) { e.PutBits(entry >> 16, static_cast<int>(entry & 0xFFFF)); }

}  // namespace jpegenc
