// Test hooks of the memory cap; only tests and measuring programs include this.
#pragma once

#include <cstdint>
#include <string>

namespace platform::memcap::testing {

// The next configure() takes, in place of the control groups' limits and the machine's memory, a
// limit of `bytes` on the process's own anonymous resident memory (0: the real limits again).
void set_limit(uint64_t bytes);

// From now on refuses, as the cap would, about `per_mille` of every thousand allocations of at
// least `min_bytes`, in an order fixed by `seed`, and no more than `most` in all (0 per mille:
// none). Only with the layer.
void refuse_some(uint64_t seed, unsigned per_mille, uint64_t min_bytes, uint64_t most = UINT64_MAX);

// The process stops itself (SIGSTOP) the next time it has taken its control group's lock, with
// the lock held: a run stopped there, as a debugger or Ctrl-Z may stop one. Only with the layer.
void stop_when_group_locked();

// What a control group whose folder is `folder` leaves (version 2's files when `v2`, else version
// 1's) under its memory limit `limit`, as the cap reads it, memory-and-swap limits included.
int64_t group_room(const std::string& folder, bool v2, uint64_t limit);

// The largest count since the last call (within 1 MiB), then reset to the count now.
uint64_t take_peak_counted();

}  // namespace platform::memcap::testing
