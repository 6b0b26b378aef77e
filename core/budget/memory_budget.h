// One memory budget for the whole run, held by the front end and drawn on by every road.
//
// A road calls reserve() with its estimated peak need as soon as it knows it (from the header or
// the analysis) and before its large allocations; the front end gives the file's holding back when
// the file is done. A file that does not fit what is left waits for other files to finish; a file
// that alone needs more than the whole budget runs alone, once no other file holds any of it.
#pragma once

#include <cstdint>

#include "core/flags.h"

namespace budget {

// What one file holds of the budget. It has one owner, the front end's call for that file, and
// gives everything back when it goes; it cannot be copied. The file's record points to it, so
// every copy a road makes of the record draws on this same holding.
class holding {
 public:
  holding() = default;
  ~holding();
  holding(const holding&) = delete;
  holding& operator=(const holding&) = delete;

 private:
  friend struct ledger;
  uint64_t bytes_ = 0;
};

// Waits until `bytes` fit the budget and records them as the holding. What it already holds is
// given back first, so a waiting worker never holds any budget; a need no larger than the current
// holding returns at once. Waiters are served in arrival order. With no budget set (0) nothing is
// counted and nothing waits.
void reserve(holding* h, uint64_t bytes);
// As reserve, without waiting: false (the holding unchanged) when the need does not fit at once
// or other files are already waiting.
bool try_reserve(holding* h, uint64_t bytes);
// Gives back everything the holding has.
void release(holding* h);
// Bytes the holding has now.
uint64_t held(const holding* h);

// The same on the file's holding (ff->budget_holding). A record without one (made outside the
// front end) counts nothing and never waits.
void reserve(file_flags* ff, uint64_t bytes);
bool try_reserve(file_flags* ff, uint64_t bytes);
void release(file_flags* ff);
uint64_t held(const file_flags* ff);

// The run's budget in bytes (0: no limit). Set by the front end before the workers start.
void set_total(uint64_t bytes);
uint64_t total();
// Bytes currently held by all files.
uint64_t in_use();

// Half of the memory this process may use: the physical memory, or the smallest memory limit on
// the path of its own control group when that is smaller.
uint64_t default_total();
// The budget a run starts with: default_total(), unless a test has set its own.
uint64_t run_total();

}  // namespace budget
