// The allocation layer: malloc and its kin, and operator new and delete, for the whole process,
// forwarding to the C library's own allocator and counting each block's usable size while it is
// live, under the memory cap (platform/memory_cap.h). Linked only into the executables that run
// under the cap; the sanitizer builds, whose runtimes take malloc themselves, go without it.
//
// An allocator preloaded into the process (LD_PRELOAD) wins the global lookup of malloc_usable_size,
// of __libc_malloc and its kin where it defines them, and of operator new: so the layer takes the C
// library's functions from the C library itself, and defines operator new and delete over its own
// malloc and free, so that every block is the C library's, counted, and asked about there. Where
// the C library's own functions cannot be found, the layer stands aside: every call goes to
// __libc_malloc and its kin as the lookup binds them, nothing is counted and nothing refused.
#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include "platform/alloc/libc_allocator.h"
#include "platform/memory_cap_internal.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

namespace cap = platform::memcap::internal;

// The C library's own functions, written once by the first call of any of them (before any thread
// but the first can allocate; a thread that comes upon the search under way waits for it).
constinit platform::memcap::alloc::libc_allocator libc{};
enum : int { kUnknown, kSearching, kCounting, kAside };
constinit std::atomic<int> mode{kUnknown};

[[gnu::noinline]] int settle_mode() {
  int m = mode.load(std::memory_order_acquire);
  if (m == kUnknown && mode.compare_exchange_strong(m, kSearching, std::memory_order_acquire)) {
    m = platform::memcap::alloc::find_libc_allocator(&libc) ? kCounting : kAside;
    if (m == kCounting) {
      cap::set_allocator_controls(libc.trim, libc.option);
      cap::set_counting();
    }
    mode.store(m, std::memory_order_release);
    return m;
  }
  while (m == kSearching) {
    ::sched_yield();
    m = mode.load(std::memory_order_acquire);
  }
  return m;
}

// True when the layer counts through the C library's own functions; false when it stands aside.
inline bool own() {
  const int m = mode.load(std::memory_order_acquire);
  return __builtin_expect(m == kCounting, 1) || settle_mode() == kCounting;
}

// Counts `bytes` ahead of the allocation; false when the cap refuses them (nothing counted then).
inline bool take(size_t bytes, const void* caller, bool* held) {
  *held = false;
  const int64_t n = int64_t(bytes);
  const int64_t count = cap::hot.counted.fetch_add(n, std::memory_order_relaxed) + n;
  if (count <= cap::hot.mark.load(std::memory_order_relaxed) && n < cap::kStep) return true;
  switch (cap::grant(n, count, caller)) {
    case cap::verdict::granted:
      return true;
    case cap::verdict::granted_held:
      *held = true;
      return true;
    case cap::verdict::refused:
      break;
  }
  cap::hot.counted.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

inline void uncount(size_t bytes) { cap::hot.counted.fetch_sub(int64_t(bytes), std::memory_order_relaxed); }

// After the allocation of `bytes` counted by take(): the count becomes the block's usable size and
// a large block is faulted in. Null when there is no block, or the system would not back it.
void* settle(void* p, size_t bytes, bool held) {
  if (!p) {
    uncount(bytes);
    if (held) cap::release(int64_t(bytes));
    errno = ENOMEM;
    return nullptr;
  }
  const size_t usable = libc.usable_size(p);
  if (usable != bytes) cap::hot.counted.fetch_add(int64_t(usable) - int64_t(bytes), std::memory_order_relaxed);
  bool backed = usable < cap::kPopulateFrom || cap::populate(p, usable);
  if (held) cap::release(int64_t(bytes));
  if (!backed) {
    uncount(usable);
    libc.free(p);
    cap::note_refusal();
    errno = ENOMEM;
    return nullptr;
  }
  return p;
}

inline void* refuse() {
  errno = ENOMEM;
  return nullptr;
}

void* reallocate(void* old, size_t bytes, const void* caller) {
  const size_t before = libc.usable_size(old);
  const size_t more = bytes > before ? bytes - before : 0;
  bool held = false;
  if (more != 0 && !take(more, caller, &held)) return refuse();
  void* p = libc.realloc(old, bytes);
  if (!p) {
    if (more != 0) uncount(more);
    if (held) cap::release(int64_t(more));
    return refuse();
  }
  const size_t after = libc.usable_size(p);
  cap::hot.counted.fetch_add(int64_t(after) - int64_t(before) - int64_t(more), std::memory_order_relaxed);
  // Only the new tail can be absent: the old bytes were resident and moved along. Too late to
  // refuse here, the old block is gone; the cap has looked already.
  if (after > before && after - before >= cap::kPopulateFrom)
    cap::populate(static_cast<unsigned char*>(p) + before, after - before);
  if (held) cap::release(int64_t(more));
  return p;
}

void* counted_malloc(size_t bytes, const void* caller) {
  if (!own()) return __libc_malloc(bytes);
  bool held;
  if (!take(bytes, caller, &held)) return refuse();
  return settle(libc.malloc(bytes), bytes, held);
}

void* counted_memalign(size_t alignment, size_t bytes, const void* caller) {
  if (!own()) return __libc_memalign(alignment, bytes);
  bool held;
  if (!take(bytes, caller, &held)) return refuse();
  return settle(libc.memalign(alignment, bytes), bytes, held);
}

void counted_free(void* p) {
  if (!p) return;
  if (!own()) return __libc_free(p);
  uncount(libc.usable_size(p));
  libc.free(p);
}

// Settled before main: whether the layer counts is known before anything asks.
struct layer_linked {
  layer_linked() { own(); }
} linked;

// operator new's rule: try, and between tries call the new-handler while there is one.
void* new_block(size_t bytes, size_t alignment, const void* caller) {
  if (bytes == 0) bytes = 1;
  for (;;) {
    void* p = alignment != 0 ? counted_memalign(alignment, bytes, caller) : counted_malloc(bytes, caller);
    if (p) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* new_block_nothrow(size_t bytes, size_t alignment, const void* caller) noexcept {
  try {
    return new_block(bytes, alignment, caller);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

void* malloc(size_t bytes) { return counted_malloc(bytes, __builtin_return_address(0)); }

void free(void* p) { counted_free(p); }

void* calloc(size_t count, size_t size) {
  if (!own()) return __libc_calloc(count, size);
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return refuse();
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(libc.calloc(count, size), bytes, held);
}

void* realloc(void* p, size_t bytes) {
  const void* caller = __builtin_return_address(0);
  if (!own()) return __libc_realloc(p, bytes);
  if (!p) return counted_malloc(bytes, caller);
  if (bytes == 0) {
    counted_free(p);
    return nullptr;
  }
  return reallocate(p, bytes, caller);
}

void* reallocarray(void* p, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return refuse();
  const void* caller = __builtin_return_address(0);
  if (!own()) return __libc_realloc(p, bytes);
  if (!p) return counted_malloc(bytes, caller);
  if (bytes == 0) {
    counted_free(p);
    return nullptr;
  }
  return reallocate(p, bytes, caller);
}

void* memalign(size_t alignment, size_t bytes) {
  return counted_memalign(alignment, bytes, __builtin_return_address(0));
}

void* aligned_alloc(size_t alignment, size_t bytes) {
  return counted_memalign(alignment, bytes, __builtin_return_address(0));
}

int posix_memalign(void** out, size_t alignment, size_t bytes) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  const int saved = errno;
  void* p = counted_memalign(alignment, bytes, __builtin_return_address(0));
  errno = saved;
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t bytes) {
  if (!own()) return __libc_valloc(bytes);
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(libc.valloc(bytes), bytes, held);
}

void* pvalloc(size_t bytes) {
  if (!own()) return __libc_pvalloc(bytes);
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(libc.pvalloc(bytes), bytes, held);
}

}  // extern "C"

// Every replaceable form, so that a preloaded allocator's own cannot take blocks past the count.
void* operator new(size_t n) { return new_block(n, 0, __builtin_return_address(0)); }
void* operator new[](size_t n) { return new_block(n, 0, __builtin_return_address(0)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return new_block_nothrow(n, 0, __builtin_return_address(0));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return new_block_nothrow(n, 0, __builtin_return_address(0));
}
void* operator new(size_t n, std::align_val_t a) { return new_block(n, size_t(a), __builtin_return_address(0)); }
void* operator new[](size_t n, std::align_val_t a) { return new_block(n, size_t(a), __builtin_return_address(0)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block_nothrow(n, size_t(a), __builtin_return_address(0));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_block_nothrow(n, size_t(a), __builtin_return_address(0));
}

void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
