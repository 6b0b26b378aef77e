// What the allocation layer (platform/alloc) needs of the memory cap; nothing else includes this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::memcap::internal {

// Touched by every allocation and free: one cache line.
struct alignas(64) hot_counters {
  std::atomic<int64_t> counted{0};
  // Up to this count a block below kStep needs no look at the cap (moved by the slow path).
  std::atomic<int64_t> mark{INT64_MAX};
};
extern hot_counters hot;

// A block of at least this many bytes, or a count past the mark, goes through grant().
constexpr int64_t kStep = int64_t(4) << 20;
// Blocks from this size on are faulted in when taken, so that counted bytes are resident.
constexpr size_t kPopulateFrom = size_t(256) << 10;

enum class verdict {
  refused,
  granted,
  // Granted under the group's lock: call release() once the block is faulted in (or failed).
  granted_held,
};
// The slow path: `bytes` more were counted, making `count_after`. `caller` is the allocation's
// return address. Counts nothing itself.
verdict grant(int64_t bytes, int64_t count_after, const void* caller);
void release(int64_t bytes);
// Faults in the whole pages of [p, p + bytes). False when the system refused the memory.
bool populate(void* p, size_t bytes);
// Called once by the layer: it is linked and counting.
void set_counting();
// The C library allocator's own malloc_trim and mallopt, which the layer forwards to: the cap
// trims through them and set_allocator_option() sets through them, whatever allocator a preload
// put in the global lookup.
void set_allocator_controls(int (*trim)(size_t), int (*option)(int, int));
void note_refusal();

}  // namespace platform::memcap::internal
