// The level compressor's record, level table and one-shot compress entry points.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>

#include "libs/data/deflate/level/level_internal.h"

namespace levelc {

namespace {

struct level_row {
  int level;
  parse_fn parser;
  uint32_t good_enough_length;
  uint32_t search_depth_limit;
  uint32_t passes;
};

// passes is nonzero only for near-optimal rows; it is stored only when the compressor gets a
// bt_area.
const level_row level_table[] = {
    {0, level_greedy_parse, 1, 1, 0},          {1, level_greedy_parse, 8, 2, 0},
    {2, level_greedy_parse, 10, 6, 0},         {3, level_greedy_parse, 14, 12, 0},
    {4, level_greedy_parse, 24, 24, 0},        {5, level_lazy_parse, 30, 20, 0},
    {6, level_lazy_parse, 65, 40, 0},          {7, level_lazy_parse, 130, 100, 0},
    {8, level_near_optimal_parse, 20, 10, 2},  {9, level_near_optimal_parse, 50, 30, 2},
    {10, level_near_optimal_parse, 50, 30, 4}, {11, level_near_optimal_parse, 80, 60, 4},
    {12, level_near_optimal_parse, 133, 100, 4}, {13, level_near_optimal_parse, 166, 133, 6},
    {77, literal_only_parse, 0, 0, 0},         {80, level_near_optimal_parse, 13, 8, 2},
    {88, level_near_optimal_parse, 26, 16, 2}, {89, level_near_optimal_parse, 34, 28, 2},
};

// Rounds up to a multiple of 16, e.g. 17 gives 32.
constexpr size_t align_up16(size_t v) { return (v + 15) & ~size_t(15); }

}  // namespace

level_compressor* alloc_level_compressor(int level) {
  const level_row* row = nullptr;
  for (const level_row& r : level_table)
    if (r.level == level) row = &r;
  if (!row) return nullptr;

  // Greedy and lazy levels get the smaller hc_area; the near-optimal and literal-only levels get
  // bt_area.
  const bool small = row->parser == level_greedy_parse || row->parser == level_lazy_parse;
  const size_t head = align_up16(sizeof(level_compressor));
  const size_t total = head + (small ? sizeof(hc_area) : sizeof(bt_area));
  // 23 spare bytes: the first 16-byte boundary at least 8 bytes in, with the raw pointer just below.
  void* raw = std::malloc(total + 23);
  if (!raw) return nullptr;
  // Example: raw at 0x1001 gives at = 0x1010 with the raw pointer at 0x1008; the worst case sits
  // 23 bytes in.
  uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + 8 + 15) & ~uintptr_t(15);
  std::memcpy(reinterpret_cast<void*>(at - 8), &raw, sizeof raw);
  level_compressor* c = new (reinterpret_cast<void*>(at)) level_compressor;
  c->raw = raw;
  uint8_t* area = reinterpret_cast<uint8_t*>(at) + head;
  c->hc = small ? new (area) hc_area : nullptr;
  c->bt = small ? nullptr : new (area) bt_area;
  // The window slide lowers every link, also those no position has set yet: give them a value.
  if (c->hc) std::fill(std::begin(c->hc->next_links), std::end(c->hc->next_links), empty_pos);
  // The binary-tree finder uses twice as many links as the window, filled the same way.
  if (c->bt) std::fill(std::begin(c->bt->child_links), std::end(c->bt->child_links), empty_pos);

  c->parse_function = row->parser;
  c->good_enough_length = row->good_enough_length;
  c->search_depth_limit = row->search_depth_limit;
  if (c->bt) c->bt->optimisation_passes = row->passes;
  c->level = level;

  // Each compressor keeps its own copy of the fixed code, so write_block can use it like the
  // dynamic one.
  huffman_codes& fixed = c->static_codes;
  for (unsigned i = 0; i < litlen_syms; ++i) {
    fixed.litlen_codewords[i] = dfl::fixed_code.litlen_code[i];
    fixed.litlen_lens[i] = dfl::fixed_code.litlen_length[i];
  }
  for (unsigned i = 0; i < offset_syms; ++i) {
    fixed.offset_codewords[i] = dfl::fixed_code.distance_code[i];
    fixed.offset_lens[i] = uint8_t(dfl::fixed_distance_length);
  }
  return c;
}

void free_level_compressor(level_compressor* c) {
  if (!c) return;
  void* raw;
  // The raw pointer is read from 8 bytes below c, so c must come from alloc_level_compressor.
  std::memcpy(&raw, reinterpret_cast<uint8_t*>(c) - 8, sizeof raw);
  std::free(raw);
}

int level_compressor_level(const level_compressor* c) { return c->level; }

size_t level_deflate_bound(const level_compressor*, size_t in_size) {
  if (in_size > SIZE_MAX / 2) return SIZE_MAX;  // no wrap-around to a small bound
  // 5 bytes per started 10000-byte piece plus 9, e.g. 25000 bytes give 25000 + 15 + 9 = 25024, and
  // 0 bytes give 14.
  size_t pieces = in_size == 0 ? 1 : (in_size + 9999) / 10000;
  return in_size + 5 * pieces + 9;
}

size_t level_zlib_bound(const level_compressor* c, size_t in_size) {
  size_t b = level_deflate_bound(c, in_size);
  // Six more bytes hold the 2-byte zlib header and the 4-byte Adler-32; SIZE_MAX passes through
  // unchanged.
  return b == SIZE_MAX ? b : b + 6;
}

size_t level_deflate_compress(level_compressor* c, const void* in, size_t in_size, void* out, size_t out_avail) {
  // stream_start reserves an 8-byte margin, so smaller areas are refused outright.
  if (out_avail <= 7) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint8_t* dst = static_cast<uint8_t*>(out);
  // Inputs of 16 bytes or more go to the level's parser; shorter ones become one final stored
  // block.
  if (in_size >= 16) return c->parse_function(c, src, in_size, dst, out_avail);
  out_stream s;
  stream_start(s, dst, out_avail);
  write_stored_block(s, src, in_size, true);
  return stream_finish(s);
}

size_t level_zlib_compress(level_compressor* c, const void* in, size_t in_size, void* out, size_t out_avail) {
  // Two header bytes and four checksum bytes are kept out of the deflate area.
  if (out_avail <= 6) return 0;
  uint8_t* dst = static_cast<uint8_t*>(out);
  // 0x78 is the deflate method with a 32 KiB window; each flag byte is a level hint chosen so that
  // 0x78 * 256 + flag divides by 31, e.g. 0x789C = 30876 = 31 * 996.
  dst[0] = 0x78;
  dst[1] = c->level < 2 ? 0x01 : c->level < 6 ? 0x5E : c->level < 8 ? 0x9C : 0xDA;
  size_t n = level_deflate_compress(c, in, in_size, dst + 2, out_avail - 6);
  if (n == 0) return 0;
  // The checksum of no bytes is the starting value 1.
  uint32_t adler = level_adler32(1, in_size ? in : "", in_size);
  // The Adler-32 follows the deflate data, most significant byte first.
  dst[2 + n] = uint8_t(adler >> 24);
  dst[3 + n] = uint8_t(adler >> 16);
  dst[4 + n] = uint8_t(adler >> 8);
  dst[5 + n] = uint8_t(adler);
  return n + 6;
}

}  // namespace levelc
