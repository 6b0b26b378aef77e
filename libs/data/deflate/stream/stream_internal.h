// Internal state of the stream deflater, shared by its interface, parser and
// block coder. Not for callers outside this folder.
#pragma once

#include <cstdint>
#include <cstring>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/stream/stream_deflate.h"

namespace sdefl {
namespace detail {

constexpr uint32_t min_match = dfl::min_match;
constexpr uint32_t max_match = dfl::max_match;
constexpr uint32_t lookahead_reserve = max_match + min_match + 1;  // 262

constexpr int literal_codes = dfl::sent_litlen_symbols;
constexpr int distance_codes = dfl::sent_distance_symbols;
constexpr int bitlen_codes = dfl::precode_symbols;
constexpr int heap_size = 2 * literal_codes + 1;  // 573
constexpr int max_bits = dfl::max_code_length;
constexpr int end_block = dfl::end_of_block;

enum stream_status : int32_t { status_initial = 42, status_busy = 113, status_finished = 666 };
enum parse_result : int { need_more = 0, block_done = 1, finish_started = 2, finish_done = 3 };

// One node of a code tree: frequency (later the code) and parent (later the length).
struct tree_node {
  uint16_t freq_or_code;
  uint16_t parent_or_length;
};

}  // namespace detail

struct deflater_state {
  z_stream* strm;
  int32_t status;

  // Pending output and symbol buffer share one allocation.
  uint8_t* pending_area;
  uint64_t pending_area_size;
  uint8_t* pending_next;
  uint32_t pending_count;

  int32_t wrap;
  int32_t previous_flush;

  uint32_t window_bits, window_span, window_mask;
  uint8_t* window;
  uint32_t window_bytes;
  uint16_t* chain_links;
  uint16_t* hash_heads;
  uint32_t running_hash, hash_size, hash_bits, hash_mask, hash_shift;

  int32_t block_origin;
  uint32_t match_length, prior_match_length;
  uint32_t match_pos, prev_match_pos;
  int32_t literal_pending;
  uint32_t scan_pos;
  uint32_t lookahead;
  uint32_t insert_backlog;

  int32_t level, strategy;
  uint32_t good_length, max_lazy, nice_length, max_chain;

  // Code construction.
  detail::tree_node lit_tree[detail::heap_size];
  detail::tree_node dist_tree[2 * detail::distance_codes + 1];
  detail::tree_node bl_tree[2 * detail::bitlen_codes + 1];
  int lit_max_code, dist_max_code, bl_max_code;
  int heap[detail::heap_size];
  int heap_len, heap_max;
  uint8_t depth[detail::heap_size];
  uint16_t bl_count[detail::max_bits + 1];

  uint32_t symbol_capacity;
  uint32_t symbol_count;
  uint16_t* symbol_distances;
  uint8_t* symbol_lengths;
  uint64_t dynamic_bits, fixed_bits;

  uint64_t bit_buffer;
  int32_t bit_count;

  uint64_t zeroed_until;
};

namespace detail {

// Byte offset of the symbol buffer in pending_area. The pending output below it
// must hold the largest block the coder can write (a stored block of almost the
// whole window, or symbol_capacity symbols of up to 48 bits each plus the code
// header), so coding a block never overwrites symbols it has yet to read.
inline uint64_t symbol_offset(uint32_t window_span, uint32_t symbol_capacity) {
  uint64_t coded = 6ull * symbol_capacity + 1024;
  uint64_t stored = 2ull * window_span + 64;
  return coded > stored ? coded : stored;
}
inline uint64_t pending_area_bytes(uint32_t window_span, uint32_t symbol_capacity) {
  return symbol_offset(window_span, symbol_capacity) + 3ull * symbol_capacity;
}

// The fixed code as trees: code (bit-reversed), length.
struct fixed_trees {
  tree_node lit[dfl::litlen_symbols];
  tree_node dist[distance_codes];
};
extern const fixed_trees fixed_code_trees;

inline bool record_literal(deflater_state* s, uint8_t c) {
  s->symbol_distances[s->symbol_count] = 0;
  s->symbol_lengths[s->symbol_count] = c;
  s->symbol_count++;
  s->lit_tree[c].freq_or_code++;
  return s->symbol_count == s->symbol_capacity - 1;
}

inline bool record_match(deflater_state* s, uint32_t distance, uint32_t length) {
  uint32_t lc = length - min_match;
  s->symbol_distances[s->symbol_count] = static_cast<uint16_t>(distance);
  s->symbol_lengths[s->symbol_count] = static_cast<uint8_t>(lc);
  s->symbol_count++;
  s->lit_tree[dfl::length_symbol(length)].freq_or_code++;
  s->dist_tree[dfl::distance_slot(distance)].freq_or_code++;
  return s->symbol_count == s->symbol_capacity - 1;
}

// Block coder (stream_block.cpp).
void block_init(deflater_state* s);           // at reset: trees attached, bits emptied, stats cleared
void block_flush(deflater_state* s, const uint8_t* bytes, uint64_t stored_length, bool final,
                 uint32_t* counter);
void stored_marker(deflater_state* s);        // empty non-final stored block
void partial_flush_marker(deflater_state* s); // empty non-final fixed block
void bits_flush(deflater_state* s);           // whole bytes of the bit buffer to pending output
bool record_symbol(deflater_state* s, uint32_t distance, uint32_t length_or_literal);
void put_byte(deflater_state* s, uint8_t b);
void copy_out(z_stream* strm);                // bit buffer bytes, then pending output to next_out

// Parser (stream_parse.cpp).
int parse(deflater_state* s, int flush, uint32_t* counter);

}  // namespace detail
}  // namespace sdefl
