#include "core/budget/memory_budget.h"

#include <condition_variable>
#include <mutex>

#include "core/budget/memory_budget_testing.h"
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
};

state& the_state() {
  static state s;
  return s;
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

// Under the lock, with nothing held by the file: a need above the whole budget fits only an
// empty budget.
bool fits(const state& s, uint64_t bytes) { return bytes > s.total ? s.holders == 0 : s.used + bytes <= s.total; }

// Under the lock: the holding now has `bytes`.
void take(state& s, holding* h, uint64_t bytes) {
  s.used += bytes;
  ++s.holders;
  ledger::bytes(h) = bytes;
  if (s.used > s.peak) s.peak = s.used;
}

}  // namespace

holding::~holding() { release(this); }

void reserve(holding* h, uint64_t bytes) {
  if (!h) return;
  state& s = the_state();
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.total == 0) return;
  if (bytes <= ledger::bytes(h)) {
    shrink(s, h, bytes);
    return;
  }
  give_back(s, h);
  s.changed.notify_all();
  const uint64_t ticket = s.next_ticket++;
  s.changed.wait(guard, [&] { return ticket == s.serving && fits(s, bytes); });
  ++s.serving;
  take(s, h, bytes);
  s.changed.notify_all();
}

bool try_reserve(holding* h, uint64_t bytes) {
  if (!h) return true;
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.total == 0) return true;
  const uint64_t held = ledger::bytes(h);
  if (bytes <= held) {
    shrink(s, h, bytes);
    return true;
  }
  // Never ahead of a file that waits already.
  if (s.serving != s.next_ticket) return false;
  s.used -= held;
  if (held != 0) --s.holders;
  if (!fits(s, bytes)) {
    s.used += held;
    if (held != 0) ++s.holders;
    return false;
  }
  take(s, h, bytes);
  s.changed.notify_all();
  return true;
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

void reserve(file_flags* ff, uint64_t bytes) { reserve(ff->budget_holding, bytes); }
bool try_reserve(file_flags* ff, uint64_t bytes) { return try_reserve(ff->budget_holding, bytes); }
void release(file_flags* ff) { release(ff->budget_holding); }
uint64_t held(const file_flags* ff) { return held(ff->budget_holding); }

void set_total(uint64_t bytes) {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.total = bytes;
  s.changed.notify_all();
}

uint64_t total() {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.total;
}

uint64_t in_use() {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.used;
}

uint64_t default_total() { return platform::memory_limit() / 2; }

uint64_t run_total() {
  const uint64_t own = testing::total_override();
  return own != 0 ? own : default_total();
}

namespace testing {

void set_total_override(uint64_t bytes) {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.override_total = bytes;
}

uint64_t total_override() {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.override_total;
}

uint64_t waiting() {
  state& s = the_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.next_ticket - s.serving;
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
