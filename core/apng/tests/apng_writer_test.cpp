/*
 * Tests the APNG writer end to end and several of its internal helpers. Written files are split
 * back into chunks by chunks_of, and types_of, fctls_of and row_filters pull out chunk order,
 * frame control fields and the filter byte of each row. write_and_check writes frames to a
 * temporary file, reloads them with the loader and compares shown pixels, delays and play count,
 * then returns the file bytes and chunks for further checks. typed_frames builds a four-frame
 * animation for a colour type, which most writer tests feed to write_and_check. The internal tests
 * call shrink_zlib_window, zlib_stored and compress_frame_final directly on a writer_state.
 */
#include "core/apng/apng_writer_testing.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/apng/apng_loader.h"
#include "core/apng/apng_loader_testing.h"
#include "core/apng/apng_writer_internal.h"
#include "core/apng/tests/apng_test_files.h"
#include "core/apng/tests/reduced_frames.h"
#include "tests/support/test_support.h"

namespace {

using namespace reduced_frames;
using apng_files::pattern;

// One PNG chunk as split out by chunks_of: its four-letter type and its data, without the length
// and CRC.
struct chunk {
  std::string type;
  bytes data;
};

// Reads a big-endian 32-bit value, the byte order of PNG lengths and fields; p must have four
// readable bytes.
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Skips the 8-byte signature, then reads chunks of 4 length bytes, 4 type bytes, the data and a
// 4-byte CRC, so the next chunk starts 12 + length bytes on. The loop stops once fewer than 12
// bytes remain, and CRCs are not checked.
std::vector<chunk> chunks_of(const bytes& file) {
  std::vector<chunk> out;
  size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const uint32_t n = be32(&file[pos]);
    out.push_back({std::string(reinterpret_cast<const char*>(&file[pos + 4]), 4),
                   bytes(file.begin() + pos + 8, file.begin() + pos + 8 + n)});
    pos += 12 + size_t(n);
  }
  return out;
}

std::vector<std::string> types_of(const std::vector<chunk>& cs) {
  std::vector<std::string> out;
  for (const chunk& c : cs) out.push_back(c.type);
  return out;
}

// Fields of an fcTL chunk in file order: sequence number, frame size and offset, delay numerator
// and denominator, then the dispose and blend bytes.
struct fctl_fields {
  uint32_t seq, w, h, x, y, num, den, dispose, blend;
};
// Decodes every fcTL in chunk order from its data: five 32-bit fields, two 16-bit delays and two
// one-byte ops, 26 bytes in all.
std::vector<fctl_fields> fctls_of(const std::vector<chunk>& cs) {
  std::vector<fctl_fields> out;
  for (const chunk& c : cs)
    if (c.type == "fcTL") {
      const unsigned char* d = c.data.data();
      out.push_back({be32(d), be32(d + 4), be32(d + 8), be32(d + 12), be32(d + 16), uint32_t(d[20] << 8 | d[21]),
                     uint32_t(d[22] << 8 | d[23]), d[24], d[25]});
    }
  return out;
}

// The filter type bytes of every frame's rows (each frame's data inflated by zlib).
std::vector<bytes> row_filters(const std::vector<chunk>& cs, uint32_t canvas_w, uint32_t canvas_h, uint32_t bpp) {
  std::vector<bytes> out;
  // The size starts as the canvas, so a leading IDAT with no fcTL before it (a hidden first frame)
  // is read at full size; each fcTL then sets the size for the data after it.
  uint32_t w = canvas_w, h = canvas_h;
  bytes stream;
  // Inflates the data gathered since the last flush and checks that it holds exactly h rows of w *
  // bpp bytes plus one filter byte each. It then records the first byte of every row. A 20-pixel
  // RGBA row is 81 bytes.
  auto flush = [&]() {
    if (stream.empty()) return;
    bytes raw;
    EXPECT_TRUE(tarno_test::zlib_inflate_wrapped(stream.data(), stream.size(), raw));
    const size_t row = size_t(w) * bpp + 1;
    EXPECT_EQ(raw.size(), row * h);
    bytes f;
    for (uint32_t y = 0; y < h && (y + 1) * row <= raw.size(); ++y) f.push_back(raw[y * row]);
    out.push_back(f);
    stream.clear();
  };
  for (const chunk& c : cs) {
    if (c.type == "fcTL") {
      // A new fcTL ends the previous frame's data before its own size is taken.
      flush();
      w = be32(&c.data[4]);
      h = be32(&c.data[8]);
    } else if (c.type == "IDAT") {
      stream.insert(stream.end(), c.data.begin(), c.data.end());
    } else if (c.type == "fdAT") {
      // fdAT data begins with a 4-byte sequence number that is not part of the zlib stream.
      stream.insert(stream.end(), c.data.begin() + 4, c.data.end());
    } else if (c.type == "IEND") {
      // IEND ends the last frame's data.
      flush();
    }
  }
  return out;
}

// Writes the frames, reads them back with the loader and compares what every frame shows (with the
// colours of transparent pixels where the options keep them).
struct written {
  bytes file;
  std::vector<chunk> chunks;
};
// hidden is the number of leading frames left out of the animation, effort goes to png_effort and
// plays is the loop count written to acTL.
written write_and_check(const std::vector<ReducedFrame>& frames, int hidden, const apng_writer_options& options,
                        uint8_t effort = 255, uint32_t plays = 0) {
  tarno_test::temp_dir dir;
  const std::string path = dir.file("out.png");
  file_flags ff{};
  ff.png_effort = effort;
  ff.thread_count = 2;
  // 0 means success; the writer also fills in the canvas size and pixel count, which must match
  // the first frame.
  EXPECT_EQ(write_apng(path, frames, plays, hidden, &ff, options), 0);
  EXPECT_EQ(ff.width, frames[0].width);
  EXPECT_EQ(ff.height, frames[0].height);
  EXPECT_EQ(ff.pixel_count, frames[0].width * frames[0].height);
  std::vector<FrameImage> back;
  // Starts at a value no test writes, so a loader that leaves it untouched fails the play-count
  // check.
  uint32_t got_plays = 99;
  const int32_t result = load_apng_frames(path, back, &got_plays);
  // With more than one frame, a hidden first frame makes the loader report
  // apng_load_default_hidden instead of apng_load_ok.
  EXPECT_EQ(result, frames.size() > 1 && hidden ? apng_load_default_hidden : apng_load_ok);
  // Only with keep_transparent_colours are full RGBA bytes compared; otherwise visible() is
  // compared, which lets fully transparent pixels differ in colour.
  const bool exact = options.keep_transparent_colours;
  const std::vector<bytes> want = shown_all(frames, exact);
  EXPECT_EQ(back.size(), want.size());
  for (size_t i = 0; i < back.size() && i < want.size(); ++i) {
    const size_t n = size_t(back[i].width) * back[i].height;
    EXPECT_EQ(exact ? bytes(back[i].pixels(), back[i].pixels() + n * 4) : visible(back[i].pixels(), n), want[i])
        << "frame " << i;
    // Delays are checked only for frames in the animation, against the input masked to 16 bits,
    // the width of the fcTL delay fields.
    if (frames.size() > 1 && i >= size_t(hidden)) {
      EXPECT_EQ(back[i].delay_num, frames[i].delay_num & 0xFFFF);
      EXPECT_EQ(back[i].delay_den, frames[i].delay_den & 0xFFFF);
    }
  }
  // A single frame is written as a plain PNG with no acTL, so no play count comes back.
  if (frames.size() > 1) {
    EXPECT_EQ(got_plays, plays);
  }
  written w;
  w.file = tarno_test::read_file(path);
  w.chunks = chunks_of(w.file);
  return w;
}

// Four frames of each type: a full picture, a small changed patch, a change back, the same again.
std::vector<ReducedFrame> typed_frames(uint32_t type) {
  const uint32_t w = 20, h = 12;
  // Bytes per pixel indexed by PNG colour type; indices 1 and 5 are not colour types and hold 0.
  static const uint32_t bpp_of[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint32_t bpp = bpp_of[type];
  std::vector<bytes> pics(4, bytes(size_t(w) * h * bpp));
  // For palette frames the values stay below 6, so they only index the six entries set on the
  // first frame.
  for (size_t i = 0; i < pics[0].size(); ++i) pics[0][i] = (unsigned char)((i * 7 + i / 13) % (type == 3 ? 6 : 250));
  pics[1] = pics[0];
  // Frame 1 changes a 6 by 4 patch at x 5 to 10, y 3 to 6.
  for (uint32_t y = 3; y < 7; ++y)
    for (uint32_t x = 5; x < 11; ++x)
      for (uint32_t k = 0; k < bpp; ++k) pics[1][(size_t(y) * w + x) * bpp + k] = (unsigned char)(type == 3 ? (x + y) % 6 : 200 + x);
  pics[2] = pics[0];
  // Frame 2 is frame 0 with the first byte of each pixel in column 19 flipped (by 1 for palette
  // indices, which keeps them below 6). It both undoes the patch and changes a column.
  for (uint32_t y = 0; y < h; ++y) pics[2][(size_t(y) * w + 19) * bpp] ^= type == 3 ? 1 : 0x40;
  pics[3] = pics[2];
  std::vector<ReducedFrame> frames;
  // Delays of 1/100 to 4/100, one a frame.
  for (int i = 0; i < 4; ++i) frames.push_back(make_frame(w, h, type, pics[i], uint32_t(i + 1), 100));
  ReducedFrame& first = frames[0];
  // Palette frames get six entries, with alpha 0, 128 and 255 for the first three. Grey and RGB
  // frames get a tRNS key of 16-bit big-endian samples. All of these are set on the first frame
  // only.
  if (type == 3) {
    const unsigned char plte[18] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 200, 200, 200};
    memcpy(first.palette, plte, 18);
    first.palette_count = 6;
    first.trns[0] = 0, first.trns[1] = 128, first.trns[2] = 255;
    first.trns_count = 3;
  } else if (type == 0) {
    first.trns[0] = 0, first.trns[1] = 7;
    first.trns_count = 2;
  } else if (type == 2) {
    const unsigned char key[6] = {0, 1, 0, 2, 0, 3};
    memcpy(first.trns, key, 6);
    first.trns_count = 6;
  }
  return frames;
}

TEST(WriteApng, EveryColourTypeShowsItsFramesWithAnyRowFilterChoice) {
  // Colour types 0, 2, 3, 4 and 6. opt 0 writes unfiltered rows, 1 lets the writer choose filters,
  // and 2 allows only None and Average.
  for (uint32_t type : {0u, 2u, 3u, 4u, 6u}) {
    for (int opt = 0; opt < 3; ++opt) {
      SCOPED_TRACE("type " + std::to_string(type) + " options " + std::to_string(opt));
      apng_writer_options options;
      options.use_row_filters = opt >= 1;
      options.average_filters_only = opt == 2;
      const std::vector<ReducedFrame> frames = typed_frames(type);
      // No hidden frame, effort 255, three plays.
      const written w = write_and_check(frames, 0, options, 255, 3);
      const std::vector<std::string> types = types_of(w.chunks);
      EXPECT_EQ(types.front(), "IHDR");
      EXPECT_EQ(types[1], "acTL");
      EXPECT_EQ(types.back(), "IEND");
      const std::vector<fctl_fields> f = fctls_of(w.chunks);
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(f[0].w, 20u);
      EXPECT_EQ(f[0].h, 12u);
      // The first frame covers the canvas, uses blend 0 (source) and is not disposed to the
      // previous frame (dispose 2).
      EXPECT_EQ(f[0].blend, 0u);
      EXPECT_NE(f[0].dispose, 2u);
      // The patch frame stores only the patch (or, disposed to background, what it leaves).
      EXPECT_LT(f[1].w * f[1].h, 20u * 12u);
      // Frames 2 and 3 are identical: the last one is a single pixel.
      EXPECT_EQ(f[3].w, 1u);
      EXPECT_EQ(f[3].h, 1u);
      EXPECT_EQ(f[3].x, 0u);
      EXPECT_EQ(f[3].y, 0u);
      // For the alpha types 4 and 6, every frame must use blend 0, and no frame may be disposed to
      // the background (dispose 1).
      const bool transparent_value = type != 4 && type != 6;
      for (const fctl_fields& c : f) {
        if (!transparent_value) {
          EXPECT_EQ(c.blend, 0u);
          EXPECT_NE(c.dispose, 1u);
        }
      }
      // Sequence numbers 0, 1, 2, ... over fcTL and fdAT in file order.
      uint32_t seq = 0;
      for (const chunk& c : w.chunks)
        if (c.type == "fcTL" || c.type == "fdAT") {
          // fcTL and fdAT share one counter; IDAT takes no number.
          EXPECT_EQ(be32(c.data.data()), seq++);
        }
      const uint32_t bpp = frames[0].bytes_per_pixel;
      // For every frame, filter bytes must be zero unless filters are on, only 0 or 3 when Average
      // only is set, and only None or Sub on a frame's first row.
      for (const bytes& rows : row_filters(w.chunks, 20, 12, bpp)) {
        for (size_t r = 0; r < rows.size(); ++r) {
          const unsigned char t = rows[r];
          EXPECT_TRUE(options.use_row_filters || t == 0);
          EXPECT_TRUE(!options.average_filters_only || t == 0 || t == 3);
          EXPECT_TRUE(r != 0 || t == 0 || t == 1);
        }
      }
    }
  }
}

TEST(WriteApng, EveryEffortWritesTheSamePictures) {
  // Efforts 0 to 4 and 255 must all give files that read back as the input frames.
  for (uint8_t effort : {0, 1, 2, 3, 4, 255}) {
    SCOPED_TRACE(int(effort));
    write_and_check(typed_frames(6), 0, apng_writer_options(), effort);
  }
}

// Frames compressed side by side, a batch at a time, give the very bytes of one at a time, with
// and without a hidden first frame; kept chunks go before PLTE, before the image data and before
// IEND as they are.
TEST(WriteApng, BatchedFramesAndKeptChunksKeepTheFileInOrder) {
  apng_kept_chunks kept;
  // A tEXt chunk of length 3 holding a, NUL, b. Its CRC covers the type and data, 7 bytes, and is
  // appended big-endian.
  bytes text = {0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b'};
  const uint32_t crc = uint32_t(crc32(0L, text.data() + 4, 7));
  for (int s = 24; s >= 0; s -= 8) text.push_back(uint8_t(crc >> s));
  // The same chunk is kept at all three places.
  for (int k = 0; k < 3; ++k) kept.at[k] = text;
  for (uint32_t type : {3u, 6u}) {
    for (int hidden : {0, 1}) {
      for (uint8_t effort : {0, 255}) {
        SCOPED_TRACE("type " + std::to_string(type) + " hidden " + std::to_string(hidden) + " effort " +
                     std::to_string(effort));
        apng_writer_options one;
        one.kept = &kept;
        apng_writer_options batched = one;
        // frame_jobs 3 compresses frames three at a time; the file must match the single-job one
        // byte for byte.
        batched.frame_jobs = 3;
        const written a = write_and_check(typed_frames(type), hidden, one, effort);
        const written b = write_and_check(typed_frames(type), hidden, batched, effort);
        EXPECT_EQ(a.file, b.file);
        const std::vector<std::string> types = types_of(a.chunks);
        // Index of the first chunk of a type, or types.size() when it is absent.
        const auto at = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
        const std::ptrdiff_t first_text = at("tEXt");
        EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), 3);
        // The first kept chunk comes before PLTE in palette files and before the first fcTL in
        // RGBA files. The last one sits right before IEND, and in palette files one comes right
        // after tRNS.
        EXPECT_LT(first_text, at(type == 3 ? "PLTE" : "fcTL"));
        EXPECT_EQ(types[types.size() - 2], "tEXt");
        if (type == 3) {
          EXPECT_EQ(types[size_t(at("tRNS")) + 1], "tEXt");
        }
      }
    }
  }
}

TEST(WriteApng, OneFrameIsAPlainPng) {
  // A single palette frame with hidden 1 gets no acTL or fcTL. write_and_check expects
  // apng_load_ok, because its hidden rule applies only to several frames.
  std::vector<ReducedFrame> frames = typed_frames(3);
  frames.resize(1);
  const written w = write_and_check(frames, 1, apng_writer_options());
  EXPECT_EQ(types_of(w.chunks), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
}

TEST(WriteApng, AHiddenFirstFrameIsWrittenWithoutControlAndNotCounted) {
  std::vector<ReducedFrame> frames = typed_frames(6);
  // Four RGBA frames, the first hidden, five plays.
  const written w = write_and_check(frames, 1, apng_writer_options(), 255, 5);
  const std::vector<std::string> types = types_of(w.chunks);
  // IDAT follows IHDR and acTL with no fcTL before it, and the first fcTL after it takes sequence
  // number 0.
  EXPECT_EQ(types[2], "IDAT");
  EXPECT_EQ(types[3], "fcTL");
  EXPECT_EQ(be32(w.chunks[1].data.data()), 3u);  // acTL counts the animation's frames
  EXPECT_EQ(fctls_of(w.chunks)[0].seq, 0u);
  // Two frames with the first hidden: still an animation of one frame.
  frames.resize(2);
  const written two = write_and_check(frames, 1, apng_writer_options());
  EXPECT_EQ(types_of(two.chunks), (std::vector<std::string>{"IHDR", "acTL", "IDAT", "fcTL", "fdAT", "IEND"}));
  EXPECT_EQ(be32(two.chunks[1].data.data()), 1u);
}

TEST(WriteApng, SemiTransparentPaletteChangesAreNeverBlendedOver) {
  // Entry 0 transparent, 1 half transparent, 2 and 3 opaque. Frame 1 puts the half-transparent
  // entry over opaque pixels: blended over, it would mix with them instead of replacing them.
  const uint32_t w = 16, h = 16;
  // Every pixel uses opaque entry 2; frame 1 sets row 7 to entry 1.
  bytes a(w * h, 2), b = a;
  for (uint32_t i = 0; i < w; ++i) b[7 * w + i] = 1;
  std::vector<ReducedFrame> frames;
  frames.push_back(make_frame(w, h, 3, a));
  frames.push_back(make_frame(w, h, 3, b));
  const unsigned char plte[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  memcpy(frames[0].palette, plte, 12);
  frames[0].palette_count = 4;
  // Entries 0 and 1 get alpha 0 and 128; entries 2 and 3 have no tRNS value and stay opaque.
  frames[0].trns[0] = 0, frames[0].trns[1] = 128;
  frames[0].trns_count = 2;
  const written wr = write_and_check(frames, 0, apng_writer_options());
  const std::vector<fctl_fields> f = fctls_of(wr.chunks);
  ASSERT_EQ(f.size(), 2u);
  // Blend 0 makes the frame replace the pixels under it.
  EXPECT_EQ(f[1].blend, 0u);
}

// Where the colours of transparent pixels are kept, every frame read back shows them as they were:
// a transparent pixel that only changes colour is written, a rectangle disposed to the background
// (which readers clear to transparent black) is painted again where the transparent value has
// another colour, and no frame is blended over a transparent pixel of another colour.
TEST(WriteApng, KeptTransparentColoursShowInEveryFrame) {
  const uint32_t w = 24, h = 16;
  // Frame 0: opaque stripes on a ground of `ground` (one value a pixel); frame 1 the ground's
  // right half in `other`; frame 2 the stripes in another colour; frame 3 the ground alone, but
  // for a small patch (what disposing of frame 2 to the background would nearly give).
  auto frames_of = [&](uint32_t type, const bytes& ground, const bytes& other, const bytes& stripe_a,
                       const bytes& stripe_b) {
    const size_t bpp = ground.size();
    std::vector<bytes> pics(4, bytes(size_t(w) * h * bpp));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const size_t at = (size_t(y) * w + x) * bpp;
        const bool stripe = (x + y) % 5 == 0;
        const bytes& p0 = stripe ? stripe_a : ground;
        const bytes& p1 = stripe ? stripe_a : x >= w / 2 ? other : ground;
        const bytes& p2 = stripe ? stripe_b : x >= w / 2 ? other : ground;
        // Frame 3's patch covers x 11 to 13, y 6 to 8.
        const bytes& p3 = x > 10 && x < 14 && y > 5 && y < 9 ? stripe_b : ground;
        std::copy(p0.begin(), p0.end(), pics[0].begin() + std::ptrdiff_t(at));
        std::copy(p1.begin(), p1.end(), pics[1].begin() + std::ptrdiff_t(at));
        std::copy(p2.begin(), p2.end(), pics[2].begin() + std::ptrdiff_t(at));
        std::copy(p3.begin(), p3.end(), pics[3].begin() + std::ptrdiff_t(at));
      }
    std::vector<ReducedFrame> frames;
    // Each frame has a delay of 1/10.
    for (int i = 0; i < 4; ++i) frames.push_back(make_frame(w, h, type, pics[i], 1, 10));
    return frames;
  };
  struct {
    const char* name;
    std::vector<ReducedFrame> frames;
  } cases[] = {
      {"RGBA", frames_of(6, {10, 20, 30, 0}, {200, 100, 50, 0}, {250, 0, 0, 255}, {0, 0, 250, 255})},
      {"grey and alpha", frames_of(4, {9, 0}, {99, 0}, {250, 255}, {0, 255})},
      {"palette", frames_of(3, {0}, {1}, {2}, {3})},
      {"grey with a key", frames_of(0, {7}, {8}, {250}, {0})},
  };
  {
    // Palette entries 0 and 1 both have alpha 0 but different colours. The grey frames take key 7,
    // so their ground of 7 is transparent.
    ReducedFrame& p = cases[2].frames[0];
    const unsigned char plte[12] = {10, 20, 30, 200, 100, 50, 250, 0, 0, 0, 0, 250};
    memcpy(p.palette, plte, 12);
    p.palette_count = 4;
    p.trns[0] = p.trns[1] = 0;
    p.trns_count = 2;
    ReducedFrame& g = cases[3].frames[0];
    g.trns[0] = 0, g.trns[1] = 7;
    g.trns_count = 2;
  }
  apng_writer_options options;
  // With kept colours, write_and_check compares full RGBA bytes, transparent pixels included.
  options.keep_transparent_colours = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_and_check(c.frames, 0, options);
  }
}

TEST(WriteApng, RefusesWhatItCannotWrite) {
  tarno_test::temp_dir dir;
  file_flags ff{};
  ff.png_effort = 0;
  std::vector<ReducedFrame> frames = typed_frames(6);
  // A path in a folder that does not exist fails with 1.
  EXPECT_EQ(write_apng(dir.file("no/such/folder.png"), frames, 0, 0, &ff, apng_writer_options()), 1);
  // A fifth frame of 3 by 3 next to 20 by 12 frames: frames of different sizes are refused.
  frames.push_back(make_frame(3, 3, 6, bytes(36, 1)));
  EXPECT_EQ(write_apng(dir.file("a.png"), frames, 0, 0, &ff, apng_writer_options()), 1);
  // An empty frame list is refused too.
  EXPECT_EQ(write_apng(dir.file("a.png"), {}, 0, 0, &ff, apng_writer_options()), 1);
}

// ---- internals -------------------------------------------------------------------------------

using namespace apng_writer_detail;

TEST(ShrinkZlibWindow, KeepsTheWindowCoveringTheFrame) {
  struct {
    uint64_t raw;
    int cinfo;
  } cases[] = {{1000, 2}, {1024, 2}, {1025, 3}, {256, 0}, {257, 1}, {1, 0}, {16384, 6}, {16385, 7}, {40000, 7}};
  for (const auto& c : cases) {
    // Each of the four level fields in the second byte. After the change the header check must
    // still make CMF * 256 + FLG a multiple of 31, and the method nibble must stay 8 (deflate).
    for (unsigned char level_bits : {0x01, 0x5E, 0x9C, 0xDA}) {
      unsigned char h[2] = {0x78, level_bits};
      shrink_zlib_window(h, 2, c.raw);
      EXPECT_EQ(h[0] >> 4, c.cinfo) << c.raw;
      EXPECT_EQ(h[0] & 15, 8);
      EXPECT_EQ((h[0] * 256 + h[1]) % 31, 0);
      EXPECT_EQ(h[1] & 0xE0, level_bits & 0xE0);  // the level field stays
      // The chosen window is never smaller than the data, which is capped at the 32 KiB maximum.
      EXPECT_GE(uint64_t(1) << (c.cinfo + 8), c.raw < 32768 ? c.raw : 32768);
    }
  }
  // A header whose method nibble is not 8, and a buffer too short to hold both header bytes, are
  // left as they are.
  unsigned char other[2] = {0x79, 0x9C}, one[1] = {0x78};
  shrink_zlib_window(other, 2, 10);
  EXPECT_EQ(other[0], 0x79);
  shrink_zlib_window(one, 1, 10);
  EXPECT_EQ(one[0], 0x78);
}

TEST(ZlibStored, InflatesToItsInput) {
  // Sizes around 65535, the most one stored deflate block holds, so that sizes past it need
  // several blocks.
  for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(200000)}) {
    bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = (unsigned char)(i * 31 + i / 7);
    // Room for a 5-byte header on each stored block, counting one block beyond the full ones, plus
    // the 2-byte zlib header and 4-byte Adler-32: 11 bytes for n of 0.
    bytes out(n + 5 * (n / 65535 + 1) + 6);
    const size_t len = zlib_stored(raw.data(), n, out.data());
    EXPECT_LE(len, out.size());
    bytes back;
    ASSERT_TRUE(tarno_test::zlib_inflate_wrapped(out.data(), len, back)) << n;
    EXPECT_EQ(back, raw);
  }
}

TEST(CompressFrameFinal, EveryEffortGivesAZlibStreamOfTheRectangle) {
  const uint32_t W = 9, H = 7, bpp = 4;
  // A 9 by 7 RGBA canvas built by pattern.
  const bytes canvas = pattern(W, H, 3, true);
  for (bool filtered : {false, true}) {
    for (uint8_t effort : {0, 1, 2, 3, 4, 255}) {
      apng_writer_options options;
      options.use_row_filters = filtered;
      writer_state w(options, W, H, bpp);
      w.effort = effort;
      ASSERT_TRUE(w.open_streams());
      // The slot selects the 5 by 4 rectangle at x 2, y 1 of the canvas, as the comparison below
      // reads it.
      TrialSlot slot{canvas.data(), 0, 2, 1, 5, 4, 1, filtered ? 1u : 0u};
      compress_frame_final(w, slot);
      bytes raw;
      ASSERT_TRUE(tarno_test::zlib_inflate_wrapped(w.frame_data.data(), w.data_length, raw));
      // Four rows of 5 * 4 bytes plus a filter byte each: 84 bytes.
      ASSERT_EQ(raw.size(), 4u * (5 * 4 + 1));
      // Undo the row filters and compare with the rectangle.
      bytes prev(5 * 4, 0);
      for (uint32_t r = 0; r < 4; ++r) {
        const unsigned char type = raw[r * 21];
        bytes row(raw.begin() + r * 21 + 1, raw.begin() + (r + 1) * 21);
        EXPECT_TRUE(filtered || type == 0);
        for (size_t i = 0; i < row.size(); ++i) {
          // a is the byte one pixel to the left, b the byte above and c the one above-left, each
          // zero outside the rectangle, as PNG filters define them; type 4 is the Paeth predictor.
          const int a = i >= 4 ? row[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
          int pred = 0;
          if (type == 1) pred = a;
          if (type == 2) pred = b;
          if (type == 3) pred = (a + b) / 2;
          if (type == 4) {
            const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          }
          row[i] = (unsigned char)(row[i] + pred);
        }
        // Row r is canvas row r + 1 from x 2: byte offset ((r + 1) * 9 + 2) * 4, 20 bytes long.
        EXPECT_EQ(0, memcmp(row.data(), &canvas[((r + 1) * W + 2) * 4], 20)) << r;
        prev = row;
      }
    }
  }
}

}  // namespace
