// The C library's own allocator functions, found in libc.so.6's own dynamic symbol table rather
// than through the global lookup, which an allocator preloaded into the process (LD_PRELOAD) wins:
// the layer must hand each block to, and ask each question about it of, the allocator that made it.
// Part of the allocation layer; nothing else includes this.
#pragma once

#include <stddef.h>

namespace platform::memcap::alloc {

struct libc_allocator {
  void* (*malloc)(size_t);
  void (*free)(void*);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
  void* (*memalign)(size_t, size_t);
  void* (*valloc)(size_t);
  void* (*pvalloc)(size_t);
  size_t (*usable_size)(void*);
  int (*trim)(size_t);
  int (*option)(int, int);
};

// Fills `out` from the loaded libc.so.6; false when any of them cannot be found there (out is then
// unchanged). Allocates nothing and takes no lock of its own, so it may run inside the very first
// malloc of the process.
bool find_libc_allocator(libc_allocator* out);

// The address libc.so.6 itself gives the function `name` (its default version), or null.
void* libc_function(const char* name);

}  // namespace platform::memcap::alloc
