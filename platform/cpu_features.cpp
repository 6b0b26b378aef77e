/*
 * Detects the processor's features once with CPUID, keeping AVX and AVX2 only when XCR0 shows the
 * operating system saves the YMM state. probe removes any bits a test masked, sets `probed` and
 * publishes the word in detail::usable. Because `probed` is set, a published word is never 0, so
 * features() can tell it from the unprobed 0.
 */
#include "platform/cpu_features.h"

#include "platform/cpu_features_testing.h"

#if TARNO_CPU_X86
#include <cpuid.h>
#endif

namespace cpu {

namespace detail {
std::atomic<uint32_t> usable{0};
}  // namespace detail

namespace {

std::atomic<uint32_t> masked{0};

#if TARNO_CPU_X86
uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

uint32_t detect() {
  uint32_t features = 0;
  unsigned a, b, c, d;
  // Leaf 0 gives the highest leaf; no leaf at all means no features.
  if (!__get_cpuid(0, &a, &b, &c, &d) || a == 0) return features;
  const unsigned max_leaf = a;
  __cpuid(1, a, b, c, d);
  if (d & (1u << 26)) features |= sse2;
  if (c & (1u << 1)) features |= pclmul;
  if (c & (1u << 9)) features |= ssse3;
  if (c & (1u << 19)) features |= sse41;
  if (c & (1u << 20)) features |= sse42;
  // The wide registers count only when the operating system saves them (OSXSAVE, then XCR0).
  const bool os_ymm = (c & (1u << 27)) && (read_xcr0() & 6) == 6;
  if ((c & (1u << 28)) && os_ymm) features |= avx;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & (1u << 3)) features |= bmi1;
    if ((b & (1u << 5)) && os_ymm) features |= avx2;
    if (b & (1u << 8)) features |= bmi2;
  }
  return features;
}
#else
uint32_t detect() { return 0; }
#endif

uint32_t detected() {
  static const uint32_t word = detect();  // thread-safe one-time detection
  return word;
}

}  // namespace

uint32_t detail::probe() {
  const uint32_t word = (detected() & ~masked.load(std::memory_order_relaxed)) | probed;
  usable.store(word, std::memory_order_relaxed);
  return word;
}

void testing::mask_features(uint32_t absent) {
  masked.store(absent, std::memory_order_relaxed);
  // Republishes at once, so the next query already sees the mask.
  detail::probe();
}

uint32_t testing::detected_features() { return detected(); }

}  // namespace cpu
