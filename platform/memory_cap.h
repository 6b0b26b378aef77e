// Memory counted as it is taken, and held under a cap.
//
// The allocation layer (platform/alloc, linked into the executable and into the programs that
// measure it, never into the sanitizer builds) sees every block the process takes through malloc
// and its kin and operator new: its own containers, libstdc++, libpng, zlib, libjpeg, Little CMS
// and the OpenMP runtime all end there, and it takes every block from the C library's own
// allocator, whatever allocator is preloaded. A block is counted (its usable size) when it is taken and
// uncounted when it is freed. One that would take the count past the cap is refused: malloc
// returns null with ENOMEM and operator new throws, which fails the file that asked, as any failed
// allocation does.
//
// The cap is what the memory limit leaves: for each memory-limited control group on the process's
// path, its limit less what the group holds now (its usage, file cache that can be reclaimed not
// counted), and the memory the machine has available; the smallest of these, less a margin for
// what no counter sees (thread stacks, code, the allocator's own keeping, blocks not yet touched).
// The group's usage is read again whenever the count has grown by a few MiB since the last look,
// before every large block and at each grant of the run's budget, so that several runs in one
// group each fit in what the others left. Under a group's limit a large block is faulted in as
// soon as it is granted, under a lock on the group's folder that every run in the group takes, so
// that its bytes are in the group's usage before another run looks (without one, the first touch
// brings them in, as it always did). The lock is waited for a second at most: whoever holds it
// longer (any user may lock the folder; a run may be stopped holding it) is not waited for, and
// the grant goes on without it, counted and capped by this process alone. Where the group also
// limits memory and swap together, the lesser of the two rooms holds. Small blocks are refused
// only past the cap by a slack the margin covers, and those the C library, the dynamic loader and
// the OpenMP runtime take for themselves never: they end the process when one is refused (a
// thread's destructor list, an OpenMP team).
#pragma once

#include <cstdint>

namespace platform::memcap {

// Kept below the limit for what no counter sees (see above).
constexpr uint64_t kMargin = uint64_t(32) << 20;

// True when the allocation layer is linked into this program and counts.
bool counting();
// mallopt() on the allocator the process's blocks come from (with the layer, the C library's own,
// even where a preloaded allocator defines mallopt too); false when it is not taken.
bool set_allocator_option(int option, int value);
// Bytes of the blocks taken and not yet freed (0 without the layer).
uint64_t counted();
// Allocations refused since the process started.
uint64_t refusals();

// Sets the cap up from the limits on this process's control-group path and the machine's memory.
// Until it has run nothing is refused. Called again, it reads the limits afresh.
void configure();
// What the cap leaves now, read afresh: the bytes the process may still take (0 when it is at or
// past its cap); UINT64_MAX before configure.
uint64_t room();
// The most the process may hold now, all its counted memory included: counted() + room().
uint64_t ceiling();

// The file this thread works on, as far as memory goes. Its result is written (replace_source and
// its kin) only while no allocation was refused anywhere in the process since the file began: a
// road that gives up a trial whose memory was refused would write other bytes than it writes with
// the memory it needs. Such a file fails instead, and the front end tries it again alone.
void begin_file();
void end_file();
// An allocation was refused since begin_file() on this thread (false outside a file).
bool refused_during_file();

}  // namespace platform::memcap
