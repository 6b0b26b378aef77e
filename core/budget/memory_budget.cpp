#include "core/budget/memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/budget/memory_budget_testing.h"
#include "platform/memory_cap.h"
#include "platform/platform.h"

namespace budget {

struct ledger {
  static uint64_t& bytes(holding* h) { return h->bytes_; }
  static uint64_t bytes(const holding* h) { return h->bytes_; }
};

namespace {

struct state {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t holders = 0;      // holdings of a non-zero amount
  uint64_t next_ticket = 0;  // handed to each waiter on arrival
  uint64_t serving = 0;      // the ticket whose turn it is
  uint64_t peak = 0;
  uint64_t override_total = 0;
  uint64_t override_limit = 0;
  uint64_t test_limit = 0;  // the override as set_total found it (0: the memory cap decides)
  unsigned grant_cap = 0;
  unsigned most_granted = 0;
  uint64_t refused = 0;
  bool alone = false;  // every file runs alone on one thread (the run's second pass)
};

thread_local unsigned engine_cap = 0;

state& the_state() {
  static state s;
  return s;
}

// Runs fn on the state under its lock.
template <typename Fn>
auto locked(Fn fn) {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return fn(s);
}

// Under the lock: gives back what the holding has.
void give_back(state& s, holding* h) {
  uint64_t& held = ledger::bytes(h);
  if (held == 0) return;
  s.used -= held;
  --s.holders;
  held = 0;
}

// Under the lock: a need no larger than the holding shrinks it, never waiting.
void shrink(state& s, holding* h, uint64_t bytes) {
  uint64_t& held = ledger::bytes(h);
  if (bytes == held) return;
  // Less than held: the rest goes back to the others.
  s.used -= held - bytes;
  if (bytes == 0) --s.holders;
  held = bytes;
  s.changed.notify_all();
}

// What the process may still take now: what the memory cap leaves (the limit less what is held,
// read afresh), or, under a test's limit, that limit less what the process holds.
uint64_t room_now(uint64_t override_limit) {
  if (override_limit == 0) return platform::memcap::room();
  const uint64_t resident = platform::resident_bytes();
  return resident < override_limit ? override_limit - resident : 0;
}

// Under the lock, with nothing held by the file: the most threads whose need fits now, 0 when none
// does. Beside other files the need must fit what is left of the budget and what the cap leaves
// now; alone (a need above the whole budget runs only alone) the file gets the most threads whose
// need fits what the cap leaves, and one thread when none does: the estimates only schedule, the
// cap decides whether the file's allocations are had.
unsigned fitting(const state& s, unsigned most, const need_of_threads& need, uint64_t* bytes) {
  if (s.grant_cap != 0 && most > s.grant_cap) most = s.grant_cap;
  if (s.alone) most = 1;
  if (most == 0) most = 1;
  const uint64_t room = room_now(s.test_limit);
  if (s.holders == 0) {
    for (unsigned t = most; t >= 1; --t) {
      const uint64_t b = need(t);
      if (b <= room || t == 1) {
        *bytes = b;
        return t;
      }
    }
  }
  for (unsigned t = most; t >= 1; --t) {
    const uint64_t b = need(t);
    if (b <= s.total && s.used + b <= s.total && b <= room) {
      *bytes = b;
      return t;
    }
  }
  return 0;
}

// Under the lock: the holding now has `bytes`.
void take(state& s, holding* h, uint64_t bytes) {
  s.used += bytes;
  ++s.holders;
  ledger::bytes(h) = bytes;
  if (s.used > s.peak) s.peak = s.used;
}

}  // namespace

holding::~holding() { release(this); }

unsigned reserve_threads(holding* h, unsigned most, const need_of_threads& need) {
  if (most == 0) most = 1;
  if (!h) return most;
  state& s = the_state();
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.total == 0) return most;
  const uint64_t wanted = need(most);
  if (wanted <= ledger::bytes(h)) {
    shrink(s, h, wanted);
    return most;
  }
  give_back(s, h);
  s.changed.notify_all();
  const uint64_t ticket = s.next_ticket++;
  unsigned granted = 0;
  uint64_t bytes = 0;
  s.changed.wait(guard, [&] {
    if (ticket != s.serving) return false;
    granted = fitting(s, most, need, &bytes);
    return granted != 0;
  });
  ++s.serving;
  take(s, h, bytes);
  if (granted > s.most_granted) s.most_granted = granted;
  s.changed.notify_all();
  return granted;
}

unsigned try_reserve_threads(holding* h, unsigned most, const need_of_threads& need) {
  if (most == 0) most = 1;
  if (!h) return most;
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.total == 0) return most;
  const uint64_t held = ledger::bytes(h);
  const uint64_t wanted = need(most);
  if (wanted <= held) {
    shrink(s, h, wanted);
    return most;
  }
  // Never ahead of a file that waits already.
  if (s.serving != s.next_ticket) return 0;
  s.used -= held;
  if (held != 0) --s.holders;
  uint64_t bytes = 0;
  const unsigned granted = fitting(s, most, need, &bytes);
  if (granted == 0) {
    s.used += held;
    if (held != 0) ++s.holders;
    return 0;
  }
  take(s, h, bytes);
  if (granted > s.most_granted) s.most_granted = granted;
  s.changed.notify_all();
  return granted;
}

bool reserve(holding* h, uint64_t bytes) {
  return reserve_threads(h, 1, [bytes](unsigned) { return bytes; }) != 0;
}

bool try_reserve(holding* h, uint64_t bytes) {
  return try_reserve_threads(h, 1, [bytes](unsigned) { return bytes; }) != 0;
}

void release(holding* h) {
  if (!h) return;
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (ledger::bytes(h) == 0) return;
  give_back(s, h);
  s.changed.notify_all();
}

uint64_t held(const holding* h) {
  if (!h) return 0;
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return ledger::bytes(h);
}

bool reserve(file_flags* ff, uint64_t bytes) { return reserve(ff->budget_holding, bytes); }
bool try_reserve(file_flags* ff, uint64_t bytes) { return try_reserve(ff->budget_holding, bytes); }

namespace {

void note_grant(file_flags* ff, unsigned threads) {
  if (!ff->budget_holding || total() == 0) return;
  ff->running_threads = uint8_t(threads);
  set_thread_cap(threads);
}

}  // namespace

bool reserve_threads(file_flags* ff, const need_of_threads& need) {
  const unsigned t = reserve_threads(ff->budget_holding, ff->thread_count, need);
  if (t == 0) return false;
  note_grant(ff, t);
  return true;
}

bool try_reserve_threads(file_flags* ff, const need_of_threads& need) {
  const unsigned t = try_reserve_threads(ff->budget_holding, ff->thread_count, need);
  if (t == 0) return false;
  note_grant(ff, t);
  return true;
}

unsigned thread_cap() { return engine_cap; }
void set_thread_cap(unsigned threads) { engine_cap = threads; }

unsigned parts_at_once(unsigned running, unsigned parts) {
  if (running == 0) return parts;  // no cap
  return std::max(1u, std::min(running, parts));
}

unsigned threads_per_part(unsigned running, unsigned parts) {
  if (running == 0) return 0;
  return std::max(1u, running / parts_at_once(running, parts));
}

uint64_t hard_room() {
  state& s = the_state();
  uint64_t limit;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    limit = s.test_limit;
  }
  return room_now(limit);
}

bool reserve_source(file_flags* ff, uint64_t bytes) {
  uint64_t ceiling;
  {
    state& s = the_state();
    std::lock_guard<std::mutex> guard(s.lock);
    ceiling = s.test_limit != 0 ? s.test_limit : platform::memcap::ceiling();
    if (bytes > ceiling) ++s.refused;
  }
  if (bytes > ceiling) return false;
  reserve(ff, bytes);
  return true;
}

void set_alone(bool alone) {
  locked([&](state& s) { s.alone = alone; });
}

bool alone() {
  return locked([&](state& s) { return s.alone; });
}

void release(file_flags* ff) { release(ff->budget_holding); }
uint64_t held(const file_flags* ff) { return held(ff->budget_holding); }

void set_total(uint64_t bytes) {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.total = bytes;
  s.most_granted = 0;
  s.refused = 0;
  s.alone = false;
  s.test_limit = s.override_limit;
  s.changed.notify_all();
}

uint64_t total() {
  return locked([&](state& s) { return s.total; });
}

uint64_t in_use() {
  return locked([&](state& s) { return s.used; });
}

uint64_t default_total() { return platform::memory_limit() / 2; }

uint64_t run_total() {
  const uint64_t own = testing::total_override();
  return own != 0 ? own : default_total();
}

namespace testing {

void set_total_override(uint64_t bytes) {
  locked([&](state& s) { s.override_total = bytes; });
}

uint64_t total_override() {
  return locked([&](state& s) { return s.override_total; });
}

void set_thread_grant_cap(unsigned threads) {
  locked([&](state& s) { s.grant_cap = threads; });
}

unsigned most_threads_granted() {
  return locked([&](state& s) { return s.most_granted; });
}

uint64_t files_refused() {
  return locked([&](state& s) { return s.refused; });
}

void set_limit_override(uint64_t bytes) {
  locked([&](state& s) { s.override_limit = bytes; });
}

uint64_t waiting() {
  return locked([&](state& s) { return s.next_ticket - s.serving; });
}

void wait_until_waiting(uint64_t n) {
  state& s = the_state();
  std::unique_lock<std::mutex> guard(s.lock);
  s.changed.wait(guard, [&] { return s.next_ticket - s.serving == n; });
}

uint64_t take_peak_in_use() {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  const uint64_t peak = s.peak;
  s.peak = s.used;
  return peak;
}

}  // namespace testing

}  // namespace budget
