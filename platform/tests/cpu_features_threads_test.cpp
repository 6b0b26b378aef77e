// The processor-feature probe: agreement with the compiler's own detection, first use from
// many threads at once, and the test mask.
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/cpu_features_testing.h"

namespace {

TEST(CpuFeatures, FirstUseFromManyThreadsGivesOneAnswer) {
  // Each test runs in a process of its own, so this is the probe's first use.
  std::vector<uint32_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = cpu::features(); });
  for (auto& th : threads) th.join();
  for (uint32_t s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0], cpu::testing::detected_features());
}

#if TARNO_CPU_X86
TEST(CpuFeatures, AgreesWithTheCompilersDetection) {
  __builtin_cpu_init();
  const struct {
    cpu::feature f;
    bool expected;
  } table[] = {
      {cpu::sse2, bool(__builtin_cpu_supports("sse2"))},   {cpu::ssse3, bool(__builtin_cpu_supports("ssse3"))},
      {cpu::sse41, bool(__builtin_cpu_supports("sse4.1"))}, {cpu::sse42, bool(__builtin_cpu_supports("sse4.2"))},
      {cpu::avx, bool(__builtin_cpu_supports("avx"))},     {cpu::avx2, bool(__builtin_cpu_supports("avx2"))},
      {cpu::bmi1, bool(__builtin_cpu_supports("bmi"))},    {cpu::bmi2, bool(__builtin_cpu_supports("bmi2"))},
  };
  for (const auto& row : table) EXPECT_EQ(cpu::has(row.f), row.expected) << row.f;
#if defined(__x86_64__)
  EXPECT_TRUE(cpu::has(cpu::sse2));  // part of every x86-64 processor
#endif
  if (cpu::has(cpu::avx2)) {
    EXPECT_TRUE(cpu::has(cpu::avx));
  }
}
#endif

TEST(CpuFeatures, MaskHidesOnlyWhatItNames) {
  const uint32_t real = cpu::features();
  cpu::testing::mask_features(cpu::avx2);
  EXPECT_FALSE(cpu::has(cpu::avx2));
  EXPECT_EQ(cpu::features(), real & ~uint32_t(cpu::avx2));
  EXPECT_FALSE(cpu::has(cpu::avx2 | cpu::sse2));
  EXPECT_EQ(cpu::has(cpu::sse2), (real & cpu::sse2) != 0);
  cpu::testing::mask_features(~0u);
  EXPECT_EQ(cpu::features(), 0u);
  EXPECT_TRUE(cpu::has(0));
  cpu::testing::mask_features(0);
  EXPECT_EQ(cpu::features(), real);
  EXPECT_EQ(cpu::testing::detected_features(), real);
}

}  // namespace
