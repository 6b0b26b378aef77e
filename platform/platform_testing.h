// Test hooks of the platform layer; only tests include this.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace platform::testing {

// Called by a rewrite of a user's file just before it checks that the name still names the file
// that was read, with the folder the rename goes to and the name there. Tests change the file here
// as a user might while it is being optimised. Null removes it.
using replace_hook = void (*)(int dir, const std::string& name);
void set_before_replace_hook(replace_hook hook);

// Where the control-group hierarchies are mounted, from the text of /proc/self/mountinfo: the
// unified one (cgroup2) and version 1's memory controller, and the folder of the hierarchy each
// mount shows (its root); empty for one that is not mounted.
void cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory,
                   std::string* v2_root = nullptr, std::string* v1_root = nullptr);

// A file named by a path, opened as a road gets it: its folder opened by name (links in it
// followed), then open_source_at with any link followed. The run itself opens each folder once and
// its files through that descriptor.
inline source_open open_source(const std::string& path, source_file* out) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? source_open::missing : source_open::failed;
  const source_open opened = open_source_at(folder, name, links::any, out);
  ::close(folder);
  return opened;
}

}  // namespace platform::testing
