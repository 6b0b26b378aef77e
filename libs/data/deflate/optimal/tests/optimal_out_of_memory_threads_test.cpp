// A call whose memory runs out fails, whatever stage or thread it reached: optimal_deflate returns
// false, gives back everything it took (the sanitizer build finds any leak) and leaves the caller's
// output as it was. A call that has its memory writes the same bytes as ever, also on a thread
// that saw a call fail before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "libs/data/deflate/optimal/optimal_testing.h"
#include "libs/data/deflate/optimal/tests/engine_test_util.h"

using engine_test::bytes;
using engine_test::options;

namespace {

struct appended {
  bool ok;
  bytes out;  // the whole buffer after the call
  unsigned char bp;
};

// Appends to a buffer that already holds a byte with three bits used.
appended append_to_prefix(const optimal::OptimalOptions& o, const bytes& in) {
  unsigned char* out = static_cast<unsigned char*>(std::malloc(1));
  out[0] = 0x05;
  size_t outsize = 1;
  unsigned char bp = 3;
  appended a;
  a.ok = optimal::optimal_deflate(&o, 1, in.data(), in.size(), &bp, &out, &outsize);
  a.out.assign(out, out + outsize);
  a.bp = bp;
  std::free(out);
  return a;
}

TEST(OptimalOutOfMemory, AFailedAllocationFailsTheCallAlone) {
  const bytes input = engine_test::concat({tarno_test::text_bytes(20000), engine_test::image_rows("paris_icc_exif_xmp.png", 30000),
                                           tarno_test::random_bytes(4000, 3), tarno_test::run_bytes(20000, 7)});
  struct setting {
    uint32_t level, threads;
    int32_t iterations, tuned;
  } settings[] = {{5, 1, 2, 1}, {5, 4, 2, 1}, {20004, 3, -1, 0}};
  for (const setting& s : settings) {
    const optimal::OptimalOptions o = options(s.level, s.threads, s.iterations, s.tuned);
    const appended reference = append_to_prefix(o, input);
    ASSERT_TRUE(reference.ok);
    // The first allocations one by one, then further and further into the call, until one
    // allocation past its last.
    int failed = 0;
    for (long k = 0;; k = k < 24 ? k + 1 : k + k / 3) {
      optimal::fail_allocation_after(k);
      const appended a = append_to_prefix(o, input);
      optimal::fail_allocation_after(-1);
      if (a.ok) {
        EXPECT_EQ(a.out, reference.out) << "level " << s.level << ", threads " << s.threads << ", failing " << k;
        EXPECT_EQ(a.bp, reference.bp);
        break;
      }
      ++failed;
      EXPECT_EQ(a.out, bytes{0x05}) << "a failed call changed the output, failing " << k;
      EXPECT_EQ(a.bp, 3) << k;
    }
    EXPECT_GT(failed, 24) << "level " << s.level;
  }
}

}  // namespace
