// Blocks written by the block writer inflate with zlib to their input, at the predicted size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/match_finder.h"
#include "tests/support/test_support.h"

namespace {

using namespace optimal;
using tarno_test::bytes;

// A plain longest-match parse of d[start, end) in LZ77 form, with up to 32 KiB of history.
lz77_store lz77_parse(const bytes& d, size_t start, size_t end) {
  // The parse covers only [start, end), but the finder is first fed up to 32768 earlier bytes, so
  // matches may reach back into that history. For example, start 40000 begins the history at 7232
  // and skips 32768 bytes.
  lz77_store s;
  store_init(&s);
  match_finder f;
  match_finder_init(&f);
  const size_t from = start > 32768 ? start - 32768 : 0;
  f.position = d.data() + from;
  f.end = d.data() + end;
  match_finder_skip(&f, start - from);
  // find_matches fills this list with length and distance pairs; the parse takes the final pair
  // (list[n - 2], list[n - 1]) as the match to emit.
  uint16_t list[match_list_capacity];
  size_t p = start;
  while (p < end) {
    const size_t n = find_matches(&f, list);
    if (n) {
      const unsigned len = list[n - 2], dist = list[n - 1];
      store_append(static_cast<uint16_t>(len), static_cast<uint16_t>(dist), &s);
      // The finder is moved len - 1 more positions so that it stays level with p once the match
      // has been emitted.
      match_finder_skip(&f, len - 1);
      p += len;
    } else {
      // Distance 0 marks a literal item in the store.
      store_append(d[p], 0, &s);
      // Within the last two bytes the finder is stepped here explicitly, so that it keeps pace
      // with p.
      if (end - p <= 2) match_finder_skip(&f, 1);
      ++p;
    }
  }
  match_finder_free(&f);
  return s;
}

// btype is the deflate block type (1 fixed, 2 dynamic). The other three fields are passed straight
// to write_deflate_block. A nonzero tree_tries lets the writer take the store.
struct writer_params {
  int btype;
  unsigned tree_tries, full_cost, tree_search;
};

// Returns the count of bits in use. When bp is nonzero, the last byte is partial and only bp of
// its bits count. For example, outsize 2 and bp 3 give 16 + 3 - 8 = 11 bits, and bp 0 gives
// outsize * 8.
uint64_t bit_position(size_t outsize, unsigned char bp) { return uint64_t{outsize} * 8 + bp - (bp != 0) * 8; }

// Writes d as blocks cut at `cuts` and checks every block's size against its prediction.
bytes write_blocks(const bytes& d, const std::vector<size_t>& cuts, const writer_params& w) {
  // A one-byte heap buffer with outsize 0: the writer appends to it, and it is released with
  // std::free at the end.
  unsigned char* out = static_cast<unsigned char*>(std::malloc(1));
  size_t outsize = 0;
  unsigned char bp = 0;
  // The bounds are 0, the cuts and the size. For example, size 65536 with cuts {20000} gives
  // blocks [0, 20000) and [20000, 65536). Empty input still gets one empty block, so the stream
  // has a final block.
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(d.size());
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    lz77_store s = lz77_parse(d, bounds[b], bounds[b + 1]);
    const uint64_t before = bit_position(outsize, bp);
    // Only the last block is marked final. The block's start offset and the whole buffer are
    // passed, so the writer can look back into earlier data.
    const uint64_t predicted =
        write_deflate_block(w.btype, b + 2 == bounds.size(), &s, bounds[b + 1] - bounds[b], &bp, &out, &outsize,
                            w.tree_search, d.data(), bounds[b], w.tree_tries, w.full_cost);
    const uint64_t written = bit_position(outsize, bp) - before;
    // The prediction must match the written bits exactly for fixed blocks, for even tree_tries and
    // for full_cost. In the other cases it is only an upper bound.
    if (w.btype == 1 || w.tree_tries % 2 == 0 || w.full_cost) {
      EXPECT_EQ(written, predicted) << "block " << b;
    } else {
      EXPECT_LE(written, predicted) << "block " << b;
    }
    if (w.tree_tries) {
      EXPECT_EQ(s.litlens, nullptr);  // the writer took the store
      EXPECT_EQ(s.size, 0u);
    }
    store_free(&s);
  }
  bytes result(out, out + outsize);
  std::free(out);
  return result;
}

// Ten writer settings: one fixed-block setting and nine dynamic ones, mixing tree tries, full cost
// and tree search.
const writer_params all_params[] = {
    {1, 0, 0, 0}, {2, 0, 0, 0}, {2, 0, 0, 1}, {2, 1, 0, 1}, {2, 2, 0, 1},
    {2, 1001, 0, 1}, {2, 1001, 1, 1}, {2, 2, 1, 2}, {2, 1, 0, 2}, {2, 1001, 0, 2},
};

void round_trip(const bytes& d, const std::vector<size_t>& cuts, const writer_params& w) {
  SCOPED_TRACE(testing::Message() << "btype " << w.btype << " tries " << w.tree_tries << " full "
                                  << w.full_cost << " search " << w.tree_search << " size " << d.size());
  const bytes z = write_blocks(d, cuts, w);
  bytes back;
  ASSERT_TRUE(tarno_test::zlib_inflate_raw(z.data(), z.size(), back));
  ASSERT_EQ(back.size(), d.size());
  EXPECT_TRUE(back == d);
}

TEST(OptimalBlockWriter, RoundTripTable) {
  bytes runs = tarno_test::run_bytes(45000, 'r');
  bytes txt = tarno_test::text_bytes(20000);
  runs.insert(runs.end(), txt.begin(), txt.end());
  runs.insert(runs.end(), 100, 0);
  struct input {
    const char* name;
    bytes data;
    std::vector<size_t> cuts;
  };
  // The cuts force edge blocks. "long runs" (65100 bytes) is cut inside the 'r' run and one byte
  // after it. "text" gets a one-byte first block and a 13-byte block at 70000.
  std::vector<input> inputs = {
      {"empty", {}, {}},
      {"one byte", {'x'}, {}},
      {"tiny", {'a', 'b', 'c', 'a', 'b', 'c', 'a'}, {}},
      {"incompressible", tarno_test::random_bytes(65536, 3), {20000}},
      {"short run", tarno_test::run_bytes(100, 7), {}},
      {"long runs", runs, {30000, 45001}},
      {"text", tarno_test::text_bytes(200000), {1, 70000, 70013}},
  };
  bytes idat = tarno_test::png_idat_inflated(tarno_test::fixture("png/pil_transparent.png"));
  ASSERT_FALSE(idat.empty());
  // Real filtered image rows are cut at a third, giving two blocks of different character.
  inputs.push_back({"filtered rows", idat, {idat.size() / 3}});
  for (const input& in : inputs) {
    SCOPED_TRACE(in.name);
    for (const writer_params& w : all_params) round_trip(in.data, in.cuts, w);
  }
}

TEST(OptimalBlockWriter, SeveralMebibytes) {
  // 2 MiB of text, 1 MiB of random bytes and 1 MiB of 0xAB. The cut at 3 MiB falls exactly where
  // the random part ends and the run begins. The second call writes all 4 MiB as one block.
  bytes big = tarno_test::text_bytes(2 << 20);
  bytes rnd = tarno_test::random_bytes(1 << 20, 5);
  big.insert(big.end(), rnd.begin(), rnd.end());
  big.insert(big.end(), 1 << 20, 0xAB);
  round_trip(big, {3 << 20}, {2, 1001, 1, 1});
  round_trip(big, {}, {2, 2, 0, 2});
}

TEST(OptimalBlockWriter, ManySmallVariedBlocks) {
  // Many alphabets and skews, so that every header option and shaping gets chosen somewhere.
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    // Sizes run from 337 to 4740 bytes. Odd seeds use values from 0 and even seeds values from
    // 100, so the letters move within the alphabet.
    bytes r = tarno_test::random_bytes(300 + seed * 37, seed);
    const unsigned letters = 2 + seed % 60;
    for (size_t i = 0; i < r.size(); ++i) {
      unsigned v = r[i] % letters;
      // Squaring modulo the alphabet size concentrates the values on the quadratic residues.
      if (seed % 3 == 0) v = v * v % letters;  // skewed
      r[i] = static_cast<unsigned char>((seed % 2 ? 0 : 100) + v);
    }
    for (const writer_params& w : {writer_params{2, 1001, 1, 2}, writer_params{2, 0, 0, 2},
                                   writer_params{2, 1001, 0, 1}}) {
      round_trip(r, {r.size() / 2}, w);
    }
  }
}

TEST(OptimalBlockWriter, FixedCostToTheBit) {
  lz77_store s;
  store_init(&s);
  // The items are literal 'a', literal 200 and a length-3 match at distance 2, which rebuilds
  // "a\xC8a" from the first two bytes.
  const bytes d = {'a', 200, 'a', 200, 'a'};
  store_append('a', 0, &s);
  store_append(200, 0, &s);
  store_append(3, 2, &s);
  EXPECT_EQ(store_cost_fixed(s.litlens, s.dists, s.size), 8.0 * 3 + 10 + 1 + 4);
  // Fixed-code total for these items: 3 header bits, then 8 + 4 + 5 + 8 for (115, 1000), 7 + 5 for
  // (3, 1), and 7 for end-of-block, which makes 47 bits.
  const uint16_t ll[] = {115, 3};
  const uint16_t dd[] = {1000, 1};
  // 115 is symbol 280 (8-bit code) with 4 extra bits; 1000 has 8 extra bits.
  EXPECT_EQ(store_cost_fixed(ll, dd, 2), 8.0 * 2 + 10 + (5 + 4 + 8) + 4);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  write_deflate_block(1, 1, &s, d.size(), &bp, &out, &outsize, 0, d.data(), 0, 0, 0);
  // Under the fixed code, 3 header bits, 8 for 'a', 9 for 200, 7 + 5 for the match and 7 for
  // end-of-block add up to 39 bits.
  EXPECT_EQ(bit_position(outsize, bp), 39u);
  bytes back;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(out, outsize, back));
  EXPECT_TRUE(back == d);
  std::free(out);
  store_free(&s);
  // Priced with these arguments, an empty item range costs 10 bits.
  EXPECT_EQ(store_cost_dynamic(s.litlens, s.dists, 0, 0, 1, 0, 0), 10.0);
}

TEST(OptimalBlockWriter, HeaderSizes) {
  unsigned ll[288], d[32];
  // The 14 in the expected size covers HLIT, HDIST and HCLEN (5 + 5 + 4 bits), and each
  // code-length length sent takes 3 bits.
  fixed_code_lengths(ll, d);
  // Every length sent as itself: 150 eights, 112 nines, 24 sevens, 30 fives under code-length
  // lengths 1, 2, 3, 3, and ten code-length lengths sent.
  EXPECT_EQ(header_size(ll, d, 0), 14u + 3 * 10 + 150 * 1 + 112 * 2 + 24 * 3 + 30 * 3);
  // Richer option sets never cost more than the plain one they include.
  const bytes t = tarno_test::text_bytes(50000);
  lz77_store s = lz77_parse(t, 0, t.size());
  uint64_t llc[288], dc[32];
  // Item counts of the whole text, cut to deflate's 15-bit limit on both alphabets.
  store_histogram(s.litlens, s.dists, 0, s.size, llc, dc, 0);
  length_limited_code_lengths(llc, 288, 15, ll);
  length_limited_code_lengths(dc, 32, 15, d);
  int f0, f1, f2;
  // header_cost returns its cost and writes the chosen run-length flags for option sets 0, 1 and
  // 2.
  const uint64_t h0 = header_cost(ll, d, 0, &f0);
  const uint64_t h1 = header_cost(ll, d, 1, &f1);
  const uint64_t h2 = header_cost(ll, d, 2, &f2);
  EXPECT_EQ(f0, header_use16 | header_use17 | header_use18);
  EXPECT_LE(h1, h0);
  EXPECT_LE(h2, h1);
  // The estimate for the richest set agrees with the exact header size under the flags it chose.
  EXPECT_EQ(h2, header_size(ll, d, f2));
  store_free(&s);
}

TEST(OptimalBlockWriter, DistancePatching) {
  unsigned d[32] = {0};
  // In every case below, the result holds at least two distance lengths of 1. Missing ones are
  // added at code 0 first, then at code 1.
  patch_distance_lengths(d);
  EXPECT_EQ(d[0], 1u);
  EXPECT_EQ(d[1], 1u);
  unsigned e[32] = {0};
  e[0] = 1;
  patch_distance_lengths(e);
  EXPECT_EQ(e[1], 1u);
  unsigned g[32] = {0};
  g[7] = 1;
  patch_distance_lengths(g);
  EXPECT_EQ(g[0], 1u);
  EXPECT_EQ(g[1], 0u);

  // A block without matches sends two distance lengths: HDIST 1.
  const bytes lit = {'h', 'e', 'l', 'o', ' ', 'w', 'r', 'd'};
  lz77_store s;
  store_init(&s);
  for (unsigned char c : lit) store_append(c, 0, &s);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  write_deflate_block(2, 1, &s, lit.size(), &bp, &out, &outsize, 1, lit.data(), 0, 0, 0);
  // Deflate packs from the low bit. Bits 0-2 are BFINAL and BTYPE (1 + 2 * 2 = 5), bits 3-7 are
  // HLIT, and bits 8-12 are HDIST, the count of distance codes minus one.
  const unsigned bits = out[0] | out[1] << 8 | out[2] << 16;
  EXPECT_EQ(bits & 7, 5u);               // final, dynamic
  EXPECT_EQ((bits >> 8) & 31, 1u);       // HDIST
  bytes back;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(out, outsize, back));
  EXPECT_TRUE(back == lit);
  std::free(out);
  store_free(&s);
}

TEST(OptimalBlockWriter, ShortMatchesBecomeCheaperLiterals) {
  // 'a', 'b', 'c' are frequent (short codes); a single far (3, D) match of "abc" costs more
  // than the three literals, so refinement rewrites it.
  bytes d;
  lz77_store s;
  store_init(&s);
  for (int i = 0; i < 3000; ++i) {
    const unsigned char c = "abc"[i % 3];
    d.push_back(c);
    store_append(c, 0, &s);
  }
  for (int i = 0; i < 200; ++i) {
    d.push_back(static_cast<unsigned char>('A' + i % 26));
    store_append(d.back(), 0, &s);
  }
  d.insert(d.end(), {'a', 'b', 'c'});
  // d now has 3203 bytes, so distance 3200 points back to the "abc" at position 0.
  store_append(3, static_cast<uint16_t>(d.size() - 3), &s);
  // Separate copies are needed because a writer with tree tries takes its store.
  lz77_store copy, once;
  store_init(&copy);
  store_init(&once);
  store_copy(&s, &copy);
  store_copy(&s, &once);

  uint64_t predicted = 0;
  // Writes one final dynamic block and checks it with zlib. It saves the writer's prediction in
  // predicted and returns the bits written.
  auto written_bits = [&](lz77_store* st, unsigned tries) {
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    predicted = write_deflate_block(2, 1, st, d.size(), &bp, &out, &outsize, 1, d.data(), 0, tries, 0);
    bytes back;
    EXPECT_TRUE(tarno_test::zlib_inflate_raw(out, outsize, back));
    EXPECT_TRUE(back == d);
    std::free(out);
    return bit_position(outsize, bp);
  };
  const uint64_t plain = written_bits(&s, 0);
  const uint64_t plain_predicted = predicted;
  const uint64_t refined = written_bits(&copy, 2);
  EXPECT_LT(refined, plain);
  // One step rewrites the match but keeps the codes built before it: same prediction as
  // without refinement, fewer bits written.
  const uint64_t rewritten_once = written_bits(&once, 1);
  EXPECT_EQ(predicted, plain_predicted);
  EXPECT_LT(rewritten_once, plain);
  store_free(&s);
}

TEST(OptimalBlockWriter, AppendsInsideAPartialByte) {
  // Existing output with 3 used bits: the block continues in the same byte and keeps them.
  const bytes d = tarno_test::text_bytes(5000);
  lz77_store s = lz77_parse(d, 0, d.size());
  unsigned char* out = static_cast<unsigned char*>(std::malloc(2));
  out[0] = 0x5A;
  // Together with byte 0, bp 3 puts 11 bits of earlier output in front of the block.
  out[1] = 0xFD;  // low 3 bits used (101); the rest is not ours to trust
  size_t outsize = 2;
  unsigned char bp = 3;
  write_deflate_block(2, 1, &s, d.size(), &bp, &out, &outsize, 1, d.data(), 0, 1001, 1);
  EXPECT_EQ(out[0], 0x5A);
  // The three low bits of byte 1 (binary 101) survive, while the writer replaces the bits above
  // them.
  EXPECT_EQ(out[1] & 7, 5);
  // Strip the 11 foreign bits and inflate the rest.
  const uint64_t end_bit = bit_position(outsize, bp);
  // Each bit is moved down by 11 and the result is rounded up to whole bytes. For example, end_bit
  // 4011 leaves 4000 bits in 500 bytes.
  bytes shifted((end_bit - 11 + 7) / 8, 0);
  for (size_t bit = 11; bit < end_bit; ++bit) {
    if (out[bit / 8] >> (bit % 8) & 1) shifted[(bit - 11) / 8] |= static_cast<unsigned char>(1u << ((bit - 11) % 8));
  }
  bytes back;
  EXPECT_TRUE(tarno_test::zlib_inflate_raw(shifted.data(), shifted.size(), back));
  EXPECT_TRUE(back == d);
  std::free(out);
}

}  // namespace

namespace {

// The items cover 2 of the block's 3 bytes, so the writer's length check stops the process.
TEST(OptimalBlockWriterDeathTest, ItemsMustCoverTheBlock) {
  const bytes d = {'a', 'b', 'c'};
  lz77_store s;
  store_init(&s);
  store_append('a', 0, &s);
  store_append('b', 0, &s);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char bp = 0;
  EXPECT_DEATH(write_deflate_block(2, 1, &s, d.size(), &bp, &out, &outsize, 1, d.data(), 0, 0, 0),
               "testlength == expected_data_size.*deflate");
  std::free(out);
  store_free(&s);
}

}  // namespace
