// Parsing of the stream deflater: the sliding window, hash chains over
// three-byte strings, the longest-match search and the greedy and lazy parsers.
#include <zlib.h>  // adler32 only

#include <algorithm>

#include "libs/data/deflate/stream/stream_internal.h"

namespace sdefl {
namespace detail {
namespace {

// Unaligned reads through memcpy in host byte order. The 16-bit loads are only compared for
// equality, so byte order does not affect them.
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Candidates farther back than this are not searched. With a 32768-byte window span the limit is
// 32768 - 262 = 32506.
inline uint32_t max_distance(const deflater_state* s) { return s->window_span - lookahead_reserve; }

// Enters pos in the hash chains; returns the previous head (0 = none).
inline uint32_t insert(deflater_state* s, uint32_t pos) {
  // The running hash must already hold the bytes at pos and pos + 1, from seed_hash or the
  // previous insert; this step mixes in pos + 2. The head is stored truncated to 16 bits, and a
  // returned 0 reads as "no candidate", so position 0 is never matched against.
  s->running_hash = ((s->running_hash << s->hash_shift) ^ s->window[pos + 2]) & s->hash_mask;
  uint16_t head = s->hash_heads[s->running_hash];
  s->chain_links[pos & s->window_mask] = head;
  s->hash_heads[s->running_hash] = static_cast<uint16_t>(pos);
  return head;
}

inline void seed_hash(deflater_state* s, uint32_t pos) {
  s->running_hash = ((static_cast<uint32_t>(s->window[pos]) << s->hash_shift) ^ s->window[pos + 1]) & s->hash_mask;
}

// Saturating subtraction of the slide distance from every position in a table.
void slide_table(uint16_t* table, uint32_t count, uint16_t span) {
  // Entries below the span drop to 0, which the chain walk treats as the end of a chain.
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t v = table[i];
    table[i] = static_cast<uint16_t>(v >= span ? v - span : 0);
  }
}

// Appends input after the lookahead until 262 bytes are ahead or the input runs out, sliding the
// upper half of the window down when scan_pos nears the end. It then enters the backlogged
// positions into the hash chains once three bytes follow them.
void fill_window(deflater_state* s) {
  z_stream* strm = s->strm;
  const uint32_t span = s->window_span;
  do {
    uint32_t free_bytes = s->window_bytes - s->lookahead - s->scan_pos;
    // With a span of 32768, the slide happens once scan_pos reaches 65274. All stored positions
    // drop by the span.
    if (s->scan_pos >= 2 * span - lookahead_reserve) {
      std::memcpy(s->window, s->window + span, span);
      s->match_pos -= span;  // modular: a stale position may wrap, distances stay right
      s->scan_pos -= span;
      s->block_origin -= static_cast<int32_t>(span);
      slide_table(s->hash_heads, s->hash_size, static_cast<uint16_t>(span));
      slide_table(s->chain_links, span, static_cast<uint16_t>(span));
      free_bytes += span;
    }
    if (strm->avail_in == 0) break;

    uint32_t n = std::min(strm->avail_in, free_bytes);
    uint8_t* dst = s->window + s->scan_pos + s->lookahead;
    std::memcpy(dst, strm->next_in, n);
    // Only the zlib wrapper (wrap 1) carries an Adler-32.
    if (s->wrap == 1) strm->adler = static_cast<uint32_t>(::adler32(strm->adler, dst, n));
    strm->next_in += n;
    strm->avail_in -= n;
    strm->total_in += n;
    s->lookahead += n;

    // Example: backlog 2 and lookahead 1 give 3. The position scan_pos - 2 is entered, then the
    // sum falls to 2 and the loop stops, leaving one position for a later fill.
    if (s->lookahead + s->insert_backlog >= min_match) {
      uint32_t p = s->scan_pos - s->insert_backlog;
      seed_hash(s, p);
      while (s->insert_backlog) {
        insert(s, p);
        p++;
        s->insert_backlog--;
        if (s->lookahead + s->insert_backlog < min_match) break;
      }
    }
  } while (s->lookahead < lookahead_reserve && strm->avail_in != 0);

  // The match loop reads up to max_match bytes past scan_pos whatever the
  // lookahead: keep those bytes initialised.
  const uint64_t end = static_cast<uint64_t>(s->scan_pos) + s->lookahead;
  // zeroed_until records how far past the data the zeroing has reached. It is capped at
  // window_bytes, after which no more zeroing is done.
  if (s->zeroed_until < s->window_bytes) {
    if (s->zeroed_until < end) {
      uint64_t n = std::min<uint64_t>(s->window_bytes - end, max_match);
      std::memset(s->window + end, 0, n);
      s->zeroed_until = end + n;
    } else if (s->zeroed_until < end + max_match) {
      uint64_t n = std::min<uint64_t>(end + max_match - s->zeroed_until, s->window_bytes - s->zeroed_until);
      std::memset(s->window + s->zeroed_until, 0, n);
      s->zeroed_until += n;
    }
  }
}

// Walks the chain from cur and keeps only matches longer than prior_match_length, recording the
// best start in match_pos. The chain budget is quartered when the prior match is already
// good_length long. The walk stops at nice_length, at max_match, at a position at or below the
// distance limit, or when the budget runs out.
uint32_t longest_match(deflater_state* s, uint32_t cur) {
  uint32_t chain = s->max_chain;
  uint32_t best = s->prior_match_length;
  if (s->prior_match_length >= s->good_length) chain >>= 2;
  uint32_t nice = std::min(s->nice_length, s->lookahead);
  const uint32_t limit = s->scan_pos > max_distance(s) ? s->scan_pos - max_distance(s) : 0;
  const uint8_t* window = s->window;
  const uint8_t* scan = window + s->scan_pos;
  const uint16_t* links = s->chain_links;
  const uint32_t mask = s->window_mask;
  const uint16_t scan_start = load16(scan);
  uint16_t scan_end = load16(scan + best - 1);

  do {
    const uint8_t* m = window + cur;
    // Most candidates fail at the current best length: test there first.
    if (load16(m + best - 1) != scan_end || load16(m) != scan_start) continue;
    // Eight bytes at a time from offset 2: 32 steps end exactly at offset 258.
    uint32_t len = 2;
    // The first two bytes already matched through scan_start, so comparing starts at offset 2.
    while (len < max_match) {
      uint64_t diff = load64(scan + len) ^ load64(m + len);
      if (diff) {
        // Assuming the lowest address lands in the low byte, ctz / 8 counts the equal bytes in
        // this word. For example, diff 0x0000000000FF0000 adds 16 >> 3 = 2.
        len += static_cast<uint32_t>(__builtin_ctzll(diff)) >> 3;
        break;
      }
      len += 8;
    }
    if (len > best) {
      s->match_pos = cur;
      best = len;
      if (len >= nice || len >= max_match) break;
      scan_end = load16(scan + best - 1);
    }
  } while ((cur = links[cur & mask]) > limit && --chain != 0);

  // Bytes past the lookahead are zero fill or stale data, so a match may not extend into them. For
  // example, a found length of 9 with a lookahead of 5 returns 5.
  return std::min(best, s->lookahead);
}

void flush_run_block(deflater_state* s, bool final, uint32_t* counter) {
  // After a slide block_origin can be negative, meaning the block's first bytes have left the
  // window. No bytes are passed then, but the length still spans the whole block.
  const uint8_t* bytes = s->block_origin >= 0 ? s->window + s->block_origin : nullptr;
  uint64_t length = static_cast<uint64_t>(static_cast<int64_t>(s->scan_pos) - s->block_origin);
  block_flush(s, bytes, length, final, counter);
  s->block_origin = static_cast<int32_t>(s->scan_pos);
  copy_out(s->strm);
}

int finish_run(deflater_state* s, int flush, uint32_t* counter) {
  // Up to two trailing positions lack three following bytes. They are kept in the backlog so that
  // fill_window enters them once more input arrives.
  s->insert_backlog = std::min<uint32_t>(s->scan_pos, min_match - 1);
  if (flush == Z_FINISH) {
    flush_run_block(s, true, counter);
    // A full output area may still hold back pending bytes, so the finish is reported only as
    // started.
    return s->strm->avail_out == 0 ? finish_started : finish_done;
  }
  if (s->symbol_count) {
    flush_run_block(s, false, counter);
    if (s->strm->avail_out == 0) return need_more;
  }
  return block_done;
}

// Levels 2 and 3: take every match found; short matches enter all their positions.
int parse_greedy(deflater_state* s, int flush, uint32_t* counter) {
  for (;;) {
    if (s->lookahead < lookahead_reserve) {
      fill_window(s);
      // Without a flush, parsing waits until 262 bytes are ahead. With a flush, it runs the
      // lookahead down to 0.
      if (s->lookahead < lookahead_reserve && flush == Z_NO_FLUSH) return need_more;
      if (s->lookahead == 0) break;
    }
    uint32_t head = 0;
    if (s->lookahead >= min_match) head = insert(s, s->scan_pos);
    // When there is no usable head, match_length stays 0 from the previous step.
    if (head != 0 && s->scan_pos - head <= max_distance(s)) s->match_length = longest_match(s, head);

    bool full;
    if (s->match_length >= min_match) {
      full = record_match(s, s->scan_pos - s->match_pos, s->match_length);
      s->lookahead -= s->match_length;
      // scan_pos itself is already entered. For a 4-byte match, the count drops to 3, positions
      // scan_pos+1 through scan_pos+3 are entered, and the final increment leaves scan_pos 4
      // further on with match_length 0.
      if (s->match_length <= s->max_lazy && s->lookahead >= min_match) {
        s->match_length--;
        do {
          s->scan_pos++;
          insert(s, s->scan_pos);
        } while (--s->match_length != 0);
        s->scan_pos++;
      } else {
        // Skipped positions never enter the chains. The hash is re-seeded from the bytes at the
        // new scan_pos.
        s->scan_pos += s->match_length;
        s->match_length = 0;
        seed_hash(s, s->scan_pos);
      }
    } else {
      full = record_literal(s, s->window[s->scan_pos]);
      s->lookahead--;
      s->scan_pos++;
    }
    if (full) {
      flush_run_block(s, false, counter);
      if (s->strm->avail_out == 0) return need_more;
    }
  }
  return finish_run(s, flush, counter);
}

// Levels 0, 1 and 4..9: a match is taken only if the next position has no longer one.
int parse_lazy(deflater_state* s, int flush, uint32_t* counter) {
  for (;;) {
    if (s->lookahead < lookahead_reserve) {
      fill_window(s);
      if (s->lookahead < lookahead_reserve && flush == Z_NO_FLUSH) return need_more;
      if (s->lookahead == 0) break;
    }
    uint32_t head = 0;
    if (s->lookahead >= min_match) head = insert(s, s->scan_pos);

    // The match found at the previous position becomes the prior one, and a fresh search runs
    // here.
    s->prior_match_length = s->match_length;
    s->prev_match_pos = s->match_pos;
    s->match_length = min_match - 1;
    if (head != 0 && s->prior_match_length < s->max_lazy && s->scan_pos - head <= max_distance(s)) {
      s->match_length = longest_match(s, head);
      if (s->strategy == Z_FILTERED && s->match_length <= 5) s->match_length = min_match - 1;
    }

    // The prior match began at scan_pos - 1, whose byte was already counted out of the lookahead.
    // For example, prior 5 at scan_pos 10 enters positions 11 to 13, leaving positions within
    // three bytes of the end out, and scan_pos ends at 14 = 9 + 5.
    if (s->prior_match_length >= min_match && s->match_length <= s->prior_match_length) {
      const uint32_t last = s->scan_pos + s->lookahead - min_match;
      const uint32_t prior = s->prior_match_length;
      bool full = record_match(s, s->scan_pos - 1 - s->prev_match_pos, prior);
      s->lookahead -= prior - 1;
      for (uint32_t i = 0; i < prior - 2; ++i) {
        if (++s->scan_pos <= last) insert(s, s->scan_pos);
      }
      // The deferred byte lies inside the taken match, so no literal is owed for it.
      s->literal_pending = 0;
      s->match_length = min_match - 1;
      s->scan_pos++;
      if (full) {
        flush_run_block(s, false, counter);
        if (s->strm->avail_out == 0) return need_more;
      }
    } else if (s->literal_pending) {
      // The deferred byte at scan_pos - 1 becomes a literal, and the current position is deferred
      // in turn.
      if (record_literal(s, s->window[s->scan_pos - 1])) flush_run_block(s, false, counter);
      s->scan_pos++;
      s->lookahead--;
      if (s->strm->avail_out == 0) return need_more;
    } else {
      // Nothing was deferred, so this position waits one step to see whether the next one matches
      // longer.
      s->literal_pending = 1;
      s->scan_pos++;
      s->lookahead--;
    }
  }
  // The last deferred byte is written before the block closes.
  if (s->literal_pending) {
    record_literal(s, s->window[s->scan_pos - 1]);
    s->literal_pending = 0;
  }
  return finish_run(s, flush, counter);
}

}  // namespace

int parse(deflater_state* s, int flush, uint32_t* counter) {
  // Levels 2 and 3 parse greedily; every other level parses lazily.
  if (s->level == 2 || s->level == 3) return parse_greedy(s, flush, counter);
  return parse_lazy(s, flush, counter);
}

}  // namespace detail
}  // namespace sdefl
