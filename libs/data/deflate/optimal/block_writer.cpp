// One deflate block from an LZ77-form store: fixed or dynamic codes, the search over ways of
// run-length coding the code-length header, and the rewriting of short matches as literals
// where the block's own codes make that cheaper. Also the block cost estimates.
#include "libs/data/deflate/optimal/internal/block_writer.h"

#include <cstring>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"

namespace optimal {

namespace {

// Number of literal/length lengths sent: up to the last used length symbol, at least 257.
size_t hlit_count(const unsigned* ll_lengths) {
  // Counting down from 286 leaves symbols 286 and 287 out of the header. If symbol 270 is the last
  // one with a length, 271 lengths are sent.
  size_t n = 286;
  while (n > 257 && ll_lengths[n - 1] == 0) --n;
  return n;
}
// Number of distance lengths sent: up to the last used symbol of 0..29, at least 1.
size_t hdist_count(const unsigned* d_lengths) {
  // Symbols 30 and 31 are never sent, and one length goes out even when no distance is used.
  size_t n = 30;
  while (n > 1 && d_lengths[n - 1] == 0) --n;
  return n;
}

// Run-length codes of the header's length sequence for the given flags: emit(symbol, extra).
template <class Emit>
void rle_sequence(const unsigned* seq, size_t total, int flags, Emit&& emit) {
  const bool use16 = flags & header_use16;
  const bool use17 = flags & header_use17;
  const bool use18 = flags & header_use18;
  const bool fuse8 = flags & header_fuse8;
  const bool fuse7 = flags & header_fuse7;
  size_t i = 0;
  while (i < total) {
    const unsigned v = seq[i];
    // Without code 16, nonzero values are sent one by one, and zeros are too when neither 17 nor
    // 18 is allowed.
    if (!use16 && (v != 0 || (!use17 && !use18))) {
      emit(v, 0u);
      ++i;
      continue;
    }
    size_t r = 1;
    while (i + r < total && seq[i + r] == v) ++r;
    if (v == 0 && r >= 3) {
      if (use18) {
        // Code 18 takes 11 to 138 zeros. A run of 150 gives 18 with extra 127, then 18 with extra
        // 1, and at most 10 zeros are left over.
        while (r > 10) {
          const size_t n = r < 138 ? r : 138;
          emit(18u, static_cast<unsigned>(n - 11));
          r -= n;
          i += n;
        }
      }
      if (use17) {
        // Code 17 takes 3 to 10 zeros, and a last 1 or 2 zeros go raw. With 18 allowed but not 17,
        // the leftover zeros fall through to the code 16 path below.
        while (r > 2) {
          const size_t n = r < 10 ? r : 10;
          emit(17u, static_cast<unsigned>(n - 3));
          r -= n;
          i += n;
        }
        for (; r > 0; --r, ++i) emit(0u, 0u);
        continue;
      }
    }
    // Code 16 repeats the previous value, so a run needs one literal first plus at least 3 copies.
    if (r < 4 || !use16) {
      for (; r > 0; --r, ++i) emit(v, 0u);
      continue;
    }
    emit(v, 0u);
    size_t rem = r - 1;
    i += r;
    while (rem > 0) {
      // Fusion codes a tail of 8 copies as 4 + 4 and a tail of 7 as 4 + 3, using two symbols.
      // Without it, 8 copies cost 16(6) plus two raw values.
      if (rem == 8 && fuse8) {
        emit(16u, 1u);
        emit(16u, 1u);
        break;
      }
      if (rem == 7 && fuse7) {
        emit(16u, 1u);
        emit(16u, 0u);
        break;
      }
      // Otherwise 16 takes up to 6 copies at a time, and a remainder of 1 or 2 goes raw.
      if (rem >= 3) {
        const size_t n = rem < 6 ? rem : 6;
        emit(16u, static_cast<unsigned>(n - 3));
        rem -= n;
      } else {
        for (; rem > 0; --rem) emit(v, 0u);
      }
    }
  }
}

// The header's length sequence: literal/length lengths then distance lengths.
size_t build_sequence(const unsigned* ll_lengths, const unsigned* d_lengths, unsigned* seq, size_t* hlit,
                      size_t* hdist) {
  *hlit = hlit_count(ll_lengths);
  *hdist = hdist_count(d_lengths);
  // seq must hold up to 286 + 30 entries, and the distance lengths follow directly after the hlit
  // literal/length ones.
  std::memcpy(seq, ll_lengths, *hlit * sizeof(unsigned));
  std::memcpy(seq + *hlit, d_lengths, *hdist * sizeof(unsigned));
  return *hlit + *hdist;
}

// Counts of the code-length symbols for the flags; returns their extra bits.
uint64_t sequence_counts(const unsigned* seq, size_t total, int flags, uint64_t* cl_counts) {
  // The symbols are the 19 code-length codes 0 to 18, and precode_extra gives each one's extra
  // bits.
  std::memset(cl_counts, 0, 19 * sizeof(uint64_t));
  uint64_t extra = 0;
  rle_sequence(seq, total, flags, [&](unsigned sym, unsigned) {
    ++cl_counts[sym];
    extra += dfl::precode_extra[sym];
  });
  return extra;
}

size_t hclen_count(const unsigned* cl_lengths) {
  size_t n = 19;
  while (n > 4 && cl_lengths[dfl::precode_order[n - 1]] == 0) --n;
  return n;
}

uint64_t header_size_seq(const unsigned* seq, size_t total, int flags) {
  uint64_t cl_counts[19];
  unsigned cl_lengths[19];
  const uint64_t extra = sequence_counts(seq, total, flags, cl_counts);
  // Code-length codes are limited to 7 bits to fit their 3-bit length fields.
  length_limited_code_lengths(cl_counts, 19, 7, cl_lengths);
  // The 14 bits are the 5 + 5 + 4 bits of HLIT, HDIST and HCLEN, and each sent code-length length
  // takes 3 bits.
  uint64_t bits = 14 + 3 * hclen_count(cl_lengths) + extra;
  for (int s = 0; s < 19; ++s) bits += cl_counts[s] * cl_lengths[s];
  return bits;
}

uint64_t header_search_seq(const unsigned* seq, size_t total, int mode, int* flags) {
  uint64_t best = 0;
  int best_flags = 0;
  bool have = false;
  // f is the flag set reported and measured is the one priced. A candidate replaces the best only
  // when strictly smaller, so ties keep the first.
  auto consider = [&](int f, int measured) {
    const uint64_t size = header_size_seq(seq, total, measured);
    if (!have || size < best) {
      best = size;
      best_flags = f;
      have = true;
    }
  };
  if (mode == 2) {
    for (int f = 0; f < 32; ++f) {
      // Fusion only changes runs coded with 16, so combinations that set a fuse flag without use16
      // are skipped.
      if ((f & (header_fuse8 | header_fuse7)) && !(f & header_use16)) continue;
      consider(f, f);
    }
  } else {
    // Other modes try only the flag values 0 to 7, plus the candidate below.
    for (int f = 0; f < 8; ++f) consider(f, f);
    // Reported as 9; the writer adds fuse 7 for it under the same settings.
    consider(header_use16 | header_fuse8, header_use16 | header_fuse8 | header_fuse7);
  }
  *flags = best_flags;
  return best;
}

// The fixed-code cost of one item.
inline double fixed_item_cost(unsigned litlen, unsigned dist) {
  // Fixed literals cost 8 bits, or 9 from 144 up. For matches, 8 + 4 is a 7-bit length code plus a
  // 5-bit distance code; lengths from 115 up need symbols 280 and above, which have 8-bit codes.
  if (dist == 0) return litlen >= 144 ? 9.0 : 8.0;
  return 8.0 + (litlen < 115 ? 4 : 5) + dfl::length_extra_bits(litlen) + dfl::distance_extra_bits(dist);
}

// Shaping of the classic kind: stretches within 3 of a running four-count average.
void classic_shaping(size_t n, uint64_t* counts) {
  // counts must have at most 288 entries, the size of good, and trailing zeros are left as they
  // are.
  size_t length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;
  unsigned char good[288] = {0};
  mark_long_runs(counts, length, good);
  auto at = [&](size_t i) -> uint64_t { return i < length ? counts[i] : 0; };
  size_t stride = 0;
  // limit is the level a stride is compared with. A count more than 3 away from it, or one marked
  // by mark_long_runs, ends the stride.
  uint64_t limit = counts[0];
  uint64_t sum = 0;
  for (size_t i = 0; i <= length; ++i) {
    bool ends = i == length || good[i];
    if (!ends) {
      const uint64_t c = counts[i];
      ends = (c > limit ? c - limit : limit - c) > 3;
    }
    if (ends) {
      if (stride >= 4) {
        // A stride of 4 or more becomes its rounded average, at least 1 when not all zero. Counts
        // 10, 11, 9, 12 followed by 30 end at the 30 and become 11, 11, 11, 11 from (42 + 2) / 4.
        uint64_t v = (sum + stride / 2) / stride;
        if (sum != 0 && v < 1) v = 1;
        for (size_t k = 0; k < stride; ++k) counts[i - k - 1] = v;
      }
      if (length >= 4 && i < length - 3) {
        // The next limit is the rounded mean of the four counts from i, or just the count at i
        // near the end.
        limit = (at(i) + at(i + 1) + at(i + 2) + at(i + 3) + 2) / 4;
      } else {
        limit = at(i);
      }
      stride = 1;
      sum = at(i);
    } else {
      ++stride;
      sum += counts[i];
    }
  }
}

// Lengths (limit maxbits) for both alphabets from shaped copies of the counts.
void shaped_lengths(const uint64_t* ll_counts, const uint64_t* d_counts, unsigned* ll_lengths,
                    unsigned* d_lengths) {
  uint64_t ll[288], d[32];
  std::memcpy(ll, ll_counts, sizeof ll);
  std::memcpy(d, d_counts, sizeof d);
  optimize_counts_for_rle_32(d);
  optimize_counts_for_rle_288(ll);
  length_limited_code_lengths(ll, 288, 15, ll_lengths);
  length_limited_code_lengths(d, 32, 15, d_lengths);
}

// Bits are set with OR into a buffer zeroed beyond the current end.
struct bit_sink {
  unsigned char* data;
  uint64_t bitpos;
  // put reads and writes 8 bytes from the current byte, so the buffer needs 8 bytes from the byte
  // holding the last written bit.
  uint64_t capacity;  // bytes that may be touched

  // value must have no bits at or above nbits, since it is ORed in, and nbits plus the bit offset
  // within the byte must fit in 64 bits.
  void put(uint64_t value, unsigned nbits) {
    if (nbits == 0) return;
    const uint64_t byte = bitpos >> 3;
    OPTIMAL_ASSERT(byte + 8 <= capacity, "deflate");
    uint64_t word;
    std::memcpy(&word, data + byte, 8);
    word |= value << (bitpos & 7);
    std::memcpy(data + byte, &word, 8);
    bitpos += nbits;
  }
};

// Codes in stream order (reversed, since Huffman codes go most significant bit first).
void stream_codes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes) {
  lengths_to_codes(lengths, n, maxbits, codes);
  for (size_t i = 0; i < n; ++i) codes[i] = dfl::reverse_bits(codes[i], lengths[i]);
}

// True when the match (len, dist) producing in[pos..pos+len) costs more under the current
// lengths than its bytes sent as literals, all of which must have codes.
inline bool literals_cheaper(const unsigned char* src, unsigned len, unsigned dist, const unsigned* ll_lengths,
                             const unsigned* d_lengths) {
  unsigned lit_bits = 0;
  for (unsigned k = 0; k < len; ++k) {
    const unsigned l = ll_lengths[src[k]];
    if (!l) return false;
    lit_bits += l;
  }
  const unsigned match_bits = ll_lengths[dfl::length_symbol(len)] + dfl::length_extra_bits(len) +
                              dfl::distance_extra_bits(dist) + d_lengths[dfl::distance_slot(dist)];
  return lit_bits < match_bits;
}

// Rewrites matches of length 3..7 as literals where the current lengths make the literals
// cheaper. Returns true when anything was replaced (the store then holds the new items and
// its old arrays are freed).
bool rewrite_short_matches(lz77_store* store, const unsigned char* in, size_t block_start,
                           const unsigned* ll_lengths, const unsigned* d_lengths) {
  const size_t n = store->size;
  const uint16_t* litlens = store->litlens;
  const uint16_t* dists = store->dists;
  // The first pass only counts, so the new arrays are sized exactly: each replaced match of length
  // len adds len - 1 items.
  size_t extra_items = 0;
  size_t pos = block_start;
  for (size_t i = 0; i < n; ++i) {
    // pos follows the byte offset in in, where a literal covers one byte and a match covers litlen
    // bytes.
    const unsigned len = dists[i] ? litlens[i] : 1;
    if (dists[i] && len <= 7 && literals_cheaper(in + pos, len, dists[i], ll_lengths, d_lengths)) {
      extra_items += len - 1;
    }
    pos += len;
  }
  if (extra_items == 0) return false;

  const size_t total = n + extra_items;
  uint16_t* nl = static_cast<uint16_t*>(xmalloc(total * sizeof(uint16_t)));
  uint16_t* nd = static_cast<uint16_t*>(xmalloc(total * sizeof(uint16_t)));
  size_t o = 0;
  pos = block_start;
  for (size_t i = 0; i < n; ++i) {
    const unsigned len = dists[i] ? litlens[i] : 1;
    if (dists[i] && len <= 7 && literals_cheaper(in + pos, len, dists[i], ll_lengths, d_lengths)) {
      for (unsigned k = 0; k < len; ++k) {
        // A replaced match becomes one literal item per byte it covered, read from the input.
        nl[o] = in[pos + k];
        nd[o] = 0;
        ++o;
      }
    } else {
      nl[o] = litlens[i];
      nd[o] = dists[i];
      ++o;
    }
    pos += len;
  }
  store_free(store);
  store->litlens = nl;
  store->dists = nd;
  store->size = total;
  return true;
}

// Everything needed to price and write a dynamic block's codes.
struct dynamic_code {
  uint64_t ll_counts[288];
  uint64_t d_counts[32];
  unsigned ll_lengths[288];
  unsigned d_lengths[32];
  uint64_t data;    // data bits of the counts under the lengths
  uint64_t header;  // header bits for the flags below
  int flags;
};

void count_and_build(const lz77_store* store, dynamic_code* c) {
  // The store is counted in plain form (form 0), and header and flags are left for the caller to
  // set.
  store_histogram(store->litlens, store->dists, 0, store->size, c->ll_counts, c->d_counts, 0);
  shaped_lengths(c->ll_counts, c->d_counts, c->ll_lengths, c->d_lengths);
  c->data = data_bits(c->ll_counts, c->d_counts, c->ll_lengths, c->d_lengths);
}

// Chooses the final lengths among several shapings and length limits, each scored as data
// bits plus the best header. Returns the winner's score.
uint64_t choose_full_cost(dynamic_code* c) {
  uint64_t best = 0;
  bool have = false;
  uint64_t winner_ll[288], winner_d[32];
  auto score = [&](const uint64_t* sll, const uint64_t* sd, unsigned maxbits, unsigned* ll_len, unsigned* d_len,
                   int* flags) {
    length_limited_code_lengths(sll, 288, maxbits, ll_len);
    length_limited_code_lengths(sd, 32, maxbits, d_len);
    const uint64_t data = data_bits(c->ll_counts, c->d_counts, ll_len, d_len);
    return data + header_cost_full(ll_len, d_len, flags);
  };
  auto keep = [&](uint64_t s, const uint64_t* sll, const uint64_t* sd, const unsigned* ll_len,
                  const unsigned* d_len, int flags) {
    best = s;
    have = true;
    std::memcpy(winner_ll, sll, sizeof winner_ll);
    std::memcpy(winner_d, sd, sizeof winner_d);
    std::memcpy(c->ll_lengths, ll_len, sizeof c->ll_lengths);
    std::memcpy(c->d_lengths, d_len, sizeof c->d_lengths);
    c->flags = flags;
  };

  // Shaping 0 uses the RLE optimizers, 1 the classic averaging, and 2 the raw counts. All three
  // are priced against the true counts.
  for (int shaping = 0; shaping < 3; ++shaping) {
    uint64_t sll[288], sd[32];
    std::memcpy(sll, c->ll_counts, sizeof sll);
    std::memcpy(sd, c->d_counts, sizeof sd);
    if (shaping == 0) {
      optimize_counts_for_rle_32(sd);
      optimize_counts_for_rle_288(sll);
    } else if (shaping == 1) {
      classic_shaping(32, sd);
      classic_shaping(288, sll);
    }
    unsigned ll_len[288], d_len[32];
    int flags = 0;
    const uint64_t s = score(sll, sd, 15, ll_len, d_len, &flags);
    if (!have || s < best) keep(s, sll, sd, ll_len, d_len, flags);
  }
  uint64_t sll[288], sd[32];
  std::memcpy(sll, winner_ll, sizeof sll);
  std::memcpy(sd, winner_d, sizeof sd);
  // Starting from the winning shaped counts, tighter limits from 14 down to 9 are tried. The first
  // one that scores worse stops the search, and ties keep the earlier lengths.
  for (unsigned maxbits = 14; maxbits >= 9; --maxbits) {
    unsigned ll_len[288], d_len[32];
    int flags = 0;
    const uint64_t s = score(sll, sd, maxbits, ll_len, d_len, &flags);
    if (s > best) break;
    if (s < best) keep(s, sll, sd, ll_len, d_len, flags);
  }
  // Data is priced again for the kept lengths, and header is what remains of the best score.
  c->data = data_bits(c->ll_counts, c->d_counts, c->ll_lengths, c->d_lengths);
  c->header = best - c->data;
  return best;
}

}  // namespace

uint64_t data_bits(const uint64_t* ll_counts, const uint64_t* d_counts, const unsigned* ll_lengths,
                   const unsigned* d_lengths) {
  uint64_t bits = 0;
  // length_symbol_extra adds each length symbol's extra bits, while distance symbols 30 and 31
  // carry none.
  for (unsigned s = 0; s < 288; ++s) bits += ll_counts[s] * (ll_lengths[s] + dfl::length_symbol_extra(s));
  for (unsigned s = 0; s < 32; ++s) bits += d_counts[s] * (d_lengths[s] + (s < 30 ? dfl::distance_extra[s] : 0u));
  return bits;
}

uint64_t header_size(const unsigned* ll_lengths, const unsigned* d_lengths, int flags) {
  unsigned seq[286 + 30];
  size_t hlit, hdist;
  const size_t total = build_sequence(ll_lengths, d_lengths, seq, &hlit, &hdist);
  return header_size_seq(seq, total, flags);
}

uint64_t header_search(const unsigned* ll_lengths, const unsigned* d_lengths, int mode, int* flags) {
  unsigned seq[286 + 30];
  size_t hlit, hdist;
  const size_t total = build_sequence(ll_lengths, d_lengths, seq, &hlit, &hdist);
  return header_search_seq(seq, total, mode, flags);
}

void patch_distance_lengths(unsigned* d_lengths) {
  int used = 0;
  for (int s = 0; s < 30; ++s) used += d_lengths[s] != 0;
  // Gives at least two of the symbols 0 to 29 a length. With none used, symbols 0 and 1 get 1;
  // with only symbol 5 used, symbol 0 gets 1; with only symbol 0 used, symbol 1 does.
  if (used == 0) {
    d_lengths[0] = 1;
    d_lengths[1] = 1;
  } else if (used == 1) {
    d_lengths[d_lengths[0] ? 1 : 0] = 1;
  }
}

uint64_t header_cost(const unsigned* ll_lengths, unsigned* d_lengths, int mode, int* flags) {
  // d_lengths is changed in place before pricing.
  patch_distance_lengths(d_lengths);
  if (mode == 0) {
    *flags = header_use16 | header_use17 | header_use18;
    return header_size(ll_lengths, d_lengths, *flags);
  }
  return header_search(ll_lengths, d_lengths, mode, flags);
}

uint64_t header_cost_full(const unsigned* ll_lengths, unsigned* d_lengths, int* flags) {
  patch_distance_lengths(d_lengths);
  return header_search(ll_lengths, d_lengths, 2, flags);
}

void fixed_code_lengths(unsigned* ll_lengths, unsigned* d_lengths) {
  for (unsigned s = 0; s < 288; ++s) ll_lengths[s] = dfl::fixed_litlen_length(s);
  for (unsigned s = 0; s < 32; ++s) d_lengths[s] = dfl::fixed_distance_length;
}

double store_cost_fixed(const uint16_t* litlens, const uint16_t* dists, size_t items) {
  // The 10 bits cover the 3-bit block header and the 7-bit fixed end-of-block code. Each item
  // starts from 8 bits, and fixed_item_cost adds the rest.
  double bits = 8.0 * static_cast<double>(items) + 10.0;
  for (size_t i = 0; i < items; ++i) bits += fixed_item_cost(litlens[i], dists[i]) - 8.0;
  return bits;
}

double store_cost_dynamic(const uint16_t* litlens, const void* dists, size_t first, size_t end, int mode,
                          unsigned tree_search, int form) {
  if (mode == 1) {
    if (!form) return store_cost_fixed(litlens + first, static_cast<const uint16_t*>(dists) + first, end - first);
    // Symbol form: lengths decoded from the items, distances priced by their symbol.
    const unsigned char* ds = static_cast<const unsigned char*>(dists);
    double bits = 8.0 * static_cast<double>(end - first) + 10.0;
    for (size_t i = first; i < end; ++i) {
      if (!ds[i]) {
        bits += litlens[i] >= 144 ? 1 : 0;
      } else {
        const unsigned sym = litlens[i] & 511;
        bits += (sym < 280 ? 4 : 5) + dfl::length_symbol_extra(sym) + dfl::distance_extra[ds[i] - 1u];
      }
    }
    return bits;
  }
  uint64_t ll_counts[288], d_counts[32];
  unsigned ll_lengths[288], d_lengths[32];
  store_histogram(litlens, dists, first, end, ll_counts, d_counts, form);
  shaped_lengths(ll_counts, d_counts, ll_lengths, d_lengths);
  const uint64_t data = data_bits(ll_counts, d_counts, ll_lengths, d_lengths);
  int flags = 0;
  // tree_search acts as the header mode: 0 assumes all run codes and other values search the
  // flags. The 3 added bits are the block header.
  const uint64_t header = header_cost(ll_lengths, d_lengths, static_cast<int>(tree_search), &flags);
  return static_cast<double>(data + header + 3);
}

double stats_cost(const uint64_t* ll_counts, const uint64_t* d_counts) {
  unsigned ll_lengths[288], d_lengths[32];
  shaped_lengths(ll_counts, d_counts, ll_lengths, d_lengths);
  // Counts data bits only, with no header cost.
  return static_cast<double>(data_bits(ll_counts, d_counts, ll_lengths, d_lengths));
}

uint64_t write_deflate_block(int btype, int final, lz77_store* store, size_t block_length, unsigned char* bp,
                             unsigned char** out, size_t* outsize, unsigned tree_search, const unsigned char* in,
                             size_t block_start, unsigned tree_tries, unsigned writer_full_cost) {
  OPTIMAL_ASSERT(btype == 1 || btype == 2, "deflate");
  OPTIMAL_ASSERT(!store->symbol_form, "deflate");
  dynamic_code c;
  uint64_t predicted;
  bool fuse7_too = false;
  if (btype == 1) {
    fixed_code_lengths(c.ll_lengths, c.d_lengths);
    c.flags = 0;
    predicted = static_cast<uint64_t>(store_cost_fixed(store->litlens, store->dists, store->size));
  } else {
    count_and_build(store, &c);
    c.header = header_cost(c.ll_lengths, c.d_lengths, static_cast<int>(tree_search), &c.flags);
    predicted = c.data + c.header + 3;
    const unsigned T = tree_tries;
    // Even steps rewrite short matches under the current lengths and stop when nothing changes,
    // while odd steps rebuild the codes from the rewritten store. With T = 4 the steps are
    // rewrite, rebuild, rewrite, rebuild.
    for (unsigned i = 0; i < T; ++i) {
      if ((i & 1) == 0) {
        if (!rewrite_short_matches(store, in, block_start, c.ll_lengths, c.d_lengths)) {
          if (i != 0) {
            // A rebuild may have left the header unpriced, so it is priced before stopping.
            c.header = header_cost(c.ll_lengths, c.d_lengths, static_cast<int>(tree_search), &c.flags);
            predicted = c.data + c.header + 3;
          }
          break;
        }
      } else {
        count_and_build(store, &c);
        // Only the last rebuild prices the header, unless writer_full_cost is set, since an
        // earlier rebuild is followed by another rewrite step.
        if (T - i < 3 || writer_full_cost) {
          c.header = header_cost(c.ll_lengths, c.d_lengths, static_cast<int>(tree_search), &c.flags);
          predicted = c.data + c.header + 3;
        } else {
          predicted = c.data + 3;
        }
      }
    }
    if (writer_full_cost) {
      // Lengths chosen again from the store as it will be written; decided before the output
      // is sized so that the buffer always covers the winner.
      store_histogram(store->litlens, store->dists, 0, store->size, c.ll_counts, c.d_counts, 0);
      predicted = choose_full_cost(&c) + 3;
    } else {
      // Pairs with the header_search_seq candidate that is measured with fuse 7 but reported as
      // use16 | fuse8, so the written header matches its price.
      fuse7_too = c.flags == (header_use16 | header_fuse8) && tree_search == 1;
    }
  }

  // Size the output once for the prediction (an upper bound of what is written) and zero it.
  const uint64_t start_bit = static_cast<uint64_t>(*outsize) * 8 + *bp - (*bp != 0) * 8;
  const uint64_t outpred = start_bit + predicted;
  const size_t old_size = *outsize;
  // The 9 spare bytes keep put's 8-byte window inside the buffer at the predicted end.
  const size_t capacity = static_cast<size_t>(outpred / 8 + 9);
  *out = static_cast<unsigned char*>(grow_plain(*out, capacity));
  std::memset(*out + old_size, 0, capacity - old_size);
  if (*bp) (*out)[old_size - 1] &= static_cast<unsigned char>((1u << *bp) - 1);  // bits past bp are ours
  bit_sink sink{*out, start_bit, capacity};

  // Writes the BFINAL bit, then BTYPE: 1 for fixed codes and 2 for dynamic.
  sink.put(final ? 1 : 0, 1);
  sink.put(btype == 1 ? 1 : 2, 2);

  if (btype == 2) {
    patch_distance_lengths(c.d_lengths);
    unsigned seq[286 + 30];
    size_t hlit, hdist;
    const size_t total = build_sequence(c.ll_lengths, c.d_lengths, seq, &hlit, &hdist);
    const int flags = fuse7_too ? (c.flags | header_fuse7) : c.flags;
    uint64_t cl_counts[19];
    unsigned cl_lengths[19], cl_codes[19];
    sequence_counts(seq, total, flags, cl_counts);
    length_limited_code_lengths(cl_counts, 19, 7, cl_lengths);
    const size_t hclen = hclen_count(cl_lengths);
    const unsigned* len_lengths = cl_lengths;
    for (int i = 0; i < 19; ++i) OPTIMAL_ASSERT(len_lengths[i] <= 25, "deflate");
    stream_codes(cl_lengths, 19, 7, cl_codes);
    // HLIT, HDIST and HCLEN are sent as offsets from their minimums of 257, 1 and 4.
    sink.put(hlit - 257, 5);
    sink.put(hdist - 1, 5);
    sink.put(hclen - 4, 4);
    // The code-length lengths go in precode_order at 3 bits each, followed by the run-coded
    // sequence with each symbol's extra bits.
    for (size_t k = 0; k < hclen; ++k) sink.put(cl_lengths[dfl::precode_order[k]], 3);
    rle_sequence(seq, total, flags, [&](unsigned sym, unsigned extra) {
      sink.put(cl_codes[sym], cl_lengths[sym]);
      sink.put(extra, dfl::precode_extra[sym]);
    });
  }

  unsigned ll_codes[288], d_codes[32];
  stream_codes(c.ll_lengths, 288, 15, ll_codes);
  stream_codes(c.d_lengths, 32, 15, d_codes);
  const unsigned* ll_lengths = c.ll_lengths;
  const unsigned* d_lengths = c.d_lengths;
  const uint16_t* litlens = store->litlens;
  const uint16_t* dists = store->dists;
  const uint64_t expected_data_size = block_length;
  uint64_t testlength = 0;
  for (size_t i = 0; i < store->size; ++i) {
    const unsigned litlen = litlens[i];
    const unsigned dist = dists[i];
    if (dist == 0) {
      OPTIMAL_ASSERT(litlen < 256, "deflate");
      OPTIMAL_ASSERT(ll_lengths[litlen] > 0, "deflate");
      // A literal must be a byte whose symbol has a code.
      sink.put(ll_codes[litlen], ll_lengths[litlen]);
      testlength += 1;
    } else {
      OPTIMAL_ASSERT(litlen >= 3 && litlen <= dfl::max_match, "deflate");
      const unsigned lslot = dfl::length_slot(litlen);
      const unsigned ls = dfl::first_length_symbol + lslot;
      const unsigned ds = dfl::distance_slot(dist);
      OPTIMAL_ASSERT(ll_lengths[ls] > 0, "deflate");
      OPTIMAL_ASSERT(d_lengths[ds], "deflate");
      // Code and extra bits together: at most 15 + 5 + 15 + 13 bits, within one put.
      uint64_t v = ll_codes[ls];
      unsigned nb = ll_lengths[ls];
      // The extra bits hold the offset from the slot's base length, and the distance extra bits
      // likewise hold dist minus its slot base.
      v |= uint64_t{litlen - dfl::length_base[lslot]} << nb;
      nb += dfl::length_extra[lslot];
      v |= uint64_t{d_codes[ds]} << nb;
      nb += d_lengths[ds];
      v |= uint64_t{dist - dfl::distance_base[ds]} << nb;
      nb += dfl::distance_extra[ds];
      sink.put(v, nb);
      testlength += litlen;
    }
  }
  // The written items must cover exactly block_length bytes.
  OPTIMAL_ASSERT(testlength == expected_data_size, "deflate");
  // Writes end-of-block symbol 256.
  sink.put(ll_codes[256], ll_lengths[256]);

  // Never past the prediction (the buffer was sized for it); exactly on it unless the last
  // refinement step rewrote the store after its lengths were fixed.
  OPTIMAL_ASSERT(sink.bitpos <= outpred, "deflate");
  *outsize = static_cast<size_t>((sink.bitpos + 7) / 8);
  *bp = static_cast<unsigned char>(sink.bitpos & 7);
  // With an even number of refinement steps, the refinement ends on a rebuild or stops unchanged,
  // so the written size must equal the prediction.
  if (tree_tries % 2 == 0) {
    OPTIMAL_ASSERT(outpred == *outsize * 8 + *bp - (*bp != 0) * 8, "deflate");
  }

  // With refinement steps, the store is emptied after writing.
  if (tree_tries != 0) store_clear(store);
  // Returns the prediction, not the number of bits written.
  return predicted;
}

}  // namespace optimal
