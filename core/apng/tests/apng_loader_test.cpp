/*
 * Tests the APNG loader in two ways. compose_frame_rect is checked pixel by pixel.
 * load_apng_frames is checked on whole files that apng_test_files.h builds chunk by chunk. Each
 * file test goes through load(), which writes the bytes to a temporary file and gathers the result
 * code, the appended frames, the play count and the bit depth. Expected canvases come from the
 * helper header's plain compose(), so the loader's composition is compared against an independent
 * reference. The damage and truncation tests require every faulty file to fail as a whole, with no
 * frames appended.
 */
#include "core/apng/apng_loader.h"
#include "core/apng/apng_loader_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/apng/tests/apng_test_files.h"
#include "tests/support/icc_profiles.h"
#include "tests/support/test_support.h"

namespace {

using namespace apng_files;

// What one load returns. The start values let a test see whether the loader wrote a field; for
// example, plays must still read 12345 after a file without acTL.
struct loaded {
  int32_t result = -2;
  std::vector<FrameImage> frames;
  uint32_t plays = 12345;
  uint8_t depth = 0;
};

// The temporary directory lives only inside this call, which is long enough because the loader
// reads the file before returning. The loader appends to l.frames, which starts empty.
loaded load(const bytes& file) {
  tarno_test::temp_dir dir;
  const std::string path = dir.file("a.png");
  tarno_test::write_file(path, file);
  loaded l;
  l.result = load_apng_frames(path, l.frames, &l.plays, &l.depth);
  return l;
}

// Copies byte_size() bytes from pixels() so whole frames can be compared with vector equality.
bytes pixels_of(const FrameImage& f) { return bytes(f.pixels(), f.pixels() + f.byte_size()); }

// ---- compose_frame_rect --------------------------------------------------------------------

TEST(ComposeFrameRect, BlendsOverAndCopiesSource) {
  // Each case is one source pixel s, one destination pixel d, a blend flag (1 over, 0 source) and
  // the canvas pixel wanted. With blend over, a value comes from u = sa*255, v = (255-sa)*da and
  // (s*u + d*v)/(u+v), with truncating division and alpha (u+v)/255. Last row: u = 25500, v =
  // 15500, so red = (200*25500 + 10*15500)/41000 = 128 and alpha = 41000/255 = 160.
  struct {
    unsigned char s[4], d[4];
    uint8_t blend;
    unsigned char want[4];
  } cases[] = {
      {{255, 0, 0, 128}, {0, 0, 255, 255}, 1, {128, 0, 127, 255}},  // half red over opaque blue
      {{255, 0, 0, 128}, {0, 0, 255, 255}, 0, {255, 0, 0, 128}},    // source replaces
      {{9, 9, 9, 0}, {1, 2, 3, 200}, 1, {1, 2, 3, 200}},             // transparent source leaves it
      {{9, 8, 7, 6}, {1, 2, 3, 0}, 1, {9, 8, 7, 6}},                 // onto transparent: copied
      {{9, 8, 7, 255}, {1, 2, 3, 100}, 1, {9, 8, 7, 255}},           // opaque source: copied
      {{200, 100, 50, 100}, {10, 20, 30, 100}, 1, {128, 69, 42, 160}},
  };
  for (const auto& c : cases) {
    unsigned char canvas[4], frame[4];
    memcpy(canvas, c.d, 4);
    memcpy(frame, c.s, 4);
    // compose_frame_rect takes arrays of row pointers, so a one-pixel image is one row pointer.
    // The trailing arguments are the blend flag, x, y, width and height.
    unsigned char* crow[1] = {canvas};
    const unsigned char* frow[1] = {frame};
    compose_frame_rect(crow, frow, c.blend, 0, 0, 1, 1);
    EXPECT_EQ(bytes(canvas, canvas + 4), bytes(c.want, c.want + 4));
  }
}

TEST(ComposeFrameRect, PlacesTheRectangleAtItsOffset) {
  // A canvas 5 pixels wide and 4 high, filled with 7, has a stride of 20 bytes. The 2x2 frame rows
  // are 8 bytes apart.
  bytes canvas(5 * 4 * 4, 7), frame = pattern(2, 2, 3);
  std::vector<unsigned char*> crows;
  for (int y = 0; y < 4; ++y) crows.push_back(&canvas[y * 20]);
  const unsigned char* frows[2] = {&frame[0], &frame[8]};
  // The 2x2 rectangle at (3,2) reaches exactly the right and bottom edges. Blend 0 copies it, and
  // every pixel outside must keep its 7.
  compose_frame_rect(crows.data(), frows, 0, 3, 2, 2, 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const unsigned char* p = &canvas[(y * 5 + x) * 4];
      if (x >= 3 && y >= 2)
        EXPECT_EQ(0, memcmp(p, &frame[((y - 2) * 2 + x - 3) * 4], 4));
      else
        EXPECT_EQ(p[0], 7);
    }
}

// ---- composition of whole animations -------------------------------------------------------

// Every dispose and blend pair, on sub-rectangles, with dispose 2 and blend 1 on the first frame.
std::vector<Frame> dispose_blend_frames() {
  // The first frame covers the whole 12x9 canvas with dispose 2 and blend 1, which the reference
  // composition treats as background and source.
  std::vector<Frame> f;
  f.push_back({12, 9, 0, 0, pattern(12, 9, 0, true), 1, 10, 2, 1});
  int seed = 1;
  for (uint8_t dispose = 0; dispose <= 2; ++dispose)
    for (uint8_t blend = 0; blend <= 1; ++blend) {
      // With seed 1 to 6, each frame stays inside the canvas. Seed 4 is the widest: width 7 at x 4
      // ends at 11, within 12. Seed 1 gives a 4x3 frame at (1,1).
      const uint32_t w = 3 + seed % 5, h = 2 + seed % 4;
      f.push_back({w, h, uint32_t(seed % 5), uint32_t(seed % 3), pattern(w, h, seed, true), uint16_t(seed), 100,
                   dispose, blend});
      ++seed;
    }
  // A closing full-canvas frame with delay 3/0 checks that a zero denominator is passed through as
  // given.
  f.push_back({12, 9, 0, 0, pattern(12, 9, 9, true), 3, 0, 0, 1});
  return f;
}

TEST(LoadApngFrames, ComposesEveryDisposeAndBlend) {
  const std::vector<Frame> frames = dispose_blend_frames();
  // Both Adam7 and plain row order must give the same composited canvases.
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive");
    loaded l = load(serialise(rgba_apng(12, 9, frames, 7, nullptr, interlace)));
    ASSERT_EQ(l.result, apng_load_ok);
    EXPECT_EQ(l.plays, 7u);
    EXPECT_EQ(l.depth, 8);
    // The loader returns every frame as the full 12x9 RGBA canvas after that frame, so each one is
    // compared with the reference canvas.
    const std::vector<bytes> want = compose(12, 9, frames);
    ASSERT_EQ(l.frames.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(l.frames[i].width, 12u);
      EXPECT_EQ(l.frames[i].height, 9u);
      EXPECT_EQ(l.frames[i].bytes_per_pixel, 4u);
      EXPECT_EQ(l.frames[i].delay_num, frames[i].num);
      EXPECT_EQ(l.frames[i].delay_den, frames[i].den);
      EXPECT_EQ(pixels_of(l.frames[i]), want[i]);
    }
  }
}

// When the IDAT comes before any fcTL, the default image is hidden. The loader reports
// apng_load_default_hidden and puts the default image ahead of the animation frames. Here the
// first animation frame is a 4x3 sub-rectangle, which is allowed because it is carried in fdAT.
TEST(LoadApngFrames, HiddenDefaultImageComesFirstAndTheAnimationStartsCleared) {
  const bytes def = pattern(6, 5, 40);
  // The first animation frame asks for dispose previous and blend over: treated as background
  // and source, since the animation starts from a cleared canvas.
  std::vector<Frame> frames = {{4, 3, 1, 1, pattern(4, 3, 1, true), 2, 10, 2, 1},
                               {6, 5, 0, 0, pattern(6, 5, 2, true), 1, 10, 0, 1}};
  loaded l = load(serialise(rgba_apng(6, 5, frames, 0, &def)));
  ASSERT_EQ(l.result, apng_load_default_hidden);
  ASSERT_EQ(l.frames.size(), 3u);
  EXPECT_EQ(pixels_of(l.frames[0]), def);
  const std::vector<bytes> want = compose(6, 5, frames);
  EXPECT_EQ(pixels_of(l.frames[1]), want[0]);
  EXPECT_EQ(pixels_of(l.frames[2]), want[1]);
  EXPECT_EQ(l.frames[1].delay_num, 2u);
}

TEST(LoadApngFrames, AControlChunkBeforeAcTLDescribesTheDefaultImage) {
  const std::vector<Frame> frames = {{4, 4, 0, 0, pattern(4, 4, 1)}, {2, 2, 1, 1, pattern(2, 2, 2), 5, 10, 0, 0}};
  std::vector<Chunk> c = rgba_apng(4, 4, frames, 3);
  // Swapping makes the order IHDR, fcTL, acTL, IDAT, so the control chunk still belongs to the
  // IDAT frame and the animation loads normally.
  std::swap(c[1], c[2]);  // IHDR, fcTL, acTL, IDAT, ...
  loaded l = load(serialise(c));
  ASSERT_EQ(l.result, apng_load_ok);
  ASSERT_EQ(l.frames.size(), 2u);
  EXPECT_EQ(l.plays, 3u);
  EXPECT_EQ(pixels_of(l.frames[1]), compose(4, 4, frames)[1]);
}

TEST(LoadApngFrames, PaletteGreyAndSixteenBitFramesBecomeRgba8) {
  // Palette with alphas 0, 128, 255; grey with a key; 16-bit RGBA scaled to 8 bits.
  {
    // Three RGB palette entries with only two tRNS alphas, so entry 2 keeps alpha 255.
    const bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90}, trns = {0, 128};
    const bytes idx = {0, 1, 2, 1, 0, 2};
    // The second fcTL puts a 1x1 frame with blend over at (2,1), over the pixel with index 2. Its
    // data is index 1, sent with sequence number 2.
    std::vector<Chunk> c = {{"IHDR", ihdr(3, 2, 8, 3)}, {"acTL", actl(2, 0)}, {"PLTE", plte}, {"tRNS", trns},
                            {"fcTL", fctl(0, 3, 2, 0, 0)}, {"IDAT", image_stream(3, 2, 1, idx)},
                            {"fcTL", fctl(1, 1, 1, 2, 1, 1, 10, 0, 1)}};
    c.push_back(fdat(2, image_stream(1, 1, 1, bytes{1})));
    c.push_back({"IEND", {}});
    loaded l = load(serialise(c));
    ASSERT_EQ(l.result, apng_load_ok);
    ASSERT_EQ(l.frames.size(), 2u);
    const bytes want0 = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255,
                         40, 50, 60, 128, 10, 20, 30, 0, 70, 80, 90, 255};
    EXPECT_EQ(pixels_of(l.frames[0]), want0);
    bytes want1 = want0;
    // Half-transparent entry 1 over opaque entry 2: u = 128 x 255, v = 127 x 255.
    const unsigned char blended[4] = {(40 * 128 + 70 * 127) / 255, (50 * 128 + 80 * 127) / 255,
                                      (60 * 128 + 90 * 127) / 255, 255};
    // Pixel (2,1) is pixel 5 of the 3x2 canvas, which starts at byte 20.
    memcpy(&want1[20], blended, 4);
    EXPECT_EQ(pixels_of(l.frames[1]), want1);
  }
  {
    bytes trns;
    // A grey key of 7: grey 7 becomes transparent, and every grey value is spread to R, G and B.
    put16(trns, 7);
    std::vector<Chunk> c = {{"IHDR", ihdr(2, 1, 8, 0)}, {"acTL", actl(1, 0)}, {"tRNS", trns},
                            {"fcTL", fctl(0, 2, 1, 0, 0)}, {"IDAT", image_stream(2, 1, 1, bytes{7, 9})},
                            {"IEND", {}}};
    loaded l = load(serialise(c));
    ASSERT_EQ(l.result, apng_load_ok);
    EXPECT_EQ(pixels_of(l.frames[0]), (bytes{7, 7, 7, 0, 9, 9, 9, 255}));
  }
  {
    bytes px;
    // Eight 16-bit samples, two RGBA pixels, each scaled to 8 bits with rounding. For example,
    // 32896 gives (32896*255 + 32895) >> 16 = 128.
    for (uint32_t v : {0u, 257u, 32896u, 65535u, 128u, 383u, 65279u, 40000u}) put16(px, v);
    std::vector<Chunk> c = {{"IHDR", ihdr(2, 1, 16, 6)}, {"acTL", actl(1, 0)}, {"fcTL", fctl(0, 2, 1, 0, 0)},
                            {"IDAT", image_stream(2, 1, 8, px)}, {"IEND", {}}};
    loaded l = load(serialise(c));
    ASSERT_EQ(l.result, apng_load_ok);
    // The reported depth is the file's 16, even though the frames hold 8 bits a channel.
    EXPECT_EQ(l.depth, 16);
    bytes want;
    for (uint32_t v : {0u, 257u, 32896u, 65535u, 128u, 383u, 65279u, 40000u})
      want.push_back((unsigned char)((v * 255 + 32895) >> 16));
    EXPECT_EQ(pixels_of(l.frames[0]), want);
  }
}

TEST(LoadApngFrames, PlainPngsAndIgnoredAnimationChunks) {
  const bytes img = pattern(3, 3, 5);
  // No acTL: a still image, whatever frame chunks follow its data.
  std::vector<Chunk> still = {{"IHDR", ihdr(3, 3)}, {"IDAT", image_stream(3, 3, 4, img)},
                              {"fcTL", fctl(0, 1, 1, 0, 0)}, fdat(1, image_stream(1, 1, 4, pattern(1, 1, 1))),
                              {"IEND", {}}};
  loaded l = load(serialise(still));
  ASSERT_EQ(l.result, apng_load_ok);
  ASSERT_EQ(l.frames.size(), 1u);
  EXPECT_EQ(pixels_of(l.frames[0]), img);
  EXPECT_EQ(l.plays, 12345u);  // no acTL: the play count is not written
  // An acTL after the image data does not make an animation.
  still.insert(still.begin() + 2, Chunk{"acTL", actl(2, 0)});
  l = load(serialise(still));
  ASSERT_EQ(l.result, apng_load_ok);
  EXPECT_EQ(l.frames.size(), 1u);
  // Ancillary chunks before the data reach every frame's reader; after it they are skipped.
  std::vector<Frame> frames = {{3, 3, 0, 0, img}, {2, 2, 1, 1, pattern(2, 2, 6)}};
  std::vector<Chunk> c = rgba_apng(3, 3, frames);
  // gAMA goes in just after acTL, before the first fcTL; tEXt goes just before IEND.
  c.insert(c.begin() + 2, Chunk{"gAMA", {0, 0, 0xB1, 0x8F}});
  c.insert(c.end() - 1, Chunk{"tEXt", {'a', 0, 'b'}});
  l = load(serialise(c));
  ASSERT_EQ(l.result, apng_load_ok);
  EXPECT_EQ(l.frames.size(), 2u);
}

// Each frame's reader takes the chunks before the image data as libpng takes them: a palette's
// tRNS after the image data, before PLTE or repeated changes no frame, and a profile or coding
// points out of their place, repeated, unsound or (a profile) after sRGB are not carried over.
TEST(LoadApngFrames, ChunksReadersIgnoreShowNothing) {
  const bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  const bytes idx0 = {0, 1, 2, 1, 0, 2}, idx1 = {2, 0, 0, 1, 1, 0};
  // Builds a two-frame palette animation. The chunks in before follow acTL, and those in between
  // follow the IDAT. Both frames cover the whole 3x2 canvas with blend 0, so each output is just
  // its own indices looked up.
  auto frames_of = [&](const std::vector<Chunk>& before, const std::vector<Chunk>& between) {
    std::vector<Chunk> c = {{"IHDR", ihdr(3, 2, 8, 3)}, {"acTL", actl(2, 0)}};
    c.insert(c.end(), before.begin(), before.end());
    c.push_back({"fcTL", fctl(0, 3, 2, 0, 0)});
    c.push_back({"IDAT", image_stream(3, 2, 1, idx0)});
    c.insert(c.end(), between.begin(), between.end());
    c.push_back({"fcTL", fctl(1, 3, 2, 0, 0)});
    c.push_back(fdat(2, image_stream(3, 2, 1, idx1)));
    c.push_back({"IEND", {}});
    return serialise(c);
  };
  // The expected RGBA: entry 0 gets alpha 0 only when the tRNS took effect, and every other pixel
  // is opaque.
  auto rgba = [&](const bytes& idx, bool clear) {
    bytes out;
    for (unsigned char i : idx)
      out.insert(out.end(), {plte[3 * i], plte[3 * i + 1], plte[3 * i + 2], uint8_t(clear && i == 0 ? 0 : 255)});
    return out;
  };
  const Chunk palette{"PLTE", plte}, clear{"tRNS", {0}};
  struct Case {
    const char* what;
    bytes file;
    bool transparent;
  };
  const std::vector<Case> cases = {
      {"tRNS after PLTE", frames_of({palette, clear}, {}), true},
      {"tRNS after the image data", frames_of({palette}, {clear}), false},
      {"tRNS before PLTE", frames_of({clear, palette}, {}), false},
      {"two tRNS", frames_of({palette, {"tRNS", {255}}, clear}, {}), false},
  };
  for (const Case& c : cases) {
    loaded l = load(c.file);
    ASSERT_EQ(l.result, apng_load_ok) << c.what;
    ASSERT_EQ(l.frames.size(), 2u) << c.what;
    EXPECT_EQ(pixels_of(l.frames[0]), rgba(idx0, c.transparent)) << c.what;
    EXPECT_EQ(pixels_of(l.frames[1]), rgba(idx1, c.transparent)) << c.what;
  }

  // iCCP data is a keyword, a zero terminator and compression method 0, followed by the zlib
  // stream of a generated profile. The other profile differs only in its keyword.
  bytes profile = {'i', 'c', 'c', 0, 0};
  const bytes z = zlib_compress(tarno_test::rgb_profile(2.2, tarno_test::kAdobeRgbPrimaries));
  profile.insert(profile.end(), z.begin(), z.end());
  bytes other = {'o', 't', 'h', 'e', 'r', 0, 0};
  other.insert(other.end(), z.begin(), z.end());
  const Chunk iccp{"iCCP", profile}, second{"iCCP", other}, srgb{"sRGB", {0}};
  const Chunk pq{"cICP", {9, 16, 0, 1}}, bt709{"cICP", {1, 1, 0, 1}};
  struct Carried {
    const char* what;
    std::vector<Chunk> before;
    const Chunk* profile;
    const Chunk* coding_points;
  } carried[] = {
      {"profile", {iccp, palette}, &iccp, nullptr},
      {"profile after PLTE", {palette, iccp}, nullptr, nullptr},
      {"two profiles", {iccp, second, palette}, &iccp, nullptr},
      {"profile after sRGB", {srgb, iccp, palette}, nullptr, nullptr},
      {"coding points beside a profile", {pq, iccp, palette}, &iccp, &pq},
      {"coding points after PLTE", {palette, pq}, nullptr, nullptr},
      {"two coding points", {pq, bt709, palette}, nullptr, &pq},
      {"coding points of 5 bytes, then sound ones", {{"cICP", {9, 16, 0, 1, 0}}, bt709, palette}, nullptr, &bt709},
      {"coding points of a YCbCr matrix", {{"cICP", {9, 16, 1, 1}}, palette}, nullptr, nullptr},
  };
  for (const Carried& c : carried) {
    tarno_test::temp_dir dir;
    const std::string path = dir.file("a.png");
    tarno_test::write_file(path, frames_of(c.before, {}));
    std::vector<FrameImage> frames;
    uint32_t plays = 0;
    apng_source_chunks chunks;
    // A non-null apng_source_chunks asks the loader to collect the chunks it carries over. The
    // depth pointer may be null.
    ASSERT_EQ(load_apng_frames(path, frames, &plays, nullptr, &chunks), apng_load_ok) << c.what;
    // serialise puts the 8-byte signature first, so dropping it leaves the chunk's length, type,
    // data and CRC, which is the form carried chunks are compared in.
    const auto whole = [](const Chunk* k) {
      if (!k) return bytes();
      const bytes file = serialise({*k});
      return bytes(file.begin() + 8, file.end());
    };
    bytes coding_points;
    // Keeps the last coding-points entry seen; an empty result means none was carried.
    for (const apng_source_chunks::carried_chunk& k : chunks.carried)
      if (k.kind == apng_source_chunks::carried_chunk::coding_points) coding_points = k.bytes;
    EXPECT_EQ(chunks.profile(), whole(c.profile)) << c.what;
    EXPECT_EQ(coding_points, whole(c.coding_points)) << c.what;
  }
}

// ---- damage ----------------------------------------------------------------------------------

struct damage {
  // A named edit that corrupts the chunk list of an otherwise sound file.
  const char* name;
  std::function<void(std::vector<Chunk>&)> edit;
};

TEST(LoadApngFrames, AnyDamageFailsTheWholeFile) {
  const std::vector<Frame> frames = {{6, 4, 0, 0, pattern(6, 4, 1)},
                                     {3, 2, 1, 1, pattern(3, 2, 2)},
                                     {6, 4, 0, 0, pattern(6, 4, 3)}};
  // Chunk indices of rgba_apng: 0 IHDR, 1 acTL, 2 fcTL 0, 3 IDAT, 4 fcTL 1, 5 fdAT 2, 6 fcTL 3,
  // 7 fdAT 4, 8 IEND.
  const std::vector<damage> cases = {
      {"bad CRC in frame data", [](auto& c) { c[5].bad_crc = true; }},
      {"bad CRC in an ancillary chunk",
       [](auto& c) { c.insert(c.begin() + 2, Chunk{"tEXt", {'k', 0, 'v'}, true}); }},
      {"fcTL followed by fcTL", [](auto& c) { c.erase(c.begin() + 5); }},
      {"control chunk repeated before IDAT", [](auto& c) { c.insert(c.begin() + 3, c[2]); }},
      {"sequence gap", [](auto& c) { c[6].data[3] = 4; }},
      {"sequence repeated", [](auto& c) { c[7].data[3] = 3; }},
      {"sequence not starting at 0",
       [](auto& c) {
         // Every sequence number goes up by one, so they stay consecutive and only the start is
         // wrong.
         for (int i : {2, 4, 5, 6, 7}) c[i].data[3] += 1;
       }},
      {"frame outside the canvas", [](auto& c) { c[4] = {"fcTL", fctl(1, 3, 2, 4, 1)}; }},
      {"offset sum wrapping", [](auto& c) { c[4] = {"fcTL", fctl(1, 3, 2, 0xFFFFFFFE, 0)}; }},
      {"zero-sized frame", [](auto& c) { c[4] = {"fcTL", fctl(1, 0, 2, 0, 0)}; }},
      {"dispose 3", [](auto& c) { c[4].data[24] = 3; }},
      {"blend 2", [](auto& c) { c[4].data[25] = 2; }},
      {"short fcTL", [](auto& c) { c[4].data.pop_back(); }},
      {"first frame smaller than the canvas", [](auto& c) { c[2] = {"fcTL", fctl(0, 5, 4, 0, 0)}; }},
      {"second IHDR", [](auto& c) { c.insert(c.begin() + 2, Chunk{"IHDR", ihdr(6, 4)}); }},
      {"second acTL", [](auto& c) { c.insert(c.begin() + 2, c[1]); }},
      {"acTL counts more frames", [](auto& c) { c[1] = {"acTL", actl(4, 0)}; }},
      {"acTL counts fewer frames", [](auto& c) { c[1] = {"acTL", actl(2, 0)}; }},
      {"acTL counts no frame", [](auto& c) { c[1] = {"acTL", actl(0, 0)}; }},
      {"fdAT before IDAT", [](auto& c) { std::swap(c[3], c[5]); }},
      {"IDAT in a later frame", [](auto& c) { c[5] = {"IDAT", bytes(c[5].data.begin() + 4, c[5].data.end())}; }},
      {"IDAT chunks not together",
       [](auto& c) {
         // The IDAT stream is split in half around a tEXt, so the image data is not one run of
         // chunks.
         const bytes s = c[3].data;
         c[3].data.assign(s.begin(), s.begin() + s.size() / 2);
         c.insert(c.begin() + 4, Chunk{"tEXt", {'k', 0, 'v'}});
         c.insert(c.begin() + 5, Chunk{"IDAT", bytes(s.begin() + s.size() / 2, s.end())});
       }},
      {"frame data ends early",
       [](auto& c) {
         // A filter byte and one 12-byte row (3 pixels, 4 bytes each) for a frame 2 rows high.
         bytes rows;
         const bytes p = pattern(3, 2, 2);
         rows.push_back(0);
         rows.insert(rows.end(), p.begin(), p.begin() + 12);  // one row of two
         c[5] = fdat(2, zlib_compress(rows));
       }},
      {"frame data cut",
       [](auto& c) {
         bytes& d = c[5].data;
         // The CRC is recomputed over the shortened data, so only the zlib stream is broken.
         d.resize(d.size() > 8 ? d.size() - 3 : 5);
       }},
      {"no data at all", [](auto& c) { c.erase(c.begin() + 3); }},
      {"chunk name with a digit", [](auto& c) { c.insert(c.begin() + 4, Chunk{"tE1t", {1}}); }},
      {"late PLTE", [](auto& c) { c.insert(c.begin() + 4, Chunk{"PLTE", {1, 2, 3}}); }},
      {"unknown critical chunk", [](auto& c) { c.insert(c.begin() + 2, Chunk{"ABCD", {1}}); }},
      {"no IEND", [](auto& c) { c.pop_back(); }},
      {"IHDR too wide", [](auto& c) { c[0] = {"IHDR", ihdr(16385, 4)}; }},
      {"bad colour type", [](auto& c) { c[0] = {"IHDR", ihdr(6, 4, 8, 5)}; }},
  };
  // Each case edits a fresh chunk list, so the damage from one case never carries into the next.
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<Chunk> c = rgba_apng(6, 4, frames);
    d.edit(c);
    loaded l = load(serialise(c));
    EXPECT_EQ(l.result, apng_load_failed);
    EXPECT_TRUE(l.frames.empty());
  }
  // The intact file loads, so the cases above fail for their damage alone.
  EXPECT_EQ(load(serialise(rgba_apng(6, 4, frames))).result, apng_load_ok);
}

TEST(LoadApngFrames, TruncationAnywhereFailsTheFile) {
  const std::vector<Frame> frames = {{5, 3, 0, 0, pattern(5, 3, 1)}, {5, 3, 0, 0, pattern(5, 3, 2)}};
  const bytes file = serialise(rgba_apng(5, 3, frames));
  // Every 7th prefix length from 0 up, from an empty file through cuts inside chunks. The whole
  // file is never reached.
  for (size_t n = 0; n < file.size(); n += 7) {
    SCOPED_TRACE(n);
    const bytes cut(file.begin(), file.begin() + n);
    loaded l = load(cut);
    EXPECT_EQ(l.result, apng_load_failed);
    EXPECT_TRUE(l.frames.empty());
  }
  EXPECT_EQ(load(bytes{}).result, apng_load_failed);
  tarno_test::temp_dir dir;
  std::vector<FrameImage> none;
  // A missing file also fails. Here the play count pointer is null and depth is left out.
  EXPECT_EQ(load_apng_frames(dir.file("missing.png"), none, nullptr), apng_load_failed);
}

TEST(LoadApngFrames, AppendsToTheCallersFrames) {
  const std::vector<Frame> frames = {{2, 2, 0, 0, pattern(2, 2, 1)}};
  tarno_test::temp_dir dir;
  tarno_test::write_file(dir.file("a.png"), serialise(rgba_apng(2, 2, frames)));
  // The vector already holds one FrameImage, so the loaded frame must land at index 1 and leave it
  // in place.
  std::vector<FrameImage> v(1);
  EXPECT_EQ(load_apng_frames(dir.file("a.png"), v, nullptr), apng_load_ok);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(pixels_of(v[1]), frames[0].rgba);
}

}  // namespace
