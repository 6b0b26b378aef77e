/*
 * Wraps malloc, calloc and realloc so that each block carries a hidden block_header just before
 * the returned pointer. The header links the block into the ring of the call_memory that a
 * call_scope made current on the calling thread. free_all then releases every linked block at
 * once. The _kept variants make unowned blocks, which adopt can link later. A test counter can
 * make a chosen allocation throw std::bad_alloc.
 */
#include "libs/data/deflate/optimal/internal/engine_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libs/data/deflate/optimal/optimal_testing.h"

namespace optimal {

namespace {

// Thread-local, so each thread has its own scope; call_scope saves and restores the previous
// value, which lets scopes nest.
thread_local call_memory* current = nullptr;
std::atomic<long> failing_after{-1};

block_header* header_of(void* p) { return static_cast<block_header*>(p) - 1; }

// A test's planned failure of the n-th allocation.
void planned_failure() {
  if (failing_after.load(std::memory_order_relaxed) < 0) return;
  // With failing_after at 2, the calls see 2, 1 and 0, so the third throws; the counter then stays
  // at -1 and no further failures happen.
  if (failing_after.fetch_sub(1, std::memory_order_relaxed) == 0) throw std::bad_alloc();
}

void* make(size_t n, bool zeroed, call_memory* owner) {
  planned_failure();
  // Zero-byte requests still get one byte past the header; the total < n test catches an addition
  // that wrapped around.
  const size_t total = sizeof(block_header) + (n ? n : 1);
  if (total < n) throw std::bad_alloc();
  void* raw = zeroed ? std::calloc(1, total) : std::malloc(total);
  if (!raw) throw std::bad_alloc();
  block_header* h = static_cast<block_header*>(raw);
  h->owner = nullptr;
  h->prev = h->next = nullptr;
  if (owner) owner->link(h);
  return h + 1;
}

void* remake(void* p, size_t n, call_memory* owner_if_new) {
  if (!p) return make(n, false, owner_if_new);
  planned_failure();
  block_header* h = header_of(p);
  call_memory* owner = h->owner;
  const size_t total = sizeof(block_header) + (n ? n : 1);
  if (total < n) throw std::bad_alloc();
  // The block is unlinked before realloc because a moved block would leave its neighbours pointing
  // at freed memory; if realloc fails, the old block is still valid and is linked back.
  if (owner) owner->unlink(h);
  void* raw = std::realloc(h, total);
  if (!raw) {
    if (owner) owner->link(h);
    throw std::bad_alloc();
  }
  h = static_cast<block_header*>(raw);
  if (owner) owner->link(h);
  return h + 1;
}

}  // namespace

call_memory::call_memory() {
  ring_.prev = ring_.next = &ring_;
  ring_.owner = this;
}

// Survivors are detached rather than freed, so they outlive this object as unowned blocks that
// xfree can still release.
call_memory::~call_memory() {
  std::lock_guard<std::mutex> guard(lock_);
  for (block_header* h = ring_.next; h != &ring_;) {
    block_header* next = h->next;
    h->owner = nullptr;
    h->prev = h->next = nullptr;
    h = next;
  }
  ring_.prev = ring_.next = &ring_;
}

void call_memory::free_all() {
  std::lock_guard<std::mutex> guard(lock_);
  for (block_header* h = ring_.next; h != &ring_;) {
    block_header* next = h->next;
    std::free(h);
    h = next;
  }
  ring_.prev = ring_.next = &ring_;
}

void call_memory::link(block_header* h) {
  std::lock_guard<std::mutex> guard(lock_);
  h->owner = this;
  // Inserts right after the sentinel; the ring is empty when ring_.next points back to &ring_.
  h->prev = &ring_;
  h->next = ring_.next;
  ring_.next->prev = h;
  ring_.next = h;
}

void call_memory::unlink(block_header* h) {
  std::lock_guard<std::mutex> guard(lock_);
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->owner = nullptr;
  h->prev = h->next = nullptr;
}

call_scope::call_scope(call_memory* memory) : saved_(current) { current = memory; }
call_scope::~call_scope() { current = saved_; }
call_memory* current_call() { return current; }

void* xmalloc(size_t n) { return make(n, false, current); }

void* xcalloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) throw std::bad_alloc();
  return make(n, true, current);
}

void* xrealloc(void* p, size_t n) { return remake(p, n, current); }

void xfree(void* p) {
  if (!p) return;
  block_header* h = header_of(p);
  if (h->owner) h->owner->unlink(h);
  std::free(h);
}

void* xmalloc_kept(size_t n) { return make(n, false, nullptr); }
void* xrealloc_kept(void* p, size_t n) { return remake(p, n, nullptr); }

void adopt(void* p) {
  if (!p || !current) return;
  block_header* h = header_of(p);
  if (!h->owner) current->link(h);
}

// A plain realloc with no block_header, so the pointer must not come from the x-functions, whose
// real start lies one header earlier.
void* grow_plain(void* p, size_t n) {
  planned_failure();
  void* q = std::realloc(p, n ? n : 1);
  if (!q) throw std::bad_alloc();
  return q;
}

void fail_allocation_after(long n) { failing_after.store(n, std::memory_order_relaxed); }

}  // namespace optimal
