// The one processor-feature probe: every run-time kernel choice in tarno asks here. The
// processor and the operating system are asked once, on first use, from whichever thread comes
// first; after that a query is one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

// Set where x86 kernels can be compiled (each with its own target attribute).
#if defined(__x86_64__) || defined(__i386__)
#define TARNO_CPU_X86 1
#else
#define TARNO_CPU_X86 0
#endif

namespace cpu {

enum feature : uint32_t {
  sse2 = 1u << 0,
  ssse3 = 1u << 1,
  sse41 = 1u << 2,
  sse42 = 1u << 3,
  pclmul = 1u << 4,
  avx = 1u << 5,  // with the operating system saving the YMM state
  avx2 = 1u << 6,  // likewise
  bmi1 = 1u << 7,
  bmi2 = 1u << 8,
};

namespace detail {
inline constexpr uint32_t probed = 1u << 31;
// 0 until the first probe; then the usable features with `probed` set.
extern std::atomic<uint32_t> usable;
uint32_t probe();
}  // namespace detail

// The features this processor and operating system support (less any a test has masked).
inline uint32_t features() {
  const uint32_t word = detail::usable.load(std::memory_order_relaxed);
  return (word ? word : detail::probe()) & ~detail::probed;
}

// True when every feature in `wanted` is usable.
inline bool has(uint32_t wanted) { return (features() & wanted) == wanted; }

}  // namespace cpu
