// Match finders and parsers of the level compressor: greedy and lazy on hash chains,
// near-optimal on binary trees with a match cache, and literal-only.
#include <algorithm>
#include <iterator>

#include "libs/data/deflate/level/level_internal.h"

namespace levelc {

namespace {

// Multiplier shared by the three hashes below; the 32-bit product wraps, and its top bits pick the
// bucket.
constexpr uint32_t hash_mul = 0x1E35A7BD;

// Hashes the first three bytes of a little-endian load; shifting by 17 keeps 15 bits, so results
// run 0..32767, the size of hash3_heads.
inline uint32_t chain_hash3(uint32_t x) { return ((x & 0xFFFFFF) * hash_mul) >> 17; }
// Hashes the same three bytes, but shifting by 16 keeps 16 bits to index the 1 << 16 buckets of
// hash3_pairs.
inline uint32_t tree_hash3(uint32_t x) { return ((x & 0xFFFFFF) * hash_mul) >> 16; }
// Uses all four loaded bytes, and its 16 bits index the 1 << 16 entries of hash4_heads in both
// finders.
inline uint32_t hash4(uint32_t x) { return (x * hash_mul) >> 16; }

// Length of the common prefix of a and b from start, at most max_len. Reads no byte at or past max_len.
inline unsigned extend_match(const uint8_t* a, const uint8_t* b, unsigned start, unsigned max_len) {
  unsigned len = start;
  // Eight bytes are compared per step. With little-endian loads the lowest set bit of the XOR lies
  // in the first differing byte, so ctz / 8 is that byte's index. Example: bytes len and len+1 are
  // equal and len+2 differs; ctz is 16..23, giving len + 2. The wide loop runs only while all
  // eight bytes lie below max_len, and the byte loop finishes the rest.
  while (len + 8 <= max_len) {
    uint64_t x = load_le64(a + len) ^ load_le64(b + len);
    if (x) return len + (unsigned(__builtin_ctzll(x)) >> 3);
    len += 8;
  }
  while (len < max_len && a[len] == b[len]) ++len;
  return len;
}

// Lowers every entry by 32768 with saturation at -32768. For v >= 0, v - 32768 is v with the
// sign bit set; every negative v saturates: max(v, 0) | 0x8000, which vectorises.
inline void slide_table(int16_t* t, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Example: 100 becomes 0x8064, which as int16 is -32668 = 100 - 32768. The value -5 is clamped
    // to 0 and becomes 0x8000 = -32768.
    uint16_t v = uint16_t(t[i] < 0 ? 0 : t[i]);
    t[i] = int16_t(uint16_t(v | 0x8000u));
  }
}

inline void observe_literal(block_end_stats& st, uint8_t b) {
  // Literal buckets 0..7 combine the top two bits of the byte with its lowest bit; (b >> 5) & 6
  // moves bits 7 and 6 to bits 2 and 1. Example: 'a' (0x61) gives 2 | 1 = 3.
  st.recent_observations[((b >> 5) & 6) | (b & 1)] += 1;
  st.recent_observation_count += 1;
}
inline void observe_match(block_end_stats& st, unsigned len) {
  // Matches use bucket 8 (length below 9) or bucket 9, completing the ten buckets that
  // block_end_check compares.
  st.recent_observations[len >= 9 ? 9 : 8] += 1;
  st.recent_observation_count += 1;
}

inline bool should_end_block(block_end_stats& st, const uint8_t* block_start, const uint8_t* p, const uint8_t* in_end) {
  // The comparison runs only after 512 new observations, so block_end_check, which merges the
  // recent counts when it returns false, always sees batches of at least 512.
  if (st.recent_observation_count < 512) return false;
  size_t block_len = size_t(p - block_start);
  // No cut may leave the block, or the input still to come, shorter than min_block_length.
  if (block_len < min_block_length || size_t(in_end - p) < min_block_length) return false;
  return block_end_check(st, uint32_t(block_len));
}

inline void begin_block(level_compressor* c) {
  // Split statistics and symbol counts are per block, because the parsers add to litlen_freqs and
  // offset_freqs for the block being built.
  std::memset(&c->split_stats, 0, sizeof c->split_stats);
  std::memset(c->litlen_freqs, 0, sizeof c->litlen_freqs);
  std::memset(c->offset_freqs, 0, sizeof c->offset_freqs);
}

// ---- hash-chain finder ----

struct chain_finder {
  // Holds next_hash3 and next_hash4, the hashes of the next position to insert; each insertion
  // computes them from the bytes of the following position.
  level_compressor* c;
  // hash3_heads keeps one latest position per 3-byte hash, and hash4_heads keeps the newest
  // position of a chain continued through next_links.
  hc_area* a;
  // Table entries are int16 positions counted from base, so base must move forward with the
  // window.
  const uint8_t* base;

  // Must run before the first search: it empties both head tables and starts the look-ahead hashes
  // at bucket 0.
  void init(const uint8_t* in) {
    base = in;
    std::fill(std::begin(a->hash3_heads), std::end(a->hash3_heads), empty_pos);
    std::fill(std::begin(a->hash4_heads), std::end(a->hash4_heads), empty_pos);
    c->next_hash3 = c->next_hash4 = 0;
  }
  void slide_if_needed(const uint8_t* p) {
    // Once p is window_size or more past base, base moves forward by window_size and all three
    // tables are lowered; next_links is indexed by position modulo window_size.
    if (p - base >= ptrdiff_t(window_size)) {
      slide_table(a->hash3_heads, 1 << 15);
      slide_table(a->hash4_heads, 1 << 16);
      slide_table(a->next_links, window_size);
      base += window_size;
    }
  }

  // Longest match at p longer than best_len; returns the length (best_len when none) and sets offset.
  unsigned longest_match(const uint8_t* p, unsigned best_len, unsigned max_len, unsigned nice_len, unsigned depth,
                         unsigned& offset) {
    slide_if_needed(p);
    // load_le32(p + 1) below reads p[1..4], so at least five bytes must remain. Nearer the end, p
    // is neither searched nor inserted.
    if (max_len < 5) return best_len;
    const int32_t cur = int32_t(p - base);
    // A candidate at or below cutoff is window_size or more behind p, and reaching one ends the
    // search, so no offset of window_size or more is produced.
    const int32_t cutoff = cur - int32_t(window_size);
    const uint32_t h3 = c->next_hash3, h4 = c->next_hash4;
    int32_t cur3 = a->hash3_heads[h3];
    int32_t cand = a->hash4_heads[h4];
    // p becomes the head of both buckets, and its link slot points at the previous hash4 head, so
    // each hash4 chain runs from newest to oldest.
    a->hash3_heads[h3] = int16_t(cur);
    a->hash4_heads[h4] = int16_t(cur);
    a->next_links[cur & (window_size - 1)] = int16_t(cand);
    const uint32_t nx = load_le32(p + 1);
    // The hashes of p + 1 are prepared now for the next insertion.
    c->next_hash3 = chain_hash3(nx);
    c->next_hash4 = hash4(nx);

    const uint32_t first4 = load_le32(p);
    const uint8_t* best = nullptr;
    // A depth of 0 still examines one candidate; depth counts the candidates visited on the hash4
    // chain.
    if (depth == 0) depth = 1;
    if (best_len < 4) {
      // Any in-window position that shares p's first four bytes also shares the first three and
      // was filed in the same hash3 bucket no later than its head. An out-of-window head therefore
      // means no match of 3 or more exists.
      if (cur3 <= cutoff) return best_len;
      // Only a caller asking for 3 or more checks the single hash3 candidate, by comparing its low
      // three bytes.
      if (best_len < 3) {
        const uint8_t* m = base + cur3;
        if ((load_le32(m) & 0xFFFFFF) == (first4 & 0xFFFFFF)) {
          best_len = 3;
          best = m;
        }
      }
      if (cand <= cutoff) goto done;
      // First phase: walk the hash4 chain to the first candidate with the same four bytes, extend
      // it, then hand the next candidate to the longer-match loop.
      for (;;) {
        const uint8_t* m = base + cand;
        if (load_le32(m) == first4) {
          best_len = extend_match(m, p, 4, max_len);
          best = m;
          if (best_len >= nice_len) goto done;
          cand = a->next_links[cand & (window_size - 1)];
          if (cand <= cutoff || --depth == 0) goto done;
          break;
        }
        cand = a->next_links[cand & (window_size - 1)];
        if (cand <= cutoff || --depth == 0) goto done;
      }
    } else {
      // A caller that already holds a match of 4 or more, such as the lazy parser's second look,
      // goes straight to the longer-match loop.
      if (cand <= cutoff || best_len >= nice_len) return best_len;
    }
    // Longer matches: test the bytes around the current best length first.
    for (;;) {
      const uint8_t* m = base + cand;
      // A longer match must also agree on bytes best_len - 3 .. best_len, the four bytes ending
      // just past the current best, and checking them first rejects most candidates cheaply.
      // Example: with best_len 6 it compares bytes 3..6.
      if (load_le32(m + best_len - 3) == load_le32(p + best_len - 3) && load_le32(m) == first4) {
        unsigned len = extend_match(m, p, 4, max_len);
        if (len > best_len) {
          best_len = len;
          best = m;
          if (best_len >= nice_len) break;
        }
      }
      cand = a->next_links[cand & (window_size - 1)];
      if (cand <= cutoff || --depth == 0) break;
    }
  done:
    // offset is written only when a better match was found, so callers set it to 0 beforehand.
    if (best) offset = unsigned(p - best);
    return best_len;
  }

  // Inserts count positions from q without searching.
  void skip(const uint8_t* q, unsigned count, const uint8_t* in_end) {
    // The look-ahead loads reach four bytes past the last inserted position, so when the whole run
    // does not fit with that margin, nothing is inserted.
    if (size_t(count) + 5 > size_t(in_end - q)) return;
    for (unsigned i = 0; i < count; ++i, ++q) {
      slide_if_needed(q);
      const int16_t cur = int16_t(q - base);
      a->hash3_heads[c->next_hash3] = cur;
      // Same order as in longest_match: the old head is linked before cur replaces it.
      a->next_links[uint16_t(cur) & (window_size - 1)] = a->hash4_heads[c->next_hash4];
      a->hash4_heads[c->next_hash4] = cur;
      const uint32_t nx = load_le32(q + 1);
      c->next_hash3 = chain_hash3(nx);
      c->next_hash4 = hash4(nx);
    }
  }
};

// Packs the match length above bit 23 and the preceding literal count below it; len 10 after 5
// literals gives (10 << 23) | 5. It then counts symbol 257 + length slot and the offset slot, and
// starts a new literal run.
inline void append_match(level_compressor* c, lz_sequence*& seq, uint32_t& literal_run, unsigned len, unsigned offset) {
  unsigned ls = dfl::length_slot(len);
  unsigned os = dfl::distance_slot_direct(offset);
  seq->litrun_and_length = (uint32_t(len) << 23) | literal_run;
  seq->offset = uint16_t(offset);
  seq->offset_slot = uint8_t(os);
  seq->length_slot = uint8_t(ls);
  ++seq;
  c->litlen_freqs[257 + ls] += 1;
  c->offset_freqs[os] += 1;
  literal_run = 0;
}

inline void limits_at(const uint8_t* p, const uint8_t* in_end, uint32_t good, unsigned& max_len, unsigned& nice_len) {
  // Example: with 3 bytes left, max_len is 3 and nice_len is at most 3. Otherwise max_len is
  // max_match and nice_len is good capped by it.
  size_t left = size_t(in_end - p);
  max_len = left < max_match ? unsigned(left) : max_match;
  nice_len = std::min<unsigned>(good, max_len);
}

// ---- binary-tree finder ----

struct tree_finder {
  level_compressor* c;
  // hash3_pairs keeps the two latest positions per 3-byte hash, and hash4_heads roots one binary
  // tree per 4-byte hash, with two child_links per window slot.
  bt_area* a;
  // As in chain_finder, positions are int16 offsets from base.
  const uint8_t* base;

  void init(const uint8_t* in) {
    base = in;
    std::fill(&a->hash3_pairs[0][0], &a->hash3_pairs[0][0] + 2 * (1 << 16), empty_pos);
    std::fill(std::begin(a->hash4_heads), std::end(a->hash4_heads), empty_pos);
    c->next_hash3 = c->next_hash4 = 0;
  }
  void slide_if_needed(const uint8_t* p) {
    if (p - base >= ptrdiff_t(window_size)) {
      slide_table(&a->hash3_pairs[0][0], 2 * (1 << 16));
      slide_table(a->hash4_heads, 1 << 16);
      slide_table(a->child_links, 2 * window_size);
      base += window_size;
    }
  }

  // Inserts p and, when matches is not null, records its matches of increasing length there.
  // Returns the number recorded; best_len receives the longest (0 when none).
  unsigned search(const uint8_t* p, unsigned max_len, unsigned nice_len, unsigned depth, cache_entry* matches,
                  unsigned& best_out) {
    const int32_t cur = int32_t(p - base);
    const int32_t cutoff = cur - int32_t(window_size);
    const uint32_t h3 = c->next_hash3, h4 = c->next_hash4;
    const uint32_t nx = load_le32(p + 1);
    c->next_hash3 = tree_hash3(nx);
    c->next_hash4 = hash4(nx);
    __builtin_prefetch(&a->hash3_pairs[c->next_hash3]);
    __builtin_prefetch(&a->hash4_heads[c->next_hash4]);
    unsigned count = 0;
    best_out = 0;
    const uint32_t first4 = load_le32(p);

    // The pair shifts: the older entry drops out, the previous newest moves to slot 1, and cur
    // takes slot 0.
    const int32_t old0 = a->hash3_pairs[h3][0], old1 = a->hash3_pairs[h3][1];
    a->hash3_pairs[h3][1] = int16_t(old0);
    a->hash3_pairs[h3][0] = int16_t(cur);
    if (matches) {
      int32_t hit = 0;
      bool found = false;
      // The newer in-window entry whose first three bytes equal p's gives a length-3 match. It is
      // recorded first, since tree matches start at 4.
      if (old0 > cutoff && (load_le32(base + old0) & 0xFFFFFF) == (first4 & 0xFFFFFF)) hit = old0, found = true;
      else if (old1 > cutoff && (load_le32(base + old1) & 0xFFFFFF) == (first4 & 0xFFFFFF)) hit = old1, found = true;
      if (found) {
        matches[count++] = {3, uint16_t(cur - hit)};
        best_out = 3;
      }
    }

    // cur becomes the root of this hash's tree, and the old tree is split around p while
    // descending. Nodes ordering before p are hung at left_link and nodes after it at right_link,
    // and each link then moves to the child that can still hold nodes lying between that node and
    // p.
    int32_t node = a->hash4_heads[h4];
    a->hash4_heads[h4] = int16_t(cur);
    int16_t* left_link = &a->child_links[2 * (cur & (window_size - 1))];
    int16_t* right_link = left_link + 1;
    // An empty or out-of-window root leaves cur as a leaf.
    if (node <= cutoff) {
      *left_link = *right_link = empty_pos;
      return count;
    }
    // best_len starts at 3, so only tree matches of 4 or more are recorded, each longer than the
    // one before; len counts the bytes known equal between p and the current node.
    unsigned best_len = 3, left_len = 0, right_len = 0, len = 0;
    if (depth == 0) depth = 1;
    for (;;) {
      const uint8_t* m = base + node;
      int16_t* children = &a->child_links[2 * (node & (window_size - 1))];
      // A node that differs at len is not extended; an equal one is extended from len + 1.
      if (m[len] == p[len]) {
        len = extend_match(m, p, len + 1, max_len);
        if (len > best_len) {
          best_len = len;
          if (matches) {
            matches[count++] = {uint16_t(len), uint16_t(cur - node)};
            best_out = len;
          }
          // A node equal to p for nice_len bytes is replaced by cur: its children become cur's
          // children, and the search ends.
          if (len >= nice_len) {
            *left_link = children[0];
            *right_link = children[1];
            return count;
          }
        }
      }
      // A node ordering before p goes on p's left. Its right subtree may still hold strings
      // between it and p, so the next left node attaches there; the right side mirrors this.
      if (m[len] < p[len]) {
        *left_link = int16_t(node);
        left_link = children + 1;
        left_len = len;
      } else {
        *right_link = int16_t(node);
        right_link = children;
        right_len = len;
      }
      node = m[len] < p[len] ? children[1] : children[0];
      // When depth runs out or the next node is out of the window, both open links are closed.
      if (node <= cutoff || --depth == 0) {
        *left_link = *right_link = empty_pos;
        return count;
      }
      // Every node still below lies between the last left node and the last right node, so it
      // shares at least the shorter of their common prefixes with p, and comparison resumes from
      // there.
      len = std::min(left_len, right_len);
    }
  }
};

}  // namespace

// delta sums |observations[k]·recent − recent_observations[k]·total|, which compares the two
// distributions scaled to the same size. The block ends once delta / total, plus one for each full
// 4096 bytes of block, reaches 200. Example: totals of 1024 all in bucket 0, recent counts of 512
// all in bucket 9, and a block of 20000 give delta 1048576 plus 4·1024, against 204800, so the
// block ends. On a true result the recent counts stay unmerged; otherwise they join the totals and
// restart.
bool block_end_check(block_end_stats& st, uint32_t block_length) {
  if (st.total_observation_count > 0) {
    uint32_t delta = 0;
    for (int k = 0; k < 10; ++k) {
      uint32_t a = st.observations[k] * st.recent_observation_count;
      uint32_t b = st.recent_observations[k] * st.total_observation_count;
      delta += a > b ? a - b : b - a;
    }
    if (delta + (block_length / 4096) * st.total_observation_count >= 200 * st.total_observation_count) return true;
  }
  for (int k = 0; k < 10; ++k) {
    st.observations[k] += st.recent_observations[k];
    st.recent_observations[k] = 0;
  }
  st.total_observation_count += st.recent_observation_count;
  st.recent_observation_count = 0;
  return false;
}

// Blocks hold at most max_block_length bytes and end earlier when should_end_block sees a change.
// At each position the longest match of min_match or more is taken, and skip inserts its remaining
// positions; otherwise the byte is a literal.
size_t level_greedy_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail) {
  out_stream os;
  stream_start(os, out, out_avail);
  chain_finder f{c, c->hc, in};
  f.init(in);
  const uint8_t* in_end = in + in_size;
  const uint8_t* p = in;
  do {
    const uint8_t* block_start = p;
    const uint8_t* limit = p + std::min<size_t>(size_t(in_end - p), max_block_length);
    begin_block(c);
    lz_sequence* seq = c->hc->sequences;
    uint32_t literal_run = 0;
    do {
      unsigned max_len, nice_len, offset = 0;
      limits_at(p, in_end, c->good_enough_length, max_len, nice_len);
      // A best_len of 2 lets a 3-byte match through the hash3 check.
      unsigned len = f.longest_match(p, 2, max_len, nice_len, c->search_depth_limit, offset);
      if (len >= min_match) {
        append_match(c, seq, literal_run, len, offset);
        observe_match(c->split_stats, len);
        f.skip(p + 1, len - 1, in_end);
        p += len;
      } else {
        c->litlen_freqs[*p] += 1;
        literal_run += 1;
        observe_literal(c->split_stats, *p);
        p += 1;
      }
    } while (p < limit && !should_end_block(c->split_stats, block_start, p, in_end));
    // The closing entry holds only the trailing literal run, with a zero length.
    seq->litrun_and_length = literal_run;
    write_block(c, os, block_start, size_t(p - block_start), p == in_end, c->hc->sequences);
  } while (p != in_end);
  return stream_finish(os);
}

// Works like the greedy parse, but before taking a match it looks one byte further with half the
// depth. While a strictly longer match starts there, the earlier byte becomes a literal and the
// later match becomes the candidate.
size_t level_lazy_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail) {
  out_stream os;
  stream_start(os, out, out_avail);
  chain_finder f{c, c->hc, in};
  f.init(in);
  const uint8_t* in_end = in + in_size;
  const uint8_t* p = in;
  const unsigned depth = c->search_depth_limit;
  do {
    const uint8_t* block_start = p;
    const uint8_t* limit = p + std::min<size_t>(size_t(in_end - p), max_block_length);
    begin_block(c);
    lz_sequence* seq = c->hc->sequences;
    uint32_t literal_run = 0;
    do {
      unsigned max_len, nice_len, cur_offset = 0;
      limits_at(p, in_end, c->good_enough_length, max_len, nice_len);
      unsigned cur_len = f.longest_match(p, 2, max_len, nice_len, depth, cur_offset);
      // p now points one past the candidate's start, which is where the next look begins.
      p += 1;
      if (cur_len < min_match) {
        c->litlen_freqs[p[-1]] += 1;
        literal_run += 1;
        observe_literal(c->split_stats, p[-1]);
        continue;
      }
      for (;;) {
        observe_match(c->split_stats, cur_len);
        // A match of nice_len or more is taken without looking ahead, and its other cur_len - 1
        // positions are inserted.
        if (cur_len >= nice_len) {
          append_match(c, seq, literal_run, cur_len, cur_offset);
          f.skip(p, cur_len - 1, in_end);
          p += cur_len - 1;
          break;
        }
        unsigned next_offset = 0;
        limits_at(p, in_end, c->good_enough_length, max_len, nice_len);
        // Passing cur_len asks only for something longer.
        unsigned next_len = f.longest_match(p, cur_len, max_len, nice_len, depth / 2, next_offset);
        p += 1;
        if (next_len > cur_len) {
          // The previous start becomes a literal and the later match takes over.
          c->litlen_freqs[p[-2]] += 1;
          literal_run += 1;
          cur_len = next_len;
          cur_offset = next_offset;
          continue;
        }
        append_match(c, seq, literal_run, cur_len, cur_offset);
        // Here p is two past the match start, and both of those positions are already inserted.
        // Example: cur_len 5 at position 100 inserts 102..104, and p becomes 105.
        f.skip(p, cur_len - 2, in_end);
        p += cur_len - 2;
        break;
      }
    } while (p < limit && !should_end_block(c->split_stats, block_start, p, in_end));
    seq->litrun_and_length = literal_run;
    write_block(c, os, block_start, size_t(p - block_start), p == in_end, c->hc->sequences);
  } while (p != in_end);
  return stream_finish(os);
}

namespace {

// Costs are in eighths of a bit, the same scale costs_from_frequencies uses with 8 per code bit: a
// literal is about 8.25 bits, and a length or offset slot is a base plus its extra bits. The first
// block takes these defaults; later blocks move halfway from their last costs, so 80 toward 66
// becomes 80 + (-14 >> 1) = 73.
void set_default_costs(bt_area* a, bool first_block) {
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t d = 66;
    a->literal_costs[b] = first_block ? d : uint32_t(int32_t(a->literal_costs[b]) + ((int32_t(d) - int32_t(a->literal_costs[b])) >> 1));
  }
  for (unsigned len = min_match; len <= max_match; ++len) {
    uint32_t d = 60 + 8 * dfl::length_extra[dfl::length_slot(len)];
    a->length_costs[len] = first_block ? d : uint32_t(int32_t(a->length_costs[len]) + ((int32_t(d) - int32_t(a->length_costs[len])) >> 1));
  }
  for (unsigned s = 0; s < 30; ++s) {
    uint32_t d = 39 + 8 * dfl::distance_extra[s];
    a->offset_slot_costs[s] = first_block ? d : uint32_t(int32_t(a->offset_slot_costs[s]) + ((int32_t(d) - int32_t(a->offset_slot_costs[s])) >> 1));
  }
}

// Builds length-limited codes from the last pass's counts and prices each symbol by its code
// length. Symbols that got no code cost 13 bits (literal/length) or 10 bits (offset), so they stay
// possible instead of being ruled out.
void costs_from_frequencies(level_compressor* c) {
  bt_area* a = c->bt;
  uint8_t litlen_lens[litlen_syms], offset_lens[offset_syms];
  make_code(litlen_syms, max_litlen_len, c->litlen_freqs, litlen_lens, nullptr);
  make_code(offset_syms, max_offset_len, c->offset_freqs, offset_lens, nullptr);
  for (unsigned b = 0; b < 256; ++b) a->literal_costs[b] = 8 * (litlen_lens[b] ? litlen_lens[b] : 13u);
  for (unsigned len = min_match; len <= max_match; ++len) {
    unsigned slot = dfl::length_slot(len);
    unsigned l = litlen_lens[257 + slot];
    a->length_costs[len] = 8 * ((l ? l : 13u) + dfl::length_extra[slot]);
  }
  for (unsigned s = 0; s < 30; ++s) a->offset_slot_costs[s] = 8 * ((offset_lens[s] ? offset_lens[s] : 10u) + dfl::distance_extra[s]);
}

// Chooses the cheapest path through a block of n bytes whose matches are cached before cache_end.
void optimise_block(level_compressor* c, const cache_entry* cache_end, size_t n, bool first_block) {
  // For each position the cache holds its match entries followed by one trailer {count, byte}.
  // Reading backward from cache_end, each trailer gives the byte and the number of match entries
  // in front of it.
  bt_area* a = c->bt;
  path_node* nodes = a->nodes;
  // Node n is the block end. The nodes past it get a cost near 2^31, so a match running beyond the
  // block never beats a literal, while the sums stay below 2^32. Example: with n 1000, a 5-byte
  // match at 998 would reach node 1003.
  nodes[n].remaining_cost = 0;
  size_t last = std::min(n + 257, path_nodes - 1);
  for (size_t i = n + 1; i <= last; ++i) nodes[i].remaining_cost = 0x80000000u;
  set_default_costs(a, first_block);
  for (uint32_t pass = 0; pass < a->optimisation_passes; ++pass) {
    const cache_entry* e = cache_end;
    // The backward pass stores, at each node, the cheapest cost from there to the block end and
    // the first step of that path.
    for (size_t i = n; i-- > 0;) {
      --e;
      unsigned count = e->length;
      uint8_t byte = uint8_t(e->offset);
      uint32_t best = a->literal_costs[byte] + nodes[i + 1].remaining_cost;
      // An item packs the offset or literal byte above bit 9 and the length below it; a length of
      // 1 marks a literal.
      uint32_t item = (uint32_t(byte) << 9) | 1;
      const cache_entry* m = e - count;
      e = m;
      unsigned len = min_match;
      // Matches come in increasing length, so each length from min_match up is priced once, with
      // the first entry that reaches it.
      for (unsigned k = 0; k < count; ++k) {
        // mlen is also capped at last - i, so nodes past last are never read.
        unsigned off = m[k].offset, mlen = unsigned(std::min<size_t>(m[k].length, last - i));
        uint32_t oc = a->offset_slot_costs[dfl::distance_slot_direct(off)];
        for (; len <= mlen; ++len) {
          uint32_t cost = oc + a->length_costs[len] + nodes[i + len].remaining_cost;
          if (cost < best) {
            best = cost;
            item = (uint32_t(off) << 9) | len;
          }
        }
      }
      nodes[i].remaining_cost = best;
      nodes[i].item = item;
    }
    std::memset(c->litlen_freqs, 0, sizeof c->litlen_freqs);
    std::memset(c->offset_freqs, 0, sizeof c->offset_freqs);
    // A forward walk along the chosen items recounts the symbols that feed the next pass's costs.
    for (size_t i = 0; i < n;) {
      uint32_t item = nodes[i].item;
      unsigned len = item & 511, off = item >> 9;
      if (len == 1) {
        c->litlen_freqs[off] += 1;
        i += 1;
      } else {
        c->litlen_freqs[257 + dfl::length_slot(len)] += 1;
        c->offset_freqs[dfl::distance_slot_direct(off)] += 1;
        i += len;
      }
    }
    // The last pass keeps its counts rather than turning them into costs.
    if (pass + 1 < a->optimisation_passes) costs_from_frequencies(c);
  }
}

}  // namespace

// The tree finder records every improving match at each position into the cache, and
// optimise_block then picks the cheapest path over the block. Block ends are decided by the same
// statistics, fed at the pace of a greedy parse: a match of 4 or more observed at a position
// suppresses further observations until its end.
size_t level_near_optimal_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail) {
  out_stream os;
  stream_start(os, out, out_avail);
  bt_area* a = c->bt;
  tree_finder f{c, a, in};
  f.init(in);
  const uint8_t* in_end = in + in_size;
  const uint8_t* p = in;
  const unsigned depth = c->search_depth_limit;
  do {
    const uint8_t* block_start = p;
    const uint8_t* limit = p + std::min<size_t>(size_t(in_end - p), max_block_length);
    std::memset(&c->split_stats, 0, sizeof c->split_stats);
    cache_entry* cache = a->cache;
    const uint8_t* next_observation = p;
    do {
      unsigned max_len, nice_len, best_len = 0, count = 0;
      f.slide_if_needed(p);
      limits_at(p, in_end, c->good_enough_length, max_len, nice_len);
      // Positions with fewer than five remaining bytes are not searched, which keeps the
      // look-ahead load inside the input; count and best_len stay 0 there.
      if (max_len >= 5) count = f.search(p, max_len, nice_len, depth, cache, best_len);
      cache += count;
      if (p >= next_observation) {
        if (best_len >= 4) {
          observe_match(c->split_stats, best_len);
          next_observation = p + best_len;
        } else {
          observe_literal(c->split_stats, *p);
          next_observation = p + 1;
        }
      }
      *cache++ = {uint16_t(count), *p};
      p += 1;
      // The trailers of count 0 still give the optimiser one entry for each byte stepped over.
      if (best_len >= min_match && best_len >= nice_len) {
        // Inside a long match: insert without searching, and cache nothing.
        for (unsigned k = 1; k < best_len; ++k) {
          unsigned ml, nl, dummy;
          f.slide_if_needed(p);
          limits_at(p, in_end, c->good_enough_length, ml, nl);
          if (ml >= 5) f.search(p, ml, nl, depth, nullptr, dummy);
          *cache++ = {0, *p};
          p += 1;
        }
      }
    } while (p < limit && cache < a->cache + cache_limit && !should_end_block(c->split_stats, block_start, p, in_end));
    size_t n = size_t(p - block_start);
    // Only the block that starts at in takes the default costs without blending.
    optimise_block(c, cache, n, block_start == in);
    write_block(c, os, block_start, n, p == in_end, nullptr);
  } while (p != in_end);
  return stream_finish(os);
}

// Counts every byte as a literal. A block ends at max_block_length or where should_end_block sees
// a change, and each block is written as one sequence holding its whole literal run.
size_t literal_only_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail) {
  out_stream os;
  stream_start(os, out, out_avail);
  const uint8_t* in_end = in + in_size;
  const uint8_t* p = in;
  do {
    const uint8_t* block_start = p;
    const uint8_t* limit = p + std::min<size_t>(size_t(in_end - p), max_block_length);
    begin_block(c);
    do {
      c->litlen_freqs[*p] += 1;
      observe_literal(c->split_stats, *p);
      ++p;
    } while (p < limit && !should_end_block(c->split_stats, block_start, p, in_end));
    lz_sequence* seq = c->bt->single_sequence;
    seq->litrun_and_length = uint32_t(p - block_start);
    write_block(c, os, block_start, size_t(p - block_start), p == in_end, seq);
  } while (p != in_end);
  return stream_finish(os);
}

}  // namespace levelc
