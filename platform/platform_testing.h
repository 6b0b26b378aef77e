// Test hooks of the platform layer; only tests include this.
#pragma once

#include <string>

namespace platform::testing {

// Called by replace_file just before it checks that the path still names the file that was read
// (only for rewrites that carry an identity). Tests change the file here as a user might while it
// is being optimised. Null removes it.
using replace_hook = void (*)(const std::string& path);
void set_before_replace_hook(replace_hook hook);

}  // namespace platform::testing
