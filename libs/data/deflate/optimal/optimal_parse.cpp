/*
 * Finds a minimum-cost LZ77 parse of a byte range by a forward shortest-path search, and repeats
 * that search to refine a symbol cost model. Each reached position relaxes one literal step and
 * the steps of every match the finder reports, priced from tables built from a model, or from
 * fixed-code lengths when there is none. The step that last improved each position is stored in
 * `lengths`: the length sits in the low nine bits, with either the distance shifted left by nine
 * or a literal byte in the top eight bits. `trace_into` walks those steps back from the end and
 * `store_from_path` turns them into the store. Thread-local state holds reusable buffers, a model
 * carried between blocks, and a match finder saved 258 bytes before a block's end so the next
 * block on that thread can resume it.
 */
#include "libs/data/deflate/optimal/internal/optimal_parse.h"

#include <cstring>

#include "platform/cpu_features.h"

#if TARNO_CPU_X86
#include <immintrin.h>
#endif

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/match_finder.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"
#include "libs/data/deflate/optimal/optimal_testing.h"

namespace optimal {

namespace {

// A position not reached yet: the float whose four bytes are 0x7F (about 3.4e38). Adding a
// cost to it gives it back unchanged, so nothing unreached ever wins a strict comparison.
constexpr uint32_t unreached_bits = 0x7F7F7F7Fu;

float unreached_cost() {
  float f;
  // `memcpy` reads the bit pattern as a float without the aliasing problems of a pointer cast.
  std::memcpy(&f, &unreached_bits, sizeof f);
  return f;
}

// Every table is indexed by the value it prices: `lit` by byte, `len` by match length 3..258, and
// `dist` by distance 1..32768. Each match cost is `len[l] + dist[d]`.
struct cost_tables {
  float lit[256];
  float len[259];
  float dist[32769];
  float run258;  // a (258, 1) match
};

// Buffers reused from parse to parse on one thread: allocating them afresh for every
// iteration makes concurrent threads fight over page faults.
struct parse_buffers {
  cost_tables* tables = nullptr;
  // Capacities count elements. `cost` and `lengths` are indexed by offset into the block, so each
  // needs the block length plus one.
  float* cost = nullptr;
  size_t cost_capacity = 0;
  uint32_t* lengths = nullptr;
  size_t lengths_capacity = 0;
  uint32_t* path = nullptr;
  size_t path_capacity = 0;
  match_cache cache{};

  // After freeing, the whole struct is reset so every pointer is null and every capacity is zero.
  // A later `grow` then allocates again instead of reusing freed memory.
  void release() {
    xfree(tables);
    xfree(cost);
    xfree(lengths);
    xfree(path);
    xfree(cache.data);
    *this = parse_buffers{};
  }
};

// Per-thread state: the cost model carried from block to block, the match finder a block
// leaves for the one that follows it on this thread, and the reusable buffers.
struct thread_parse_state {
  symbol_stats carried{};
  int carried_filled = 0;  // 0 until a block on this thread has written the carried model
  match_finder saved{};
  // Nonzero only while `saved` holds a finder that must be freed. Each path that frees it also
  // clears this flag.
  int finder_saved = 0;
  parse_buffers buffers;
  // Runs when the thread exits and releases whatever the thread still holds.
  ~thread_parse_state() {
    if (finder_saved) match_finder_free(&saved);
    buffers.release();
  }
};

// Each thread has its own copy, so concurrent parses share no buffers, carried model or saved
// finder.
thread_local thread_parse_state tls;

// The thread's own scratch: kept from block to block, listed with no call.
template <typename T>
T* grow(T** data, size_t* capacity, size_t n) {
  // Only grows. A large enough buffer is returned as it is, with stale contents. Otherwise the old
  // contents are dropped, not copied, and the fields are cleared before the new allocation so they
  // never describe freed memory while it runs.
  if (*capacity < n) {
    xfree(*data);
    *data = nullptr;
    *capacity = 0;
    *data = static_cast<T*>(xmalloc_kept(n * sizeof(T)));
    *capacity = n;
  }
  return *data;
}

cost_tables* scratch_tables() {
  // Allocated once per thread on first use. The same tables are rebuilt in place for every parse.
  if (!tls.buffers.tables) tls.buffers.tables = static_cast<cost_tables*>(xmalloc_kept(sizeof(cost_tables)));
  return tls.buffers.tables;
}

// A null model prices by the fixed deflate code: literals 0..143 cost 8 bits and 144..255 cost 9.
// Length symbols for lengths below 115 use 7-bit codes and the rest 8-bit codes. Because every
// fixed distance code is 5 bits, those 5 bits are folded into `len` (12 or 13) and `dist` holds
// only extra bits. `run258` is symbol 285's 8 bits plus 5.
void build_cost_tables(const symbol_stats* m, cost_tables* t) {
  if (!m) {
    for (unsigned b = 0; b < 256; ++b) t->lit[b] = b < 144 ? 8.0f : 9.0f;
    for (unsigned l = 3; l <= 258; ++l) {
      t->len[l] = static_cast<float>(dfl::length_extra_bits(l) + (l < 115 ? 12u : 13u));
    }
    for (unsigned d = 1; d <= 32768; ++d) t->dist[d] = static_cast<float>(dfl::distance_extra_bits(d));
    t->run258 = 13.0f;
  } else {
    for (unsigned b = 0; b < 256; ++b) t->lit[b] = m->ll_costs[b];
    for (unsigned l = 3; l <= 258; ++l) {
      // The cost of a length is its symbol's modelled cost plus its extra bits, which are taken as
      // one bit each.
      t->len[l] = m->ll_costs[dfl::length_symbol(l)] + static_cast<float>(dfl::length_extra_bits(l));
    }
    for (unsigned d = 1; d <= 512; ++d) {
      t->dist[d] = m->d_costs[dfl::distance_slot(d)] + static_cast<float>(dfl::distance_extra_bits(d));
    }
    // Distances past 512 cost what their slot costs.
    for (unsigned sym = 18; sym < dfl::distance_slots; ++sym) {
      const unsigned extra = dfl::distance_extra[sym];
      const unsigned first = dfl::distance_base[sym];
      const unsigned last = first + (1u << extra);
      const float c = m->d_costs[sym] + static_cast<float>(extra);
      for (unsigned d = first; d < last && d <= 32768; ++d) t->dist[d] = c;
    }
    // Length 258 is symbol 285 and distance 1 is slot 0, and neither has extra bits.
    t->run258 = m->ll_costs[285] + m->d_costs[0];
  }
  // Lengths below 3 and distance 0 are not deflate steps. The relaxation starts at length 3, and
  // these entries just get a defined value.
  t->len[0] = t->len[1] = t->len[2] = 0.0f;
  t->dist[0] = 0.0f;
}

// Relaxes the steps of lengths l..len at one distance from a reached position: every lane
// does exactly the scalar loop's arithmetic and strict comparison, so the result is the same.
void relax_plain(float ck, const float* length_cost, float dc, float* target, uint32_t* entries,
                 uint32_t dist_bits, unsigned l, unsigned len) {
  // `target` and `entries` are the cost and `lengths` arrays offset to position k, so index l is
  // position k+l. Because the comparison is strict, a step that only ties keeps the earlier one.
  for (; l <= len; ++l) {
    const float c = ck + length_cost[l] + dc;
    if (c < target[l]) {
      target[l] = c;
      entries[l] = dist_bits | l;
    }
  }
}

#if TARNO_CPU_X86
// Handles eight consecutive lengths per step. Additions happen in the scalar order `(ck +
// length_cost) + dc`, and the ordered less-than matches scalar `<`, so every lane gets the scalar
// result. Groups where no lane improves are not stored.
__attribute__((target("avx2"))) void relax_avx2(float ck, const float* length_cost, float dc, float* target,
                                                uint32_t* entries, uint32_t dist_bits, unsigned l, unsigned len) {
  const __m256 vck = _mm256_set1_ps(ck);
  const __m256 vdc = _mm256_set1_ps(dc);
  const __m256i vdist = _mm256_set1_epi32(static_cast<int>(dist_bits));
  const __m256i step = _mm256_set1_epi32(8);
  // `vl` holds lengths l..l+7, which are OR-ed with the distance bits to form each lane's entry.
  __m256i vl = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(l)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  // Only full groups of eight run here; the last fewer than eight lengths go to `relax_plain`
  // below.
  for (; l + 7 <= len; l += 8) {
    const __m256 c = _mm256_add_ps(_mm256_add_ps(vck, _mm256_loadu_ps(length_cost + l)), vdc);
    const __m256 t = _mm256_loadu_ps(target + l);
    const __m256 better = _mm256_cmp_ps(c, t, _CMP_LT_OQ);
    if (_mm256_movemask_ps(better)) {
      _mm256_storeu_ps(target + l, _mm256_blendv_ps(t, c, better));
      // The float mask is all ones or all zeros per 32-bit lane, so a byte-wise blend replaces
      // whole entries.
      __m256i* e = reinterpret_cast<__m256i*>(entries + l);
      _mm256_storeu_si256(e, _mm256_blendv_epi8(_mm256_loadu_si256(e), _mm256_or_si256(vdist, vl),
                                                _mm256_castps_si256(better)));
    }
    vl = _mm256_add_epi32(vl, step);
  }
  relax_plain(ck, length_cost, dc, target, entries, dist_bits, l, len);
}
#else
// No vector form on this processor family; the probe never reports avx2 here.
void relax_avx2(float ck, const float* length_cost, float dc, float* target, uint32_t* entries,
                uint32_t dist_bits, unsigned l, unsigned len) {
  relax_plain(ck, length_cost, dc, target, entries, dist_bits, l, len);
}
#endif

// First position q >= p whose byte differs from the one before it (or end); p >= 1.
size_t run_end(const unsigned char* in, size_t p, size_t end) {
  // Compares eight bytes at p with the eight bytes one earlier. With little-endian loads, the
  // trailing zero count of the XOR divided by 8 is the offset of the first byte that differs. For
  // example, on "aaaab" from p=1 the byte tail loop stops at 4.
  while (p + 8 <= end) {
    uint64_t a, b;
    std::memcpy(&a, in + p, 8);
    std::memcpy(&b, in + p - 1, 8);
    const uint64_t x = a ^ b;
    if (x) return p + (static_cast<size_t>(__builtin_ctzll(x)) >> 3);
    p += 8;
  }
  while (p < end && in[p] == in[p - 1]) ++p;
  return p;
}

// Moves the finder over n positions of a run; very long runs restart the numbering instead.
void advance_run(match_finder* f, size_t n) {
  if (n == 0) return;
  // A run longer than the window restarts the finder instead of stepping it through every
  // position.
  if (n > finder_window) {
    match_finder_restart(f, f->position + n - 1);
  } else {
    match_finder_skip_run(f, n);
  }
}

void save_finder(const match_finder* f) {
  // Any earlier copy is freed first, so at most one copy is held. The flag is set only after
  // `match_finder_save` returns.
  if (tls.finder_saved) match_finder_free(&tls.saved);
  tls.finder_saved = 0;
  match_finder_save(f, &tls.saved);
  tls.finder_saved = 1;
}

void cache_append(match_cache* cache, const uint16_t* list, size_t count) {
  // A list holds at most 256 pairs (lengths 3..258) plus its count.
  constexpr size_t room = 2 * 258 + 8;
  // Each record is its count followed by that many uint16 values, as (length, distance) pairs.
  // Capacity starts at `room` and doubles until one more full record fits. For example, an empty
  // cache grows to 524 values.
  if (cache->capacity - cache->used < room) {
    size_t cap = cache->capacity ? cache->capacity : room;
    while (cap - cache->used < room) cap *= 2;
    cache->data = static_cast<uint16_t*>(xrealloc_kept(cache->data, cap * sizeof(uint16_t)));
    cache->capacity = cap;
  }
  cache->data[cache->used++] = static_cast<uint16_t>(count);
  std::memcpy(cache->data + cache->used, list, count * sizeof(uint16_t));
  cache->used += count;
}

// The shortest-path search shared by parse_core (f set) and parse_cached (f null).
void search(const unsigned char* in, size_t start, size_t end, const cost_tables& t,
            uint32_t* lengths, float* cost, match_finder* f, int record, match_cache* cache,
            int position_code) {
  // `cost` and `lengths` are indexed by offset from `start`, with entries 0..n. Offset 0 costs
  // zero, and every other offset starts unreached.
  const size_t n = end - start;
  const float huge = unreached_cost();
  cost[0] = 0.0f;
  for (size_t i = 1; i <= n; ++i) cost[i] = huge;

  // A finder is saved only when one is in use, another block follows, and n >= 259, so `save_at =
  // end - 259` lies inside the block.
  const bool save = f && (position_code & block_followed) && n >= 259;
  const size_t save_at = save ? end - 259 : 0;
  uint16_t buffer[match_list_capacity + 8];
  const bool avx2 = cpu::has(cpu::avx2);
  // The mode is what the previous position's matches reveal about this one, and it lets the finder
  // take a cheaper variant.
  int mode = 0;  // 1: inside a run, 2: a known 258 match continues, 3: a (258, 1) run
  bool after_skip = false;
  uint32_t known_dist = 0;

  size_t p = start;
  while (p < end) {
    // Mode 3 follows a (258, 1) match, meaning a byte run. Position q has such a match while the
    // run covers q+257, so L = r - p - 257. For example, p=100 and r=400 give 43 positions,
    // 100..142. These positions relax only their 258 step, with no literal step and no search.
    if (mode == 3) {
      mode = 0;
      const size_t r = run_end(in, p, end);
      if (r >= p + 258) {
        // Every position of the stretch has a (258, 1) match; no search needed.
        const size_t k = p - start;
        const size_t L = r - p - 257;
        for (size_t q = k; q < k + L; ++q) {
          // Written over whatever was there, but never from a position not reached,
          // which would leave the target without a valid step.
          if (cost[q] < huge) {
            cost[q + 258] = cost[q] + t.run258;
            lengths[q + 258] = (1u << 9) | 258u;
          }
        }
        if (f) {
          // When `save_at` falls in the stretch, the finder is advanced in two parts. It is saved
          // where the per-position path would save it, just after `save_at`.
          if (save && save_at >= p && save_at < p + L) {
            advance_run(f, save_at + 1 - p);
            save_finder(f);
            advance_run(f, p + L - save_at - 1);
          } else {
            advance_run(f, L);
          }
        }
        p += L;
        after_skip = true;
        continue;
      }
    }

    const size_t k = p - start;
    const uint16_t* list = buffer;
    size_t count;
    // Replay: the positions visited depend only on the input and the match lists, so records are
    // read in the order the recording pass appended them.
    if (!f) {
      OPTIMAL_ASSERT(cache->read < cache->used, "optimal_parse");
      count = cache->data[cache->read++];
      list = cache->data + cache->read;
      cache->read += count;
    } else if (record) {
      count = find_matches(f, buffer);
      cache_append(cache, buffer, count);
    } else if (after_skip) {
      // Right after a skipped stretch, the run variant is used only while 258 more bytes remain.
      count = p + 258 < end ? find_matches_run(f, buffer) : find_matches(f, buffer);
    } else if (mode == 1) {
      count = find_matches_run(f, buffer);
    } else if (mode == 2) {
      count = find_matches_known(f, buffer, known_dist);
    } else {
      count = find_matches(f, buffer);
    }
    after_skip = false;
    mode = 0;

    const float ck = cost[k];
    // A list whose first length is 258 holds one pair. Only the 258 step is written, without a
    // comparison, so it replaces any step already stored at k+258.
    if (count && list[0] == 258) {
      const uint32_t d = list[1];
      if (ck < huge) {
        cost[k + 258] = ck + t.len[258] + t.dist[d];
        lengths[k + 258] = (d << 9) | 258u;
      }
      if (d == 1) {
        mode = 3;
      } else if (p + 258 < end && in[p + 258] == in[p + 258 - d]) {
        mode = 2;
        known_dist = d;
      }
    } else if (count) {
      if (ck < huge) {
        // Each pair covers the lengths from one past the previous pair's length up to its own, at
        // its own distance. For example, the list (5,10),(9,40) relaxes lengths 3..5 at distance
        // 10 and 6..9 at distance 40.
        unsigned l = 3;
        for (size_t i = 0; i < count; i += 2) {
          const unsigned len = list[i];
          const uint32_t d = list[i + 1];
          // The vector form is used only when the range holds at least eight lengths.
          if (len >= l + 7 && avx2) {
            relax_avx2(ck, t.len, t.dist[d], cost + k, lengths + k, d << 9, l, len);
          } else {
            relax_plain(ck, t.len, t.dist[d], cost + k, lengths + k, d << 9, l, len);
          }
          l = len + 1;
        }
      }
      // The last pair carries the longest match. The hints are set even when this position was not
      // reached.
      const unsigned last_len = list[count - 2];
      const uint32_t last_dist = list[count - 1];
      if (last_len == 258 && p + 258 < end && in[p + 258] == in[p + 258 - last_dist]) {
        mode = 2;
        known_dist = last_dist;
      } else if (list[1] == 1 && list[0] > 3 && p + 258 < end) {
        mode = 1;
      }
    }

    // The literal step stores the byte in the top eight bits and step length 1.
    const float c = ck + t.lit[in[p]];
    if (c < cost[k + 1]) {
      cost[k + 1] = c;
      lengths[k + 1] = (static_cast<uint32_t>(in[p]) << 24) | 1u;
    }
    // Saved after this position's search, so the copy stands at `save_at + 1`, which is 258 bytes
    // before `end`.
    if (save && p == save_at) save_finder(f);
    ++p;
  }
}

void recompute_costs(symbol_stats* m) {
  // Costs are derived from the counts: 288 literal/length symbols and 32 distance symbols.
  entropy_costs(m->ll_counts, 288, m->ll_costs);
  entropy_costs(m->d_counts, 32, m->d_costs);
}

// Hand-set cost adjustments of the tuned parse; each step in double precision.
void adjust_costs(symbol_stats* m, double b, size_t block_length) {
  // Each adjustment is done in double and rounded back to float, so results depend on this exact
  // order. Clamping to 1..15 comes last.
  auto add = [](float& c, double delta) { c = static_cast<float>(static_cast<double>(c) + delta); };
  for (unsigned i = 0; i < 256; ++i) {
    add(m->ll_costs[i], -0.2);
    if (block_length <= 999) add(m->ll_costs[i], -0.2);
  }
  add(m->ll_costs[0], -1.2);
  add(m->ll_costs[1], -0.4);
  add(m->ll_costs[255], -0.5);
  add(m->ll_costs[257], -0.8);
  add(m->ll_costs[258], 0.3);
  add(m->ll_costs[272], 1.2);
  add(m->ll_costs[282], 0.2);
  add(m->ll_costs[283], 0.2);
  add(m->ll_costs[284], 0.4);
  add(m->ll_costs[285], 0.3);
  for (unsigned s = 270; s <= 285; ++s) add(m->ll_costs[s], b);
  add(m->d_costs[0], -1.5);
  add(m->d_costs[3], -1.4);
  auto clamp = [](float& c) {
    if (c < 1.0f) c = 1.0f;
    if (c > 15.0f) c = 15.0f;
  };
  for (unsigned s = 0; s <= 285; ++s) clamp(m->ll_costs[s]);
  for (unsigned s = 0; s <= 29; ++s) clamp(m->d_costs[s]);
}

// Model costs from exact length-limited code lengths of its (shaped) counts.
void exact_code_costs(symbol_stats* m) {
  // The counts in `*m` are reshaped in place before the lengths are computed, so the model's
  // counts change too. The resulting costs are whole bit lengths of at most 15.
  optimize_counts_for_rle(32, m->d_counts);
  optimize_counts_for_rle(288, m->ll_counts);
  unsigned ll[288], d[32];
  length_limited_code_lengths(m->ll_counts, 288, 15, ll);
  length_limited_code_lengths(m->d_counts, 32, 15, d);
  for (unsigned i = 0; i < 288; ++i) m->ll_costs[i] = static_cast<float>(ll[i]);
  for (unsigned i = 0; i < 32; ++i) m->d_costs[i] = static_cast<float>(d[i]);
}

// Fixed seed so that perturbed runs repeat exactly.
struct perturb_random {
  uint32_t z = 2, w = 1;
  uint32_t draw() {
    // Two 16-bit multiply-with-carry steps combined, so the same seed gives the same sequence.
    z = 36969u * (z & 0xFFFFu) + (z >> 16);
    w = 18000u * (w & 0xFFFFu) + (w >> 16);
    return (z << 16) + w;
  }
};

void perturb_counts(uint64_t* counts, unsigned n, perturb_random* rnd) {
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t r = rnd->draw();
    // About one count in three is replaced by the count of a randomly drawn symbol.
    if ((r >> 4) % 3 == 0) counts[i] = counts[rnd->draw() % n];
  }
}

void store_model_histogram(const lz77_store* s, symbol_stats* m) {
  // Counts the symbols of the whole store into the model's count arrays.
  store_histogram(s->litlens, s->dists, 0, s->size, m->ll_counts, m->d_counts, 0);
}

// Collects the path into *path (capacity *capacity, grown by doubling up to n); returns its length.
size_t trace_into(size_t n, const uint32_t* lengths, uint32_t** path, size_t* capacity) {
  if (*capacity == 0) {
    // The first guess is n/258 + 50, kept at most n, or 1 for n=0. For example, n=1000 gives 53
    // and n=10 gives 10.
    const size_t first = n / 258 + 50;
    *capacity = first < n ? first : (n ? n : 1);
    *path = static_cast<uint32_t*>(xmalloc_kept(*capacity * sizeof(uint32_t)));
  }
  size_t count = 0;
  size_t pos = n;
  while (pos > 0) {
    const uint32_t entry = lengths[pos];
    const size_t step = entry & 511u;
    // A stored step must be a real step that does not pass the range start. An unreached or
    // corrupt entry would stop here.
    OPTIMAL_ASSERT(step >= 1 && step <= pos, "optimal_parse");
    if (count == *capacity) {
      *capacity *= 2;
      *path = static_cast<uint32_t*>(xrealloc_kept(*path, *capacity * sizeof(uint32_t)));
    }
    (*path)[count++] = entry;
    // The walk goes from the end back to 0, so the path lists the last step first.
    pos -= step;
  }
  return count;
}

// Runs one parse (from the finder or the cache) and traces it into the empty store.
void parse_into(const unsigned char* in, size_t start, size_t end, const symbol_stats* model,
                uint32_t* lengths, int record, match_cache* cache, int position_code, bool cached,
                lz77_store* store) {
  if (cached) {
    // Replay starts at the first record every time.
    cache->read = 0;
    parse_cached(in, start, end, model, lengths, cache);
  } else {
    parse_core(in, start, end, model, lengths, record, cache, position_code);
  }
  const size_t path_length = trace_into(end - start, lengths, &tls.buffers.path, &tls.buffers.path_capacity);
  store_from_path(tls.buffers.path, path_length, store);
}

}  // namespace

// Frees this thread's scratch. The next parse allocates it again.
void release_parse_buffers() { tls.buffers.release(); }

void forget_saved_finder() {
  if (tls.finder_saved) match_finder_free(&tls.saved);
  tls.finder_saved = 0;
}

void reset_thread_parse_state() {
  // The carried model is zeroed and marked unfilled, so the next block seeds it from its own
  // statistics.
  std::memset(&tls.carried, 0, sizeof tls.carried);
  tls.carried_filled = 0;
  if (tls.finder_saved) match_finder_free(&tls.saved);
  tls.finder_saved = 0;
}

void parse_core(const unsigned char* in, size_t start, size_t end, const symbol_stats* model,
                uint32_t* lengths, int record, match_cache* cache, int position_code) {
  // An empty range leaves `lengths` untouched.
  if (end <= start) return;
  cost_tables* t = scratch_tables();
  build_cost_tables(model, t);
  float* cost = grow(&tls.buffers.cost, &tls.buffers.cost_capacity, end - start + 1);

  match_finder f;
  bool have_finder = false;
  if ((position_code & block_preceded) && tls.finder_saved) {
    // The flag is cleared whatever follows, so the saved finder is used once at most: it is either
    // taken over by `f` or freed.
    tls.finder_saved = 0;
    // The copy continues the previous block's tree; it stands 258 bytes before this block.
    if (start >= 258 && tls.saved.position == in + start - 258) {
      f = tls.saved;
      adopt(f.heads);  // this block's now: it goes with the call if the call fails
      // The copy keeps the previous block's tree, and its end is moved to this block's end.
      f.end = in + end;
      match_finder_skip(&f, 258);
      // The skip always advances, so the finder now stands at the block's first byte.
      const struct {
        const unsigned char* buffer;
      } p{f.position};
      const size_t instart = start;
      OPTIMAL_ASSERT(p.buffer == &in[instart], "optimal_parse");
      have_finder = true;
    } else {
      match_finder_free(&tls.saved);
    }
  }
  if (!have_finder) {
    match_finder_init(&f);
    // A fresh finder starts up to one window before `start`, so matches can reach back into
    // earlier data. The skip enters those positions without parsing them.
    const size_t window_start = start > finder_window ? start - finder_window : 0;
    f.position = in + window_start;
    f.end = in + end;
    match_finder_skip(&f, start - window_start);
  }

  search(in, start, end, *t, lengths, cost, &f, record, cache, position_code);
  // Any saved copy was made separately by `match_finder_save`, so this finder is freed in every
  // case.
  match_finder_free(&f);
}

void parse_cached(const unsigned char* in, size_t start, size_t end, const symbol_stats* model,
                  uint32_t* lengths, match_cache* cache) {
  if (end <= start) return;
  cost_tables* t = scratch_tables();
  build_cost_tables(model, t);
  float* cost = grow(&tls.buffers.cost, &tls.buffers.cost_capacity, end - start + 1);
  // Position code 0 with no finder: nothing is saved and the cache is only read.
  search(in, start, end, *t, lengths, cost, nullptr, 0, cache, 0);
}

void trace_path(size_t n, const uint32_t* lengths, uint32_t** path, size_t* path_length) {
  // A fresh array is used each time, and the caller frees it.
  size_t capacity = 0;
  *path = nullptr;
  *path_length = trace_into(n, lengths, path, &capacity);
}

void parse_fixed(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                 lz77_store* store, int position_code) {
  (void)options;
  store_clear(store);
  if (end <= start) return;
  uint32_t* lengths = grow(&tls.buffers.lengths, &tls.buffers.lengths_capacity, end - start + 1);
  // Uses fixed-code costs (null model), with no cache and one pass.
  parse_into(in, start, end, nullptr, lengths, 0, nullptr, position_code, false, store);
}

void optimal_parse_iterated(const OptimalOptions* options, const unsigned char* in, size_t start,
                            size_t end, lz77_store* store, int first, const symbol_stats* stats,
                            int position_code) {
  store_clear(store);
  if (end <= start) return;
  const size_t n = end - start;
  // Zero iterations are treated as one.
  const unsigned iterations = options->iterations ? options->iterations : 1;
  const bool carry = options->carry_costs != 0;
  symbol_stats& carried = tls.carried;
  uint32_t* lengths = grow(&tls.buffers.lengths, &tls.buffers.lengths_capacity, n + 1);

  if (iterations == 1) {
    symbol_stats model;
    const symbol_stats* use = &model;
    // The block's own statistics are copied for the first block or when nothing is carried.
    // Otherwise the carried model moves 30% toward them, so a carried 8.0 and a block's 10.0 give
    // 8.6.
    const bool copied = first || !carry;
    if (copied) {
      model = *stats;
    } else {
      // A thread without history starts from the block's own costs, not from zeros.
      if (!tls.carried_filled) carried = *stats;
      tls.carried_filled = 1;
      for (unsigned i = 0; i < 288; ++i) carried.ll_costs[i] = 0.7f * carried.ll_costs[i] + 0.3f * stats->ll_costs[i];
      for (unsigned i = 0; i < 32; ++i) carried.d_costs[i] = 0.7f * carried.d_costs[i] + 0.3f * stats->d_costs[i];
      use = &carried;
    }
    if (options->tuned && copied) adjust_costs(&model, 0.35, n);
    // With no worker threads, a copied model is blended 20% toward the carried one.
    if (copied && !first && options->threads == 0 && tls.carried_filled) {
      for (unsigned i = 0; i < 288; ++i) model.ll_costs[i] = 0.8f * model.ll_costs[i] + 0.2f * carried.ll_costs[i];
      for (unsigned i = 0; i < 32; ++i) model.d_costs[i] = 0.8f * model.d_costs[i] + 0.2f * carried.d_costs[i];
    }
    parse_into(in, start, end, use, lengths, 0, nullptr, position_code, false, store);
    // With no worker threads, the carried model is rebuilt from this parse's histogram for the
    // next block.
    if (options->threads == 0) {
      store_model_histogram(store, &carried);
      recompute_costs(&carried);
      tls.carried_filled = 1;
    }
    return;
  }

  // The number of non-improving iterations allowed in a row: 13 iterations allow 4, 15 allow 4, 20
  // allow 8, and 60 allow 64.
  const unsigned patience = iterations <= 15 ? 4 : (iterations < 60 ? 8 : 64);
  symbol_stats model;
  if (!options->no_seed) {
    model = (first || !carry || !tls.carried_filled) ? *stats : carried;
  } else {
    // Unseeded: start from the fixed code's lengths.
    std::memset(&model, 0, sizeof model);
    // These are the fixed deflate code lengths. Counts stay zero until the first parse fills them.
    for (unsigned i = 0; i < 288; ++i) model.ll_costs[i] = i < 144 ? 8.0f : (i < 256 ? 9.0f : (i < 280 ? 7.0f : 8.0f));
    for (unsigned i = 0; i < 32; ++i) model.d_costs[i] = 5.0f;
  }
  if (options->tuned && iterations <= 8) adjust_costs(&model, 0.4, n);

  match_cache& cache = tls.buffers.cache;
  const bool use_cache = options->cache_matches != 0;
  if (use_cache) {
    // The cache is emptied so the first iteration records from the start. Contents dropped by
    // `grow` are not needed.
    grow(&cache.data, &cache.capacity, n + 513);
    cache.used = 0;
    cache.read = 0;
  }

  symbol_stats best_model = model;
  symbol_stats previous;
  // Starts above any real cost, so the first iteration's store is always kept.
  double best = 1e30;
  double previous_cost = 0;
  unsigned no_progress = 0;
  bool stored = false;
  perturb_random rnd;
  lz77_store current;
  store_init(&current);

  for (unsigned j = 1; j <= iterations; ++j) {
    store_clear(&current);
    // Exact code lengths are used on the next-to-last iteration when there are more than five, and
    // on iterations 9 and 30. For example, with 13 iterations that is iterations 9 and 12.
    if ((iterations == j + 1 && iterations > 5) || j == 9 || j == 30) exact_code_costs(&model);
    // With caching, iteration 1 records its match lists and every later one replays them.
    parse_into(in, start, end, &model, lengths, use_cache && j == 1, &cache, position_code,
               use_cache && j > 1, &current);
    const double cost = store_cost_dynamic(current.litlens, current.dists, 0, current.size, 2,
                                           options->tree_search, 0);
    if (cost < best) {
      store_copy(&current, store);
      best_model = model;
      best = cost;
      no_progress = 0;
    } else if (++no_progress >= patience) {
      break;
    }

    // Keeps the counts this parse was priced with, to blend into the next model.
    std::memcpy(previous.ll_counts, model.ll_counts, sizeof model.ll_counts);
    std::memcpy(previous.d_counts, model.d_counts, sizeof model.d_counts);
    store_model_histogram(&current, &model);
    recompute_costs(&model);
    // With carrying, the best model so far is carried once iteration 4 is reached. `stored` then
    // keeps the end of the loop from replacing it.
    if (j == 4 && carry) {
      carried = best_model;
      tls.carried_filled = 1;
      stored = true;
    }
    // New counts plus half the previous ones, truncated. For example, 10 and 6 give 13.
    for (unsigned i = 0; i < 288; ++i) {
      model.ll_counts[i] = static_cast<uint64_t>(static_cast<float>(model.ll_counts[i]) +
                                                 0.5f * static_cast<float>(previous.ll_counts[i]));
    }
    for (unsigned i = 0; i < 32; ++i) {
      model.d_counts[i] = static_cast<uint64_t>(static_cast<float>(model.d_counts[i]) +
                                                0.5f * static_cast<float>(previous.d_counts[i]));
    }
    recompute_costs(&model);
    // An exact repeat of the last cost after iteration 6 restarts from the best model with
    // shuffled counts. The end-of-block count is set back to 1.
    if (j > 6 && cost == previous_cost) {
      // Stuck: restart from the best model with shuffled counts.
      model = best_model;
      perturb_counts(model.ll_counts, 288, &rnd);
      perturb_counts(model.d_counts, 32, &rnd);
      model.ll_counts[256] = 1;
      recompute_costs(&model);
    }
    previous_cost = cost;
  }
  if (carry && !stored) {
    carried = best_model;
    tls.carried_filled = 1;
  }

  // `store` already holds a copy of the best parse, so the working store can go.
  store_free(&current);
}

}  // namespace optimal
