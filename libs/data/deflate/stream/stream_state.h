// Internal state of the stream deflater, shared by its interface, parser and
// block coder. Not for callers outside this folder.
#pragma once

#include <cstdint>
#include <cstring>

#include "libs/data/deflate/stream/stream_deflate.h"

namespace sdefl {
namespace detail {

constexpr uint32_t min_match = 3;
constexpr uint32_t max_match = 258;
constexpr uint32_t lookahead_reserve = max_match + min_match + 1;  // 262

constexpr int literal_codes = 286;
constexpr int distance_codes = 30;
constexpr int bitlen_codes = 19;
constexpr int heap_size = 2 * literal_codes + 1;  // 573
constexpr int max_bits = 15;
constexpr int end_block = 256;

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

struct code_tables {
  uint8_t length_code[256];     // by length - 3
  uint8_t base_length[29];      // first (length - 3) of each length code
  uint8_t dist_code[512];       // by distance - 1: direct below 256, else 256 + ((d - 1) >> 7)
  uint16_t base_dist[30];       // first (distance - 1) of each distance code
  tree_node fixed_lit[288];     // code (bit-reversed), length
  tree_node fixed_dist[30];
};
extern const code_tables tables;
inline constexpr uint8_t extra_lbits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint8_t extra_dbits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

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
  s->lit_tree[tables.length_code[lc] + end_block + 1].freq_or_code++;
  uint32_t d = distance - 1;
  s->dist_tree[d < 256 ? tables.dist_code[d] : tables.dist_code[256 + (d >> 7)]].freq_or_code++;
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
