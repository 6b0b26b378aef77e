// What the platform layer's own files share; nothing outside platform/ includes this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::internal {

// A memory-limited control group on this process's path.
struct cgroup_level {
  std::string folder;  // its folder under the hierarchy's mount
  uint64_t limit;      // bytes
  bool v2;             // the unified hierarchy (memory.max); else version 1's memory controller
};

// Every memory-limited control group on this process's path, from the outermost down to its own.
std::vector<cgroup_level> limited_cgroups();

}  // namespace platform::internal
