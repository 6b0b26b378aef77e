// Test hooks of the level compressor: its Adler-32 kernels, each callable on its own. The SIMD
// ones exist on x86 only, and run only where the processor-feature probe has the feature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace levelc {

uint32_t adler32_plain(uint32_t value, const uint8_t* p, size_t n);
#if TARNO_CPU_X86
uint32_t adler32_sse2(uint32_t value, const uint8_t* p, size_t n);
uint32_t adler32_avx2(uint32_t value, const uint8_t* p, size_t n);
#endif

}  // namespace levelc
