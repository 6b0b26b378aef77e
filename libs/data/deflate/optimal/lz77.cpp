// The LZ77 store, its histograms and entropy costs, and the greedy hash-chain parse.
#include "libs/data/deflate/optimal/internal/lz77.h"

#include <cmath>
#include <cstring>
#include <new>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace optimal {

// Leaves an empty store in LZ77 form with null arrays; dists and dsyms share one slot of the
// union, so clearing dists also clears dsyms.
void store_init(lz77_store* store) {
  store->litlens = nullptr;
  store->dists = nullptr;
  store->size = 0;
  store->symbol_form = 0;
}

// Frees through whichever union member symbol_form marks as live, so the store must still carry
// the form its arrays were built under.
void store_free(lz77_store* store) {
  xfree(store->litlens);
  if (store->symbol_form) {
    xfree(store->dsyms);
  } else {
    xfree(store->dists);
  }
}

void store_clear(lz77_store* store) {
  store_free(store);
  store_init(store);
}

// Both arrays are sized exactly to source->size and are copied as 16-bit values, so the source is
// read as LZ77 form.
void store_copy(const lz77_store* source, lz77_store* dest) {
  store_free(dest);
  const size_t n = source->size;
  dest->litlens = static_cast<uint16_t*>(xmalloc(2 * n));
  dest->dists = static_cast<uint16_t*>(xmalloc(2 * n));
  // With an empty source the copy is skipped, and dest keeps the fresh allocations with size 0.
  if (n) {
    std::memcpy(dest->litlens, source->litlens, 2 * n);
    std::memcpy(dest->dists, source->dists, 2 * n);
  }
  dest->size = n;
}

namespace {

// Both arrays hold room for `size` items and double whenever size reaches a power of two.
template <typename D>
void grow_for_append(lz77_store* store, D*& dist_array) {
  // Growth happens exactly when size is 0 or a power of two. For example, sizes 0, 1, 2 and 4 grow
  // to 1, 2, 4 and 8 slots, and size 3 writes into the 4 slots made at size 2, so room always
  // exists for index size.
  const uint64_t n = store->size;
  if (n == 0 || (n & (n - 1)) == 0) {
    const uint64_t cap = n == 0 ? 1 : 2 * n;
    store->litlens = static_cast<uint16_t*>(xrealloc(store->litlens, cap * sizeof(uint16_t)));
    dist_array = static_cast<D*>(xrealloc(dist_array, cap * sizeof(D)));
  }
}

}  // namespace

// The form is set before growing so that a fresh store's first append grows dsyms, the byte-wide
// member.
void store_append_symbol(uint16_t item, unsigned char dist_byte, lz77_store* store) {
  store->symbol_form = 1;
  grow_for_append(store, store->dsyms);
  store->litlens[store->size] = item;
  store->dsyms[store->size] = dist_byte;
  ++store->size;
}

void store_append(uint16_t litlen, uint16_t dist, lz77_store* store) {
  grow_for_append(store, store->dists);
  store->litlens[store->size] = litlen;
  store->dists[store->size] = dist;
  ++store->size;
}

// An empty source returns before any reallocation, leaving dest's arrays untouched. Otherwise both
// arrays are reallocated to the exact new total.
void store_append_store(const lz77_store* source, lz77_store* dest) {
  const size_t n = source->size;
  if (n == 0) return;
  const size_t total = dest->size + n;
  dest->litlens = static_cast<uint16_t*>(xrealloc(dest->litlens, 2 * total));
  dest->dists = static_cast<uint16_t*>(xrealloc(dest->dists, 2 * total));
  std::memcpy(dest->litlens + dest->size, source->litlens, 2 * n);
  std::memcpy(dest->dists + dest->size, source->dists, 2 * n);
  dest->size = total;
}

// Appends after any items dest already holds, reallocating to the exact total. For example, e =
// (300 << 9) | 10 becomes a match of length 10 at distance 300, and e = (65 << 24) | 1 becomes
// literal byte 65.
void store_from_path(const uint32_t* path, size_t path_length, lz77_store* store) {
  const size_t base = store->size;
  const size_t total = base + path_length;
  store->litlens = static_cast<uint16_t*>(xrealloc(store->litlens, 2 * total));
  store->dists = static_cast<uint16_t*>(xrealloc(store->dists, 2 * total));
  // The path lists the last step first.
  for (size_t i = 0; i < path_length; ++i) {
    // Reads the path back to front, so the store ends up in input order.
    const uint32_t e = path[path_length - 1 - i];
    const uint32_t len = e & 511;
    if (len < 3) {
      store->litlens[base + i] = static_cast<uint16_t>(e >> 24);
      store->dists[base + i] = 0;
    } else {
      store->litlens[base + i] = static_cast<uint16_t>(len);
      store->dists[base + i] = static_cast<uint16_t>(e >> 9);
    }
  }
  store->size = total;
}

void store_histogram_add(const uint16_t* litlens, const void* dists, size_t first, size_t end,
                         uint64_t* ll_counts, uint64_t* d_counts, int form, bool subtract) {
  // An empty or inverted range leaves the counts unchanged.
  if (first >= end) return;
  if (end - first < 512) {
    // Short ranges (the splitter's pieces): the accumulators would cost more than they save.
    const uint64_t step = subtract ? ~uint64_t{0} : 1;  // adds 1 or, wrapping, subtracts 1
    for (size_t i = first; i < end; ++i) {
      if (form) {
        const unsigned char db = static_cast<const unsigned char*>(dists)[i];
        // In symbol form the low 9 bits of an item are already its literal or length symbol; dists
        // byte db holds slot + 1, so 0 means a literal.
        ll_counts[litlens[i] & 511] += step;
        if (db) d_counts[db - 1] += step;
      } else {
        const uint16_t dist = static_cast<const uint16_t*>(dists)[i];
        if (dist) {
          // LZ77 form stores raw lengths and distances, so both must be mapped to their deflate
          // symbols here.
          ll_counts[dfl::length_symbol(litlens[i])] += step;
          d_counts[dfl::distance_slot(dist)] += step;
        } else {
          ll_counts[litlens[i]] += step;
        }
      }
    }
    return;
  }
  // Two accumulators per alphabet for the LZ77 form, four for the symbol form, so that
  // neighbouring items do not wait on each other's increments.
  if (form) {
    const unsigned char* ds = static_cast<const unsigned char*>(dists);
    uint32_t ll[4][288];
    uint32_t dd[4][32];
    std::memset(ll, 0, sizeof ll);
    std::memset(dd, 0, sizeof dd);
    size_t i = first;
    // 32-bit accumulators are flushed well before they could overflow.
    while (i < end) {
      // Chunks of at most 2^30 items keep every 32-bit accumulator below overflow. The four-way
      // loop adds at most 2^28 to any one cell per chunk, and the tail loop adds at most 3.
      const size_t chunk_end = end - i > (size_t{1} << 30) ? i + (size_t{1} << 30) : end;
      for (; i + 4 <= chunk_end; i += 4) {
        for (int k = 0; k < 4; ++k) {
          ++ll[k][litlens[i + k] & 511];
          // Indexing by the raw byte saves a branch: the slot of byte b is b - 1, and literals
          // fall into index 0.
          ++dd[k][ds[i + k]];  // index 0 counts literals and is dropped below
        }
      }
      for (; i < chunk_end; ++i) {
        ++ll[0][litlens[i] & 511];
        ++dd[0][ds[i]];
      }
      for (int s = 0; s < 288; ++s) {
        uint64_t v = uint64_t{ll[0][s]} + ll[1][s] + ll[2][s] + ll[3][s];
        ll_counts[s] = subtract ? ll_counts[s] - v : ll_counts[s] + v;
      }
      // Only bytes 1..30, distance slots 0..29, are folded in. Index 0 holds the literal tally and
      // is discarded.
      for (int s = 1; s <= 30; ++s) {
        uint64_t v = uint64_t{dd[0][s]} + dd[1][s] + dd[2][s] + dd[3][s];
        d_counts[s - 1] = subtract ? d_counts[s - 1] - v : d_counts[s - 1] + v;
      }
      std::memset(ll, 0, sizeof ll);
      std::memset(dd, 0, sizeof dd);
    }
    return;
  }
  const uint16_t* ds = static_cast<const uint16_t*>(dists);
  uint64_t ll[2][288];
  uint64_t dd[2][32];
  std::memset(ll, 0, sizeof ll);
  std::memset(dd, 0, sizeof dd);
  size_t i = first;
  for (; i < end; ++i) {
    // Items alternate between the two accumulators by index parity; these are 64-bit, so this path
    // needs no chunking.
    const int k = i & 1;
    if (ds[i] == 0) {
      ++ll[k][litlens[i]];
    } else {
      ++ll[k][dfl::length_symbol(litlens[i])];
      ++dd[k][dfl::distance_slot(ds[i])];
    }
  }
  for (int s = 0; s < 288; ++s) {
    uint64_t v = ll[0][s] + ll[1][s];
    ll_counts[s] = subtract ? ll_counts[s] - v : ll_counts[s] + v;
  }
  for (int s = 0; s < 32; ++s) {
    uint64_t v = dd[0][s] + dd[1][s];
    d_counts[s] = subtract ? d_counts[s] - v : d_counts[s] + v;
  }
}

void store_histogram(const uint16_t* litlens, const void* dists, size_t first, size_t end,
                     uint64_t* ll_counts, uint64_t* d_counts, int form) {
  std::memset(ll_counts, 0, 288 * sizeof(uint64_t));
  std::memset(d_counts, 0, 32 * sizeof(uint64_t));
  store_histogram_add(litlens, dists, first, end, ll_counts, d_counts, form, false);
  // Set after counting rather than incremented. In LZ77 form literal values stay below 256, and in
  // symbol form a match symbol is at least 257, so nothing else lands in 256 and this is a count
  // of one.
  ll_counts[256] = 1;
}

void entropy_costs(const uint64_t* counts, size_t n, float* costs) {
  // Each count is summed as a 32-bit value.
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<uint32_t>(counts[i]);
  // Example: counts {3, 1} give s = 4 and L = 2, so the costs are 2 - log2 3 ≈ 0.415 and 2 bits.
  // An all-zero 32-entry histogram uses ln 32 ≈ 3.47 for every symbol.
  const float L = s > 0 ? static_cast<float>(std::log2(static_cast<double>(s)))
                        : static_cast<float>(std::log(static_cast<double>(n)));
  // The n <= 49 test picks out the 32-entry distance alphabet; the 288-entry literal/length
  // alphabet always prices an unused symbol at L.
  const float zero_cost = (L > 10.0f && n <= 49) ? 10.0f : L;
  for (size_t i = 0; i < n; ++i) {
    float c = counts[i] ? L - std::log2(static_cast<float>(counts[i])) : zero_cost;
    costs[i] = c < 0.0f ? 0.0f : c;
  }
}

void store_stats(const lz77_store* store, symbol_stats* stats) {
  store_histogram(store->litlens, store_dists(store), 0, store->size, stats->ll_counts, stats->d_counts,
                  store->symbol_form);
  entropy_costs(stats->ll_counts, 288, stats->ll_costs);
  entropy_costs(stats->d_counts, 32, stats->d_costs);
}

// Reads from pos - dist, so the caller must guarantee dist <= pos.
void verify_match(const unsigned char* data, size_t datasize, size_t pos, unsigned dist, unsigned length) {
  OPTIMAL_ASSERT(pos + length <= datasize, "lz77");
  for (unsigned i = 0; i < length; ++i) {
    OPTIMAL_ASSERT(data[pos - dist + i] == data[pos + i], "lz77");
  }
}

namespace {

// memcpy avoids unaligned and aliasing-unsafe loads of the input bytes.
inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}
inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a and b, at most limit bytes; 8 bytes per step.
inline unsigned match_length(const unsigned char* a, const unsigned char* b, unsigned limit) {
  unsigned i = 0;
  while (i + 8 <= limit) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    // On a little-endian host the lowest set bit of the XOR lies in the first differing byte. For
    // example, bit 19 gives byte 2, so the match length is i + 2.
    if (x) return i + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

constexpr uint32_t hash_mul = 0x9E3779B1u;
constexpr uint32_t window4 = 32767;
constexpr uint32_t window3 = 1023;
constexpr unsigned chain_limit = 650;

// link4 and link3 hold the distance back to the previous position with the same hash. 0xFFFF comes
// only from initialisation, because stored distances are capped at 32767 and 1023.
struct greedy_tables {
  uint32_t head4[65536];
  uint16_t link4[32768];
  uint32_t head3[1024];
  uint16_t link3[1024];
};

class greedy_parser {
 public:
  greedy_parser(const unsigned char* in, size_t start, size_t end, unsigned max_length, lz77_store* store)
      : in_(in), start_(start), end_(end), max_length_(max_length), store_(store) {
    std::memset(t_.head4, 0, sizeof t_.head4);
    std::memset(t_.link4, 0xFF, sizeof t_.link4);
    std::memset(t_.head3, 0, sizeof t_.head3);
    std::memset(t_.link3, 0xFF, sizeof t_.link3);
    // History reaches at most 32 KiB back for the 4-byte chains and 1 KiB back for the 3-byte
    // chains, and is clipped at the buffer start.
    hist4_ = start - (start < 32768 ? start : 32768);
    hist3_ = start - (start < 1024 ? start : 1024);
    // Numbers start 65536 above the oldest history byte, so a zeroed head is always far
    // outside both windows.
    base_ = hist4_;
    next4_ = hist4_;
    next3_ = hist3_;
  }

  void run();

 private:
  // The oldest 4-byte history byte gets number 65536. A zero head then gives a distance of at
  // least 65536, which is always capped and always lies below any window's limit (np - 32767 >=
  // 32769).
  uint32_t num(size_t pos) const { return static_cast<uint32_t>(pos - base_ + 65536); }
  size_t pos_of(uint32_t n) const { return base_ + n - 65536; }
  // Both hashes multiply by an odd constant and keep the top bits: 16 bits index the 65536 head4
  // entries, and 10 bits index the 1024 head3 entries.
  uint32_t hash4(size_t pos) const { return (load32(in_ + pos) * hash_mul) >> 16; }
  uint32_t hash3(size_t pos) const {
    uint32_t v = uint32_t{in_[pos]} | uint32_t{in_[pos + 1]} << 8 | uint32_t{in_[pos + 2]} << 16;
    return (v * hash_mul) >> 22;
  }

  // Inserts every position before `pos` that is not in the tables yet.
  void insert_before(size_t pos) {
    // A position is hashed only while 4 (or 3) of its bytes lie before end_. The cursor then jumps
    // to pos, so tail positions are never revisited.
    for (; next4_ < pos && next4_ + 4 <= end_; ++next4_) {
      const uint32_t h = hash4(next4_), n = num(next4_);
      const uint32_t d = n - t_.head4[h];
      // Links live in a 32768-entry ring keyed by number; the cap keeps a link within the window's
      // reach.
      t_.link4[n & 32767] = static_cast<uint16_t>(d > window4 ? window4 : d);
      t_.head4[h] = n;
    }
    if (next4_ < pos) next4_ = pos;
    for (; next3_ < pos && next3_ + 3 <= end_; ++next3_) {
      const uint32_t h = hash3(next3_), n = num(next3_);
      const uint32_t d = n - t_.head3[h];
      t_.link3[n & 1023] = static_cast<uint16_t>(d > window3 ? window3 : d);
      t_.head3[h] = n;
    }
    if (next3_ < pos) next3_ = pos;
  }

  // Longest match of 4 or more at p over the 4-byte chains; returns its length (0: none).
  unsigned long_search(size_t p, unsigned* dist);
  // Most recent 3-byte match within 1023 bytes; returns its distance (0: none).
  unsigned short_search(size_t p);

  void emit_literal(size_t pos) { store_append_symbol(in_[pos], 0, store_); }
  void emit_match(size_t pos, unsigned length, unsigned dist) {
    verify_match(in_, end_, pos, dist, length);
    const unsigned sym = dfl::length_symbol(length);
    const unsigned a = sym < 280 ? 0 : (sym < 284 ? 100 : 200);
    store_append_symbol(static_cast<uint16_t>(((length - a) << 9) | sym),
                        static_cast<unsigned char>(dfl::distance_slot(dist) + 1), store_);
  }

  const unsigned char* in_;
  size_t start_, end_;
  unsigned max_length_;
  lz77_store* store_;
  greedy_tables t_;
  size_t hist4_, hist3_, base_, next4_, next3_;
};

unsigned greedy_parser::long_search(size_t p, unsigned* dist) {
  if (p + 4 > end_) return 0;
  const size_t left = end_ - p;
  const unsigned maxlen = left < 258 ? static_cast<unsigned>(left) : 258u;
  const uint32_t np = num(p);
  const uint32_t limit = np - window4;  // oldest number inside the window
  unsigned best = 3;
  unsigned best_dist = 0;
  const uint32_t first4 = load32(in_ + p);

  // A longer match needs its last four bytes to hash like p's bytes at the same offset.
  auto hopeless = [&](unsigned len) {
    if (len >= maxlen) return true;
    // A candidate inside the window would place its bytes at offset len - 3 at a number of at
    // least limit + len - 3. If the newest position with that hash is older than this, no
    // candidate can beat len.
    return t_.head4[hash4(p + len - 3)] < limit + (len - 3);
  };
  if (hopeless(best)) return 0;

  uint32_t cand = t_.head4[hash4(p)];
  for (unsigned walked = 0; walked < chain_limit; ++walked) {
    // Stops once the chain leaves the window, or meets a number not behind p.
    if (cand < limit || cand >= np) break;
    const size_t cpos = pos_of(cand);
    // The 4 bytes ending at offset best are compared first, because only a candidate matching
    // there can beat best. The first 4 bytes are checked next, and the match is then extended from
    // offset 4.
    if (load32(in_ + cpos + best - 3) == load32(in_ + p + best - 3) && load32(in_ + cpos) == first4) {
      const unsigned len = 4 + match_length(in_ + cpos + 4, in_ + p + 4, maxlen - 4);
      if (len > best) {
        best = len;
        best_dist = np - cand;
        if (len == 258) break;
        if (hopeless(len)) break;
      }
    }
    const uint16_t link = t_.link4[cand & 32767];
    // 0xFFFF marks an unwritten link, the end of the chain.
    if (link == 0xFFFF) break;
    cand -= link;
  }
  // best starts at 3, so only matches of 4 or more are reported.
  if (best_dist == 0) return 0;
  *dist = best_dist;
  return best;
}

unsigned greedy_parser::short_search(size_t p) {
  if (p + 3 > end_) return 0;
  const uint32_t np = num(p);
  const uint32_t limit = np - window3;
  uint32_t cand = t_.head3[hash3(p)];
  // Returns the newest candidate whose three bytes really match, giving the smallest distance
  // within 1023.
  while (cand >= limit && cand < np) {
    const size_t cpos = pos_of(cand);
    if (in_[cpos] == in_[p] && in_[cpos + 1] == in_[p + 1] && in_[cpos + 2] == in_[p + 2]) return np - cand;
    const uint16_t link = t_.link3[cand & 1023];
    if (link == 0xFFFF) break;
    cand -= link;
  }
  return 0;
}

void greedy_parser::run() {
  // Numbers run from 65536 above base_, so the whole range plus slack must stay within 32 bits.
  OPTIMAL_ASSERT(end_ - base_ < (uint64_t{1} << 32) - 65536 - 1024, "lz77");
  bool pending = false;
  unsigned pend_len = 0, pend_dist = 0;
  size_t p = start_;
  while (p < end_) {
    insert_before(p);
    unsigned dist = 0;
    unsigned len = long_search(p, &dist);
    if (len >= 4) {
      unsigned lazy = len;
      // Short matches at long distances are scored one shorter when compared lazily. For example,
      // a pending 4 beats a 4 found at distance 3000, because 4 + 1 >= 3.
      if (len == 4 && dist > 2048) lazy = 3;
      if (len == 5 && dist > 4096) lazy = 4;
      // A maximal match is taken at once; a pending match at p - 1 is given up for a literal.
      if (len == 258) {
        if (pending) emit_literal(p - 1);
        pending = false;
        emit_match(p, 258, dist);
        if (dist == 1) {
          // Each further block compares bytes shifted by one, which is true only while the same
          // byte value continues. The test needs 516 bytes from p, so the extra 258-byte match is
          // known to fit.
          while (p + 516 <= end_ && std::memcmp(in_ + p + 258, in_ + p + 257, 258) == 0) {
            p += 258;
            emit_match(p, 258, 1);
          }
        }
        p += 258;
        continue;
      }
      if (pending) {
        // Keeps the match at p - 1 unless the match at p is longer by more than one. For example,
        // pending 5 and lazy 6 keep the pending match, while pending 4 and lazy 6 emit a literal
        // and defer 6.
        if (pend_len + 1 >= lazy) {
          emit_match(p - 1, pend_len, pend_dist);
          p = p - 1 + pend_len;
          pending = false;
        } else {
          emit_literal(p - 1);
          pend_len = len;
          pend_dist = dist;
          ++p;
        }
        continue;
      }
      // Matches of max_length_ or more skip the lazy step and are emitted immediately.
      if (len >= max_length_) {
        emit_match(p, len, dist);
        p += len;
      } else {
        pending = true;
        pend_len = len;
        pend_dist = dist;
        ++p;
      }
      continue;
    }
    // No match of 4 or more at p, so a deferred match from p - 1 is emitted as it stands.
    if (pending) {
      emit_match(p - 1, pend_len, pend_dist);
      p = p - 1 + pend_len;
      pending = false;
      continue;
    }
    const unsigned d3 = short_search(p);
    if (d3) {
      // A 3-byte match is deferred like a longer one unless max_length_ is 3 or less.
      if (3 >= max_length_) {
        emit_match(p, 3, d3);
        p += 3;
      } else {
        pending = true;
        pend_len = 3;
        pend_dist = d3;
        ++p;
      }
      continue;
    }
    emit_literal(p);
    ++p;
  }
  // A pending match always ends inside the input, so the loop has emitted it.
}

}  // namespace

void greedy_parse_limit(unsigned greedy_max_length, const unsigned char* in, size_t start, size_t end,
                        lz77_store* store) {
  // The store is marked as symbol form even when the range is empty, leaving size 0 with form 1.
  store->symbol_form = 1;
  if (start >= end) return;
  // About 330 KB of tables: on this call's stack, as nothing outlives the parse.
  greedy_parser parser(in, start, end, greedy_max_length, store);
  parser.run();
}

void greedy_parse(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                  lz77_store* store) {
  greedy_parse_limit(options->greedy_max_length, in, start, end, store);
}

double greedy_parse_cost(const unsigned char* in, size_t start, size_t end, int mode) {
  // Mode 3 compresses the slice alone as a final block at level 4, with bytes before start not
  // used as history. Allocation failure is rethrown as std::bad_alloc, and out is a plain malloc
  // block, so std::free releases it.
  if (mode == 3) {
    OptimalOptions o;
    init_options_for_level(&o, 4, 0, 0, -1, 0);
    unsigned char bp = 0;
    unsigned char* out = nullptr;
    size_t outsize = 0;
    if (!optimal_deflate(&o, 1, in + start, end - start, &bp, &out, &outsize)) throw std::bad_alloc();
    std::free(out);
    return static_cast<double>(outsize);
  }
  OptimalOptions o;
  init_options_for_level(&o, 4, 0, 0, -1, 0);
  lz77_store s;
  store_init(&s);
  greedy_parse(&o, in, start, end, &s);
  // The parse is in symbol form, so its dsyms array is what gets passed.
  const double cost = store_cost_dynamic(s.litlens, s.dsyms, 0, s.size, 2, o.tree_search, 1);
  store_free(&s);
  return cost;
}

}  // namespace optimal
