// budget_run BUDGET [-limit SIZE] [-threads N] [tarno arguments...]: runs tarno in this process
// with the run's memory budget set to BUDGET bytes (a K, M or G suffix multiplies by 1024s; "none":
// no limit; "default": the run's own, half the memory), then prints the budget, the largest total
// holding the roads drew and the most threads granted to a file on standard error, and, where the
// allocation layer is linked, the peak of the memory it counted, what it counts at the end and the
// allocations the memory cap refused; it exits with tarno's exit code. -limit takes SIZE as the
// process's memory limit in place of the real one (for the budget's grants, and for the memory cap
// as a limit on the process's own resident memory); -threads grants no file more than N internal
// threads. tarno itself has no such option: this is how bench/memory_budget/measure.sh compares a
// run with and without a budget.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/budget/memory_budget.h"
#include "core/budget/memory_budget_testing.h"
#include "core/frontend.h"
#include "platform/memory_cap.h"
#include "platform/memory_cap_testing.h"

namespace {

bool parse_budget(const char* text, uint64_t* bytes) {
  if (std::strcmp(text, "default") == 0) {
    *bytes = 0;
    return true;
  }
  if (std::strcmp(text, "none") == 0) {
    *bytes = UINT64_MAX / 2;  // nothing ever waits
    return true;
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return false;
  uint64_t scale = 1;
  switch (*end) {
    case 'K': scale = uint64_t(1) << 10; ++end; break;
    case 'M': scale = uint64_t(1) << 20; ++end; break;
    case 'G': scale = uint64_t(1) << 30; ++end; break;
    default: break;
  }
  if (*end != '\0' || v == 0) return false;
  *bytes = uint64_t(v) * scale;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = 0;
  if (argc < 2 || !parse_budget(argv[1], &total)) {
    std::fprintf(stderr, "usage: budget_run BUDGET|none|default [tarno arguments...]\n");
    return 2;
  }
  budget::testing::set_total_override(total);
  int first = 1;
  while (first + 2 < argc + 1 && first + 1 < argc) {
    uint64_t value = 0;
    if (std::strcmp(argv[first + 1], "-limit") == 0 && first + 2 < argc && parse_budget(argv[first + 2], &value)) {
      // A limit on what this process holds, for the budget's grants and for the memory cap.
      budget::testing::set_limit_override(value);
      platform::memcap::testing::set_limit(value);
    } else if (std::strcmp(argv[first + 1], "-threads") == 0 && first + 2 < argc &&
               parse_budget(argv[first + 2], &value)) {
      budget::testing::set_thread_grant_cap(unsigned(value));
    } else {
      break;
    }
    first += 2;
  }
  std::string name = "tarno";
  argv[first] = name.data();
  const int code = tarno_main(argc - first, argv + first);
  const uint64_t peak = budget::testing::take_peak_in_use();
  std::fprintf(stderr, "budget %" PRIu64 " bytes, largest holding %" PRIu64 " bytes, threads %u, refused %" PRIu64 "\n",
               budget::total(), peak, budget::testing::most_threads_granted(), budget::testing::files_refused());
  if (platform::memcap::counting()) {
    std::fprintf(stderr, "counted peak %" PRIu64 " bytes, counted at the end %" PRIu64 " bytes, allocations refused %" PRIu64 "\n",
                 platform::memcap::testing::take_peak_counted(), platform::memcap::counted(),
                 platform::memcap::refusals());
  }
  return code;
}
