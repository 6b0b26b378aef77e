/*
 * Checks how an encoder turns options into its internal state. The test maps a method number or
 * the option flags to five boolean switches, and checks that quantisation and floor matrices are
 * copied with clamping, that passes are clamped, that a search hook is installed only for
 * multi-pass searches, and that a caller's memory manager gets back every allocation. Each test
 * builds its own encoder on a flat 8x8 image so that no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

namespace {

// The five encoder flags that a method number selects, in kMethods column order.
struct Switches { bool aq, opt, keep_blocks, keep_rl, trellis; };

// Reads the flags off an encoder so they can be compared with a kMethods row.
Switches of(const Encoder& e) {
  return {e.adaptive_quant, e.optimise_tables, e.keep_all_blocks, e.keep_run_levels, e.trellis_on};
}

bool operator==(const Switches& a, const Switches& b) {
  return a.aq == b.aq && a.opt == b.opt && a.keep_blocks == b.keep_blocks &&
         a.keep_rl == b.keep_rl && a.trellis == b.trellis;
}

// Row m holds the flags expected after SelectMethod(m): adaptive quantisation, optimised tables,
// keep all blocks, keep run/levels, trellis.
const Switches kMethods[9] = {
    {0, 0, 0, 0, 0}, {0, 1, 0, 1, 0}, {0, 1, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 1, 1, 1, 0},
    {1, 1, 0, 1, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 1, 1}, {1, 1, 0, 1, 1}};

struct Fixture {
  std::vector<uint8_t> px = std::vector<uint8_t>(3 * 8 * 8, 100);
  // A uniform 8x8 image at value 100, with stride 24 = 3 * 8.
  std::unique_ptr<Encoder> e{CreateEncoder(px.data(), 8, 8, 24, 3, nullptr)};
};

class CountingHook : public SearchHook {
 public:
  bool answer = true;
  int inits = 0;
  // Counts Init calls. A false answer makes ApplyOptions fail, as the end of PassesAndSearchHook
  // checks.
  bool Init(const EncodingOptions&) override {
    ++inits;
    return answer;
  }
};

}  // namespace

TEST(EncoderOptions, SelectMethodSwitches) {
  Fixture f;
  for (int m = 0; m < 9; ++m) {
    f.e->SelectMethod(m);
    EXPECT_TRUE(of(*f.e) == kMethods[m]) << "method " << m;
  }
}

TEST(EncoderOptions, MethodFromOptions) {
  struct Case { bool huff, aq, trellis; int method; };
  // Huffman optimisation alone gives method 1, adaptive quantisation alone 3, both 4, and all
  // three 7. Trellis without adaptive quantisation changes nothing (methods 0 and 1).
  const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 1},
                        {0, 1, 0, 3}, {1, 1, 0, 4}, {0, 1, 1, 3}, {1, 1, 1, 7}};
  for (const Case& c : cases) {
    Fixture f;
    EncodingOptions o;
    o.optimize_huffman = c.huff;
    o.adaptive_quant = c.aq;
    o.trellis_on = c.trellis;
    ASSERT_TRUE(f.e->ApplyOptions(o));
    EXPECT_TRUE(of(*f.e) == kMethods[c.method]) << c.huff << c.aq << c.trellis;
  }
}

TEST(EncoderOptions, CopiesAndClamps) {
  Fixture f;
  EncodingOptions o;
  // A 0 entry is stored as 1, while 200 is kept.
  o.quant_matrices[0][5] = 0;
  o.quant_matrices[1][0] = 200;
  o.rounding_bias = 77;
  o.luma_delta_limit = 3;
  o.chroma_delta_limit = 2;
  o.exif.assign(1, 'E');  // (short literals trip a false g++ 12 warning)
  o.xmp.assign(1, 'X');
  o.icc_data.assign(1, 'I');
  o.extra_segments.assign(1, 'S');
  // A negative pass count becomes 1.
  o.passes = -4;
  ASSERT_TRUE(f.e->ApplyOptions(o));
  EXPECT_EQ(f.e->quant[0].matrix[5], 1);
  EXPECT_EQ(f.e->quant[1].matrix[0], 200);
  // With floor matrices off, the floor entry checked here is 1.
  EXPECT_EQ(f.e->quant[0].floor_matrix[9], 1);
  EXPECT_EQ(f.e->rounding_bias, 77);
  EXPECT_EQ(f.e->delta_limit[0], 3);
  EXPECT_EQ(f.e->delta_limit[1], 2);
  // The concatenation shows each of the four metadata strings copied into its own encoder field.
  EXPECT_EQ(f.e->exif + f.e->xmp + f.e->icc_data + f.e->extra_segments, "EXIS");
  EXPECT_EQ(f.e->passes, 1);
  EXPECT_EQ(f.e->search_hook, nullptr);
  EXPECT_EQ(f.e->memory, DefaultMemory::Instance());

  // Floor matrices scaled by the tolerance.
  Fixture g;
  o.use_floor_matrices = true;
  // Tolerance 100 scales 10 to (10 * 156) >> 8 = 6, and a 0 entry is raised to 1.
  o.floor_tolerance = 100;
  o.floor_matrices[0][3] = 10;
  o.floor_matrices[1][3] = 0;
  ASSERT_TRUE(g.e->ApplyOptions(o));
  EXPECT_EQ(g.e->quant[0].floor_matrix[3], 6);
  EXPECT_EQ(g.e->quant[1].floor_matrix[3], 1);
}

TEST(EncoderOptions, PassesAndSearchHook) {
  struct Case { int passes, want; };
  // Passes are clamped to the range 1 to 20. Only more than one pass starts a search, which calls
  // Init once, forces both keep flags on and installs the hook.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{20, 20}, Case{25, 20}}) {
    Fixture f;
    EncodingOptions o;
    o.adaptive_quant = false;  // method 0: nothing kept unless the search forces it
    CountingHook hook;
    o.search_hook = &hook;
    o.passes = c.passes;
    ASSERT_TRUE(f.e->ApplyOptions(o));
    EXPECT_EQ(f.e->passes, c.want);
    const bool search = c.want > 1;
    EXPECT_EQ(hook.inits, search ? 1 : 0);
    EXPECT_EQ(f.e->keep_all_blocks, search);
    EXPECT_EQ(f.e->keep_run_levels, search);
    EXPECT_EQ(f.e->search_hook, search ? &hook : nullptr);
  }
  Fixture f;
  EncodingOptions o;
  o.passes = 3;
  ASSERT_TRUE(f.e->ApplyOptions(o));
  EXPECT_EQ(f.e->search_hook, &f.e->default_hook);  // no hook given: the encoder's own

  Fixture g;
  CountingHook refusing;
  refusing.answer = false;
  o.search_hook = &refusing;
  EXPECT_FALSE(g.e->ApplyOptions(o));
}

TEST(EncoderOptions, CustomMemoryManagerIsUsed) {
  struct Counting : MemoryManager {
    int live = 0, total = 0;
    // live must be back at 0 after each encode, which shows every Allocate was paired with a
    // Release.
    void* Allocate(size_t n) override { ++live; ++total; return ::operator new(n); }
    void Release(void* p) override { --live; ::operator delete(p); }
  } mem;
  std::vector<uint8_t> px(3 * 40 * 40, 90);
  EncodingOptions o;
  o.memory = &mem;
  o.optimize_huffman = true;
  for (int mode : {1, 2, 3, 4}) {  // the sharp planes predate the options' manager
    o.chroma_mode = mode;
    std::string out;
    ASSERT_TRUE(EncodeRGBToString(px.data(), 40, 40, 120, o, &out)) << mode;
    EXPECT_GT(mem.total, 0);
    EXPECT_EQ(mem.live, 0);
  }
}
