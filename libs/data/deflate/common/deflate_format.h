// The deflate format's constants (RFC 1951), once for every engine: the alphabets, the length
// and distance codes with their extra bits, the code-length code's order, the fixed code, and
// the symbol helpers built on them. Everything here is computed at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dfl {

inline constexpr unsigned min_match = 3;
inline constexpr unsigned max_match = 258;
inline constexpr uint32_t window_size = 32768;

inline constexpr unsigned end_of_block = 256;
inline constexpr unsigned first_length_symbol = 257;
inline constexpr unsigned litlen_symbols = 288;       // 286 can be sent; the fixed code has 288
inline constexpr unsigned sent_litlen_symbols = 286;
inline constexpr unsigned distance_symbols = 32;      // 30 can be sent; the fixed code has 32
inline constexpr unsigned sent_distance_symbols = 30;
inline constexpr unsigned precode_symbols = 19;
inline constexpr unsigned length_slots = 29;
inline constexpr unsigned distance_slots = 30;
inline constexpr unsigned max_code_length = 15;
inline constexpr unsigned max_precode_length = 7;

// Length slot s is symbol 257 + s; it covers base .. base + 2^extra - 1 (258 has a slot of its own).
inline constexpr uint16_t length_base[length_slots] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                       15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t length_extra[length_slots] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t distance_base[distance_slots] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t distance_extra[distance_slots] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic header sends the code-length code's lengths, and the extra bits
// of its repeat symbols 16 (previous length 3..6 times), 17 (3..10 zeros) and 18 (11..138 zeros).
inline constexpr uint8_t precode_order[precode_symbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
inline constexpr uint8_t precode_extra[precode_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 2, 3, 7};

namespace detail {

constexpr std::array<uint8_t, max_match + 1> make_length_slots() {
  std::array<uint8_t, max_match + 1> t{};
  unsigned slot = 0;
  for (unsigned len = min_match; len <= max_match; ++len) {
    while (slot + 1 < length_slots && length_base[slot + 1] <= len) ++slot;
    t[len] = static_cast<uint8_t>(slot);
  }
  return t;
}

// Indexed by distance - 1: directly below 256, else at 256 + ((distance - 1) >> 7); every slot
// from 16 on starts at a multiple of 128 past 1, so the coarse half is exact.
constexpr std::array<uint8_t, 512> make_distance_slots() {
  std::array<uint8_t, 512> t{};
  for (unsigned slot = 0; slot < distance_slots; ++slot) {
    const unsigned first = distance_base[slot], last = first + (1u << distance_extra[slot]) - 1;
    for (unsigned d = first; d <= last && d <= window_size; ++d) {
      const unsigned i = d - 1;
      t[i < 256 ? i : 256 + (i >> 7)] = static_cast<uint8_t>(slot);
    }
  }
  return t;
}

constexpr std::array<uint8_t, window_size + 1> make_direct_distance_slots() {
  std::array<uint8_t, window_size + 1> t{};
  for (unsigned slot = 0; slot < distance_slots; ++slot) {
    const unsigned first = distance_base[slot], last = first + (1u << distance_extra[slot]) - 1;
    for (unsigned d = first; d <= last && d <= window_size; ++d) t[d] = static_cast<uint8_t>(slot);
  }
  return t;
}

}  // namespace detail

// Length slot (0..28) by match length 3..258 (entries 0..2 are 0).
inline constexpr std::array<uint8_t, max_match + 1> length_slot_table = detail::make_length_slots();
inline constexpr std::array<uint8_t, 512> distance_slot_table = detail::make_distance_slots();

constexpr unsigned length_slot(unsigned length) { return length_slot_table[length]; }
constexpr unsigned length_symbol(unsigned length) { return first_length_symbol + length_slot_table[length]; }
// Distance slot (0..29) of a distance 1..32768.
constexpr unsigned distance_slot(unsigned distance) {
  const unsigned i = distance - 1;
  return distance_slot_table[i < 256 ? i : 256 + (i >> 7)];
}
// The same by one lookup in a 32 KiB table (entry 0 is 0), for the innermost loops of a parser.
inline constexpr std::array<uint8_t, window_size + 1> distance_slot_direct_table = detail::make_direct_distance_slots();
constexpr unsigned distance_slot_direct(unsigned distance) { return distance_slot_direct_table[distance]; }

// Extra-bit counts of a match length and of a distance.
constexpr unsigned length_extra_bits(unsigned length) { return length_extra[length_slot_table[length]]; }
constexpr unsigned distance_extra_bits(unsigned distance) { return distance_extra[distance_slot(distance)]; }

// Extra-bit count of a literal/length symbol: 0 for literals, the end of block and symbols past 285.
constexpr unsigned length_symbol_extra(unsigned symbol) {
  return symbol > end_of_block && symbol < first_length_symbol + length_slots ? length_extra[symbol - first_length_symbol]
                                                                              : 0;
}

// The fixed code's lengths.
constexpr unsigned fixed_litlen_length(unsigned symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr unsigned fixed_distance_length = 5;

// The low `length` bits of code in reverse order: Huffman codes go out most significant bit first.
constexpr uint32_t reverse_bits(uint32_t code, unsigned length) {
  uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// The first canonical code of each length 1..max_length, from the count of codes of each length
// (count[0] is not read). next[0] is set to 0.
template <typename Count>
constexpr void first_codes(const Count* count, unsigned max_length, uint32_t* next) {
  uint32_t code = 0;
  next[0] = 0;
  for (unsigned bits = 1; bits <= max_length; ++bits) {
    code = (code + (bits > 1 ? uint32_t(count[bits - 1]) : 0u)) << 1;
    next[bits] = code;
  }
}

// The fixed code in stream order (codes bit-reversed), for engines that write fixed blocks.
struct fixed_code_table {
  uint16_t litlen_code[litlen_symbols];
  uint8_t litlen_length[litlen_symbols];
  uint16_t distance_code[distance_symbols];
};

namespace detail {

constexpr fixed_code_table make_fixed_code() {
  fixed_code_table t{};
  unsigned count[max_code_length + 1] = {};
  for (unsigned s = 0; s < litlen_symbols; ++s) {
    t.litlen_length[s] = static_cast<uint8_t>(fixed_litlen_length(s));
    ++count[t.litlen_length[s]];
  }
  uint32_t next[max_code_length + 1] = {};
  first_codes(count, max_code_length, next);
  for (unsigned s = 0; s < litlen_symbols; ++s) {
    t.litlen_code[s] = static_cast<uint16_t>(reverse_bits(next[t.litlen_length[s]]++, t.litlen_length[s]));
  }
  for (unsigned s = 0; s < distance_symbols; ++s) {
    t.distance_code[s] = static_cast<uint16_t>(reverse_bits(s, fixed_distance_length));
  }
  return t;
}

}  // namespace detail

inline constexpr fixed_code_table fixed_code = detail::make_fixed_code();

}  // namespace dfl
