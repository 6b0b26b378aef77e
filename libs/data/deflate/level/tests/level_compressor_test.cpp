/*
 * Tests the level compressor through its public entry points and checks its output by inflating it
 * with zlib. Every level round-trips a spread of inputs in raw and wrapped form. Matches must
 * reach offset 32767 but never 32768. Further tests cover the exact bytes of tiny inputs and the
 * zlib header for each level, failure when the output area is too small, stored blocks split at
 * 65535, block-end cuts, block_end_check on its own, and the length limits and completeness of
 * make_code.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/level/level_internal.h"
#include "tests/support/test_support.h"

using namespace levelc;
using tarno_test::bytes;

namespace {

// These levels are tested everywhere; LevelTableAndBounds shows that neighbouring values are
// rejected.
const int all_levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

struct compressor_ptr {
  level_compressor* c;
  // Frees the compressor on scope exit; free_level_compressor also accepts the null that a bad
  // level returns.
  explicit compressor_ptr(int level) : c(alloc_level_compressor(level)) {}
  ~compressor_ptr() { free_level_compressor(c); }
};

// Compresses into a heap area of exactly out_avail bytes, so any write past it is caught by ASan.
bytes compress(level_compressor* c, const bytes& in, bool zlib, size_t out_avail) {
  // The input is copied to an area of exactly its size, and an empty input still gets one byte.
  std::unique_ptr<unsigned char[]> src(new unsigned char[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(src.get(), in.data(), in.size());
  std::unique_ptr<unsigned char[]> out(new unsigned char[out_avail]);
  size_t n = zlib ? level_zlib_compress(c, src.get(), in.size(), out.get(), out_avail)
                  : level_deflate_compress(c, src.get(), in.size(), out.get(), out_avail);
  // A result of 0 means the output did not fit, which gives an empty vector.
  return bytes(out.get(), out.get() + n);
}

bytes compress(level_compressor* c, const bytes& in, bool zlib = false) {
  size_t bound = zlib ? level_zlib_bound(c, in.size()) : level_deflate_bound(c, in.size());
  return compress(c, in, zlib, bound);
}

// Block types of a raw deflate stream in order, found by stepping zlib's inflate block by block.
std::vector<int> block_types(const bytes& stream) {
  std::vector<int> types;
  z_stream z{};
  // A negative window bits value of 15 makes zlib read a raw deflate stream.
  if (inflateInit2(&z, -15) != Z_OK) return types;
  std::vector<unsigned char> sink(1 << 20);
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = unsigned(stream.size());
  auto header_bits = [&]() {
    // data_type & 7 is the number of unused bits in the last consumed byte, so the next header
    // starts in that byte's top bits and continues into next_in[0]. BTYPE is header bits 1 and 2.
    unsigned unused = z.data_type & 7;
    const unsigned char* p = z.next_in;
    unsigned v = unused ? (p[-1] >> (8 - unused)) | (unsigned(z.avail_in ? p[0] : 0) << unused) : p[0];
    return int((v >> 1) & 3);
  };
  // The first header starts at bit 0 of the stream.
  types.push_back(int((stream[0] >> 1) & 3));
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = unsigned(sink.size());
    // Z_BLOCK makes inflate return at each block boundary. The output goes to the sink, which is
    // reused at each step.
    int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) break;
    // Bit 128 means inflate stopped just after a block ended, bit 64 clear means that block was
    // not the last, and room left means it did not stop for lack of output space; in that case the
    // next header follows.
    if ((z.data_type & 128) && !(z.data_type & 64) && z.avail_out != 0) types.push_back(header_bits());
  }
  inflateEnd(&z);
  return types;
}

struct named_input {
  const char* name;
  bytes data;
};

std::vector<named_input> round_trip_inputs() {
  std::vector<named_input> v;
  v.push_back({"empty", {}});
  v.push_back({"one byte", {0x41}});
  v.push_back({"15 bytes", tarno_test::text_bytes(15)});
  v.push_back({"16 bytes", tarno_test::text_bytes(16)});
  // Runs around 258, deflate's longest match length.
  for (size_t n = 258; n <= 262; ++n) v.push_back({"258..262 run", tarno_test::run_bytes(n, 7)});
  v.push_back({"261 text", tarno_test::text_bytes(261)});
  v.push_back({"incompressible", tarno_test::random_bytes(70000, 11)});
  v.push_back({"long run", tarno_test::run_bytes(200000, 0)});
  v.push_back({"text", tarno_test::text_bytes(150000)});
  // Period just past the window: offsets of 32768 must never be used.
  bytes period = tarno_test::random_bytes(32768, 5);
  bytes twice = period;
  twice.insert(twice.end(), period.begin(), period.end());
  v.push_back({"period 32768", twice});
  // Crosses the 300000-byte block limit with a mix that keeps the block-end test quiet.
  bytes mixed = tarno_test::text_bytes(310000);
  for (size_t i = 0; i < mixed.size(); i += 97) mixed[i] = uint8_t(i * 31);
  v.push_back({"past block limit", mixed});
  // Changes of character make the block-end test cut blocks.
  bytes shifts = tarno_test::text_bytes(40000);
  bytes rnd = tarno_test::random_bytes(40000, 3);
  shifts.insert(shifts.end(), rnd.begin(), rnd.end());
  bytes run = tarno_test::run_bytes(30000, 200);
  shifts.insert(shifts.end(), run.begin(), run.end());
  v.push_back({"changing data", shifts});
  const char* pngs[][2] = {{"truecolour rows", "png/paris_icc_exif_xmp.png"},
                           {"palette rows", "png/lorem_ipsum_palette.png"},
                           {"grey rows", "png/pil_effect_mandelbrot.png"}};
  for (auto& p : pngs) {
    bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture(p[1]));
    if (rows.size() > 400000) rows.resize(400000);  // keeps the sanitizer run short
    v.push_back({p[0], rows});
  }
  return v;
}

}  // namespace

TEST(LevelCompressor, EveryLevelRoundTripsRawAndWrapped) {
  std::vector<named_input> inputs = round_trip_inputs();
  // Every input except the empty one must have bytes, which catches fixtures that failed to load.
  for (auto& in : inputs) ASSERT_TRUE(in.data.size() > 0 || std::string(in.name) == "empty") << in.name;
  for (int level : all_levels) {
    compressor_ptr c(level);
    ASSERT_NE(c.c, nullptr) << level;
    for (auto& in : inputs) {
      SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level));
      bytes raw = compress(c.c, in.data);
      ASSERT_GT(raw.size(), 0u);
      // The raw output must stay at least 8 bytes under the deflate bound.
      EXPECT_LE(raw.size(), level_deflate_bound(c.c, in.data.size()) - 8);
      bytes back;
      ASSERT_TRUE(tarno_test::zlib_inflate_raw(raw.data(), raw.size(), back));
      ASSERT_TRUE(back == in.data);
      bytes wrapped = compress(c.c, in.data, true);
      // The zlib wrapper adds a 2-byte header and a 4-byte Adler-32.
      ASSERT_EQ(wrapped.size(), raw.size() + 6);
      ASSERT_TRUE(tarno_test::zlib_inflate_wrapped(wrapped.data(), wrapped.size(), back));
      ASSERT_TRUE(back == in.data);
      // Nothing carries over between calls.
      ASSERT_TRUE(compress(c.c, in.data) == raw);
    }
  }
}

TEST(LevelCompressor, HigherLevelsCompressRealRowsBetter) {
  bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture("png/paris_icc_exif_xmp.png"));
  ASSERT_GT(rows.size(), 300000u);
  rows.resize(300000);
  // Each temporary compressor lives until the end of its statement.
  size_t s1 = compress(compressor_ptr(1).c, rows).size();
  size_t s6 = compress(compressor_ptr(6).c, rows).size();
  size_t s12 = compress(compressor_ptr(12).c, rows).size();
  size_t s77 = compress(compressor_ptr(77).c, rows).size();
  EXPECT_LT(s6, s1);
  EXPECT_LT(s12, s6);
  // Level 77, which the match test skips, must still come out smaller than the input.
  EXPECT_LT(s77, rows.size());
}

// Every size near the parsers' thresholds, with matches that run into the last byte: the
// exact-size buffers let the sanitizer build catch any read past the input.
TEST(LevelCompressor, SmallSizesRoundTrip) {
  std::vector<size_t> sizes;
  for (size_t n = 16; n <= 80; ++n) sizes.push_back(n);
  for (size_t n = 250; n <= 270; ++n) sizes.push_back(n);
  for (size_t n = 520; n <= 524; ++n) sizes.push_back(n);
  bytes rnd = tarno_test::random_bytes(600, 31);
  for (int level : all_levels) {
    compressor_ptr c(level);
    for (size_t n : sizes) {
      // Random bytes, a run and a period-5 pattern, each exactly n bytes long.
      bytes kinds[3] = {bytes(rnd.begin(), rnd.begin() + n), tarno_test::run_bytes(n, 9), bytes(n)};
      for (size_t i = 0; i < n; ++i) kinds[2][i] = uint8_t("abcab"[i % 5]);
      for (const bytes& in : kinds) {
        bytes out = compress(c.c, in), back;
        ASSERT_TRUE(tarno_test::zlib_inflate_raw(out.data(), out.size(), back)) << level << " " << n;
        ASSERT_TRUE(back == in) << level << " " << n;
      }
    }
  }
}

// Round trips alone would pass with a finder that never matches.
TEST(LevelCompressor, EveryMatchingLevelFindsLongAndDistantMatches) {
  bytes run = tarno_test::run_bytes(200000, 0);
  bytes copy = tarno_test::random_bytes(20000, 17);
  copy.insert(copy.end(), copy.begin(), copy.end());  // second half at offset 20000
  bytes near = tarno_test::random_bytes(32767, 23);
  near.insert(near.end(), near.begin(), near.begin() + 5000);  // repeat at the largest usable offset
  // Repeats only at offset 32768, which inflate would accept but the finders must not use.
  bytes far = tarno_test::random_bytes(32768, 29);
  far.insert(far.end(), far.begin(), far.begin() + 5000);
  for (int level : all_levels) {
    if (level == 77) continue;
    compressor_ptr c(level);
    // A run must shrink below 1000 bytes, and a repeat at 20000 or 32767 must save most of its
    // second part, while a repeat found only at 32768 must save nothing.
    EXPECT_LT(compress(c.c, run).size(), 1000u) << level;
    EXPECT_LT(compress(c.c, copy).size(), 20000u + 500) << level;
    EXPECT_LT(compress(c.c, near).size(), 32767u + 500) << level;
    EXPECT_GE(compress(c.c, far).size(), far.size()) << level;
  }
}

TEST(LevelCompressor, LevelTableAndBounds) {
  // Levels outside the table give null.
  for (int bad : {14, 76, -1, 78, 90, 100}) EXPECT_EQ(alloc_level_compressor(bad), nullptr) << bad;
  free_level_compressor(nullptr);
  for (int level : all_levels) {
    compressor_ptr c(level);
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(level_compressor_level(c.c), level);
  }
  // The bound is 14 for no input, one more per byte, and 5 more again once past 10000 bytes; the
  // zlib bound adds 6.
  EXPECT_EQ(level_deflate_bound(nullptr, 0), 14u);
  EXPECT_EQ(level_deflate_bound(nullptr, 1), 15u);
  EXPECT_EQ(level_deflate_bound(nullptr, 10000), 10014u);
  EXPECT_EQ(level_deflate_bound(nullptr, 10001), 10020u);
  EXPECT_EQ(level_zlib_bound(nullptr, 0), 20u);
  // The bounds saturate at SIZE_MAX rather than wrapping.
  EXPECT_EQ(level_deflate_bound(nullptr, SIZE_MAX - 3), SIZE_MAX);
  EXPECT_EQ(level_zlib_bound(nullptr, SIZE_MAX - 3), SIZE_MAX);
}

TEST(LevelCompressor, ExactBytesOfTinyInputs) {
  compressor_ptr c9(9);
  // Empty input gives one final stored block with LEN 0 and NLEN 0xFFFF, but only when the full
  // 14-byte bound is available.
  EXPECT_EQ(compress(c9.c, {}, false, 14), (bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_TRUE(compress(c9.c, {}, false, 13).empty());
  EXPECT_TRUE(compress(c9.c, {}, false, 7).empty());
  // The wrapped form is header 0x78 0xDA, the same block, and the Adler-32 value 1 in big-endian
  // order.
  EXPECT_EQ(compress(c9.c, {}, true, 20),
            (bytes{0x78, 0xDA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(compress(c9.c, {}, true, 6).empty());

  bytes fifteen = tarno_test::run_bytes(15, 'a');
  for (int level : all_levels) {
    compressor_ptr c(level);
    bytes out = compress(c.c, fifteen);
    // Fifteen bytes are stored as a 5-byte header plus the bytes, with LEN 15 and NLEN 0xFFF0.
    ASSERT_EQ(out.size(), 20u) << level;
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 15);
    EXPECT_EQ(out[3], 0xF0);
    EXPECT_EQ(out[4], 0xFF);
    // 16 bytes of one value go through the parser and compress.
    EXPECT_LT(compress(c.c, tarno_test::run_bytes(16, 'a')).size(), level == 77 ? 16u : 10u) << level;
  }

  struct {
    int level;
    unsigned char second;
  } headers[] = {{0, 0x01}, {1, 0x01}, {2, 0x5E}, {5, 0x5E}, {6, 0x9C}, {7, 0x9C}, {8, 0xDA},
                 {13, 0xDA}, {77, 0xDA}, {80, 0xDA}, {88, 0xDA}, {89, 0xDA}};
  for (auto& h : headers) {
    compressor_ptr c(h.level);
    bytes z = compress(c.c, tarno_test::text_bytes(100), true);
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], h.second) << h.level;
    // zlib requires the 16-bit header to be a multiple of 31.
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
  }
}

TEST(LevelCompressor, TooLittleRoomFailsWithoutWritingOutside) {
  const bytes inputs[] = {tarno_test::text_bytes(5000), tarno_test::random_bytes(3000, 9), tarno_test::run_bytes(40, 1),
                          tarno_test::text_bytes(10)};
  for (int level : {0, 6, 9, 77}) {
    compressor_ptr c(level);
    for (const bytes& in : inputs) {
      for (bool zlib : {false, true}) {
        bytes full = compress(c.c, in, zlib);
        ASSERT_GT(full.size(), 0u);
        // Find the least room that works; every smaller area fails, every larger one gives the same bytes.
        size_t need = full.size();
        while (compress(c.c, in, zlib, need).empty()) ++need;
        // The least room that works is at most 9 bytes above the output size.
        EXPECT_LE(need, full.size() + 9);
        EXPECT_TRUE(compress(c.c, in, zlib, need) == full);
        for (size_t room = need - std::min<size_t>(need, 40); room < need; ++room)
          EXPECT_TRUE(compress(c.c, in, zlib, room).empty()) << room;
      }
    }
  }
}

TEST(LevelCompressor, StoredBlocksSplitAt65535) {
  // Every byte value about equally often: no code beats 8 bits a byte, so the block is stored.
  bytes in(65535 + 4465);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 167 ^ (i >> 8));
  compressor_ptr c(77);
  bytes out = compress(c.c, in);
  EXPECT_EQ(block_types(out), (std::vector<int>{0, 0}));
  // Two 5-byte stored headers, with the split at 65535, the most a stored block holds.
  EXPECT_EQ(out.size(), in.size() + 10);
  EXPECT_EQ(out[0], 0x00);  // not final
  EXPECT_EQ(out[1] | (out[2] << 8), 65535);
  const unsigned char* second = out.data() + 5 + 65535;
  EXPECT_EQ(second[0], 0x01);  // final
  EXPECT_EQ(second[1] | (second[2] << 8), 4465);
}

TEST(LevelCompressor, LiteralOnlyCutsBlocks) {
  compressor_ptr c(77);
  bytes rnd = tarno_test::random_bytes(300001, 21);
  // 300001 bytes exceed one block's length limit.
  EXPECT_GE(block_types(compress(c.c, rnd)).size(), 2u);
  // A short input is one block; a change of character ends a block.
  EXPECT_EQ(block_types(compress(c.c, tarno_test::text_bytes(19999))).size(), 1u);
  bytes mixed = tarno_test::text_bytes(60000);
  bytes run = tarno_test::run_bytes(60000, 0xFF);
  mixed.insert(mixed.end(), run.begin(), run.end());
  EXPECT_GE(block_types(compress(c.c, mixed)).size(), 2u);
  // A single byte value: two code lengths of 1 bit, so about one bit a byte.
  EXPECT_LT(compress(c.c, tarno_test::run_bytes(20000, 'x')).size(), 20000u / 8 + 80);
}

TEST(LevelCompressor, BlockEndCheck) {
  block_end_stats st{};
  // First call only merges.
  st.recent_observations[0] = 512;
  st.recent_observation_count = 512;
  EXPECT_FALSE(block_end_check(st, 20000));
  EXPECT_EQ(st.total_observation_count, 512u);
  EXPECT_EQ(st.recent_observation_count, 0u);
  // Same distribution: merged again.
  st.recent_observations[0] = 512;
  st.recent_observation_count = 512;
  EXPECT_FALSE(block_end_check(st, 20000));
  EXPECT_EQ(st.observations[0], 1024u);
  // A different kind of data: the block ends and the new observations stay.
  st.recent_observations[9] = 512;
  st.recent_observation_count = 512;
  // Here delta is 1048576, far above 200 · 1024, so the block ends and the recent counts are not
  // merged.
  EXPECT_TRUE(block_end_check(st, 20000));
  EXPECT_EQ(st.recent_observation_count, 512u);
  EXPECT_EQ(st.total_observation_count, 1024u);
}

TEST(LevelCodes, LengthLimitsHoldAndCodesAreComplete) {
  auto check = [](unsigned n, unsigned limit, const std::vector<uint32_t>& freqs) {
    std::vector<uint8_t> lens(n);
    std::vector<uint32_t> words(n);
    make_code(n, limit, freqs.data(), lens.data(), words.data());
    double kraft = 0;
    unsigned used = 0;
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_LE(lens[i], limit);
      EXPECT_EQ(lens[i] == 0, freqs[i] == 0) << i;
      // The Kraft sum of a complete prefix code is exactly 1.
      if (lens[i]) kraft += 1.0 / double(1u << lens[i]), ++used;
    }
    if (used >= 2) {
      EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
    // Prefix-free: no reversed codeword is a prefix of another.
    for (unsigned i = 0; i < n; ++i)
      for (unsigned j = 0; j < n; ++j)
        if (i != j && lens[i] && lens[j] && lens[i] <= lens[j]) {
          // Codewords are stored bit-reversed, so a prefix is the low lens[i] bits.
          EXPECT_NE(words[i], words[j] & ((1u << lens[i]) - 1)) << i << " " << j;
        }
  };
  std::vector<uint32_t> fib(288, 0);
  uint32_t a = 1, b = 1;
  // The first 30 Fibonacci counts would need codes longer than the limits, which exercises length
  // limiting.
  for (unsigned i = 0; i < 30; ++i) fib[i] = a, std::tie(a, b) = std::make_pair(b, a + b);
  check(288, 14, fib);
  std::vector<uint32_t> fib32(fib.begin(), fib.begin() + 32);
  check(32, 15, fib32);
  std::vector<uint32_t> fib19(fib.begin(), fib.begin() + 19);
  check(19, 7, fib19);
  std::vector<uint32_t> uniform(288, 5);
  check(288, 14, uniform);

  // One used symbol: it and symbol 0 (or 1) get one bit each.
  std::vector<uint32_t> one(32, 0);
  one[7] = 9;
  uint8_t lens[32];
  uint32_t words[32];
  make_code(32, 15, one.data(), lens, words);
  EXPECT_EQ(lens[0], 1);
  EXPECT_EQ(lens[7], 1);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[7], 1u);
  one[7] = 0;
  one[0] = 3;
  make_code(32, 15, one.data(), lens, words);
  EXPECT_EQ(lens[0], 1);
  EXPECT_EQ(lens[1], 1);

  // The record's fixed code is deflate's.
  compressor_ptr c(1);
  for (unsigned i = 0; i < 288; ++i)
    EXPECT_EQ(c.c->static_codes.litlen_lens[i], i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8) << i;
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(c.c->static_codes.offset_lens[i], 5);
  EXPECT_EQ(c.c->static_codes.litlen_codewords[256], 0u);
  EXPECT_EQ(c.c->static_codes.litlen_codewords[0], 0x0Cu);  // 00110000 reversed
}
