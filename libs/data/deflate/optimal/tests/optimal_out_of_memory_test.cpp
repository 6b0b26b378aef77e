// A failed allocation ends the process with status 1 at once: no exit handler or static
// destructor runs, since other threads may still be using what they would destroy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "libs/data/deflate/optimal/internal/optimal_assert.h"

namespace {

struct Noisy {
  ~Noisy() { std::fputs("static destructor ran\n", stderr); }
};

void allocate_too_much() {
  std::atexit([] { std::fputs("exit handler ran\n", stderr); });
  static Noisy noisy;
  (void)noisy;
  volatile size_t huge = SIZE_MAX;
  std::free(optimal::xmalloc(huge));
}

TEST(OptimalOutOfMemory, EndsAtOnceWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports an impossible allocation itself";
#endif
  EXPECT_EXIT(allocate_too_much(), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
