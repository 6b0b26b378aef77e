// The allocation layer: malloc and its kin for the whole process, forwarding to the C library's
// own allocator and counting each block's usable size while it is live, under the memory cap
// (platform/memory_cap.h). Linked only into the executables that run under the cap; the sanitizer
// builds, whose runtimes take malloc themselves, go without it.
#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>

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
  const size_t usable = malloc_usable_size(p);
  if (usable != bytes) cap::hot.counted.fetch_add(int64_t(usable) - int64_t(bytes), std::memory_order_relaxed);
  bool backed = usable < cap::kPopulateFrom || cap::populate(p, usable);
  if (held) cap::release(int64_t(bytes));
  if (!backed) {
    uncount(usable);
    __libc_free(p);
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
  const size_t before = malloc_usable_size(old);
  const size_t more = bytes > before ? bytes - before : 0;
  bool held = false;
  if (more != 0 && !take(more, caller, &held)) return refuse();
  void* p = __libc_realloc(old, bytes);
  if (!p) {
    if (more != 0) uncount(more);
    if (held) cap::release(int64_t(more));
    return refuse();
  }
  const size_t after = malloc_usable_size(p);
  cap::hot.counted.fetch_add(int64_t(after) - int64_t(before) - int64_t(more), std::memory_order_relaxed);
  // Only the new tail can be absent: the old bytes were resident and moved along. Too late to
  // refuse here, the old block is gone; the cap has looked already.
  if (after > before && after - before >= cap::kPopulateFrom)
    cap::populate(static_cast<unsigned char*>(p) + before, after - before);
  if (held) cap::release(int64_t(more));
  return p;
}

struct layer_linked {
  layer_linked() { cap::set_counting(); }
} linked;

}  // namespace

extern "C" {

void* malloc(size_t bytes) {
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_malloc(bytes), bytes, held);
}

void free(void* p) {
  if (!p) return;
  uncount(malloc_usable_size(p));
  __libc_free(p);
}

void* calloc(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return refuse();
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_calloc(count, size), bytes, held);
}

void* realloc(void* p, size_t bytes) {
  const void* caller = __builtin_return_address(0);
  if (!p) {
    bool held;
    if (!take(bytes, caller, &held)) return refuse();
    return settle(__libc_malloc(bytes), bytes, held);
  }
  if (bytes == 0) {
    free(p);
    return nullptr;
  }
  return reallocate(p, bytes, caller);
}

void* reallocarray(void* p, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return refuse();
  if (!p) {
    bool held;
    if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
    return settle(__libc_malloc(bytes), bytes, held);
  }
  if (bytes == 0) {
    free(p);
    return nullptr;
  }
  return reallocate(p, bytes, __builtin_return_address(0));
}

void* memalign(size_t alignment, size_t bytes) {
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_memalign(alignment, bytes), bytes, held);
}

void* aligned_alloc(size_t alignment, size_t bytes) {
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_memalign(alignment, bytes), bytes, held);
}

int posix_memalign(void** out, size_t alignment, size_t bytes) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  const int saved = errno;
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) {
    errno = saved;
    return ENOMEM;
  }
  void* p = settle(__libc_memalign(alignment, bytes), bytes, held);
  errno = saved;
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t bytes) {
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_valloc(bytes), bytes, held);
}

void* pvalloc(size_t bytes) {
  bool held;
  if (!take(bytes, __builtin_return_address(0), &held)) return refuse();
  return settle(__libc_pvalloc(bytes), bytes, held);
}

}  // extern "C"
