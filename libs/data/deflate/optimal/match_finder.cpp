// Binary-tree match finder. Every position is a node of the tree of its 3-byte hash; newer
// nodes sit nearer the root, so a search from the root meets, for each length, the nearest
// position reaching it before any older one.
#include "libs/data/deflate/optimal/internal/match_finder.h"

#include <algorithm>
#include <cstring>

#include "libs/data/deflate/optimal/internal/optimal_assert.h"

namespace optimal {

namespace {

constexpr uint32_t window_mask = finder_window - 1;
constexpr uint32_t max_distance = finder_window - 1;  // 32767: a node 32768 back is outside

struct crc_table_t {
  uint32_t v[256];
};
constexpr crc_table_t make_crc_table() {
  crc_table_t t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t.v[n] = c;
  }
  return t;
}
constexpr crc_table_t crc_table = make_crc_table();

inline uint32_t hash3(const unsigned char* p) {
  return ((uint32_t{p[0]} << 8 | p[2]) ^ crc_table.v[p[1]]) & window_mask;
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Extends a common prefix of a and b from i up to limit, 8 bytes per step.
inline unsigned extend(const unsigned char* a, const unsigned char* b, unsigned i, unsigned limit) {
  while (i + 8 <= limit) {
    const uint64_t x = load64(a + i) ^ load64(b + i);
    if (x) return i + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

inline void advance(match_finder* f) {
  ++f->counter;
  ++f->position;
  f->slot = (f->slot + 1) & window_mask;
}

// The tree walk shared by every search. `cand` is the first candidate, lo/hi the prefix
// lengths already known on each side, `best` the longest length reported so far, and the
// open child slots of the current node. known_dist (0: none) is a distance at which a full
// match is known to exist. Reports to list when list is not null; returns values written.
struct walk_state {
  uint32_t* small_slot;
  uint32_t* large_slot;
  unsigned lo, hi, best;
  size_t written;
};

inline void walk(match_finder* f, uint32_t cand, walk_state& s, uint16_t* list, unsigned m,
                 uint32_t known_dist) {
  const unsigned char* p = f->position;
  uint32_t* links = f->links;
  const uint32_t counter = f->counter;
  for (;;) {
    const uint32_t d = counter - cand;
    if (d > max_distance || d == 0) break;
    const uint32_t cslot = cand & window_mask;
    const unsigned char* q = p - d;
    unsigned i;
    if (d == known_dist) {
      i = m;
    } else {
      i = extend(p, q, s.lo < s.hi ? s.lo : s.hi, m);
    }
    if (i > s.best) {
      if (list) {
        list[s.written++] = static_cast<uint16_t>(i);
        list[s.written++] = static_cast<uint16_t>(d);
      }
      s.best = i;
    }
    if (i == m) {
      // The candidate leaves the tree; p takes its place.
      *s.small_slot = links[2 * cslot];
      *s.large_slot = links[2 * cslot + 1];
      return;
    }
    if (q[i] >= p[i]) {
      *s.large_slot = cand;
      s.large_slot = &links[2 * cslot];
      cand = links[2 * cslot];
      s.hi = i;
    } else {
      *s.small_slot = cand;
      s.small_slot = &links[2 * cslot + 1];
      cand = links[2 * cslot + 1];
      s.lo = i;
    }
  }
  *s.small_slot = 0;
  *s.large_slot = 0;
}

// Bytes equal to the byte repeated in bbbb from q on, at most limit; 8 at a time.
inline unsigned run_forward(const unsigned char* q, uint64_t bbbb, unsigned limit) {
  unsigned k = 0;
  while (k + 8 <= limit) {
    const uint64_t x = load64(q + k) ^ bbbb;
    if (x) return k + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
    k += 8;
  }
  const unsigned char b = static_cast<unsigned char>(bbbb);
  while (k < limit && q[k] == b) ++k;
  return k;
}

// The first position of the stretch of that byte ending just before q, not below floor.
inline const unsigned char* run_backward(const unsigned char* q, uint64_t bbbb, const unsigned char* floor) {
  const unsigned char* lo = q;
  while (lo - floor >= 8) {
    const uint64_t x = load64(lo - 8) ^ bbbb;
    if (x) return lo - (static_cast<unsigned>(__builtin_clzll(x)) >> 3);
    lo -= 8;
  }
  const unsigned char b = static_cast<unsigned char>(bbbb);
  while (lo - floor > 0 && lo[-1] == b) --lo;
  return lo;
}

// Run-aware walk for a position p = b^R Y... (R < m): candidates that also start with a run
// of b have a common prefix fixed by the two run lengths, and candidates inside one stretch of
// b's differ only by where they start in it. So the stretch is measured once (forwards and
// backwards, 8 bytes at a time) and its nodes are then placed without touching their bytes.
// Reports exactly what walk() would.
inline void walk_run(match_finder* f, uint32_t cand, walk_state& s, uint16_t* list, unsigned m, unsigned run) {
  const unsigned char* p = f->position;
  const unsigned char b = p[-1];
  const uint64_t bbbb = 0x0101010101010101ull * b;
  uint32_t* links = f->links;
  const uint32_t counter = f->counter;
  // Oldest byte the finder has seen: nothing before it is ours to read.
  const unsigned char* floor = p - (counter - finder_window);
  const unsigned char* hi_pos = nullptr;  // stretch [lo_pos, hi_pos] of b's, run known at hi_pos
  const unsigned char* lo_pos = nullptr;
  unsigned hi_run = 0;   // b's from hi_pos, capped at m
  unsigned char after = 0;  // the byte ending the stretch's run (valid when hi_run < m)
  for (;;) {
    const uint32_t d = counter - cand;
    if (d > max_distance || d == 0) break;
    const uint32_t cslot = cand & window_mask;
    const unsigned char* q = p - d;
    unsigned i;
    int greater;  // candidate's byte at i compared with p's: 1 if >=, 0 if <, -1 unknown
    unsigned rq = 0;
    bool in_run = hi_pos && q >= lo_pos && q <= hi_pos;
    if (in_run) {
      const uint64_t r = uint64_t{hi_run} + static_cast<uint64_t>(hi_pos - q);
      rq = r < m ? static_cast<unsigned>(r) : m;
    } else if (*q == b) {
      // A new stretch: its run forwards from q, and how far back it reaches. Only whether the
      // run outlasts p's matters beyond p's run length, and only positions whose runs are
      // shorter than p's can chain, so both measures stop early.
      const unsigned fwd = run + 1 < m ? run + 1 : m;
      const unsigned k = run_forward(q, bbbb, fwd);
      const unsigned char* back_floor = q - floor > run ? q - run : floor;
      const unsigned char* lo = run_backward(q, bbbb, back_floor);
      hi_pos = q;
      lo_pos = lo;
      hi_run = k;  // exact when below fwd; otherwise only known to outlast p's run
      after = k < fwd ? q[k] : 0;
      rq = k;
      in_run = true;
    }
    if (in_run) {
      if (rq < run) {
        i = rq;
        greater = after >= b;  // q ends its run first: its next byte against p's b
      } else if (rq > run) {
        i = run;
        greater = b >= p[run];  // p ends its run first
      } else {
        i = extend(p, q, run, m);
        greater = -1;
      }
    } else {
      i = extend(p, q, s.lo < s.hi ? s.lo : s.hi, m);
      greater = -1;
    }
    if (i > s.best) {
      list[s.written++] = static_cast<uint16_t>(i);
      list[s.written++] = static_cast<uint16_t>(d);
      s.best = i;
    }
    if (i == m) {
      *s.small_slot = links[2 * cslot];
      *s.large_slot = links[2 * cslot + 1];
      return;
    }
    if (greater < 0) greater = q[i] >= p[i];
    const unsigned side = greater ? 0 : 1;  // which child the walk follows
    uint32_t*& slot = greater ? s.large_slot : s.small_slot;
    *slot = cand;
    uint32_t last = cand;
    if (in_run && rq < run) {
      // The older positions of the stretch have runs one longer each; as long as each hangs
      // from the previous one on the followed side, they land on the same side and report
      // nothing, so the walk jumps to the end of that chain, reading only adjacent links.
      const uint64_t room = static_cast<uint64_t>(q - lo_pos);
      const uint64_t limit = std::min<uint64_t>({room, uint64_t{run - 1 - rq}, uint64_t{max_distance - d}});
      uint64_t t = 0;
      while (t < limit && links[2 * ((last) & window_mask) + side] == last - 1) {
        --last;
        ++t;
      }
      i = rq + static_cast<unsigned>(t);
    }
    const uint32_t lslot = last & window_mask;
    slot = &links[2 * lslot + side];
    cand = links[2 * lslot + side];
    if (greater) {
      s.hi = i;
    } else {
      s.lo = i;
    }
  }
  *s.small_slot = 0;
  *s.large_slot = 0;
}

inline unsigned max_length(const match_finder* f) {
  const size_t r = static_cast<size_t>(f->end - f->position);
  return r < 258 ? static_cast<unsigned>(r) : 258u;
}

// Inserts the current position (3 or more bytes left) and searches it.
inline size_t search(match_finder* f, uint16_t* list, uint32_t known_dist) {
  const unsigned m = max_length(f);
  const uint32_t h = hash3(f->position);
  const uint32_t cand = f->heads[h];
  f->heads[h] = f->counter;
  walk_state s{&f->links[2 * f->slot], &f->links[2 * f->slot + 1], 0, 0, 2, 0};
  walk(f, cand, s, list, m, known_dist);
  advance(f);
  return s.written;
}

}  // namespace

void match_finder_init(match_finder* f) {
  uint32_t* block = static_cast<uint32_t*>(xcalloc(finder_table_bytes, 1));
  f->heads = block;
  f->links = block + finder_window;
  f->counter = finder_window;
  f->slot = 0;
}

void match_finder_free(match_finder* f) {
  xfree(f->heads);
  f->heads = nullptr;
  f->links = nullptr;
}

size_t find_matches(match_finder* f, uint16_t* list) {
  if (f->end - f->position <= 2) return 0;
  return search(f, list, 0);
}

size_t find_matches_known(match_finder* f, uint16_t* list, uint32_t distance) {
  if (f->end - f->position <= 2) return 0;
  // Without 258 bytes left the known match cannot be taken on trust.
  return search(f, list, max_length(f) == 258 ? distance : 0);
}

size_t find_matches_run(match_finder* f, uint16_t* list) {
  if (f->end - f->position <= 2) return 0;
  const unsigned char* p = f->position;
  const unsigned m = max_length(f);
  const unsigned run = extend(p, p - 1, 0, m);
  if (run < 3) return find_matches(f, list);  // not inside a run after all

  const uint32_t h = hash3(p);
  const uint32_t prev = f->counter - 1;
  // The previous position shares p's first three bytes, so it heads p's tree.
  if (f->heads[h] != prev) return find_matches(f, list);
  f->heads[h] = f->counter;
  uint32_t* links = f->links;
  const uint32_t pslot = prev & window_mask;
  list[0] = static_cast<uint16_t>(run);
  list[1] = 1;
  if (run == m) {
    links[2 * f->slot] = links[2 * pslot];
    links[2 * f->slot + 1] = links[2 * pslot + 1];
    advance(f);
    return 2;
  }
  walk_state s{&links[2 * f->slot], &links[2 * f->slot + 1], 0, 0, run, 2};
  uint32_t next;
  if (p[run - 1] >= p[run]) {  // the previous position's byte after the common run
    *s.large_slot = prev;
    s.large_slot = &links[2 * pslot];
    next = links[2 * pslot];
    s.hi = run;
  } else {
    *s.small_slot = prev;
    s.small_slot = &links[2 * pslot + 1];
    next = links[2 * pslot + 1];
    s.lo = run;
  }
  // Short runs leave short chains: the plain walk is cheaper there.
  if (run >= 32) {
    walk_run(f, next, s, list, m, run);
  } else {
    walk(f, next, s, list, m, 0);
  }
  advance(f);
  return s.written;
}

void match_finder_skip(match_finder* f, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (f->end - f->position <= 2) {
      // Too close to the end to hash: pass over without joining any tree.
      f->links[2 * f->slot] = 0;
      f->links[2 * f->slot + 1] = 0;
      advance(f);
      continue;
    }
    search(f, nullptr, 0);
  }
}

void match_finder_skip_run(match_finder* f, size_t n) {
  if (n == 0) return;
  const uint32_t h = hash3(f->position);
  uint32_t* links = f->links;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t pslot = (f->slot - 1) & window_mask;
    f->heads[h] = f->counter;
    links[2 * f->slot] = links[2 * pslot];
    links[2 * f->slot + 1] = links[2 * pslot + 1];
    advance(f);
  }
}

void match_finder_restart(match_finder* f, const unsigned char* at) {
  std::memset(f->heads, 0, finder_window * sizeof(uint32_t));
  f->counter = finder_window;
  f->slot = 0;
  f->position = at;
  // Older nodes belong to the old numbering: the restarted node must not link to them.
  f->links[0] = 0;
  f->links[1] = 0;
  if (f->end - at > 2) f->heads[hash3(at)] = f->counter;
  advance(f);
}

void match_finder_save(const match_finder* f, match_finder* copy) {
  // The copy outlives the block on this thread's state: kept.
  uint32_t* block = static_cast<uint32_t*>(xmalloc_kept(finder_table_bytes));
  std::memcpy(block, f->heads, finder_window * sizeof(uint32_t));
  std::memcpy(block + finder_window, f->links, 2 * finder_window * sizeof(uint32_t));
  copy->position = f->position;
  copy->end = f->end;
  copy->counter = f->counter;
  copy->slot = f->slot;
  copy->heads = block;
  copy->links = block + finder_window;
}

}  // namespace optimal
