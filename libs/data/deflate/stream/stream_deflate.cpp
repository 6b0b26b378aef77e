// Stream interface of the stream deflater: init, the per-call state machine of
// deflate / deflate_measure, reset, tuning, bounds, state copies and release.
#include <algorithm>
#include <cstdlib>

#include "libs/data/deflate/stream/stream_internal.h"

namespace sdefl {
namespace {

using namespace detail;

// Search parameters deflateReset copies into the state for a level; deflateTune can override them.
struct level_row {
  uint16_t good_length, max_lazy, nice_length, max_chain;
};
// Levels 0 and 1 search as hard as 8 and 9; level 0 then stores its blocks.
constexpr level_row level_table[10] = {
    {16, 258, 258, 2048}, {16, 258, 258, 4096}, {4, 5, 16, 8},      {4, 6, 32, 32},       {4, 4, 16, 16},
    {8, 16, 32, 32},      {8, 16, 128, 128},    {8, 32, 128, 256}, {32, 258, 258, 2048}, {32, 258, 258, 4096},
};

// items * size is computed in size_t, so on 64-bit targets the product is not cut to 32 bits.
void* default_alloc(void*, uint32_t items, uint32_t size) {
  return std::malloc(static_cast<size_t>(items) * size);
}
void default_free(void*, void* p) { std::free(p); }

// deflateEnd refuses a state whose status is none of these three.
bool valid_status(int32_t st) { return st == status_initial || st == status_busy || st == status_finished; }

// Frees each buffer that exists and nulls it, so a partly allocated state can be released and a
// second release frees nothing.
void release_buffers(z_stream* strm, deflater_state* s) {
  if (s->pending_area) strm->zfree(strm->opaque, s->pending_area);
  if (s->hash_heads) strm->zfree(strm->opaque, s->hash_heads);
  if (s->chain_links) strm->zfree(strm->opaque, s->chain_links);
  if (s->window) strm->zfree(strm->opaque, s->window);
  s->pending_area = nullptr;
  s->hash_heads = s->chain_links = nullptr;
  s->window = nullptr;
}

// The four buffers of a state, sized from its geometry; false if any failed.
bool allocate_buffers(z_stream* strm, deflater_state* s) {
  // The window holds two spans of bytes; chain links and hash heads are 16-bit entries. Nothing is
  // freed here on failure: the caller's deflateEnd does that.
  s->window = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->window_span, 2));
  s->chain_links = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->window_span, 2));
  s->hash_heads = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->hash_size, 2));
  s->pending_area = static_cast<uint8_t*>(strm->zalloc(strm->opaque, static_cast<uint32_t>(s->pending_area_size), 1));
  return s->window && s->chain_links && s->hash_heads && s->pending_area;
}

void place_symbols(deflater_state* s) {
  // The symbol arrays live inside the pending area at symbol_offset: symbol_capacity 16-bit
  // distances, then as many length bytes. Must rerun whenever pending_area changes, as in
  // deflateCopy.
  const uint64_t off = symbol_offset(s->window_span, s->symbol_capacity);
  s->symbol_distances = reinterpret_cast<uint16_t*>(s->pending_area + off);
  s->symbol_lengths = s->pending_area + off + 2ull * s->symbol_capacity;
}

// Orders flush values by strength: Z_NO_FLUSH 0, Z_BLOCK 1, Z_PARTIAL_FLUSH 2, Z_SYNC_FLUSH 4,
// Z_FULL_FLUSH 6, Z_FINISH 8; -1 ranks -2, below all.
inline int rank(int flush) { return flush * 2 - (flush > 4 ? 9 : 0); }

int deflate_run(z_stream* strm, int flush, bool measure) {
  if (!strm || !strm->state || flush < Z_NO_FLUSH || flush > Z_BLOCK) return Z_STREAM_ERROR;
  deflater_state* s = strm->state;
  if (!strm->next_out || (!strm->next_in && strm->avail_in != 0) ||
      (s->status == status_finished && flush != Z_FINISH)) {
    strm->msg = "stream error";
    return Z_STREAM_ERROR;
  }
  if (strm->avail_out == 0) {
    strm->msg = "buffer error";
    return Z_BUF_ERROR;
  }
  // The previous call's flush feeds the no-progress check below.
  const int old_flush = s->previous_flush;
  s->previous_flush = flush;

  if (s->status == status_initial) {
    // zlib header: CMF from the method and window size, FLEVEL from the level, then FCHECK makes
    // the 16-bit value a multiple of 31. Window 15 at level 6 gives 0x7880, remainder 3, so 28 is
    // added for 0x789C.
    uint32_t header = (Z_DEFLATED + ((s->window_bits - 8) << 4)) << 8;
    uint32_t level_flags;
    if (s->strategy >= Z_HUFFMAN_ONLY || s->level < 2) {
      level_flags = 0;
    } else if (s->level < 6) {
      level_flags = 1;
    } else if (s->level == 6) {
      level_flags = 2;
    } else {
      level_flags = 3;
    }
    header |= level_flags << 6;
    // A header already divisible by 31 gets 31 added, which keeps it divisible.
    header += 31 - (header % 31);
    put_byte(s, static_cast<uint8_t>(header >> 8));
    put_byte(s, static_cast<uint8_t>(header));
    s->status = status_busy;
    // Adler-32 starts at 1.
    strm->adler = 1;
  }

  // Earlier pending output goes first. A full output buffer ends the call, and previous_flush -1
  // keeps the next call from being refused as making no progress.
  if (s->pending_count != 0) {
    copy_out(strm);
    if (strm->avail_out == 0) {
      s->previous_flush = -1;
      return Z_OK;
    }
  } else if (strm->avail_in == 0 && rank(flush) <= rank(old_flush) && flush != Z_FINISH) {
    // No input and a flush no stronger than the last call's cannot produce anything: two
    // Z_SYNC_FLUSH calls in a row without input give rank 4 ≤ 4.
    strm->msg = "buffer error";
    return Z_BUF_ERROR;
  }

  // Input given after the end of the stream cannot be taken.
  if (s->status == status_finished && strm->avail_in != 0) {
    strm->msg = "buffer error";
    return Z_BUF_ERROR;
  }

  // Parse when there is input, buffered lookahead or a flush still to honour.
  if (strm->avail_in != 0 || s->lookahead != 0 || (flush != Z_NO_FLUSH && s->status != status_finished)) {
    // Measuring hands total_out to block_flush as the counter its byte counts go into.
    const int result = parse(s, flush, measure ? &strm->total_out : nullptr);
    if (result == finish_started || result == finish_done) s->status = status_finished;
    // Both results return Z_OK; with the output full, the next call is again exempt from the
    // no-progress check.
    if (result == need_more || result == finish_started) {
      if (strm->avail_out == 0) s->previous_flush = -1;
      return Z_OK;
    }
    if (result == block_done) {
      // After a block ends for a flush, its marker follows: Z_PARTIAL_FLUSH sends an empty fixed
      // block, Z_BLOCK nothing, any other an empty stored block.
      if (flush == Z_PARTIAL_FLUSH) {
        partial_flush_marker(s);
      } else if (flush != Z_BLOCK) {
        stored_marker(s);
        if (flush == Z_FULL_FLUSH) {
          // Z_FULL_FLUSH empties the hash heads so no later match reaches back before this point;
          // with no lookahead left, positions restart from 0 too.
          std::memset(s->hash_heads, 0, static_cast<size_t>(s->hash_size) * 2);
          if (s->lookahead == 0) {
            s->scan_pos = 0;
            s->block_origin = 0;
            s->insert_backlog = 0;
          }
        }
      }
      copy_out(strm);
      if (strm->avail_out == 0) {
        s->previous_flush = -1;
        return Z_OK;
      }
    }
  }

  // Only Z_FINISH reaches the trailer; raw streams and ones whose trailer is already written end
  // here.
  if (flush != Z_FINISH) return Z_OK;
  if (s->wrap <= 0) return Z_STREAM_END;

  const uint32_t adler = strm->adler;
  // Adler-32 trailer, most significant byte first.
  put_byte(s, static_cast<uint8_t>(adler >> 24));
  put_byte(s, static_cast<uint8_t>(adler >> 16));
  put_byte(s, static_cast<uint8_t>(adler >> 8));
  put_byte(s, static_cast<uint8_t>(adler));
  copy_out(strm);
  // A negative wrap marks the trailer as written, so later Z_FINISH calls return Z_STREAM_END at
  // once; deflateReset flips it back.
  s->wrap = -s->wrap;
  // Z_OK while trailer bytes are still pending for a later call.
  return s->pending_count != 0 ? Z_OK : Z_STREAM_END;
}

}  // namespace

int deflateInit2_(z_stream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
  // Only the first character of version is checked; stream_size must match this build's z_stream.
  if (!version || version[0] != '1' || stream_size != static_cast<int>(sizeof(z_stream))) return Z_VERSION_ERROR;
  if (!strm) return Z_STREAM_ERROR;
  strm->msg = nullptr;
  if (!strm->zalloc) {
    strm->zalloc = default_alloc;
    strm->opaque = nullptr;
  }
  if (!strm->zfree) strm->zfree = default_free;
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  int wrap = 1;
  // Negative windowBits selects a raw stream: no header or trailer.
  if (windowBits < 0) {
    wrap = 0;
    windowBits = -windowBits;
  }
  if (memLevel < 1 || memLevel > 9 || method != Z_DEFLATED || windowBits < 8 || windowBits > 15 || level < 0 ||
      level > 9 || strategy < 0 || strategy > Z_FIXED) {
    return Z_STREAM_ERROR;
  }
  // The zlib header then declares a 9-bit window, as it is built from window_bits.
  if (windowBits == 8) windowBits = 9;

  auto* s = static_cast<deflater_state*>(strm->zalloc(strm->opaque, 1, sizeof(deflater_state)));
  if (!s) return Z_MEM_ERROR;
  // Zeroed, so every buffer pointer starts null and deflateEnd frees only what was allocated.
  std::memset(static_cast<void*>(s), 0, sizeof(deflater_state));
  strm->state = s;
  s->strm = strm;
  s->status = status_initial;
  s->wrap = wrap;
  s->window_bits = static_cast<uint32_t>(windowBits);
  // Window 15 gives a span of 32768 and mask 32767.
  s->window_span = 1u << windowBits;
  s->window_mask = s->window_span - 1;
  // memLevel 8 gives 15 hash bits and 32768 heads; hash_shift is hash_bits / min_match rounded up.
  s->hash_bits = static_cast<uint32_t>(memLevel) + 7;
  s->hash_size = 1u << s->hash_bits;
  s->hash_mask = s->hash_size - 1;
  s->hash_shift = (s->hash_bits + min_match - 1) / min_match;
  // memLevel 8 gives room for 16384 symbols per block.
  s->symbol_capacity = 1u << (memLevel + 6);
  s->pending_area_size = pending_area_bytes(s->window_span, s->symbol_capacity);
  s->zeroed_until = 0;
  if (!allocate_buffers(strm, s)) {
    // deflateEnd then frees the buffers that were allocated and the state itself.
    s->status = status_finished;
    strm->msg = "insufficient memory";
    deflateEnd(strm);
    return Z_MEM_ERROR;
  }
  s->level = level;
  s->strategy = strategy;
  // Points the symbol arrays into the new pending area; deflateReset sets the rest.
  place_symbols(s);
  return deflateReset(strm);
}

int deflate(z_stream* strm, int flush) { return deflate_run(strm, flush, false); }

int deflate_measure(z_stream* strm, int flush) { return deflate_run(strm, flush, true); }

int deflateReset(z_stream* strm) {
  if (!strm || !strm->state || !strm->zalloc || !strm->zfree) return Z_STREAM_ERROR;
  deflater_state* s = strm->state;
  strm->total_in = strm->total_out = 0;
  strm->msg = nullptr;
  strm->data_type = 2;
  s->pending_count = 0;
  s->pending_next = s->pending_area;
  // A finished wrapped stream had wrap negated by deflate_run; making it positive again writes
  // header and trailer anew.
  if (s->wrap < 0) s->wrap = -s->wrap;
  // Raw streams have no header to write, so they start busy.
  s->status = s->wrap ? status_initial : status_busy;
  strm->adler = 1;
  s->previous_flush = Z_NO_FLUSH;
  block_init(s);

  s->window_bytes = 2 * s->window_span;
  // Clearing the hash heads drops every reference to earlier data.
  std::memset(s->hash_heads, 0, static_cast<size_t>(s->hash_size) * 2);
  // Reset also undoes any deflateTune.
  const level_row& row = level_table[s->level];
  s->good_length = row.good_length;
  s->max_lazy = row.max_lazy;
  s->nice_length = row.nice_length;
  s->max_chain = row.max_chain;
  s->scan_pos = 0;
  s->block_origin = 0;
  s->lookahead = 0;
  s->insert_backlog = 0;
  s->running_hash = 0;
  s->literal_pending = 0;
  s->match_length = s->prior_match_length = min_match - 1;
  return Z_OK;
}

int deflateTune(z_stream* strm, int good_length, int max_lazy, int nice_length, int max_chain) {
  if (!strm || !strm->state) return Z_STREAM_ERROR;
  deflater_state* s = strm->state;
  // Values are stored as given, with no range check.
  s->good_length = static_cast<uint32_t>(good_length);
  s->max_lazy = static_cast<uint32_t>(max_lazy);
  s->nice_length = static_cast<uint32_t>(nice_length);
  s->max_chain = static_cast<uint32_t>(max_chain);
  return Z_OK;
}

uint32_t deflateBound(z_stream* strm, uint32_t sourceLen) {
  const uint32_t n = sourceLen;
  // The data plus an eighth and a sixty-fourth, each rounded up, plus 5: for 1000 bytes 1000 + 125
  // + 16 + 5 = 1146.
  const uint32_t base = n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5;
  // Without a state the wrapper is taken as 6 bytes.
  if (!strm || !strm->state) return base + 6;
  const deflater_state* s = strm->state;
  uint32_t wrapper;
  if (s->wrap == 0) {
    wrapper = 0;
  } else if (s->wrap == 1) {
    // 2 header bytes and the 4-byte Adler-32, plus 4 more once scan_pos is nonzero.
    wrapper = 6 + (s->scan_pos ? 4 : 0);
  } else {
    // A negative wrap, a stream whose trailer is written, still counts 6.
    wrapper = 6;
  }
  // A tighter bound for window and hash both 15 bits: 65536 bytes give 65536 + 16 + 4 + 0 + 7 plus
  // the wrapper.
  if (s->window_bits == 15 && s->hash_bits == 15) return n + (n >> 12) + (n >> 14) + (n >> 25) + 7 + wrapper;
  return base + wrapper;
}

int deflateCopy(z_stream* dest, z_stream* source, int alloc) {
  if (!source || !dest || !source->state || dest == source) return Z_STREAM_ERROR;
  deflater_state* ss = source->state;
  deflater_state* ds;
  if (alloc) {
    *dest = *source;
    // Cleared until the new state exists, so a failed allocation leaves dest without one.
    dest->state = nullptr;
    ds = static_cast<deflater_state*>(dest->zalloc(dest->opaque, 1, sizeof(deflater_state)));
    if (!ds) return Z_MEM_ERROR;
    std::memcpy(static_cast<void*>(ds), ss, sizeof(deflater_state));
    ds->strm = dest;
    dest->state = ds;
    // Source's buffer pointers are nulled before allocating, so after a failure deflateEnd(dest)
    // frees only dest's buffers, never source's.
    ds->window = nullptr;
    ds->chain_links = ds->hash_heads = nullptr;
    ds->pending_area = nullptr;
    if (!allocate_buffers(dest, ds)) {
      deflateEnd(dest);
      return Z_MEM_ERROR;
    }
  } else {
    ds = dest->state;
    // Copying into buffers of another size would run past them.
    if (!ds || ds->window_bits != ss->window_bits || ds->hash_bits != ss->hash_bits ||
        ds->symbol_capacity != ss->symbol_capacity || !ds->window || !ds->pending_area) {
      return Z_STREAM_ERROR;
    }
    // dest's own buffers are set aside, the record and state overwritten from source, and the
    // buffers put back.
    uint8_t* window = ds->window;
    uint16_t* chain_links = ds->chain_links;
    uint16_t* hash_heads = ds->hash_heads;
    uint8_t* pending_area = ds->pending_area;
    *dest = *source;
    dest->state = ds;
    std::memcpy(static_cast<void*>(ds), ss, sizeof(deflater_state));
    ds->strm = dest;
    ds->window = window;
    ds->chain_links = chain_links;
    ds->hash_heads = hash_heads;
    ds->pending_area = pending_area;
  }
  // Window bytes at or past zeroed_until are never read before being written,
  // so only the part below it needs copying; likewise the chain links.
  const uint64_t window_used = std::min<uint64_t>(ss->zeroed_until, 2ull * ss->window_span);
  std::memcpy(ds->window, ss->window, window_used);
  // Chain links cover at most one span of 16-bit entries.
  std::memcpy(ds->chain_links, ss->chain_links, std::min<uint64_t>(window_used, ss->window_span) * 2);
  std::memcpy(ds->hash_heads, ss->hash_heads, static_cast<size_t>(ss->hash_size) * 2);
  // pending_next keeps the same offset into dest's own pending area; the pending bytes themselves
  // are not copied.
  ds->pending_next = ds->pending_area + (ss->pending_next - ss->pending_area);
  // Re-points the symbol arrays from source's pending area into dest's.
  place_symbols(ds);
  return Z_OK;
}

int deflateEnd(z_stream* strm) {
  if (!strm || !strm->state) return Z_STREAM_ERROR;
  deflater_state* s = strm->state;
  const int32_t status = s->status;
  // A state with an unknown status is left alone.
  if (!valid_status(status)) return Z_STREAM_ERROR;
  release_buffers(strm, s);
  strm->zfree(strm->opaque, s);
  strm->state = nullptr;
  // A raw stream starts busy, so freeing one before its Z_FINISH completes also gives
  // Z_DATA_ERROR.
  return status == status_busy ? Z_DATA_ERROR : Z_OK;
}

}  // namespace sdefl
