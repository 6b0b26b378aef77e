/*
 * Tests how PNG deflate back ends are built and chosen, on a record and encoder state set up per
 * case. The fast hooks and the optimal hook are run directly on bytes and compared with what the
 * level compressor or the optimal engine writes for the same input. The choice functions take a
 * `file_flags` record from `make_record`, with the fields a case needs set on top, and install a
 * hook, a context and notes on `mirnpng::State` and the record. The tables then check, case by
 * case, the level, the iterations, the filter codes, the preset fields and the parallel-trials
 * flag that each combination of effort, size, colour type and statistics leads to.
 */
#include "core/png/png_backends.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/png/tests/backends_test_images.h"
#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"
#include "tests/support/test_support.h"

namespace {

using backends_test::bytes;

// Pairs a fast level code with its hook, so that tables can be searched by the code that
// `set_deflate_backend` and the choice functions take.
struct named_hook {
  int level;
  MirnPNGDeflateHook hook;
};

// Eighteen hooks: codes 0 to 13 and the four codes 77, 80, 88 and 89. Being static, every test
// walks the same list in the same order.
const std::vector<named_hook>& fast_hooks() {
  static const std::vector<named_hook> hooks = {
      {0, deflate_hook_level0},   {1, deflate_hook_level1},   {2, deflate_hook_level2},
      {3, deflate_hook_level3},   {4, deflate_hook_level4},   {5, deflate_hook_level5},
      {6, deflate_hook_level6},   {7, deflate_hook_level7},   {8, deflate_hook_level8},
      {9, deflate_hook_level9},   {10, deflate_hook_level10}, {11, deflate_hook_level11},
      {12, deflate_hook_level12}, {13, deflate_hook_level13}, {77, deflate_hook_level77},
      {80, deflate_hook_level80}, {88, deflate_hook_level88}, {89, deflate_hook_level89}};
  return hooks;
}

// Gives nullptr for a code with no fast hook. A case expecting such a level would then compare the
// installed hook against null.
MirnPNGDeflateHook hook_for_level(int level) {
  for (const named_hook& h : fast_hooks())
    if (h.level == level) return h.hook;
  return nullptr;
}

// Each test starts from the default flags with two threads, so a case sets only the fields its
// expectation depends on.
file_flags make_record() {
  default_flags df;
  set_default_flags(&df);
  df.thread_count = 2;
  file_flags ff;
  make_file_flags(&ff, df, 1000);
  return ff;
}

// Runs a hook directly; the stream it returns, or empty when it failed.
bytes run_hook(MirnPNGDeflateHook hook, const bytes& in, void* context = nullptr, uint32_t* code = nullptr) {
  // The buffer comes back through `out` and is released with `std::free` below. A nonzero return
  // code and a null buffer both give an empty result, so callers pass `code` when they must tell a
  // failure from an empty stream.
  MirnPNGCompressSettings settings{2, hook, context};
  unsigned char* out = nullptr;
  size_t outsize = 0;
  const uint32_t rc = hook(&out, &outsize, in.data(), in.size(), &settings);
  if (code) *code = rc;
  bytes result;
  if (rc == 0 && out) result.assign(out, out + outsize);
  std::free(out);
  return result;
}

// Builds the engine's options from the same four parameters the hook context carries and calls the
// engine itself. This gives the reference stream that the optimal hook's output must match byte
// for byte.
bytes engine_output(const optimal_hook_params& p, const bytes& in) {
  optimal::OptimalOptions o;
  optimal::init_options_for_level(&o, p.level, p.threads, 1, p.iterations, p.no_seed);
  unsigned char bp = 0;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  EXPECT_TRUE(optimal::optimal_deflate(&o, 1, in.data(), in.size(), &bp, &out, &outsize));
  bytes result(out, out + outsize);
  std::free(out);
  return result;
}

// Every hook, on every image of the table: libpng reads back exactly the encoded pixels.
TEST(DeflateHooks, EveryHookDecodesToTheEncodedPixels) {
  // Every fast hook with a null context, plus two optimal contexts. The second one changes the
  // level, the iteration count, the threads (3) and sets the no-seed mark all at once.
  std::vector<std::pair<std::string, std::pair<MirnPNGDeflateHook, void*>>> hooks;
  for (const named_hook& h : fast_hooks())
    hooks.push_back({"level " + std::to_string(h.level), {h.hook, nullptr}});
  hooks.push_back({"optimal 5/2", {deflate_hook_optimal, pack_optimal_hook_context({5, 2, 1, 0})}});
  hooks.push_back({"optimal 2/1 threads 3 no seed",
                   {deflate_hook_optimal, pack_optimal_hook_context({2, 1, 3, 1})}});
  // Each image is encoded once per hook. The colour type the encoder reports and the pixels libpng
  // decodes must both match the table entry, so a hook that writes a wrong stream fails here.
  for (const backends_test::image& im : backends_test::image_table()) {
    for (const auto& h : hooks) {
      SCOPED_TRACE(im.name + ", " + h.first);
      mirnpng::State st;
      st.encoder.compression.deflate_hook = h.second.first;
      st.encoder.compression.hook_context = h.second.second;
      bytes png;
      ASSERT_EQ(backends_test::encode_with(st, im, png), 0u);
      EXPECT_EQ(st.last_mode.colour_type, im.written_type);
      uint32_t w = 0, hgt = 0;
      bytes rgba;
      ASSERT_TRUE(backends_test::libpng_decode(png, w, hgt, rgba));
      EXPECT_EQ(w, im.width);
      EXPECT_EQ(hgt, im.height);
      EXPECT_TRUE(rgba == im.rgba);
    }
  }
}

// Each named hook runs its own level: its stream is the level compressor's at that level.
TEST(DeflateHooks, FastHooksUseTheirOwnLevel) {
  // 60000 bytes of text, enough for the levels to differ. The expected buffer is sized by the
  // compressor's bound, then shrunk to the length it actually wrote.
  const bytes in = tarno_test::text_bytes(60000);
  for (const named_hook& h : fast_hooks()) {
    SCOPED_TRACE(h.level);
    levelc::level_compressor* c = levelc::alloc_level_compressor(h.level);
    ASSERT_NE(c, nullptr);
    bytes expected(levelc::level_deflate_bound(c, in.size()));
    expected.resize(levelc::level_deflate_compress(c, in.data(), in.size(), expected.data(), expected.size()));
    levelc::free_level_compressor(c);
    const bytes got = run_hook(h.hook, in);
    EXPECT_TRUE(got == expected);
    bytes back;
    // Inflating as raw deflate checks that the hooks write no zlib header or trailer around the
    // stream.
    ASSERT_TRUE(tarno_test::zlib_inflate_raw(got.data(), got.size(), back));
    EXPECT_TRUE(back == in);
  }
}

// The optimal hook runs the engine with exactly the parameters its context carries.
TEST(DeflateHooks, OptimalHookRunsTheContextsParameters) {
  const bytes in = tarno_test::text_bytes(30000);
  // Fields in the order level, iterations, threads, no_seed. The third and fourth cases differ
  // only in the no-seed mark, and the last only in the thread count.
  const optimal_hook_params cases[] = {{2, 1, 1, 0}, {9, -1, 1, 0}, {5, 3, 1, 1}, {5, 3, 1, 0}, {5, 2, 4, 0}};
  std::vector<bytes> outputs;
  for (const optimal_hook_params& p : cases) {
    SCOPED_TRACE(std::to_string(p.level) + "/" + std::to_string(p.iterations));
    const bytes got = run_hook(deflate_hook_optimal, in, pack_optimal_hook_context(p));
    EXPECT_TRUE(got == engine_output(p, in));
    bytes back;
    ASSERT_TRUE(tarno_test::zlib_inflate_raw(got.data(), got.size(), back));
    EXPECT_TRUE(back == in);
    outputs.push_back(got);
  }
  // The comparison above only means something if the parameters change the stream.
  EXPECT_NE(outputs[0], outputs[1]);

  // A context that was never packed runs the record's starting values.
  EXPECT_TRUE(run_hook(deflate_hook_optimal, in, nullptr) == engine_output({5, 1, 1, 0}, in));
  // An empty input is still a complete stream.
  const bytes empty_stream = run_hook(deflate_hook_optimal, bytes(), pack_optimal_hook_context({5, 2, 1, 0}));
  // 03 00 is a final fixed-Huffman deflate block holding only the end-of-block code, which is the
  // shortest complete stream.
  EXPECT_EQ(empty_stream, (bytes{0x03, 0x00}));
}

// The level survives in full, even 0xFFFFFFFF. Every packed context is non-null, even all zeros,
// so it is never taken for the null context that means the starting values.
TEST(DeflateHooks, ContextPackingRoundTrips) {
  const optimal_hook_params cases[] = {
      {5, 2, 8, 0}, {2, 1, 1, 1}, {20005, -1, 255, 1}, {0, 0, 0, 0}, {0xFFFFFFFFu, 32767, 32, 0}};
  for (const optimal_hook_params& p : cases) {
    const optimal_hook_params q = unpack_optimal_hook_context(pack_optimal_hook_context(p));
    EXPECT_EQ(q.level, p.level);
    EXPECT_EQ(q.iterations, p.iterations);
    EXPECT_EQ(q.threads, p.threads);
    EXPECT_EQ(q.no_seed, p.no_seed);
    EXPECT_NE(pack_optimal_hook_context(p), nullptr);
  }
  // Values beyond the packed ranges are clamped rather than wrapped: 100000 iterations come back
  // as 32767, and 1000 threads as 255.
  const optimal_hook_params big = unpack_optimal_hook_context(pack_optimal_hook_context({5, 100000, 1000, 1}));
  EXPECT_EQ(big.iterations, 32767);
  EXPECT_EQ(big.threads, 255u);
}

// An output that cannot be had is reported as out of memory, never as an empty success.
TEST(DeflateHooks, FastHookWithoutRoomForItsOutputFails) {
  static const unsigned char dummy[1] = {0};
  // Half the address space plus one byte, so no bound for the output can be allocated. The input
  // pointer is never read that far.
  const size_t huge = SIZE_MAX / 2 + 1;
  for (const named_hook& h : fast_hooks()) {
    unsigned char sentinel = 0;
    // `out` and `outsize` start non-null and non-zero, so the test can see that the hook clears
    // both when it fails. It must return 83, the code this test takes as out of memory.
    unsigned char* out = &sentinel;  // must be reset by the hook
    size_t outsize = 123;
    MirnPNGCompressSettings settings{2, h.hook, nullptr};
    EXPECT_EQ(h.hook(&out, &outsize, dummy, huge, &settings), 83u) << h.level;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outsize, 0u);
  }
}

// Every code with a fast hook installs exactly that hook. The record notes the code as
// `backend_level` with kind 1.
TEST(BackendChoice, SetDeflateBackendInstallsTheCodesHook) {
  const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};
  for (int code : codes) {
    mirnpng::State st;
    file_flags ff = make_record();
    set_deflate_backend(code, &st, &ff);
    EXPECT_EQ(st.encoder.compression.deflate_hook, hook_for_level(code)) << code;
    EXPECT_EQ(ff.backend_level, code);
    EXPECT_EQ(ff.backend_kind, 1);
  }
  // Codes outside the table fall back to the level-0 hook even after an optimal back end was set.
  // The context is cleared, yet `backend_level` still records the code as given (for example 50).
  for (int code : {0, 14, 50, 76, 90}) {
    mirnpng::State st;
    file_flags ff = make_record();
    set_optimal_backend(5, 2, &st, &ff);
    set_deflate_backend(code, &st, &ff);
    EXPECT_EQ(st.encoder.compression.deflate_hook, deflate_hook_level0) << code;
    EXPECT_EQ(st.encoder.compression.hook_context, nullptr);
    EXPECT_EQ(ff.backend_level, code);
    EXPECT_EQ(ff.backend_kind, 1);
  }
}

// The threads in the packed context come from the record's `thread_count` (6 here), not from the
// call.
TEST(BackendChoice, OptimalBackendNotesAndNoSeedMark) {
  struct {
    uint32_t pixels;
    uint8_t no_seed;
  } cases[] = {{14999105, 1}, {14999104, 0}, {14999106, 0}, {100, 0}};
  // This state is chosen first, with the marked pixel count. Its context is checked only after the
  // loop has chosen back ends for other states.
  mirnpng::State marked;
  file_flags marked_ff = make_record();
  marked_ff.pixel_count = 14999105;
  set_optimal_backend(5, 8, &marked, &marked_ff);
  for (const auto& c : cases) {
    mirnpng::State st;
    file_flags ff = make_record();
    ff.thread_count = 6;
    ff.pixel_count = c.pixels;
    set_optimal_backend(7, 13, &st, &ff);
    EXPECT_EQ(st.encoder.compression.deflate_hook, deflate_hook_optimal);
    const optimal_hook_params p = unpack_optimal_hook_context(st.encoder.compression.hook_context);
    EXPECT_EQ(p.level, 7u);
    EXPECT_EQ(p.iterations, 13);
    EXPECT_EQ(p.threads, 6u);
    EXPECT_EQ(p.no_seed, c.no_seed) << c.pixels;
    EXPECT_EQ(ff.backend_kind, 2);
    EXPECT_EQ(ff.optimal_level, 7);
    EXPECT_EQ(ff.optimal_iterations, 13);
    EXPECT_EQ(ff.optimal_threads, 6);
  }
  // The mark stays with the state it was chosen for, whatever was chosen after it.
  EXPECT_EQ(unpack_optimal_hook_context(marked.encoder.compression.hook_context).no_seed, 1);
  // The effort rules reach the mark too.
  mirnpng::State st;
  file_flags ff = make_record();
  ff.png_effort = 4;
  ff.colour_type = 6;
  ff.colour_count = 5000;
  ff.pixel_count = 14999105;
  // Selector 0 at effort 4, for RGBA with 5000 colours, reaches the optimal back end, and the same
  // pixel count marks it.
  choose_deflate_backend(0, &st, &ff);
  EXPECT_EQ(unpack_optimal_hook_context(st.encoder.compression.hook_context).no_seed, 1);
}

// One case of the back-end tables: the record's facts and the back end expected.
struct backend_case {
  const char* what;
  int selector;  // -1: the lossy choice
  uint8_t effort;
  uint32_t pixels;
  uint8_t type;
  uint32_t colours;
  uint8_t threads;
  uint8_t photo;
  uint8_t few = 0;
  uint8_t smooth = 0;
  uint8_t second_better = 0;
  uint8_t preview = 0;
  uint8_t non_opaque = 0, same = 0, diff = 0;
  int fast = -1;  // the fast level, or -1 for the optimal engine
  int opt_level = 0, opt_iterations = 0;
};

// Fills the eight leading fields and expects the fast hook of `level`.
backend_case fast_case(const char* what, int sel, uint8_t e, uint32_t pc, uint8_t t, uint32_t cc, uint8_t thr,
                       uint8_t photo, int level) {
  backend_case c{what, sel, e, pc, t, cc, thr, photo};
  c.fast = level;
  return c;
}
// Leaves `fast` at -1, so the check expects the optimal hook with this level and iteration count.
backend_case opt_case(const char* what, int sel, uint8_t e, uint32_t pc, uint8_t t, uint32_t cc, uint8_t thr,
                      uint8_t photo, int level, int iterations) {
  backend_case c{what, sel, e, pc, t, cc, thr, photo};
  c.opt_level = level;
  c.opt_iterations = iterations;
  return c;
}
// Takes the case by value, applies `f` and returns the changed copy. This lets a table row adjust
// one field inline without a named variable.
template <typename F>
backend_case with(backend_case c, F f) {
  f(c);
  return c;
}

// Copies every fact of the case into a fresh record. A negative selector calls the lossy choice,
// any other value the lossless choice with that selector. It then checks either the fast hook and
// level, or the packed optimal parameters, and the matching notes on the record.
void check_backend_case(const backend_case& c) {
  SCOPED_TRACE(c.what);
  mirnpng::State st;
  file_flags ff = make_record();
  ff.png_effort = c.effort;
  ff.pixel_count = c.pixels;
  ff.colour_type = c.type;
  ff.colour_count = c.colours;
  ff.thread_count = c.threads;
  ff.photo_like = c.photo;
  ff.few_colours = c.few;
  ff.smooth_image = c.smooth;
  ff.second_trial_better = c.second_better;
  ff.preview = c.preview;
  ff.non_opaque_pct = c.non_opaque;
  ff.same_pair_pct = c.same;
  ff.diff_pair_pct = c.diff;
  if (c.selector < 0) choose_lossy_deflate_backend(&st, &ff);
  else choose_deflate_backend(c.selector, &st, &ff);
  if (c.fast >= 0) {
    EXPECT_EQ(st.encoder.compression.deflate_hook, hook_for_level(c.fast));
    EXPECT_EQ(ff.backend_kind, 1);
    EXPECT_EQ(ff.backend_level, c.fast);
  } else {
    ASSERT_EQ(st.encoder.compression.deflate_hook, deflate_hook_optimal);
    const optimal_hook_params p = unpack_optimal_hook_context(st.encoder.compression.hook_context);
    EXPECT_EQ(int(p.level), c.opt_level);
    EXPECT_EQ(p.iterations, c.opt_iterations);
    EXPECT_EQ(p.threads, c.threads);
    EXPECT_EQ(ff.backend_kind, 2);
    EXPECT_EQ(ff.optimal_level, c.opt_level);
    EXPECT_EQ(ff.optimal_iterations, c.opt_iterations);
  }
}

// Selector 0 before any trial. For example, a palette image at effort 0 gets level 88 at 786431
// pixels whatever its colours. At 786432 pixels it gets 9, or 8 when the colours drop from 97 to
// 96.
TEST(BackendChoice, LosslessByEffort) {
  // A better second trial raises the iterations: effort 3 goes from 2 to 4, RGBA at effort 4 from
  // 4 to 8. The 4-colour cases stay at 60 or 80 either way.
  auto stb = [](backend_case& c) { c.second_better = 1; };
  const backend_case cases[] = {
      with(fast_case("preview wins", 0, 4, 5000000, 6, 9000, 8, 0, 6), [](backend_case& c) { c.preview = 1; }),
      fast_case("e0 palette small", 0, 0, 786431, 3, 200, 2, 0, 88),
      fast_case("e0 palette small few colours", 0, 0, 786431, 3, 50, 2, 0, 88),
      fast_case("e0 palette large", 0, 0, 786432, 3, 97, 2, 0, 9),
      fast_case("e0 palette large few colours", 0, 0, 786432, 3, 96, 2, 0, 8),
      fast_case("e0 rgba", 0, 0, 100, 6, 9000, 2, 0, 8),
      fast_case("e1 small", 0, 1, 147455, 6, 9000, 2, 0, 11),
      fast_case("e1 147456", 0, 1, 147456, 6, 9000, 2, 0, 10),
      fast_case("e1 3686400", 0, 1, 3686400, 6, 9000, 2, 0, 10),
      fast_case("e1 3686401", 0, 1, 3686401, 6, 9000, 2, 0, 9),
      fast_case("e1 10061584", 0, 1, 10061584, 6, 9000, 2, 0, 9),
      fast_case("e1 10061585", 0, 1, 10061585, 6, 9000, 2, 0, 89),
      fast_case("e1 palette 10061585", 0, 1, 10061585, 3, 200, 2, 0, 9),
      fast_case("e1 16777216", 0, 1, 16777216, 2, 9000, 2, 0, 89),
      fast_case("e1 16777217", 0, 1, 16777217, 2, 9000, 2, 0, 88),
      fast_case("e1 palette 16777217", 0, 1, 16777217, 3, 200, 2, 0, 9),
      fast_case("e2 147455", 0, 2, 147455, 6, 9000, 8, 0, 13),
      fast_case("e2 147456", 0, 2, 147456, 6, 9000, 8, 0, 12),
      fast_case("e2 10061584", 0, 2, 10061584, 6, 9000, 8, 0, 12),
      fast_case("e2 large 3 threads", 0, 2, 10061585, 6, 9000, 3, 0, 10),
      opt_case("e2 large 4 threads", 0, 2, 10061585, 6, 9000, 4, 0, 5, 2),
      opt_case("e3", 0, 3, 500000, 6, 9000, 2, 0, 5, 2),
      with(opt_case("e3 second better", 0, 3, 500000, 6, 9000, 2, 0, 5, 4), stb),
      opt_case("e3 4 colours", 0, 3, 500000, 6, 4, 2, 0, 5, 60),
      with(opt_case("e3 4 colours second better", 0, 3, 500000, 6, 4, 2, 0, 5, 60), stb),
      opt_case("e4 rgba", 0, 4, 500000, 6, 9000, 2, 0, 5, 4),
      with(opt_case("e4 rgba second better", 0, 4, 500000, 6, 9000, 2, 0, 5, 8), stb),
      opt_case("e4 palette 786431", 0, 4, 786431, 3, 200, 2, 0, 5, 8),
      with(opt_case("e4 palette 786431 second better", 0, 4, 786431, 3, 200, 2, 0, 5, 10), stb),
      opt_case("e4 palette 786432", 0, 4, 786432, 3, 200, 2, 0, 5, 10),
      with(opt_case("e4 palette 786432 second better", 0, 4, 786432, 3, 200, 2, 0, 5, 16), stb),
      opt_case("e4 rgba 4 colours", 0, 4, 500000, 6, 4, 2, 0, 5, 80),
      with(opt_case("e4 palette 4 colours second better", 0, 4, 786432, 3, 4, 2, 0, 5, 80), stb),
      opt_case("not given rgba", 0, 255, 500000, 6, 9000, 2, 0, 5, 4),
      with(opt_case("not given palette 3 colours", 0, 255, 100, 3, 3, 2, 0, 5, 80), stb),
  };
  for (const backend_case& c : cases) check_backend_case(c);
}

// Selector 1, after the first trials. Few colours and photo-like images pick by effort, and the
// rows marked base pick from the pair statistics.
TEST(BackendChoice, LosslessAfterFirstTrials) {
  auto few = [](backend_case& c) { c.few = 1; };
  // Builds a mutator that sets the non-opaque, same-pair and different-pair percentages together.
  auto stats = [](uint8_t non_opaque, uint8_t same, uint8_t diff) {
    return [=](backend_case& c) {
      c.non_opaque = non_opaque;
      c.same = same;
      c.diff = diff;
    };
  };
  const backend_case cases[] = {
      with(fast_case("preview wins", 1, 4, 100, 6, 9000, 8, 1, 6), [](backend_case& c) {
        c.preview = 1;
        c.few = 1;
      }),
      with(fast_case("few colours e0 photo", 1, 0, 100, 6, 9000, 2, 1, 7), few),
      with(fast_case("few colours e2", 1, 2, 100, 6, 9000, 2, 0, 11), few),
      with(opt_case("few colours e3", 1, 3, 100, 6, 9000, 2, 1, 5, 2), few),
      with(opt_case("few colours e4", 1, 4, 100, 6, 9000, 2, 0, 5, 8), few),
      with(opt_case("few colours not given", 1, 255, 100, 6, 9000, 2, 0, 5, 8), few),
      fast_case("photo e1", 1, 1, 5000000, 6, 9000, 8, 1, 7),
      fast_case("photo e3 147455", 1, 3, 147455, 6, 9000, 8, 1, 11),
      fast_case("photo e3 3686400", 1, 3, 3686400, 6, 9000, 8, 1, 10),
      fast_case("photo e3 10061584", 1, 3, 10061584, 6, 9000, 8, 1, 9),
      fast_case("photo e3 10061585", 1, 3, 10061585, 6, 9000, 8, 1, 8),
      fast_case("photo e4 10061584", 1, 4, 10061584, 6, 9000, 8, 1, 8),
      opt_case("photo e4 large 4 threads", 1, 4, 10061585, 6, 9000, 4, 1, 5, 1),
      fast_case("photo not given large 3 threads", 1, 255, 10061585, 6, 9000, 3, 1, 9),
      fast_case("base palette", 1, 4, 100, 3, 200, 2, 0, 7),
      with(fast_case("base busy pairs", 1, 4, 100, 6, 9000, 2, 0, 7), stats(40, 31, 21)),
      with(fast_case("base sum 71 diff 20", 1, 4, 100, 6, 9000, 2, 0, 0), stats(40, 31, 20)),
      with(fast_case("base sum 70", 1, 4, 100, 6, 9000, 2, 0, 0), stats(40, 30, 50)),
      with(fast_case("base flat", 1, 4, 100, 6, 4095, 2, 0, 7), stats(50, 41, 7)),
      with(fast_case("base flat many colours", 1, 4, 100, 6, 4096, 2, 0, 0), stats(50, 41, 7)),
      with(fast_case("base flat diff 8", 1, 4, 100, 6, 4095, 2, 0, 0), stats(50, 41, 8)),
      with(fast_case("base sum 90 diff 7", 1, 4, 100, 6, 4095, 2, 0, 0), stats(50, 40, 7)),
  };
  for (const backend_case& c : cases) check_backend_case(c);
}

// Selector -1, the lossy choice. At effort 3, more than 1048576 pixels with 4 threads reach
// optimal level 2 with 1 iteration, while 3 threads on a photo stay at fast level 9. At effort 4
// the same boundary changes the iterations from 4 to 2.
TEST(BackendChoice, Lossy) {
  auto smooth = [](backend_case& c) { c.smooth = 1; };
  const backend_case cases[] = {
      with(fast_case("preview wins", -1, 4, 5000000, 6, 9000, 8, 1, 6), [](backend_case& c) { c.preview = 1; }),
      with(fast_case("e0 smooth", -1, 0, 100, 6, 9000, 2, 1, 6), smooth),
      fast_case("e0 photo", -1, 0, 100, 6, 9000, 2, 1, 77),
      fast_case("e0 plain", -1, 0, 100, 6, 9000, 2, 0, 8),
      with(fast_case("e1 smooth", -1, 1, 100, 6, 9000, 2, 1, 7), smooth),
      fast_case("e1 photo", -1, 1, 100, 6, 9000, 2, 1, 6),
      fast_case("e1 plain", -1, 1, 100, 6, 9000, 2, 0, 88),
      with(fast_case("e2 smooth", -1, 2, 100, 6, 9000, 2, 0, 8), smooth),
      fast_case("e2 photo", -1, 2, 100, 6, 9000, 2, 1, 8),
      fast_case("e2 plain", -1, 2, 100, 6, 9000, 2, 0, 9),
      opt_case("e3 large 4 threads", -1, 3, 1048577, 6, 9000, 4, 1, 2, 1),
      fast_case("e3 large 3 threads photo", -1, 3, 1048577, 6, 9000, 3, 1, 9),
      fast_case("e3 1048576 plain", -1, 3, 1048576, 6, 9000, 8, 0, 10),
      opt_case("e4 large", -1, 4, 1048577, 6, 9000, 2, 0, 5, 2),
      opt_case("e4 1048576", -1, 4, 1048576, 6, 9000, 2, 0, 5, 4),
      fast_case("not given photo", -1, 255, 100, 6, 9000, 2, 1, 9),
      fast_case("not given large plain", -1, 255, 5000000, 6, 9000, 8, 0, 10),
  };
  for (const backend_case& c : cases) check_backend_case(c);
}

// Codes 3 to 13 pass through as the encoder's filter strategy, while 0, 1, 2 and 14 leave it at 0.
// The record still notes the code as given in every case.
TEST(FilterChoice, SetFilterStrategyPassesOnlyTheTrialCodes) {
  const struct {
    int code;
    uint32_t strategy;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {8, 8}, {13, 13}, {14, 0}};
  for (const auto& c : cases) {
    mirnpng::State st;
    file_flags ff = make_record();
    set_filter_strategy(c.code, &st, &ff);
    EXPECT_EQ(st.encoder.filter_strategy, c.strategy) << c.code;
    EXPECT_EQ(ff.filter_code, c.code);
  }
}

// `alt` differs from `code` only when an extra trial is asked for. For example, RGBA below 409600
// pixels gets 11 with 9 as the other choice, and at 409600 pixels it gets 8 with 9.
TEST(FilterChoice, ChooseFilterStrategy) {
  const struct {
    const char* what;
    uint8_t effort, type;
    uint32_t pixels, colours;
    uint8_t grey, extra;
    int code, alt;
  } cases[] = {
      {"palette", 4, 3, 100000, 9000, 0, 0, 8, 8},
      {"effort 1 rgba", 1, 6, 100000, 9000, 0, 0, 8, 8},
      {"effort 0 rgba", 0, 6, 100000, 9000, 0, 0, 8, 8},
      {"effort 2 large grey", 2, 0, 700000, 200, 1, 0, 7, 7},
      {"effort 4 grey 640000", 4, 0, 640000, 200, 1, 0, 7, 7},
      {"effort 4 grey 640001", 4, 0, 640001, 200, 1, 0, 12, 12},
      {"not given grey 640001", 255, 0, 640001, 200, 1, 0, 12, 12},
      {"rgb many colours", 4, 2, 100000, 1281, 0, 0, 9, 9},
      {"rgb 1280 colours", 4, 2, 100000, 1280, 0, 0, 8, 8},
      {"rgb beyond 67108863 pixels", 4, 2, 67108864, 9000, 0, 0, 8, 8},
      {"rgba 2795584", 4, 6, 2795584, 9000, 0, 0, 9, 9},
      {"rgba 2795585", 4, 6, 2795585, 9000, 0, 0, 12, 12},
      {"rgba few colours 2795585", 4, 6, 2795585, 100, 0, 0, 8, 8},
      {"grey alpha", 4, 4, 100000, 300, 1, 0, 8, 8},
      {"grey type of a colour image keeps 7", 4, 0, 100000, 100, 0, 0, 7, 7},
      {"extra rgba small", 4, 6, 409599, 9000, 0, 1, 11, 9},
      {"extra rgba at threshold", 4, 6, 409600, 9000, 0, 1, 8, 9},
      {"extra grey", 4, 0, 1000, 200, 1, 1, 8, 7},
      {"extra grey alpha", 4, 4, 1000, 200, 1, 1, 8, 8},
      {"extra palette", 4, 3, 1000, 200, 0, 1, 11, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mirnpng::State st;
    file_flags ff = make_record();
    ff.png_effort = c.effort;
    ff.colour_type = c.type;
    ff.pixel_count = c.pixels;
    ff.colour_count = c.colours;
    ff.is_grey = c.grey;
    ff.extra_trial = c.extra;
    choose_filter_strategy(&st, &ff);
    EXPECT_EQ(st.encoder.filter_strategy, uint32_t(c.code));
    EXPECT_EQ(ff.filter_code, c.code);
    EXPECT_EQ(ff.alt_filter_code, c.alt);
  }
}

// Preset fields in the order skip_colour_sort, start_high, alpha_rule, palette_order. Codes 2 and
// 11 overwrite all four. Code 1 sets only the palette order, code 12 only the palette order (to
// 4), and code 3 keeps the first field of a filled preset.
TEST(EncodePreset, FillByCode) {
  const struct {
    int code;
    encode_preset from, expected;
  } cases[] = {
      {0, {}, {0, 0, 0, 4}},        {1, {}, {0, 0, 0, 5}},          {2, {}, {0, 0, 0, 0}},
      {3, {}, {0, 1, 0, 1}},        {4, {}, {0, 0, 0, -1}},         {10, {}, {0, 0, 0, 4}},
      {11, {}, {0, 1, 0, 2}},       {22, {}, {0, 1, 0, 0}},         {111, {}, {1, 0, 2, 2}},
      {1, {7, 7, 7, 7}, {7, 7, 7, 5}}, {2, {7, 7, 7, 7}, {0, 0, 0, 0}}, {3, {7, 7, 7, 7}, {7, 1, 0, 1}},
      {11, {7, 7, 7, 7}, {0, 1, 0, 2}}, {12, {7, 7, 7, 7}, {7, 7, 7, 4}},
  };
  for (const auto& c : cases) {
    encode_preset p = c.from;
    fill_encode_preset(c.code, &p);
    EXPECT_EQ(p.skip_colour_sort, c.expected.skip_colour_sort) << c.code;
    EXPECT_EQ(p.start_high, c.expected.start_high) << c.code;
    EXPECT_EQ(p.alpha_rule, c.expected.alpha_rule) << c.code;
    EXPECT_EQ(p.palette_order, c.expected.palette_order) << c.code;
  }
}

// Parallel trials need a single-file run, more than one thread, a colour image, and more than
// 16384 and at most 16777216 pixels. A palette image needs at least 90000 pixels.
TEST(ParallelTrials, Decide) {
  const struct {
    const char* what;
    uint8_t single, threads, type, grey;
    uint32_t pixels;
    uint8_t expected;
  } cases[] = {
      {"rgba 100000 on 2 threads", 1, 2, 6, 0, 100000, 1},
      {"small palette", 1, 2, 3, 0, 89999, 0},
      {"palette 90000", 1, 2, 3, 0, 90000, 1},
      {"grey", 1, 8, 0, 1, 100000, 0},
      {"16384 pixels", 1, 2, 6, 0, 16384, 0},
      {"16385 pixels", 1, 2, 6, 0, 16385, 1},
      {"16777216 pixels", 1, 2, 2, 0, 16777216, 1},
      {"16777217 pixels", 1, 2, 2, 0, 16777217, 0},
      {"one thread", 1, 1, 6, 0, 100000, 0},
      {"not a single-file run", 0, 8, 6, 0, 100000, 0},
  };
  for (const auto& c : cases) {
    file_flags ff = make_record();
    ff.single_file = c.single;
    ff.thread_count = c.threads;
    ff.colour_type = c.type;
    ff.is_grey = c.grey;
    ff.pixel_count = c.pixels;
    // The field starts at the opposite of the expected value, so the check passes only if
    // `decide_parallel_trials` writes it.
    ff.parallel_trials = 1 - c.expected;
    decide_parallel_trials(&ff);
    EXPECT_EQ(ff.parallel_trials, c.expected) << c.what;
  }
}

}  // namespace
