// Test hooks of the memory budget; only tests include this.
#pragma once

#include <cstdint>

namespace budget::testing {

// A budget the front end uses in place of its default for the runs that follow (0: back to the
// default). Not for use while workers run.
void set_total_override(uint64_t bytes);
uint64_t total_override();

// A memory limit of the process that the next set_total takes in place of what the memory cap
// leaves (0: the cap's). Not for use while workers run.
void set_limit_override(uint64_t bytes);

// No file is granted more than `threads` internal threads (0: no such cap), so that a measurement
// can see a file's peak at each thread count.
void set_thread_grant_cap(unsigned threads);
// The most threads granted to one file, and the files refused, since the last set_total.
unsigned most_threads_granted();
uint64_t files_refused();

// Files waiting for the budget now.
uint64_t waiting();
// Blocks until exactly `n` files wait for the budget. Every arrival and every turn served is
// announced on the budget's condition, so this sees each as it happens, without polling.
void wait_until_waiting(uint64_t n);

// The largest total holding seen since the last call (then reset to the current holding).
uint64_t take_peak_in_use();

}  // namespace budget::testing
