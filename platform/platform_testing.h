// Test hooks of the platform layer; only tests include this.
#pragma once

#include <string>

namespace platform::testing {

// Called by a rewrite just before it checks that the name still names the file that was read
// (only for rewrites that carry an identity), with the folder the rename goes to and the name
// there. Tests change the file here as a user might while it is being optimised. Null removes it.
using replace_hook = void (*)(int dir, const std::string& name);
void set_before_replace_hook(replace_hook hook);

// Where the control-group hierarchies are mounted, from the text of /proc/self/mountinfo: the
// unified one (cgroup2) and version 1's memory controller, and the folder of the hierarchy each
// mount shows (its root); empty for one that is not mounted.
void cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory,
                   std::string* v2_root = nullptr, std::string* v1_root = nullptr);

}  // namespace platform::testing
