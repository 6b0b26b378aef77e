// Output bit stream, length-limited prefix codes and the block writer of the level compressor.
#include <algorithm>

#include "libs/data/deflate/level/level_internal.h"

namespace levelc {

size_t stream_finish(out_stream& s) {
  // next reaches end only after a write has run out of room, so 0 reports that the stream did not
  // fit.
  if (s.next == s.end) return 0;
  // next < end, so the 8-byte store stays inside the caller's area.
  store_le64(s.next, s.bit_buffer);
  // Partial bytes round up, e.g. 3 pending bits add 1 byte.
  size_t tail = (s.bit_count + 7) / 8;
  return size_t(s.next - s.begin) + tail;
}

void write_stored_block(out_stream& s, const uint8_t* bytes, size_t length, bool final_block) {
  // Three header bits: the final flag in bit 0 and block type 00 (stored) in bits 1 and 2.
  add_bits(s, final_block ? 1 : 0, 3);
  flush_bits(s);
  // Stored data must start on a byte boundary, so the position moves past the partly filled byte
  // and the buffer is cleared.
  if (s.bit_count != 0) {
    // The partial byte is already stored by the flush.
    if (s.next != s.end) s.next += 1;
    s.bit_count = 0;
    s.bit_buffer = 0;
  }
  // The 4-byte length fields and the data must fit strictly before end; otherwise next is set to
  // end so stream_finish returns 0.
  if (ptrdiff_t(4 + length) >= s.end - s.next) {
    s.next = s.end;
    return;
  }
  // LEN is little-endian followed by its one's complement NLEN, so length must not exceed 65535,
  // which write_block ensures by splitting.
  s.next[0] = uint8_t(length);
  s.next[1] = uint8_t(length >> 8);
  s.next[2] = uint8_t(~length);
  s.next[3] = uint8_t(~length >> 8);
  if (length) std::memcpy(s.next + 4, bytes, length);
  s.next += 4 + length;
}

// Counting-sorts the used symbols by frequency, builds a Huffman tree with two queues, turns node
// depths into length counts limited to max_len, gives lengths to the symbols, and optionally gives
// canonical codewords.
void make_code(unsigned n, unsigned max_len, const uint32_t* freqs, uint8_t* lens, uint32_t* codewords) {
  // Sorted leaves packed as frequency << 10 | symbol, by increasing frequency, ties by symbol.
  uint32_t sorted[litlen_syms];
  // Frequencies at or above buckets - 1 share the last bucket, e.g. n = 19 gives 20 buckets and
  // every frequency of 19 or more lands in bucket 19.
  unsigned buckets = (n + 3) & ~3u;
  unsigned bucket_count[litlen_syms + 4] = {};
  for (unsigned i = 0; i < n; ++i) {
    lens[i] = 0;
    if (codewords) codewords[i] = 0;
    if (freqs[i]) bucket_count[std::min<uint32_t>(freqs[i], buckets - 1)] += 1;
  }
  // Exclusive prefix sum: each count becomes the starting position of its bucket.
  unsigned pos = 0;
  for (unsigned b = 0; b < buckets; ++b) {
    unsigned c = bucket_count[b];
    bucket_count[b] = pos;
    pos += c;
  }
  unsigned used = pos;
  for (unsigned i = 0; i < n; ++i)
    if (freqs[i]) sorted[bucket_count[std::min<uint32_t>(freqs[i], buckets - 1)]++] = (freqs[i] << 10) | i;
  unsigned last_start = bucket_count[buckets - 2];  // start of the frequent bucket
  // Only the last bucket mixes frequencies, and sorting the packed values orders it by frequency,
  // then by symbol.
  std::sort(sorted + last_start, sorted + used);

  if (used == 0) return;
  // One used symbol still gets a 1-bit code paired with symbol 0, or with symbol 1 when it is 0
  // itself, e.g. only symbol 5 gives lens[0] = lens[5] = 1 with codewords 0 and 1.
  if (used == 1) {
    unsigned s = sorted[0] & 1023;
    unsigned other = s == 0 ? 1 : s;
    lens[0] = 1;
    lens[other] = 1;
    if (codewords) {
      codewords[0] = 0;
      codewords[other] = 1;
    }
    return;
  }

  // Two-queue tree: leaves in sorted order, inner nodes in order of creation.
  uint32_t inner_freq[litlen_syms];
  uint16_t inner_parent[litlen_syms];
  unsigned leaf = 0, inner_take = 0, inner_made = 0;
  // Takes the lower-frequency head of the two queues, preferring the leaf on ties; inner nodes are
  // made in nondecreasing frequency, so their queue stays sorted.
  auto take = [&](bool& is_leaf, unsigned& index) -> uint32_t {
    if (leaf < used && (inner_take >= inner_made || (sorted[leaf] >> 10) <= inner_freq[inner_take])) {
      is_leaf = true;
      index = leaf;
      return sorted[leaf++] >> 10;
    }
    is_leaf = false;
    index = inner_take;
    return inner_freq[inner_take++];
  };
  // used leaves need used - 1 inner nodes, and the last one made is the root.
  while (inner_made < used - 1) {
    bool l1, l2;
    unsigned i1, i2;
    uint32_t f1 = take(l1, i1);
    uint32_t f2 = take(l2, i2);
    unsigned node = inner_made++;
    inner_freq[node] = f1 + f2;
    // Only inner children record a parent; leaf lengths come from the counts.
    if (!l1) inner_parent[i1] = uint16_t(node);
    if (!l2) inner_parent[i2] = uint16_t(node);
  }

  // Length counts, limited to max_len.
  unsigned count[max_offset_len + 2] = {};
  uint8_t depth[litlen_syms];
  // The root's two children sit at length 1; each other inner node, visited from parent to child,
  // turns one slot at its length into two at the next length, which keeps the Kraft sum equal to
  // 1, e.g. frequencies 1, 1, 2 give count[1] = 1, count[2] = 2.
  count[1] = 2;
  unsigned root = inner_made - 1;
  depth[root] = 0;
  for (int node = int(root) - 1; node >= 0; --node) {
    unsigned d = depth[inner_parent[node]] + 1u;
    depth[node] = uint8_t(std::min(d, 255u));
    unsigned len = d;
    // A node too deep splits the deepest slot below max_len instead, so no length exceeds max_len.
    if (len >= max_len) {
      len = max_len - 1;
      while (count[len] == 0) --len;
    }
    count[len] -= 1;
    count[len + 1] += 2;
  }

  unsigned k = 0;
  // The longest lengths go to the earliest, least frequent sorted leaves; in the 1, 1, 2 example
  // the two 1s get 2 bits and the 2 gets 1 bit.
  for (unsigned len = max_len; len >= 1; --len)
    for (unsigned c = count[len]; c > 0; --c) lens[sorted[k++] & 1023] = uint8_t(len);

  if (!codewords) return;
  uint32_t next_code[max_offset_len + 2];
  dfl::first_codes(count, max_len, next_code);
  for (unsigned i = 0; i < n; ++i)
    if (lens[i]) codewords[i] = dfl::reverse_bits(next_code[lens[i]]++, lens[i]);
}

void make_codes(const uint32_t* litlen_freqs, const uint32_t* offset_freqs, huffman_codes& codes) {
  make_code(litlen_syms, max_litlen_len, litlen_freqs, codes.litlen_lens, codes.litlen_codewords);
  make_code(offset_syms, max_offset_len, offset_freqs, codes.offset_lens, codes.offset_codewords);
}

namespace {

// Code-length items of the dynamic header over the litlen then offset lengths.
void make_precode_items(level_compressor* c) {
  precode_area& pa = c->precode;
  const huffman_codes& codes = c->dynamic_codes;
  uint8_t lens[litlen_syms + offset_syms];
  // The litlen and offset lengths form one sequence, so runs may cross from one into the other.
  unsigned total = pa.litlen_count + pa.offset_count;
  std::memcpy(lens, codes.litlen_lens, pa.litlen_count);
  std::memcpy(lens + pa.litlen_count, codes.offset_lens, pa.offset_count);
  std::memset(pa.clc_freqs, 0, sizeof pa.clc_freqs);
  unsigned items = 0;
  auto item = [&](unsigned sym, unsigned extra) {
    pa.clc_freqs[sym] += 1;
    // Packs the precode symbol in the low 5 bits and its extra-bit value above them.
    pa.clc_items[items++] = sym | (extra << 5);
  };
  unsigned i = 0;
  while (i < total) {
    unsigned v = lens[i];
    unsigned run = 1;
    while (i + run < total && lens[i + run] == v) ++run;
    i += run;
    unsigned remaining = run;
    if (v == 0) {
      // Symbol 18 covers 11 to 138 zeros, e.g. 150 zeros give 18 with extra 127, then 18 with
      // extra 1.
      while (remaining >= 11) {
        unsigned extra = std::min(remaining - 11, 127u);
        item(18, extra);
        remaining -= 11 + extra;
      }
      // Symbol 17 covers 3 to 10 zeros.
      if (remaining >= 3) {
        unsigned extra = std::min(remaining - 3, 7u);
        item(17, extra);
        remaining -= 3 + extra;
      }
    } else if (remaining >= 4) {
      // A nonzero length is sent once itself, and symbol 16 repeats it 3 to 6 times, so runs
      // shorter than 4 are sent plainly, e.g. a run of 5 gives the length then 16 with extra 1.
      item(v, 0);
      remaining -= 1;
      while (remaining >= 3) {
        unsigned extra = std::min(remaining - 3, 3u);
        item(16, extra);
        remaining -= 3 + extra;
      }
    }
    while (remaining-- > 0) item(v, 0);
  }
  pa.item_count = items;
}

// No flush here: with lengths of at most 14 bits, four literals plus up to 7 pending bits fit in
// the 64-bit buffer, so callers flush every four.
inline void put_literal(out_stream& s, const huffman_codes& codes, uint8_t b) {
  add_bits(s, codes.litlen_codewords[b], codes.litlen_lens[b]);
}

inline void put_match(out_stream& s, const huffman_codes& codes, unsigned length, unsigned offset, unsigned length_slot,
                      unsigned offset_slot) {
  // Length symbols start at 257; the extra bits carry the distance from the slot's base.
  unsigned sym = 257 + length_slot;
  add_bits(s, codes.litlen_codewords[sym], codes.litlen_lens[sym]);
  add_bits(s, length - dfl::length_base[length_slot], dfl::length_extra[length_slot]);
  add_bits(s, codes.offset_codewords[offset_slot], codes.offset_lens[offset_slot]);
  add_bits(s, offset - dfl::distance_base[offset_slot], dfl::distance_extra[offset_slot]);
  flush_bits(s);
}

void put_literals(out_stream& s, const huffman_codes& codes, const uint8_t* p, size_t n) {
  while (n >= 4) {
    put_literal(s, codes, p[0]);
    put_literal(s, codes, p[1]);
    put_literal(s, codes, p[2]);
    put_literal(s, codes, p[3]);
    flush_bits(s);
    p += 4;
    n -= 4;
  }
  while (n-- > 0) put_literal(s, codes, *p++);
  flush_bits(s);
}

}  // namespace

void write_block(level_compressor* c, out_stream& s, const uint8_t* block, size_t length, bool final_block,
                 const lz_sequence* sequences) {
  // The end-of-block symbol is sent once per block, so it is counted here before the codes are
  // built.
  c->litlen_freqs[256] += 1;
  huffman_codes& dyn = c->dynamic_codes;
  make_codes(c->litlen_freqs, c->offset_freqs, dyn);

  precode_area& pa = c->precode;
  pa.litlen_count = litlen_syms;
  while (pa.litlen_count > 257 && dyn.litlen_lens[pa.litlen_count - 1] == 0) --pa.litlen_count;
  pa.offset_count = offset_syms;
  while (pa.offset_count > 1 && dyn.offset_lens[pa.offset_count - 1] == 0) --pa.offset_count;
  make_precode_items(c);
  make_code(precode_syms, max_precode_len, pa.clc_freqs, pa.clc_lens, pa.clc_codewords);
  pa.sent_clc_length_count = precode_syms;
  // Precode lengths are sent in precode_order, so trailing zeros in that order are trimmed,
  // keeping at least 4.
  while (pa.sent_clc_length_count > 4 && pa.clc_lens[dfl::precode_order[pa.sent_clc_length_count - 1]] == 0)
    --pa.sent_clc_length_count;

  // Prices in bits.
  uint64_t dynamic_cost = 5 + 5 + 4 + 3 * uint64_t(pa.sent_clc_length_count);
  // Extra bits of the repeat symbols: 2 for 16, 3 for 17, 7 for 18.
  dynamic_cost += uint64_t(pa.clc_freqs[16]) * 2 + uint64_t(pa.clc_freqs[17]) * 3 + uint64_t(pa.clc_freqs[18]) * 7;
  for (unsigned i = 0; i < precode_syms; ++i) dynamic_cost += uint64_t(pa.clc_freqs[i]) * pa.clc_lens[i];
  // The 7 prices the fixed code's 7-bit end-of-block symbol; fixed literals take 8 bits below 144
  // and 9 from there to 255.
  uint64_t fixed_cost = 7;
  for (unsigned i = 0; i < 144; ++i) fixed_cost += uint64_t(c->litlen_freqs[i]) * 8;
  for (unsigned i = 144; i < 256; ++i) fixed_cost += uint64_t(c->litlen_freqs[i]) * 9;
  for (unsigned i = 0; i <= 256; ++i) dynamic_cost += uint64_t(c->litlen_freqs[i]) * dyn.litlen_lens[i];
  for (unsigned slot = 0; slot < 29; ++slot) {
    uint64_t f = c->litlen_freqs[257 + slot];
    dynamic_cost += f * (dyn.litlen_lens[257 + slot] + dfl::length_extra[slot]);
    fixed_cost += f * (dfl::fixed_litlen_length(257 + slot) + dfl::length_extra[slot]);
  }
  for (unsigned slot = 0; slot < 30; ++slot) {
    uint64_t f = c->offset_freqs[slot];
    dynamic_cost += f * (dyn.offset_lens[slot] + dfl::distance_extra[slot]);
    fixed_cost += f * (dfl::fixed_distance_length + dfl::distance_extra[slot]);
  }
  uint64_t pieces = (length + 65534) / 65535;
  // Padding after the 3 header bits up to a byte, e.g. 2 pending bits give 3 pad bits, plus 32
  // bits of LEN and NLEN per piece; 70000 bytes make 2 pieces.
  uint64_t stored_cost = ((0u - (s.bit_count + 3)) & 7) + 32 + 40 * (pieces - 1) + 8 * uint64_t(length);

  // Stored wins ties with either coded kind, and fixed wins ties with dynamic.
  if (!(dynamic_cost < std::min(fixed_cost, stored_cost)) && !(fixed_cost < stored_cost)) {
    size_t done = 0;
    while (done < length) {
      size_t piece = std::min<size_t>(length - done, 65535);
      // Only the last piece carries the final flag.
      write_stored_block(s, block + done, piece, final_block && done + piece == length);
      done += piece;
    }
    return;
  }

  const bool dynamic = dynamic_cost < std::min(fixed_cost, stored_cost);
  const huffman_codes& codes = dynamic ? dyn : c->static_codes;
  // Bit 0 is the final flag, and bits 1 and 2 hold the type: 2 for dynamic, 1 for fixed.
  add_bits(s, (final_block ? 1 : 0) | ((dynamic ? 2 : 1) << 1), 3);
  flush_bits(s);
  if (dynamic) {
    add_bits(s, pa.litlen_count - 257, 5);
    add_bits(s, pa.offset_count - 1, 5);
    add_bits(s, pa.sent_clc_length_count - 4, 4);
    flush_bits(s);
    for (unsigned i = 0; i < pa.sent_clc_length_count; ++i) {
      add_bits(s, pa.clc_lens[dfl::precode_order[i]], 3);
      // Flushing after every 8 lengths keeps at most 24 new bits in the buffer.
      if ((i & 7) == 7) flush_bits(s);
    }
    flush_bits(s);
    for (unsigned i = 0; i < pa.item_count; ++i) {
      unsigned sym = pa.clc_items[i] & 31, extra = pa.clc_items[i] >> 5;
      add_bits(s, pa.clc_codewords[sym], pa.clc_lens[sym]);
      if (sym >= 16) add_bits(s, extra, dfl::precode_extra[sym]);
      flush_bits(s);
    }
  }

  if (sequences) {
    const uint8_t* p = block;
    for (const lz_sequence* seq = sequences;; ++seq) {
      // Each entry is a literal run then a match; an entry with match length 0 ends the list after
      // its literals.
      uint32_t run = seq->litrun_and_length & 0x7FFFFF;
      unsigned len = seq->litrun_and_length >> 23;
      put_literals(s, codes, p, run);
      p += run;
      if (len == 0) break;
      put_match(s, codes, len, seq->offset, seq->length_slot, seq->offset_slot);
      p += len;
    }
  } else {
    // Walks the near-optimal path from position 0, jumping by each item's length; pending counts
    // literals since the last flush, under the same four-literal bound.
    const path_node* nodes = c->bt->nodes;
    size_t i = 0;
    unsigned pending = 0;
    while (i < length) {
      uint32_t item = nodes[i].item;
      unsigned len = item & 511, off = item >> 9;
      if (len == 1) {
        put_literal(s, codes, uint8_t(off));
        if (++pending == 4) {
          flush_bits(s);
          pending = 0;
        }
        i += 1;
      } else {
        // Pending literals are flushed first so the buffer has room for the match's bits.
        if (pending) {
          flush_bits(s);
          pending = 0;
        }
        put_match(s, codes, len, off, dfl::length_slot(len), dfl::distance_slot_direct(off));
        i += len;
      }
    }
    flush_bits(s);
  }
  // Every block ends with the end-of-block symbol of the chosen code.
  add_bits(s, codes.litlen_codewords[256], codes.litlen_lens[256]);
  flush_bits(s);
}

}  // namespace levelc
