// One memory budget for the whole run, held by the front end and drawn on by every road.
//
// A road calls reserve() with its estimated peak need as soon as it knows it (from the header or
// the analysis) and before its large allocations; the front end gives the file's holding back when
// the file is done. A file that does not fit what is left waits for other files to finish; a file
// that alone needs more than the whole budget runs alone, once no other file holds any of it.
//
// The estimates only schedule: which files run side by side, and how many internal threads each
// gets. What holds memory to the limit is the memory cap (platform/memory_cap.h), which counts
// every allocation and refuses the one that does not fit what the limit leaves; the file that asked
// fails, and the front end tries it again alone on one thread once the others are done. A grant
// beside other files must fit what is left of the budget and what the cap leaves now (read
// afresh); a file that runs alone gets the most threads whose need fits what the cap leaves, and
// one thread when none does. Fewer threads only slow a file down: the engines write the same bytes
// whatever number of them runs. Only a source larger than the cap could ever leave is refused
// outright, before it is read.
#pragma once

#include <cstdint>
#include <functional>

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

// Waits until `bytes` fit the budget beside the other files, or until no other file holds any,
// and records them as the holding. What it already holds is given back first, so a waiting worker
// never holds any budget; a need no larger than the current holding returns at once. Waiters are
// served in arrival order. With no budget set (0) nothing is counted and nothing waits. Always
// true: a need no budget holds runs alone, and the memory cap decides.
bool reserve(holding* h, uint64_t bytes);
// As reserve, without waiting: false (the holding unchanged) when the need does not fit at once
// or other files are already waiting.
bool try_reserve(holding* h, uint64_t bytes);

// A file's peak need with `threads` internal threads running at once (1 and up).
using need_of_threads = std::function<uint64_t(unsigned threads)>;
// As reserve, for a need that depends on the threads: the file gets the most threads, up to
// `most`, whose need fits (beside other files within the budget and the cap's room, alone within
// the cap's room, or one thread). The threads granted (at least 1).
unsigned reserve_threads(holding* h, unsigned most, const need_of_threads& need);
// Without waiting: 0 when no thread count fits at once.
unsigned try_reserve_threads(holding* h, unsigned most, const need_of_threads& need);
// Gives back everything the holding has.
void release(holding* h);
// Bytes the holding has now.
uint64_t held(const holding* h);

// The same on the file's holding (ff->budget_holding). A record without one (made outside the
// front end) counts nothing and never waits. The thread forms grant up to ff->thread_count
// threads and note the grant in ff->running_threads and in this thread's engine cap.
bool reserve(file_flags* ff, uint64_t bytes);
bool try_reserve(file_flags* ff, uint64_t bytes);
bool reserve_threads(file_flags* ff, const need_of_threads& need);
bool try_reserve_threads(file_flags* ff, const need_of_threads& need);
void release(file_flags* ff);
uint64_t held(const file_flags* ff);

// The source's own bytes, before the road reads it (its size from the file's status): false, with
// nothing held, when they alone exceed the most the cap lets the process hold (what is counted
// now and what the limit leaves): the file fails at once, unread. Otherwise as reserve.
bool reserve_source(file_flags* ff, uint64_t bytes);

// The run's second pass: every file from now on is granted one thread (set_total clears it).
void set_alone(bool alone);
bool alone();

// The run's budget in bytes (0: no limit). Set by the front end before the workers start.
void set_total(uint64_t bytes);
uint64_t total();
// Bytes currently held by all files.
uint64_t in_use();

// Threads the engines called on this thread may run at once for the current file (0: no cap).
// The file's worker sets it from its grant; a stage that runs parts of the file side by side
// gives each part's thread its share with a thread_cap_scope.
unsigned thread_cap();
void set_thread_cap(unsigned threads);
class thread_cap_scope {
 public:
  explicit thread_cap_scope(unsigned threads) : saved_(thread_cap()) { set_thread_cap(threads); }
  ~thread_cap_scope() { set_thread_cap(saved_); }
  thread_cap_scope(const thread_cap_scope&) = delete;
  thread_cap_scope& operator=(const thread_cap_scope&) = delete;

 private:
  unsigned saved_;
};
// How `running` threads are shared among `parts` run side by side: the parts that run at once,
// and the threads each of them may run.
unsigned parts_at_once(unsigned running, unsigned parts);
unsigned threads_per_part(unsigned running, unsigned parts);

// What the memory cap leaves the process now, read afresh (under a test's limit override: that
// limit less what the process holds).
uint64_t hard_room();

// Half of the memory this process may use: the physical memory, or the smallest memory limit on
// the path of its own control group when that is smaller.
uint64_t default_total();
// The budget a run starts with: default_total(), unless a test has set its own.
uint64_t run_total();

}  // namespace budget
