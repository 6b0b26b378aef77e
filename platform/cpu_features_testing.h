// Test hook of the processor-feature probe: run the portable or narrower kernels on a machine
// that has the wider ones.
#pragma once

#include <cstdint>

#include "platform/cpu_features.h"

namespace cpu::testing {

// Every later query answers as if the features in `absent` were missing (0 restores the
// machine's own). Process-wide; not while kernels run on other threads.
void mask_features(uint32_t absent);

// What the processor and operating system really support, whatever is masked.
uint32_t detected_features();

}  // namespace cpu::testing
