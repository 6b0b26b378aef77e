// Internals of the level compressor shared by its parsers, block writer and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libs/data/deflate/common/deflate_format.h"
#include "libs/data/deflate/level/level_compressor.h"

namespace levelc {

constexpr unsigned litlen_syms = dfl::litlen_symbols;
constexpr unsigned offset_syms = dfl::distance_symbols;
constexpr unsigned precode_syms = dfl::precode_symbols;
constexpr unsigned max_litlen_len = 14;  // one below the format's limit
constexpr unsigned max_offset_len = dfl::max_code_length;
constexpr unsigned max_precode_len = dfl::max_precode_length;

constexpr unsigned min_match = dfl::min_match;
constexpr unsigned max_match = dfl::max_match;
constexpr size_t max_block_length = 300000;
constexpr size_t min_block_length = 10000;
constexpr uint32_t window_size = dfl::window_size;
constexpr int16_t empty_pos = -32768;

constexpr size_t max_sequences = max_block_length / 3 + 1;
constexpr size_t cache_limit = 5 * max_block_length;
// One position's matches and tail plus a long-match skip of tails, with slack.
constexpr size_t cache_entries = cache_limit + 256 + 257 + 16;
constexpr size_t path_nodes = max_block_length + 258;

struct huffman_codes {
  uint32_t litlen_codewords[litlen_syms];
  uint32_t offset_codewords[offset_syms];
  uint8_t litlen_lens[litlen_syms];
  uint8_t offset_lens[offset_syms];
};

struct block_end_stats {
  uint32_t recent_observations[10];
  uint32_t recent_observation_count;
  uint32_t observations[10];
  uint32_t total_observation_count;
};

struct lz_sequence {
  uint32_t litrun_and_length;  // length << 23 | literal run
  uint16_t offset;
  uint8_t offset_slot;
  uint8_t length_slot;
};

struct precode_area {
  uint32_t clc_freqs[precode_syms];
  uint8_t clc_lens[precode_syms];
  uint32_t clc_codewords[precode_syms];
  uint32_t clc_items[litlen_syms + offset_syms];
  unsigned litlen_count, offset_count, sent_clc_length_count, item_count;
};

struct hc_area {
  int16_t hash3_heads[1 << 15];
  int16_t hash4_heads[1 << 16];
  int16_t next_links[window_size];
  lz_sequence sequences[max_sequences + 8];
};

struct cache_entry {
  uint16_t length;
  uint16_t offset;
};

struct path_node {
  uint32_t remaining_cost;
  uint32_t item;  // offset << 9 | length; length 1 is a literal with its byte in the offset field
};

struct bt_area {
  int16_t hash3_pairs[1 << 16][2];
  int16_t hash4_heads[1 << 16];
  int16_t child_links[2 * window_size];
  lz_sequence single_sequence[1];  // the literal-only parser's one entry
  uint32_t literal_costs[256];
  uint32_t length_costs[max_match + 1];
  uint32_t offset_slot_costs[30];
  uint32_t optimisation_passes;
  path_node nodes[path_nodes];
  cache_entry cache[cache_entries];
};

struct level_compressor;
using parse_fn = size_t (*)(level_compressor*, const uint8_t*, size_t, uint8_t*, size_t);

struct alignas(16) level_compressor {
  parse_fn parse_function;
  uint32_t litlen_freqs[litlen_syms];
  uint32_t offset_freqs[offset_syms];
  huffman_codes dynamic_codes;
  huffman_codes static_codes;
  block_end_stats split_stats;
  uint32_t good_enough_length;
  uint32_t search_depth_limit;
  int32_t level;
  precode_area precode;
  // Kept hashes of the next position (both finders).
  uint32_t next_hash3, next_hash4;
  hc_area* hc;  // levels 0..7
  bt_area* bt;  // every other level
  void* raw;    // what the allocator returned
};

// Output bit stream with its 8-byte margin.
struct out_stream {
  uint64_t bit_buffer;
  unsigned bit_count;
  uint8_t* begin;
  uint8_t* next;
  uint8_t* end;
};

inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t load_le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

inline void stream_start(out_stream& s, uint8_t* out, size_t out_avail) {
  s.bit_buffer = 0;
  s.bit_count = 0;
  s.begin = s.next = out;
  s.end = out + out_avail - 8;
}
inline void add_bits(out_stream& s, uint64_t bits, unsigned count) {
  s.bit_buffer |= bits << s.bit_count;
  s.bit_count += count;
}
inline void flush_bits(out_stream& s) {
  store_le64(s.next, s.bit_buffer);
  unsigned bytes = s.bit_count >> 3;
  s.bit_buffer = bytes == 8 ? 0 : s.bit_buffer >> (bytes * 8);
  size_t room = size_t(s.end - s.next);
  s.next += bytes < room ? bytes : room;
  s.bit_count &= 7;
}
size_t stream_finish(out_stream& s);

void write_stored_block(out_stream& s, const uint8_t* bytes, size_t length, bool final_block);
// Code lengths (and bit-reversed codewords when codewords is not null) for n symbols limited to max_len bits.
void make_code(unsigned n, unsigned max_len, const uint32_t* freqs, uint8_t* lens, uint32_t* codewords);
void make_codes(const uint32_t* litlen_freqs, const uint32_t* offset_freqs, huffman_codes& codes);

// Writes one block from the compressor's frequencies. With sequences the symbols come from that
// list; otherwise from the optimum items of the near-optimal parser's nodes.
void write_block(level_compressor* c, out_stream& s, const uint8_t* block, size_t length, bool final_block,
                 const lz_sequence* sequences);

bool block_end_check(block_end_stats& stats, uint32_t block_length);

size_t level_greedy_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail);
size_t level_lazy_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail);
size_t level_near_optimal_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail);
size_t literal_only_parse(level_compressor* c, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_avail);

}  // namespace levelc
