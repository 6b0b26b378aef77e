// The shared deflate tables against the format's own rules: every length and distance falls in
// exactly one slot whose base and extra bits reach it, and the fixed code is the canonical one.
#include "libs/data/deflate/common/deflate_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace {

TEST(DeflateFormat, EveryLengthHasTheSlotThatReachesIt) {
  for (unsigned len = dfl::min_match; len <= dfl::max_match; ++len) {
    const unsigned s = dfl::length_slot(len);
    ASSERT_LT(s, dfl::length_slots) << len;
    EXPECT_GE(len, dfl::length_base[s]) << len;
    EXPECT_LT(len - dfl::length_base[s], 1u << dfl::length_extra[s]) << len;
    EXPECT_EQ(dfl::length_symbol(len), 257 + s);
    EXPECT_EQ(dfl::length_symbol_extra(257 + s), dfl::length_extra[s]);
  }
  // 258 has a slot of its own with no extra bits; 257 stays in slot 27.
  EXPECT_EQ(dfl::length_slot(258), 28u);
  EXPECT_EQ(dfl::length_slot(257), 27u);
  EXPECT_EQ(dfl::length_symbol_extra(256), 0u);
  EXPECT_EQ(dfl::length_symbol_extra(65), 0u);
  EXPECT_EQ(dfl::length_symbol_extra(286), 0u);
}

TEST(DeflateFormat, EveryDistanceHasTheSlotThatReachesIt) {
  unsigned expected = 0;
  for (unsigned d = 1; d <= dfl::window_size; ++d) {
    if (expected + 1 < dfl::distance_slots && d == dfl::distance_base[expected + 1]) ++expected;
    ASSERT_EQ(dfl::distance_slot(d), expected) << d;
    ASSERT_EQ(dfl::distance_slot_direct(d), expected) << d;
    ASSERT_LT(d - dfl::distance_base[expected], 1u << dfl::distance_extra[expected]) << d;
  }
  EXPECT_EQ(expected, 29u);
  // The slots tile 1..32768 without a gap.
  for (unsigned s = 0; s + 1 < dfl::distance_slots; ++s)
    EXPECT_EQ(dfl::distance_base[s] + (1u << dfl::distance_extra[s]), dfl::distance_base[s + 1]) << s;
  EXPECT_EQ(dfl::distance_base[29] + (1u << dfl::distance_extra[29]) - 1, dfl::window_size);
}

// The boundaries of the length and distance tables, written out as the format lists them.
TEST(DeflateFormat, LengthSymbolsAtEveryBoundary) {
  struct row {
    unsigned len, sym, bits, value;
  };
  const row rows[] = {{3, 257, 0, 0},   {10, 264, 0, 0},  {11, 265, 1, 0},  {12, 265, 1, 1},  {13, 266, 1, 0},
                      {18, 268, 1, 1},  {19, 269, 2, 0},  {22, 269, 2, 3},  {34, 272, 2, 3},  {35, 273, 3, 0},
                      {66, 276, 3, 7},  {67, 277, 4, 0},  {114, 279, 4, 15}, {115, 280, 4, 0}, {130, 280, 4, 15},
                      {131, 281, 5, 0}, {227, 284, 5, 0}, {257, 284, 5, 30}, {258, 285, 0, 0}};
  for (const row& r : rows) {
    EXPECT_EQ(dfl::length_symbol(r.len), r.sym) << r.len;
    EXPECT_EQ(dfl::length_extra_bits(r.len), r.bits) << r.len;
    EXPECT_EQ(r.len - dfl::length_base[dfl::length_slot(r.len)], r.value) << r.len;
    EXPECT_EQ(dfl::length_symbol_extra(r.sym), r.bits) << r.len;
  }
}

TEST(DeflateFormat, DistanceSymbolsAtEveryBoundary) {
  // RFC 1951's distance table.
  const unsigned base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                             193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  for (unsigned s = 0; s < 30; ++s) {
    const unsigned bits = s < 4 ? 0 : s / 2 - 1;
    const unsigned last = base[s] + (1u << bits) - 1;
    for (unsigned d : {base[s], last}) {
      EXPECT_EQ(dfl::distance_slot(d), s) << d;
      EXPECT_EQ(dfl::distance_extra_bits(d), bits) << d;
      EXPECT_EQ(d - dfl::distance_base[dfl::distance_slot(d)], d - base[s]) << d;
    }
    EXPECT_EQ(dfl::distance_extra[s], bits);
  }
  EXPECT_EQ(dfl::distance_slot(32768), 29u);
  EXPECT_EQ(dfl::distance_extra_bits(32768), 13u);
  EXPECT_EQ(32768 - dfl::distance_base[29], 8191u);
}

TEST(DeflateFormat, BitHelpers) {
  EXPECT_EQ(dfl::reverse_bits(0b1, 1), 0b1u);
  EXPECT_EQ(dfl::reverse_bits(0b110, 3), 0b011u);
  EXPECT_EQ(dfl::reverse_bits(0b1000000, 7), 0b0000001u);
  EXPECT_EQ(dfl::reverse_bits(0x7FFF, 15), 0x7FFFu);
  // The format's own example: lengths 3 3 3 3 3 2 4 4 give codes 010 011 100 101 110 00 1110 1111.
  const unsigned lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  unsigned count[5] = {};
  for (unsigned l : lengths) ++count[l];
  uint32_t next[5];
  dfl::first_codes(count, 4, next);
  const uint32_t want[8] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next[lengths[i]]++, want[i]) << i;
}

// A fixed block written from the shared table, read back by zlib.
TEST(DeflateFormat, FixedCodeDecodesWithZlib) {
  uint64_t bits = 0;
  unsigned count = 0;
  std::vector<unsigned char> out;
  auto put = [&](uint32_t v, unsigned n) {
    bits |= uint64_t(v) << count;
    count += n;
    while (count >= 8) {
      out.push_back(static_cast<unsigned char>(bits));
      bits >>= 8;
      count -= 8;
    }
  };
  auto put_symbol = [&](unsigned s) { put(dfl::fixed_code.litlen_code[s], dfl::fixed_code.litlen_length[s]); };
  put(1 | (1 << 1), 3);  // final, fixed
  const std::vector<unsigned char> text = {'a', 'b', 'c', 0, 143, 144, 255};
  for (unsigned char c : text) put_symbol(c);
  // One match of each length slot's base and of each distance slot that the output reaches.
  std::vector<unsigned char> expect = text;
  for (unsigned s = 0; s < dfl::length_slots; ++s) {
    const unsigned len = dfl::length_base[s];
    const unsigned dist = 1 + s % 5;
    put_symbol(dfl::length_symbol(len));
    put(0, dfl::length_extra[s]);
    const unsigned ds = dfl::distance_slot(dist);
    put(dfl::fixed_code.distance_code[ds], dfl::fixed_distance_length);
    put(dist - dfl::distance_base[ds], dfl::distance_extra[ds]);
    for (unsigned k = 0; k < len; ++k) expect.push_back(expect[expect.size() - dist]);
  }
  put_symbol(dfl::end_of_block);
  put(0, 7);
  std::vector<unsigned char> back(expect.size() + 16);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = out.data();
  z.avail_in = uInt(out.size());
  z.next_out = back.data();
  z.avail_out = uInt(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(back, expect);
}

}  // namespace
