// Block coding of the stream deflater: symbol statistics, Huffman code
// construction, the stored / fixed / dynamic choice and the 64-bit bit writer.
// In measure-only mode a block's codes are built but only its size is counted.
#include <algorithm>

#include "libs/data/deflate/stream/stream_internal.h"

namespace sdefl {
namespace detail {

namespace {

constexpr int rep_3_6 = 16, repz_3_10 = 17, repz_11_138 = 18;

// Builds the fixed-code trees at compile time. In each node freq_or_code holds the code and
// parent_or_length its length, the same layout build_tree leaves in a dynamic tree, so
// code_symbols can send with either.
constexpr fixed_trees make_fixed_trees() {
  fixed_trees t{};
  for (unsigned n = 0; n < dfl::litlen_symbols; ++n) {
    t.lit[n].freq_or_code = dfl::fixed_code.litlen_code[n];
    t.lit[n].parent_or_length = dfl::fixed_code.litlen_length[n];
  }
  for (int n = 0; n < distance_codes; ++n) {
    t.dist[n].freq_or_code = dfl::fixed_code.distance_code[n];
    t.dist[n].parent_or_length = dfl::fixed_distance_length;
  }
  return t;
}

// Constant part of a tree description.
struct tree_kind {
  const tree_node* fixed;  // null for the code-length tree
  const uint8_t* extra_bits;
  // First symbol that carries extra bits: symbol n at or past it has extra_bits[n - extra_base] of
  // them, so for the literal/length kind the count starts at the first length symbol.
  int extra_base;
  // Number of leaf symbols; build_tree numbers inner nodes from here upward.
  int elems;
  // Longest code length that assign_lengths allows.
  int max_length;
};

}  // namespace

// constinit forces static initialisation, so the tables exist before any stream touches them.
constinit const fixed_trees fixed_code_trees = make_fixed_trees();

namespace {

// Each kind pairs an alphabet with its fixed code, extra-bit table and length limit; bl_kind has
// no fixed code, so no fixed cost is counted for the code-length tree.
const tree_kind lit_kind = {fixed_code_trees.lit, dfl::length_extra, end_block + 1, literal_codes, max_bits};
const tree_kind dist_kind = {fixed_code_trees.dist, dfl::distance_extra, 0, distance_codes, max_bits};
const tree_kind bl_kind = {nullptr, dfl::precode_extra, 0, bitlen_codes, dfl::max_precode_length};

inline uint8_t* pending_end(deflater_state* s) { return s->pending_next + s->pending_count; }

inline void store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Bit writer kept in locals for the hot loops; bits go out least significant first.
struct bit_writer {
  // Bits not yet written out; only the lowest count bits are valid.
  uint64_t buffer;
  int count;
  // Next byte of the pending area; commit turns this position back into pending_count.
  uint8_t* out;

  // Loads the state's bit buffer and output position. Changes stay local until commit, so a writer
  // must be committed before the state's own fields are read again.
  explicit bit_writer(deflater_state* s) : buffer(s->bit_buffer), count(s->bit_count), out(pending_end(s)) {}
  void commit(deflater_state* s) {
    s->bit_buffer = buffer;
    s->bit_count = count;
    s->pending_count = static_cast<uint32_t>(out - s->pending_next);
  }
  // Appends the low n bits of value, which must have nothing set above bit n. When the word fills,
  // all 8 bytes go out and the bits that did not fit start the new word: count 60 and n 10 lets 4
  // bits fit, count becomes 6 and the buffer becomes value >> 4. A leftover count of 0 means value
  // ended exactly at the word's edge, and the shift is skipped.
  inline void send(uint64_t value, int n) {
    buffer |= value << count;
    count += n;
    if (count >= 64) {
      // Writes 8 whole bytes at out, so that much room must follow it.
      std::memcpy(out, &buffer, 8);  // little-endian target
      out += 8;
      count -= 64;
      buffer = count ? value >> (n - count) : 0;
    }
  }
  // Whole bytes out; fewer than 8 bits remain.
  void flush_bytes() {
    // Two bytes at a time while 16 bits wait, then one more byte if 8 remain.
    while (count >= 16) {
      store16(out, static_cast<uint32_t>(buffer));
      out += 2;
      buffer >>= 16;
      count -= 16;
    }
    if (count >= 8) {
      *out++ = static_cast<uint8_t>(buffer);
      buffer >>= 8;
      count -= 8;
    }
  }
  // Everything out, padded to a byte boundary.
  void pad() {
    // Like flush_bytes, but a final partial byte is written too, its high bits zero: 9 to 15 bits
    // leave two bytes, 1 to 8 leave one.
    while (count > 15) {
      store16(out, static_cast<uint32_t>(buffer));
      out += 2;
      buffer >>= 16;
      count -= 16;
    }
    if (count > 8) {
      store16(out, static_cast<uint32_t>(buffer));
      out += 2;
    } else if (count > 0) {
      *out++ = static_cast<uint8_t>(buffer);
    }
    buffer = 0;
    count = 0;
  }
};

// Clears the frequencies of all three trees and both cost totals for a new block.
void reset_stats(deflater_state* s) {
  for (int n = 0; n < literal_codes; ++n) s->lit_tree[n].freq_or_code = 0;
  for (int n = 0; n < distance_codes; ++n) s->dist_tree[n].freq_or_code = 0;
  for (int n = 0; n < bitlen_codes; ++n) s->bl_tree[n].freq_or_code = 0;
  // Every block ends with one end-of-block symbol, counted up front.
  s->lit_tree[end_block].freq_or_code = 1;
  s->dynamic_bits = s->fixed_bits = 0;
  s->symbol_count = 0;
}

// Heap order: smaller frequency, then smaller or equal depth.
inline bool smaller(const tree_node* tree, const uint8_t* depth, int n, int m) {
  // Equal frequencies favour the shallower subtree.
  return tree[n].freq_or_code < tree[m].freq_or_code ||
         (tree[n].freq_or_code == tree[m].freq_or_code && depth[n] <= depth[m]);
}

// Restores order from slot k downward in the 1-based heap heap[1..heap_len], whose children sit at
// 2k and 2k+1; the lifted node settles where neither child is smaller.
void sift_down(deflater_state* s, const tree_node* tree, int k) {
  int v = s->heap[k];
  int j = k << 1;
  while (j <= s->heap_len) {
    if (j < s->heap_len && smaller(tree, s->depth, s->heap[j + 1], s->heap[j])) j++;
    if (smaller(tree, s->depth, v, s->heap[j])) break;
    s->heap[k] = s->heap[j];
    k = j;
    j <<= 1;
  }
  s->heap[k] = v;
}

// Lengths from the finished tree, limited to the kind's longest code; adds the
// dynamic and fixed costs of the leaves.
void assign_lengths(deflater_state* s, tree_node* tree, int max_code, const tree_kind& kind) {
  const int max_length = kind.max_length;
  for (int b = 0; b <= max_bits; ++b) s->bl_count[b] = 0;
  tree[s->heap[s->heap_max]].parent_or_length = 0;  // root
  int overflow = 0;
  int h;
  // build_tree saved the nodes from heap_max to heap_size in removal order, root first, so each
  // parent is reached before its children and already holds its own length; a node's length is
  // that plus one.
  for (h = s->heap_max + 1; h < heap_size; ++h) {
    int n = s->heap[h];
    int bits = tree[tree[n].parent_or_length].parent_or_length + 1;
    // Clamped lengths are counted in overflow; the code is then over-subscribed and is repaired
    // below.
    if (bits > max_length) {
      bits = max_length;
      overflow++;
    }
    tree[n].parent_or_length = static_cast<uint16_t>(bits);
    // Inner nodes are numbered from elems up, above max_code, so from here on only leaves are
    // handled.
    if (n > max_code) continue;  // inner node
    s->bl_count[bits]++;
    // Extra bits cost the same in either code and are added to both totals: frequency 10 with a
    // 7-bit code and 1 extra bit adds 80 to dynamic_bits.
    int xbits = n >= kind.extra_base ? kind.extra_bits[n - kind.extra_base] : 0;
    uint64_t f = tree[n].freq_or_code;
    s->dynamic_bits += f * static_cast<uint64_t>(bits + xbits);
    if (kind.fixed) s->fixed_bits += f * static_cast<uint64_t>(kind.fixed[n].parent_or_length + xbits);
  }
  if (overflow == 0) return;
  // Move leaves up from the longest level until the code is complete again.
  do {
    // Each pass turns one leaf at the deepest level below max_length into two at the next level
    // and removes one from max_length, absorbing two overflowed leaves.
    int bits = max_length - 1;
    while (s->bl_count[bits] == 0) bits--;
    s->bl_count[bits]--;
    s->bl_count[bits + 1] += 2;
    s->bl_count[max_length]--;
    overflow -= 2;
  } while (overflow > 0);
  // Lengths are handed out again from longest to shortest while walking the saved order from its
  // least frequent end, so the rarest symbols get the longest codes. dynamic_bits is corrected by
  // the change times the frequency; fixed_bits stays, as fixed lengths do not move.
  h = heap_size;
  for (int bits = max_length; bits != 0; bits--) {
    int n = s->bl_count[bits];
    while (n != 0) {
      int m = s->heap[--h];
      if (m > max_code) continue;
      if (tree[m].parent_or_length != bits) {
        s->dynamic_bits += (static_cast<int64_t>(bits) - tree[m].parent_or_length) *
                           static_cast<int64_t>(tree[m].freq_or_code);
        tree[m].parent_or_length = static_cast<uint16_t>(bits);
      }
      n--;
    }
  }
}

// Canonical codes: first_codes gives the first code of each length from bl_count, and symbols of
// one length take consecutive codes in symbol order. Each code is bit-reversed because the writer
// sends least significant bit first while Huffman codes are read most significant first. From here
// freq_or_code holds the code, not the frequency, until reset_stats clears it.
void assign_codes(tree_node* tree, int max_code, const uint16_t* bl_count) {
  uint32_t next[max_bits + 1];
  dfl::first_codes(bl_count, max_bits, next);
  for (int n = 0; n <= max_code; ++n) {
    const unsigned len = tree[n].parent_or_length;
    if (len == 0) continue;
    tree[n].freq_or_code = static_cast<uint16_t>(dfl::reverse_bits(next[len]++, len));
  }
}

// Builds one Huffman tree from its frequencies; returns max_code.
int build_tree(deflater_state* s, tree_node* tree, const tree_kind& kind) {
  const int elems = kind.elems;
  int max_code = -1;
  s->heap_len = 0;
  s->heap_max = heap_size;
  // Each used symbol becomes a depth-0 leaf; unused ones get length 0, and max_code ends as the
  // largest used symbol.
  for (int n = 0; n < elems; ++n) {
    if (tree[n].freq_or_code != 0) {
      s->heap[++s->heap_len] = max_code = n;
      s->depth[n] = 0;
    } else {
      tree[n].parent_or_length = 0;
    }
  }
  // A code needs two symbols; forced ones cost nothing.
  while (s->heap_len < 2) {
    // A missing leaf is symbol max_code + 1 while max_code is below 2, else symbol 0: an empty
    // distance tree gets symbols 0 and 1, each of length 1. The forced leaf is never sent, but
    // assign_lengths will charge its frequency of 1 at length 1, so that bit and its fixed length
    // are taken off beforehand.
    int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
    tree[node].freq_or_code = 1;
    s->depth[node] = 0;
    s->dynamic_bits--;
    if (kind.fixed) s->fixed_bits -= kind.fixed[node].parent_or_length;
  }
  // Heapify bottom-up.
  for (int n = s->heap_len / 2; n >= 1; --n) sift_down(s, tree, n);

  int node = elems;
  do {
    // Each round takes the two least frequent nodes n and m, saves them at the top end of heap in
    // removal order for assign_lengths, and pushes their parent with the summed frequency; depth
    // keeps the taller subtree's height plus one for tie-breaking.
    int n = s->heap[1];
    s->heap[1] = s->heap[s->heap_len--];
    sift_down(s, tree, 1);
    int m = s->heap[1];
    s->heap[--s->heap_max] = n;
    s->heap[--s->heap_max] = m;
    tree[node].freq_or_code = static_cast<uint16_t>(tree[n].freq_or_code + tree[m].freq_or_code);
    s->depth[node] = static_cast<uint8_t>(std::max(s->depth[n], s->depth[m]) + 1);
    tree[n].parent_or_length = tree[m].parent_or_length = static_cast<uint16_t>(node);
    s->heap[1] = node++;
    sift_down(s, tree, 1);
  } while (s->heap_len >= 2);
  // The root goes last, at heap_max, where assign_lengths starts.
  s->heap[--s->heap_max] = s->heap[1];

  assign_lengths(s, tree, max_code, kind);
  assign_codes(tree, max_code, s->bl_count);
  return max_code;
}

// The run-length scan of code lengths: calls emit(symbol, extra_value, extra_bits)
// for every code-length symbol the lengths 0..max_code turn into.
template <typename Emit>
void scan_lengths(const tree_node* tree, int max_code, Emit&& emit) {
  // prevlen is the last length sent as itself; starting at -1 makes a first nonzero run send its
  // length once.
  int prevlen = -1;
  int nextlen = tree[0].parent_or_length;
  int count = 0;
  // A run ends at max_count or where the length changes; below min_count it goes out as plain
  // lengths. Zero runs allow up to 138 via symbol 18; a nonzero run allows 7, one sent plainly and
  // 6 repeated.
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; ++n) {
    int curlen = nextlen;
    nextlen = n < max_code ? tree[n + 1].parent_or_length : -1;  // sentinel after max_code
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      for (int i = 0; i < count; ++i) emit(curlen, 0, 0);
    } else if (curlen != 0) {
      // Five lengths of 5 after a different length send 5 once, then 16 with extra value 1 for the
      // remaining 4.
      if (curlen != prevlen) {
        emit(curlen, 0, 0);
        count--;
      }
      emit(rep_3_6, count - 3, 2);
    } else if (count <= 10) {
      emit(repz_3_10, count - 3, 3);
    } else {
      emit(repz_11_138, count - 11, 7);
    }
    count = 0;
    prevlen = curlen;
    // After a nonzero run whose length continues, the limit drops to 6 since no plain length
    // precedes the repeat.
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

// Builds the code-length tree; returns the index in the sending order of the
// last code length to send.
int build_bl_tree(deflater_state* s) {
  // The same scan counts code-length symbols here and writes them in send_tree, so the frequencies
  // match exactly what is sent.
  auto count = [s](int sym, int, int) { s->bl_tree[sym].freq_or_code++; };
  scan_lengths(s->lit_tree, s->lit_max_code, count);
  scan_lengths(s->dist_tree, s->dist_max_code, count);
  s->bl_max_code = build_tree(s, s->bl_tree, bl_kind);
  int max_index;
  // Trailing zero lengths in the sending order are dropped, but at least 4 are sent, so max_index
  // stops at 3.
  for (max_index = bitlen_codes - 1; max_index >= 3; --max_index) {
    if (s->bl_tree[dfl::precode_order[max_index]].parent_or_length != 0) break;
  }
  // 3 bits per sent code-length length, plus the 5-bit HLIT, 5-bit HDIST and 4-bit HCLEN counts;
  // the run symbols were already charged by build_tree.
  s->dynamic_bits += 3 * (static_cast<uint64_t>(max_index) + 1) + 5 + 5 + 4;
  return max_index;
}

// Fixed-code cost of the open block's symbols (level 0 builds no trees).
uint64_t fixed_cost(const deflater_state* s) {
  // Frequency times fixed length plus extra bits, summed over both alphabets.
  uint64_t bits = 0;
  for (int n = 0; n < literal_codes; ++n) {
    uint64_t f = s->lit_tree[n].freq_or_code;
    if (!f) continue;
    bits += f * static_cast<uint64_t>(fixed_code_trees.lit[n].parent_or_length + dfl::length_symbol_extra(n));
  }
  for (int n = 0; n < distance_codes; ++n) {
    bits += s->dist_tree[n].freq_or_code * static_cast<uint64_t>(dfl::fixed_distance_length + dfl::distance_extra[n]);
  }
  return bits;
}

void code_symbols(deflater_state* s, bit_writer& w, const tree_node* ltree, const tree_node* dtree) {
  // A distance of 0 marks a literal whose byte is in symbol_lengths; otherwise symbol_lengths
  // holds the match length minus min_match.
  const uint16_t* dists = s->symbol_distances;
  const uint8_t* lens = s->symbol_lengths;
  const uint32_t count = s->symbol_count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t dist = dists[i];
    uint32_t lc = lens[i];
    if (dist == 0) {
      w.send(ltree[lc].freq_or_code, ltree[lc].parent_or_length);
      continue;
    }
    const uint32_t length = lc + min_match;
    uint32_t code = dfl::length_slot(length);
    const tree_node& lnode = ltree[code + end_block + 1];
    uint32_t xbits = dfl::length_extra[code];
    // Code and extra bits go out in one send: a 7-bit code with 2 extra bits of value 3 sends code
    // | 3 << 7 as 9 bits.
    w.send(lnode.freq_or_code | (static_cast<uint64_t>(length - dfl::length_base[code]) << lnode.parent_or_length),
           lnode.parent_or_length + static_cast<int>(xbits));
    code = dfl::distance_slot(dist);
    const tree_node& dnode = dtree[code];
    xbits = dfl::distance_extra[code];
    w.send(dnode.freq_or_code | (static_cast<uint64_t>(dist - dfl::distance_base[code]) << dnode.parent_or_length),
           dnode.parent_or_length + static_cast<int>(xbits));
  }
  w.send(ltree[end_block].freq_or_code, ltree[end_block].parent_or_length);
}

void send_tree(deflater_state* s, bit_writer& w, const tree_node* tree, int max_code) {
  // Each code-length symbol goes out with its bl_tree code, then its repeat count in 2, 3 or 7
  // extra bits.
  scan_lengths(tree, max_code, [s, &w](int sym, int value, int bits) {
    w.send(s->bl_tree[sym].freq_or_code, s->bl_tree[sym].parent_or_length);
    if (bits) w.send(static_cast<uint64_t>(value), bits);
  });
}

}  // namespace

// Empty bit buffer and cleared statistics for the first block; deflateReset calls this.
void block_init(deflater_state* s) {
  s->bit_buffer = 0;
  s->bit_count = 0;
  s->lit_max_code = s->dist_max_code = s->bl_max_code = 0;
  reset_stats(s);
}

void block_flush(deflater_state* s, const uint8_t* bytes, uint64_t stored_length, bool final, uint32_t* counter) {
  uint64_t dynamic_bytes, fixed_bytes;
  int max_index = 0;
  // Trees are built only above level 0. The totals then give exact sizes in bits; adding 3 header
  // bits and rounding up gives bytes, so 900 bits make (900 + 10) >> 3 = 113.
  if (s->level > 0) {
    s->lit_max_code = build_tree(s, s->lit_tree, lit_kind);
    s->dist_max_code = build_tree(s, s->dist_tree, dist_kind);
    max_index = build_bl_tree(s);
    dynamic_bytes = (s->dynamic_bits + 3 + 7) >> 3;
    fixed_bytes = (s->fixed_bits + 3 + 7) >> 3;
  } else {
    // Level 0 picks stored whenever the raw bytes are given and fit the 16-bit length, as
    // stored_length + 4 never exceeds stored_length + 5; otherwise the fixed code is used.
    dynamic_bytes = fixed_bytes = stored_length + 5;
  }
  enum { stored, fixed, dynamic } kind;
  // A stored block's length field has 16 bits; the window keeps blocks shorter anyway.
  if (bytes && stored_length <= 0xFFFF && stored_length + 4 <= std::min(dynamic_bytes, fixed_bytes)) {
    // 100 raw bytes against 113 dynamic and 125 fixed bytes are stored, since 104 ≤ 113.
    kind = stored;
  } else if (fixed_bytes <= dynamic_bytes) {
    // Ties go to the fixed code.
    kind = fixed;
  } else {
    kind = dynamic;
  }
  const uint32_t final_bit = final ? 1 : 0;

  if (counter == nullptr) {
    bit_writer w(s);
    // Block header: bit 0 is BFINAL, bits 1 and 2 the type (0 stored, 1 fixed, 2 dynamic), hence
    // 0, 2 or 4 plus the final bit.
    if (kind == stored) {
      w.send(final_bit, 3);
      // Stored data starts on a byte boundary after LEN and its complement NLEN: 5 bytes give 05
      // 00 FA FF.
      w.pad();
      const uint32_t len = static_cast<uint32_t>(stored_length);
      store16(w.out, len);
      store16(w.out + 2, ~len & 0xFFFF);
      w.out += 4;
      std::memcpy(w.out, bytes, len);
      w.out += len;
    } else if (kind == fixed) {
      w.send(2 + final_bit, 3);
      code_symbols(s, w, fixed_code_trees.lit, fixed_code_trees.dist);
    } else {
      w.send(4 + final_bit, 3);
      const int lcodes = s->lit_max_code + 1, dcodes = s->dist_max_code + 1, blcodes = max_index + 1;
      // The counts are sent less their minimums of 257, 1 and 4.
      w.send(static_cast<uint64_t>(lcodes - 257), 5);
      w.send(static_cast<uint64_t>(dcodes - 1), 5);
      w.send(static_cast<uint64_t>(blcodes - 4), 4);
      // Code-length lengths, 3 bits each, in precode_order up to max_index.
      for (int rank = 0; rank < blcodes; ++rank) w.send(s->bl_tree[dfl::precode_order[rank]].parent_or_length, 3);
      send_tree(s, w, s->lit_tree, lcodes - 1);
      send_tree(s, w, s->dist_tree, dcodes - 1);
      code_symbols(s, w, s->lit_tree, s->dist_tree);
    }
    // The frequencies were overwritten by codes, so they are cleared for the next block.
    reset_stats(s);
    // A final block ends the deflate data, so its last byte is padded out.
    if (final) w.pad();
    w.commit(s);
    return;
  }

  // Measuring: count what the emitting branch above would write.
  if (kind == stored) {
    // The stored branch's byte count: header and buffered bits rounded up to a byte, then LEN,
    // NLEN and the data. With 5 buffered bits that is 1 + 4 + stored_length.
    s->pending_count += static_cast<uint32_t>((s->bit_count + 3 + 7) / 8 + 4 + stored_length);
    s->bit_count = 0;
  } else {
    // Level 0 built no trees, so its fixed size comes from fixed_cost.
    uint64_t cost = kind == dynamic ? s->dynamic_bits : (s->level > 0 ? s->fixed_bits : fixed_cost(s));
    // Leftover, header and block bits are split into whole bytes and a remainder carried to the
    // next block: 5 leftover bits and a 100-bit block make 13 bytes with 4 bits left.
    uint64_t total = static_cast<uint64_t>(s->bit_count) + 3 + cost;
    s->pending_count += static_cast<uint32_t>(total / 8);
    s->bit_count = static_cast<int32_t>(total % 8);
  }
  s->bit_buffer = 0;  // only the number of bits matters when measuring
  reset_stats(s);
  // Padding of a final block counts as one more byte.
  if (final && s->bit_count > 0) {
    s->pending_count += 1;
    s->bit_count = 0;
  }
  *counter += s->pending_count;
  // Everything pending, written or counted, has gone into *counter, so the pending area starts
  // over empty.
  s->pending_count = 0;
  s->pending_next = s->pending_area;
}

// An empty non-final stored block: header bits, padding to a byte, LEN 0 and NLEN 0xFFFF, leaving
// the output byte-aligned.
void stored_marker(deflater_state* s) {
  bit_writer w(s);
  w.send(0, 3);
  w.pad();
  store16(w.out, 0);
  store16(w.out + 2, 0xFFFF);
  w.out += 4;
  w.commit(s);
}

// A non-final fixed block holding only end-of-block; only whole bytes are flushed, so up to 7 bits
// stay buffered for the next block.
void partial_flush_marker(deflater_state* s) {
  bit_writer w(s);
  w.send(2, 3);
  w.send(fixed_code_trees.lit[end_block].freq_or_code, fixed_code_trees.lit[end_block].parent_or_length);
  w.flush_bytes();
  w.commit(s);
}

// Moves every whole byte of the bit buffer into pending output, leaving fewer than 8 bits.
void bits_flush(deflater_state* s) {
  bit_writer w(s);
  w.flush_bytes();
  w.commit(s);
}

// Distance 0 means length_or_literal is a literal byte.
bool record_symbol(deflater_state* s, uint32_t distance, uint32_t length_or_literal) {
  if (distance == 0) return record_literal(s, static_cast<uint8_t>(length_or_literal));
  return record_match(s, distance, length_or_literal);
}

void put_byte(deflater_state* s, uint8_t b) {
  *pending_end(s) = b;
  s->pending_count++;
}

// Flushing bits first makes every finished byte part of pending output; then as much as avail_out
// allows is copied, and the pending area rewinds once drained.
void copy_out(z_stream* strm) {
  deflater_state* s = strm->state;
  bits_flush(s);
  uint32_t n = std::min(s->pending_count, strm->avail_out);
  if (n == 0) return;
  std::memcpy(strm->next_out, s->pending_next, n);
  strm->next_out += n;
  s->pending_next += n;
  strm->total_out += n;
  strm->avail_out -= n;
  s->pending_count -= n;
  if (s->pending_count == 0) s->pending_next = s->pending_area;
}

}  // namespace detail
}  // namespace sdefl
