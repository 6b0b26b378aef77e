#include "platform/memory_cap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory_cap_internal.h"
#include "platform/memory_cap_testing.h"
#include "platform/platform_internal.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform::memcap {

namespace internal {
constinit hot_counters hot{};
}  // namespace internal

namespace {

using internal::hot;
using internal::kStep;

// Everything here runs inside malloc: no allocation, no stdio, only system calls on descriptors
// opened by configure(), and state that is constant-initialised (malloc runs before any static
// constructor).

// Below this a block is small: refused only past the cap by kSlack.
constexpr int64_t kSmall = int64_t(64) << 10;
constexpr int64_t kSlack = int64_t(8) << 20;
// The peak is kept within this.
constexpr int64_t kPeakStep = int64_t(1) << 20;
constexpr int kMaxLevels = 10;

enum class level_kind : uint8_t { v1, v2, machine, process };

struct level {
  level_kind kind;
  int usage_fd;  // memory.usage_in_bytes, memory.current, /proc/meminfo or /proc/self/statm
  int stat_fd;   // memory.stat of a control group, else -1
  int64_t limit;
  // Where the group also limits memory and swap together: what counts against that limit
  // (memory.memsw.usage_in_bytes, or memory.swap.current beside memory.current), else -1.
  int swap_fd;
  int64_t swap_limit;
};

struct cap_state {
  std::mutex lock;
  std::atomic<bool> limited{false};
  level levels[kMaxLevels]{};
  int nlevels = 0;
  // The outermost limited group's folder: every run in the group takes it before a large grant,
  // waiting a bounded time for it.
  int group_fd = -1;
  int holders = 0;         // grants of this process under the group's lock now
  bool group_locked = false;  // this process holds the group's lock
  // The last wait ran out (another process holds the lock and does not let go: another user, a
  // stopped run): grants only try, without waiting, until the lock is had again.
  bool group_contended = false;
  int64_t in_flight = 0;   // bytes granted under the lock and not yet faulted in
  // The count at the last look at the limits, and the count allowed as of that look; written
  // under the lock, read without it by the small blocks' shortcut.
  std::atomic<int64_t> base{0};
  std::atomic<int64_t> cap{INT64_MAX};
  uint64_t override_limit = 0;
  // Test hook: the process stops itself once it has taken the group's lock.
  std::atomic<bool> stop_when_locked{false};
  // The code of the C library, the dynamic loader and the OpenMP runtime, which end the process
  // when one of their small blocks is refused (a thread's destructor list, a thread's team): their
  // small blocks are never refused.
  uintptr_t exempt[3][2] = {};
  // Refusals for tests: a share of the blocks of at least inject_min bytes.
  std::atomic<unsigned> inject_per_mille{0};
  int64_t inject_min = 0;
  uint64_t inject_state = 0;
  uint64_t inject_left = 0;
};

constinit cap_state state{};
constinit std::atomic<bool> layer_counting{false};
constinit std::atomic<uint64_t> refused{0};
constinit std::atomic<int64_t> peak{0};
constinit std::atomic<int> populate_works{1};
// Blocks are faulted in only under a group's limit (or a test's): there, every run of the group
// must see them in its usage. The machine's available memory alone leaves them to the first touch.
constinit std::atomic<bool> populating{false};
// The C library allocator's own controls, set by the layer (null: the process's malloc_trim and
// mallopt, as without the layer).
constinit std::atomic<int (*)(size_t)> allocator_trim{nullptr};
constinit std::atomic<int (*)(int, int)> allocator_option{nullptr};

// Reads a small file from its start into `buf` (NUL-terminated); the bytes read, or -1.
ssize_t read_from_start(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = ::pread(fd, buf + got, size - 1 - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  buf[got] = '\0';
  return ssize_t(got);
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

uint64_t leading_number(const char* p) {
  p = skip_blanks(p);
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0');
  return v;
}

// The number after `key` at the start of a line of `text` ("key value" or "Key:  value kB").
uint64_t value_of(const char* text, const char* key) {
  const size_t k = std::strlen(key);
  for (const char* line = text; *line;) {
    if (std::strncmp(line, key, k) == 0 && (line[k] == ' ' || line[k] == ':' || line[k] == '\t'))
      return leading_number(line + k + (line[k] == ':' ? 1 : 0));
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return 0;
}

int64_t clamp64(uint64_t v) { return v > uint64_t(INT64_MAX / 4) ? INT64_MAX / 4 : int64_t(v); }

// What one level leaves, or INT64_MAX / 4 when it cannot be read.
int64_t room_of(const level& l) {
  char text[8192];
  constexpr int64_t unknown = INT64_MAX / 4;
  if (read_from_start(l.usage_fd, text, sizeof text) <= 0) return unknown;
  switch (l.kind) {
    case level_kind::machine:
      return clamp64(value_of(text, "MemAvailable") * 1024);
    case level_kind::process: {
      // statm: size resident shared ... in pages; resident less shared is the anonymous part.
      const char* p = text;
      leading_number(p);
      p = std::strchr(skip_blanks(p), ' ');
      const uint64_t resident = p ? leading_number(p) : 0;
      p = p ? std::strchr(skip_blanks(p), ' ') : nullptr;
      const uint64_t shared = p ? leading_number(p) : 0;
      const int64_t anon = clamp64((resident > shared ? resident - shared : 0) * uint64_t(::sysconf(_SC_PAGESIZE)));
      return l.limit - anon;
    }
    case level_kind::v1:
    case level_kind::v2: {
      const bool v1 = l.kind == level_kind::v1;
      const int64_t usage = clamp64(leading_number(text));
      int64_t reclaimable = 0;
      if (read_from_start(l.stat_fd, text, sizeof text) > 0) {
        // File pages on the LRU lists can be reclaimed once clean; shared memory is not among them.
        const uint64_t file = value_of(text, v1 ? "total_inactive_file" : "inactive_file") +
                              value_of(text, v1 ? "total_active_file" : "active_file");
        const uint64_t dirty = value_of(text, v1 ? "total_dirty" : "file_dirty") +
                               value_of(text, v1 ? "total_writeback" : "file_writeback");
        reclaimable = clamp64(file > dirty ? file - dirty : 0);
      }
      const auto left = [reclaimable](int64_t limit, int64_t held) {
        return limit - (held > reclaimable ? held - reclaimable : 0);
      };
      int64_t room = left(l.limit, usage);
      // With swap in use the group can reach its memory-and-swap limit while its memory is still
      // below the memory limit: the lesser room holds.
      if (l.swap_fd >= 0 && read_from_start(l.swap_fd, text, sizeof text) > 0) {
        const int64_t swapped = clamp64(leading_number(text));
        const int64_t both = v1 ? swapped : usage + swapped;  // version 1 counts both in one number
        const int64_t r = left(l.swap_limit, both);
        if (r < room) room = r;
      }
      return room;
    }
  }
  return unknown;
}

// Under the lock: what the limits leave now for blocks not yet resident.
int64_t read_room() {
  int64_t room = INT64_MAX / 4;
  for (int i = 0; i < state.nlevels; ++i) {
    const int64_t r = room_of(state.levels[i]);
    if (r < room) room = r;
  }
  return room - int64_t(kMargin) - state.in_flight;
}

// Under the lock: the next count at which an allocation must look again.
void set_mark(int64_t count) {
  int64_t mark = state.base.load(std::memory_order_relaxed) + kStep;
  const int64_t cap = state.cap.load(std::memory_order_relaxed);
  if (cap < mark) mark = cap;
  if (count + kPeakStep < mark) mark = count + kPeakStep;
  if (state.inject_per_mille.load(std::memory_order_relaxed) != 0) mark = INT64_MIN;
  hot.mark.store(mark, std::memory_order_relaxed);
}

void note_peak(int64_t count) {
  int64_t p = peak.load(std::memory_order_relaxed);
  while (count > p && !peak.compare_exchange_weak(p, count, std::memory_order_relaxed)) {
  }
}

// How long a grant waits for the group's lock. Whoever holds it longer (another user may open the
// folder and lock it; a run may be stopped while it holds it) is not waited for: the grant goes on
// without the group's serialisation, still counted and capped by this process.
constexpr int64_t kGroupWaitNs = 1'000'000'000;

int64_t monotonic_ns() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Takes the lock on `fd`, trying for at most `wait_ns` (0: one try). Runs inside malloc, with every
// other thread's grant waiting on the process's lock: a poll, never a wait without bound.
bool take_group_lock(int fd, int64_t wait_ns) {
  const int64_t deadline = monotonic_ns() + wait_ns;
  int64_t pause = 100'000;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;  // a lock this folder cannot give
    const int64_t left = deadline - monotonic_ns();
    if (left <= 0) return false;
    if (errno == EINTR) continue;
    const int64_t nap = pause < left ? pause : left;
    struct timespec t = {time_t(nap / 1'000'000'000), long(nap % 1'000'000'000)};
    ::nanosleep(&t, nullptr);  // woken early by a signal: the deadline still holds
    if (pause < 10'000'000) pause *= 2;
  }
}

// Under the lock: this process now grants under the group's lock, where it can have it. After a
// wait that ran out, grants only try until the lock is had again, so that a run beside a holder
// that never lets go pays the wait once, not on every grant.
void hold_group() {
  ++state.holders;
  if (state.group_fd < 0 || state.group_locked) return;
  state.group_locked = take_group_lock(state.group_fd, state.group_contended ? 0 : kGroupWaitNs);
  state.group_contended = !state.group_locked;
  if (state.group_locked && state.stop_when_locked.exchange(false, std::memory_order_relaxed)) ::raise(SIGSTOP);
}

void unhold_group() {
  if (--state.holders == 0 && state.group_locked) {
    ::flock(state.group_fd, LOCK_UN);
    state.group_locked = false;
  }
}

void trim_allocator() {
  if (int (*trim)(size_t) = allocator_trim.load(std::memory_order_relaxed)) {
    trim(0);
  } else {
    ::malloc_trim(0);
  }
}

bool injected_refusal(int64_t bytes) {
  const unsigned per_mille = state.inject_per_mille.load(std::memory_order_relaxed);
  if (per_mille == 0 || bytes < state.inject_min || state.inject_left == 0) return false;
  // xorshift64*: a fixed sequence for a seed.
  uint64_t x = state.inject_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state.inject_state = x;
  if ((x * 0x2545F4914F6CDD1DULL >> 32) % 1000 >= per_mille) return false;
  --state.inject_left;
  return true;
}

bool exempt_caller(const void* caller) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  for (const auto& range : state.exempt)
    if (a >= range[0] && a < range[1]) return true;
  return false;
}

// The code ranges of the libraries named in kExempt, as dl_iterate_phdr finds them.
constexpr const char* kExempt[3] = {"/libc.so", "/ld-linux", "/libgomp"};

int find_exempt(struct dl_phdr_info* info, size_t, void* found) {
  if (!info->dlpi_name) return 0;
  for (int k = 0; k < 3; ++k) {
    if (!std::strstr(info->dlpi_name, kExempt[k])) continue;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
      const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
      if (b < begin) begin = b;
      if (b + ph.p_memsz > end) end = b + ph.p_memsz;
    }
    if (end > begin) {
      static_cast<uintptr_t(*)[2]>(found)[k][0] = begin;
      static_cast<uintptr_t(*)[2]>(found)[k][1] = end;
    }
  }
  return 0;
}

// A level whose files open; usage_fd -1 otherwise.
level open_level(level_kind kind, const char* usage, const char* stat, int64_t limit) {
  level l{kind, ::open(usage, O_RDONLY | O_CLOEXEC), -1, limit, -1, 0};
  if (l.usage_fd >= 0 && stat) l.stat_fd = ::open(stat, O_RDONLY | O_CLOEXEC);
  return l;
}

// Version 1 writes a huge page-aligned number for no limit, version 2 "max".
constexpr uint64_t kV1None = uint64_t(1) << 62;

// A control group's level (`limit` its memory limit), with its memory-and-swap limit where one is
// set: version 1's memory.memsw.limit_in_bytes, or version 2's memory.swap.max, which limits swap
// alone, so that memory and swap together may reach the memory limit plus it.
level open_group_level(const std::string& folder, bool v2, uint64_t limit) {
  const std::string usage = folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes");
  const std::string stat = folder + "/memory.stat";
  level l = open_level(v2 ? level_kind::v2 : level_kind::v1, usage.c_str(), stat.c_str(), clamp64(limit));
  if (l.usage_fd < 0) return l;
  const std::string swap_limit = folder + (v2 ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes");
  const int fd = ::open(swap_limit.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return l;
  char text[64];
  const ssize_t got = read_from_start(fd, text, sizeof text);
  ::close(fd);
  const char* first = skip_blanks(text);
  if (got <= 0 || *first < '0' || *first > '9') return l;  // "max", or nothing to read
  const uint64_t v = leading_number(first);
  if (!v2 && v >= kV1None) return l;
  const std::string swap_usage = folder + (v2 ? "/memory.swap.current" : "/memory.memsw.usage_in_bytes");
  l.swap_fd = ::open(swap_usage.c_str(), O_RDONLY | O_CLOEXEC);
  l.swap_limit = v2 ? clamp64(v) + l.limit : clamp64(v);
  return l;
}

void close_level(const level& l) {
  if (l.usage_fd >= 0) ::close(l.usage_fd);
  if (l.stat_fd >= 0) ::close(l.stat_fd);
  if (l.swap_fd >= 0) ::close(l.swap_fd);
}

// Sets the room's bounds from the count now.
void look_now(int64_t room) {
  const int64_t now = hot.counted.load(std::memory_order_relaxed);
  state.base.store(now, std::memory_order_relaxed);
  state.cap.store(now + room, std::memory_order_relaxed);
  set_mark(now);
}

}  // namespace

namespace internal {

void set_counting() { layer_counting.store(true, std::memory_order_relaxed); }
void note_refusal() { refused.fetch_add(1, std::memory_order_relaxed); }

void set_allocator_controls(int (*trim)(size_t), int (*option)(int, int)) {
  allocator_trim.store(trim, std::memory_order_relaxed);
  allocator_option.store(option, std::memory_order_relaxed);
}

namespace {

verdict decide(int64_t bytes, int64_t count_after, const void* caller) {
  const bool small = bytes < kSmall;
  // Past the cap by no more than the slack, a small block goes through without a look; the look
  // comes with the next large block or step.
  {
    const int64_t cap = state.cap.load(std::memory_order_relaxed);
    if (small && count_after > cap && count_after <= cap + kSlack &&
        count_after <= state.base.load(std::memory_order_relaxed) + kStep &&
        state.inject_per_mille.load(std::memory_order_relaxed) == 0)
      return verdict::granted;
  }
  std::lock_guard<std::mutex> guard(state.lock);
  if (!(small && exempt_caller(caller)) && injected_refusal(bytes)) {
    note_refusal();
    return verdict::refused;
  }
  if (!state.limited.load(std::memory_order_relaxed)) {
    state.base.store(count_after, std::memory_order_relaxed);
    set_mark(count_after);
    return verdict::granted;
  }
  if (bytes < kStep && count_after <= state.base.load(std::memory_order_relaxed) + kStep &&
      count_after <= state.cap.load(std::memory_order_relaxed)) {
    set_mark(count_after);  // a new peak within what the last look allowed
    return verdict::granted;
  }
  hold_group();
  bool trimmed = false;
  for (;;) {
    const int64_t room = read_room();
    const int64_t now = hot.counted.load(std::memory_order_relaxed);
    // The new block is not resident yet: the usage just read does not hold it.
    const int64_t cap = now - bytes + room;
    state.cap.store(cap, std::memory_order_relaxed);
    state.base.store(now, std::memory_order_relaxed);
    set_mark(now);
    const bool fits = now <= cap || (small && (now <= cap + kSlack || exempt_caller(caller)));
    if (fits) {
      if (bytes < int64_t(kPopulateFrom)) break;
      state.in_flight += bytes;
      return verdict::granted_held;
    }
    if (trimmed) {
      // The block is not taken: the count goes back below it.
      state.base.store(now - bytes, std::memory_order_relaxed);
      set_mark(now - bytes);
      unhold_group();
      note_refusal();
      return verdict::refused;
    }
    // Freed memory the allocator still keeps counts as held: give it back and look again.
    trim_allocator();
    trimmed = true;
  }
  unhold_group();
  return verdict::granted;
}

}  // namespace

verdict grant(int64_t bytes, int64_t count_after, const void* caller) {
  const verdict v = decide(bytes, count_after, caller);
  if (v != verdict::refused) note_peak(count_after);
  return v;
}

void release(int64_t bytes) {
  std::lock_guard<std::mutex> guard(state.lock);
  state.in_flight -= bytes;
  unhold_group();
}

bool populate(void* p, size_t bytes) {
  if (!populating.load(std::memory_order_relaxed)) return true;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end <= begin) return true;
  if (populate_works.load(std::memory_order_relaxed)) {
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == ENOMEM || errno == EFAULT || errno == EHWPOISON) return false;
    populate_works.store(0, std::memory_order_relaxed);  // an older kernel: touch instead
  }
  // The block is the caller's alone and not yet in use: a write of each page's own byte changes
  // nothing.
  for (uintptr_t a = begin; a < end; a += page) {
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(a);
    *b = *b;
  }
  return true;
}

}  // namespace internal

namespace {
constexpr uint64_t kNoFile = UINT64_MAX;
thread_local uint64_t file_began_at = kNoFile;
}  // namespace

void begin_file() { file_began_at = refused.load(std::memory_order_relaxed); }
void end_file() { file_began_at = kNoFile; }
bool refused_during_file() {
  return file_began_at != kNoFile && refused.load(std::memory_order_relaxed) != file_began_at;
}

bool counting() { return layer_counting.load(std::memory_order_relaxed); }

bool set_allocator_option(int option, int value) {
  if (int (*set)(int, int) = allocator_option.load(std::memory_order_relaxed)) return set(option, value) != 0;
  return ::mallopt(option, value) != 0;
}

uint64_t counted() {
  const int64_t c = hot.counted.load(std::memory_order_relaxed);
  return c > 0 ? uint64_t(c) : 0;
}

uint64_t refusals() { return refused.load(std::memory_order_relaxed); }

void configure() {
  // Everything that allocates comes before the lock: an allocation may need it.
  uint64_t override_limit;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    override_limit = state.override_limit;
  }
  level fresh[kMaxLevels];
  int n = 0;
  int group_fd = -1;
  if (override_limit != 0) {
    fresh[n++] = open_level(level_kind::process, "/proc/self/statm", nullptr, clamp64(override_limit));
  } else {
    const std::vector<platform::internal::cgroup_level> groups = platform::internal::limited_cgroups();
    for (const platform::internal::cgroup_level& g : groups) {
      if (n == kMaxLevels - 1) break;
      fresh[n++] = open_group_level(g.folder, g.v2, g.limit);
    }
    if (!groups.empty()) group_fd = ::open(groups.front().folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fresh[n++] = open_level(level_kind::machine, "/proc/meminfo", nullptr, 0);
  }
  uintptr_t exempt[3][2] = {};
  ::dl_iterate_phdr(find_exempt, exempt);

  std::lock_guard<std::mutex> guard(state.lock);
  for (int i = 0; i < state.nlevels; ++i) close_level(state.levels[i]);
  state.nlevels = 0;
  for (int i = 0; i < n; ++i)
    if (fresh[i].usage_fd >= 0) state.levels[state.nlevels++] = fresh[i];
  // A lock this process holds now is held on the old descriptor: closing it lets go.
  if (state.group_fd >= 0) ::close(state.group_fd);
  state.group_fd = group_fd;
  state.group_locked = false;
  state.group_contended = false;
  std::memcpy(state.exempt, exempt, sizeof exempt);
  populating.store(override_limit != 0 || group_fd >= 0, std::memory_order_relaxed);
  look_now(read_room());
  state.limited.store(true, std::memory_order_relaxed);
}

uint64_t room() {
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.limited.load(std::memory_order_relaxed)) return UINT64_MAX;
  const int64_t room = read_room();
  look_now(room);
  return room > 0 ? uint64_t(room) : 0;
}

uint64_t ceiling() {
  const uint64_t r = room();
  return r == UINT64_MAX ? r : counted() + r;
}

namespace testing {

void set_limit(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(state.lock);
  state.override_limit = bytes;
}

void refuse_some(uint64_t seed, unsigned per_mille, uint64_t min_bytes, uint64_t most) {
  std::lock_guard<std::mutex> guard(state.lock);
  state.inject_per_mille = per_mille;
  state.inject_left = most;
  state.inject_min = clamp64(min_bytes);
  state.inject_state = seed * 0x9E3779B97F4A7C15ULL + 1;
  set_mark(hot.counted.load(std::memory_order_relaxed));
}

void stop_when_group_locked() { state.stop_when_locked.store(true, std::memory_order_relaxed); }

int64_t group_room(const std::string& folder, bool v2, uint64_t limit) {
  const level l = open_group_level(folder, v2, limit);
  const int64_t r = l.usage_fd >= 0 ? room_of(l) : INT64_MAX / 4;
  close_level(l);
  return r;
}

uint64_t take_peak_counted() {
  const int64_t now = hot.counted.load(std::memory_order_relaxed);
  const int64_t p = peak.exchange(now, std::memory_order_relaxed);
  return uint64_t(p > now ? p : now);
}

}  // namespace testing

}  // namespace platform::memcap
