// What the memory cap reads a control group to leave, over fake group folders of both versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory_cap_testing.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t M = int64_t(1) << 20;

// Where the group also limits memory and swap together, the lesser room holds: version 1's
// memory.memsw.limit_in_bytes counts both against one number; version 2's memory.swap.max limits
// swap alone, so memory and swap together may reach memory.max plus it. Unlimited values, and
// no file, leave the memory limit alone. File cache the group can reclaim counts in neither.
TEST(MemoryCap, AGroupsRoomIsTheLesserOfItsMemoryAndItsMemoryAndSwapLimits) {
  const std::string v1_none = "9223372036854771712\n";
  const std::string v1_stat = "cache 0\ntotal_inactive_file 20971520\ntotal_active_file 10485760\ntotal_dirty 0\n";
  const std::string v2_stat = "anon 0\ninactive_file 20971520\nactive_file 10485760\nfile_dirty 0\n";
  struct group_case {
    const char* what;
    bool v2;
    std::vector<std::pair<const char*, std::string>> files;
    int64_t room;  // under a memory limit of 512 MiB
  } cases[] = {
      {"v1, no memory-and-swap limit",
       false,
       {{"memory.usage_in_bytes", "314572800\n"}, {"memory.stat", v1_stat}},
       512 * M - 270 * M},
      {"v1, memory and swap unlimited",
       false,
       {{"memory.usage_in_bytes", "314572800\n"},
        {"memory.stat", v1_stat},
        {"memory.memsw.limit_in_bytes", v1_none},
        {"memory.memsw.usage_in_bytes", "419430400\n"}},
       512 * M - 270 * M},
      {"v1, 100 MiB swapped under a memory-and-swap limit equal to the memory limit",
       false,
       {{"memory.usage_in_bytes", "314572800\n"},
        {"memory.stat", v1_stat},
        {"memory.memsw.limit_in_bytes", "536870912\n"},
        {"memory.memsw.usage_in_bytes", "419430400\n"}},
       512 * M - 370 * M},
      {"v1, room enough for the swap",
       false,
       {{"memory.usage_in_bytes", "314572800\n"},
        {"memory.stat", v1_stat},
        {"memory.memsw.limit_in_bytes", "1073741824\n"},
        {"memory.memsw.usage_in_bytes", "419430400\n"}},
       512 * M - 270 * M},
      {"v2, no swap limit",
       true,
       {{"memory.current", "314572800\n"},
        {"memory.stat", v2_stat},
        {"memory.swap.max", "max\n"},
        {"memory.swap.current", "104857600\n"}},
       512 * M - 270 * M},
      {"v2, no swap allowed",
       true,
       {{"memory.current", "314572800\n"},
        {"memory.stat", v2_stat},
        {"memory.swap.max", "0\n"},
        {"memory.swap.current", "0\n"}},
       512 * M - 270 * M},
      {"v2, swap within its limit",
       true,
       {{"memory.current", "314572800\n"},
        {"memory.stat", v2_stat},
        {"memory.swap.max", "209715200\n"},
        {"memory.swap.current", "104857600\n"}},
       512 * M - 270 * M},
      {"v2, swap 50 MiB past a lowered limit",
       true,
       {{"memory.current", "314572800\n"},
        {"memory.stat", v2_stat},
        {"memory.swap.max", "104857600\n"},
        {"memory.swap.current", "157286400\n"}},
       512 * M - 320 * M},
  };
  for (const group_case& c : cases) {
    SCOPED_TRACE(c.what);
    tarno_test::temp_dir group;
    for (const auto& [name, text] : c.files)
      ASSERT_TRUE(tarno_test::write_file(group.file(name), tarno_test::bytes(text.begin(), text.end())));
    EXPECT_EQ(platform::memcap::testing::group_room(group.path, c.v2, uint64_t(512 * M)), c.room);
  }
}

}  // namespace
