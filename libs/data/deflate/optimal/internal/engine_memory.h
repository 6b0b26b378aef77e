// The engine's buffers. Every buffer a call of optimal_deflate takes is listed with that call,
// whichever of its threads takes it, so that a call whose memory runs out gives all of it back and
// fails: the allocation throws std::bad_alloc, the call's threads stop, and optimal_deflate frees
// what is still listed and returns false. Buffers a thread keeps from block to block and from call
// to call (its parse scratch, the match finder it saves) are kept out of every list, and taken into
// the current call's while a block works on them.
//
// Listed and kept buffers carry a small header: they are freed with xfree, never std::free. Output
// buffers are the caller's plain malloc blocks, grown with grow_plain.
#pragma once

#include <cstddef>
#include <mutex>

namespace optimal {

class call_memory;

// Before every listed or kept buffer; keeps the buffer 16-byte aligned.
struct alignas(16) block_header {
  block_header* prev;
  block_header* next;
  call_memory* owner;  // null: kept
};

// The buffers of one call.
class call_memory {
 public:
  call_memory();
  // Forgets what is still listed (a finished call has freed all it took).
  ~call_memory();
  call_memory(const call_memory&) = delete;
  call_memory& operator=(const call_memory&) = delete;
  // Frees every buffer still listed.
  void free_all();
  void link(block_header* h);
  void unlink(block_header* h);

 private:
  std::mutex lock_;
  block_header ring_;  // the list's sentinel
};

// Lists this thread's allocations with `memory` (null: with none) while the scope lives.
class call_scope {
 public:
  explicit call_scope(call_memory* memory);
  ~call_scope();
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;

 private:
  call_memory* saved_;
};
// The call this thread's allocations are listed with (null outside a call).
call_memory* current_call();

// Listed with the current call. std::bad_alloc when the memory is not had.
void* xmalloc(size_t n);
void* xcalloc(size_t count, size_t size);
// Keeps the buffer's listing (listed with its call, or kept); on failure the old buffer stays.
void* xrealloc(void* p, size_t n);
void xfree(void* p);
// Kept: listed with no call.
void* xmalloc_kept(size_t n);
void* xrealloc_kept(void* p, size_t n);
// Lists a kept buffer with the current call (nothing outside a call).
void adopt(void* p);
// A plain malloc block grown with realloc; std::bad_alloc when that fails (the block stays).
void* grow_plain(void* p, size_t n);

}  // namespace optimal
