// The Lanczos resizer on its own: geometry of its tables, exactness where the filter must be
// exact, in-place use, clamping, rounding mode, and closeness to PIL's Lanczos filter.
#include "core/png/image_resizer.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfenv>
#include <cmath>
#include <numeric>

#include "core/png/tests/resize_judge.h"

namespace {

using resize_judge::bytes;

// Reference helper. It uses a fresh ImageResizer per call, so the result cannot depend on tables
// cached by an earlier resize; stride 0 on both sides means packed rows of w × e bytes.
bytes resized(const bytes& src, int w, int h, int e, int dw, int dh) {
  // The 0xAB fill makes any byte the resizer fails to write show up in the comparisons.
  bytes out(size_t(dw) * size_t(dh) * size_t(e), 0xAB);
  ImageResizer r;
  r.resize(src.data(), w, h, 0, out.data(), dw, dh, 0, e);
  return out;
}

TEST(ImageResizer, DegenerateSizes) {
  const bytes src = resize_judge::noise_image(8, 8, 4, 1);
  bytes dst(64, 0x5A);
  ImageResizer r;
  // Width 0 here and height 0 below: neither call may touch dst, so it must keep its 0x5A fill.
  r.resize(src.data(), 8, 8, 0, dst.data(), 0, 4, 0, 4);
  r.resize(src.data(), 8, 8, 0, dst.data(), 4, 0, 0, 4);
  EXPECT_EQ(dst, bytes(64, 0x5A)) << "a destination side of 0 writes nothing";
  // A source side of 0 zeroes the destination stride x height, padding included.
  r.resize(src.data(), 0, 8, 0, dst.data(), 3, 2, 32, 4);
  // Stride 32 × height 2 = 64 bytes, the whole buffer, though each 3-pixel row of 4 elements holds
  // only 12 bytes.
  EXPECT_EQ(dst, bytes(64, 0));
}

TEST(ImageResizer, EqualSizesGiveEveryByteBack) {
  for (int e = 1; e <= 4; ++e) {
    const int w = 37, h = 23;
    const bytes src = resize_judge::noise_image(w, h, e, 7 + e);
    EXPECT_EQ(resized(src, w, h, e, w, h), src) << e << " elements";
  }
  ImageResizer r;
  const bytes src = resize_judge::noise_image(10, 10, 3, 3);
  bytes dst(10 * 10 * 3);
  r.resize(src.data(), 10, 10, 0, dst.data(), 10, 10, 0, 3);
  // At scale 1 the vertical bank holds 6 taps; compare 72 = 6 × 12 for the 768 → 64 reduction
  // below.
  EXPECT_EQ(r.vertical_bank.tap_count, 6);
}

TEST(ImageResizer, FilterGeometryOfAStrongReduction) {
  const bytes src = resize_judge::noise_image(768, 768, 4, 5);
  bytes dst(64 * 64 * 4);
  ImageResizer r;
  r.resize(src.data(), 768, 768, 0, dst.data(), 64, 64, 0, 4);
  EXPECT_EQ(r.vertical_bank.tap_count, 72);
  // The stride is taps × elements because each weight is stored once per element.
  EXPECT_EQ(r.vertical_bank.filter_stride, 72 * 4);
  for (const ResizePositions* p : {&r.vertical_positions, &r.horizontal_positions}) {
    EXPECT_EQ(p->pad_before, 30u);
    EXPECT_EQ(p->pad_after, 30u);
  }
  // Both axes share one bank at equal scales; every filter sums to 1.
  EXPECT_EQ(r.horizontal_positions.entries[0].filter, r.vertical_positions.entries[0].filter);
  for (int i = 0; i < 64; ++i) {
    const float* f = r.vertical_positions.entries[size_t(i)].filter;
    double sum = 0;
    // Stepping by 4 reads one copy of each of the 72 weights.
    for (int j = 0; j < 72; ++j) sum += f[4 * j];
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_EQ(f[4 * 5 + 1], f[4 * 5]) << "weights are replicated per element";
  }
}

TEST(ImageResizer, ConstantImagesStayConstant) {
  struct Case { int w, h, dw, dh; };
  // Reductions, enlargements and strongly lopsided shapes; with every filter summing to 1, a flat
  // input must come back byte for byte in every element.
  const Case cases[] = {{300, 200, 97, 61}, {50, 40, 173, 111}, {1000, 3, 7, 1}, {9, 700, 2, 333}};
  const unsigned char colour[4] = {17, 200, 99, 254};
  for (const Case& c : cases)
    for (int e = 1; e <= 4; ++e) {
      bytes src(size_t(c.w) * c.h * e);
      // colour[i % e] gives each element its own value, so a mixed-up element shows as a wrong
      // byte.
      for (size_t i = 0; i < src.size(); ++i) src[i] = colour[i % size_t(e)];
      const bytes out = resized(src, c.w, c.h, e, c.dw, c.dh);
      for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], colour[i % size_t(e)]) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh
                                                 << ", " << e << " elements, byte " << i;
    }
}

TEST(ImageResizer, InPlaceEqualsSeparateBuffers) {
  struct Case { int w, h, e, dw, dh; };
  // The last case runs the vertical pass in several bands.
  const Case cases[] = {{61, 47, 1, 20, 15}, {64, 64, 2, 33, 31}, {333, 101, 3, 128, 39},
                        {1600, 1200, 4, 700, 525}};
  for (const Case& c : cases) {
    const bytes src = resize_judge::noise_image(c.w, c.h, c.e, uint32_t(c.w));
    const bytes separate = resized(src, c.w, c.h, c.e, c.dw, c.dh);
    bytes in_place = src;
    ImageResizer r;
    r.resize(in_place.data(), c.w, c.h, 0, in_place.data(), c.dw, c.dh, 0, c.e);
    // n is the size of the resized image; everything past it in the shared buffer is source data
    // the resizer must leave alone.
    const size_t n = size_t(c.dw) * c.dh * c.e;
    EXPECT_TRUE(std::equal(separate.begin(), separate.end(), in_place.begin())) << c.w << "x" << c.h;
    EXPECT_TRUE(std::equal(in_place.begin() + std::ptrdiff_t(n), in_place.end(), src.begin() + std::ptrdiff_t(n)))
        << "bytes past the new image keep their values";
  }
}

TEST(ImageResizer, StridesAreHonoured) {
  const int w = 90, h = 60, e = 3, dw = 41, dh = 27;
  const bytes packed = resize_judge::smooth_image(w, h, e);
  // Input rows of 283 bytes carry 13 bytes of 0xEE padding, and output rows of 130 bytes carry 7
  // bytes of 0x11; neither padding may leak into or be overwritten by the result.
  const int in_stride = w * e + 13, out_stride = dw * e + 7;
  bytes padded(size_t(in_stride) * h, 0xEE);
  for (int y = 0; y < h; ++y)
    std::copy_n(packed.begin() + std::ptrdiff_t(y) * w * e, w * e, padded.begin() + std::ptrdiff_t(y) * in_stride);
  bytes out(size_t(out_stride) * dh, 0x11);
  ImageResizer r;
  r.resize(padded.data(), w, h, in_stride, out.data(), dw, dh, out_stride, e);
  const bytes expect = resized(packed, w, h, e, dw, dh);
  for (int y = 0; y < dh; ++y) {
    ASSERT_TRUE(std::equal(expect.begin() + std::ptrdiff_t(y) * dw * e, expect.begin() + std::ptrdiff_t(y + 1) * dw * e,
                           out.begin() + std::ptrdiff_t(y) * out_stride)) << "row " << y;
    for (int i = dw * e; i < out_stride; ++i) ASSERT_EQ(out[size_t(y) * out_stride + size_t(i)], 0x11);
  }
}

TEST(ImageResizer, ReusesFiltersAndRebuildsForNewElementCounts) {
  const bytes grey = resize_judge::noise_image(200, 150, 1, 11);
  const bytes rgba = resize_judge::noise_image(200, 150, 4, 12);
  ImageResizer r;
  bytes out1(80 * 60), out4(80 * 60 * 4);
  r.resize(grey.data(), 200, 150, 0, out1.data(), 80, 60, 0, 1);
  // The generation and the first filter pointer stay put on an identical second call, which shows
  // the tables were reused rather than rebuilt.
  const uint64_t gen = r.vertical_bank.generation;
  const float* first_filter = r.vertical_positions.entries[0].filter;
  r.resize(grey.data(), 200, 150, 0, out1.data(), 80, 60, 0, 1);
  EXPECT_EQ(r.vertical_bank.generation, gen);
  EXPECT_EQ(r.vertical_positions.entries[0].filter, first_filter);
  EXPECT_EQ(out1, resized(grey, 200, 150, 1, 80, 60));
  r.resize(rgba.data(), 200, 150, 0, out4.data(), 80, 60, 0, 4);
  // Going from 1 to 4 elements changes the replicated weight layout, so the bank is rebuilt.
  EXPECT_NE(r.vertical_bank.generation, gen);
  EXPECT_EQ(out4, resized(rgba, 200, 150, 4, 80, 60));
  // Different scales per axis, then equal ones again on the same object.
  bytes out_b(50 * 60 * 4);
  // 200 → 50 and 150 → 60 scale the axes by 4 and 2.5, so they cannot share one bank; the next
  // call returns to 2.5 on both axes.
  r.resize(rgba.data(), 200, 150, 0, out_b.data(), 50, 60, 0, 4);
  EXPECT_EQ(out_b, resized(rgba, 200, 150, 4, 50, 60));
  r.resize(rgba.data(), 200, 150, 0, out4.data(), 80, 60, 0, 4);
  EXPECT_EQ(out4, resized(rgba, 200, 150, 4, 80, 60));
}

TEST(ImageResizer, OvershootIsClampedNotWrapped) {
  // A hard step, enlarged: the lobes overshoot below 0 and above 255 beside the edge.
  const int w = 8, dw = 64;
  bytes src(w);
  // Left half 0, right half 255: the step sits between source pixels 3 and 4.
  for (int x = 0; x < w; ++x) src[size_t(x)] = x < w / 2 ? 0 : 255;
  for (int e : {1, 4}) {
    bytes wide(size_t(w) * e);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = src[i / size_t(e)];
    const bytes out = resized(wide, w, 1, e, dw, 1);
    for (int x = 0; x < dw; ++x) {
      const int v = out[size_t(x) * e];
      // Output pixels more than 4 from the centre 32 must be near the flat level; a wrapped
      // overshoot would put bytes near 255 on the dark side or near 0 on the bright side.
      if (x < dw / 2 - 4) {
        EXPECT_LE(v, 10) << "x " << x;
      } else if (x >= dw / 2 + 4) {
        EXPECT_GE(v, 245) << "x " << x;
      }
    }
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[size_t(dw - 1) * e], 255);
  }
}

TEST(ImageResizer, CallersRoundingModeNeitherMattersNorChanges) {
  const bytes src = resize_judge::smooth_image(123, 77, 3);
  const bytes expect = resized(src, 123, 77, 3, 50, 31);
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const bytes out = resized(src, 123, 77, 3, 50, 31);
    const int after = std::fegetround();
    // Bits 13–14 of MXCSR are the SSE rounding control: 0x2000 down, 0x4000 up, 0x6000 toward
    // zero; the checks below require both the C mode and MXCSR to still hold the caller's mode
    // after the resize.
    const unsigned csr = _mm_getcsr() & 0x6000;
    // Restored before the EXPECTs so a failed check does not leave later tests running in a
    // changed mode.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(out, expect) << "mode " << mode;
    EXPECT_EQ(after, mode);
    EXPECT_EQ(csr, mode == FE_DOWNWARD ? 0x2000u : mode == FE_UPWARD ? 0x4000u : 0x6000u);
  }
}

TEST(ImageResizer, CloseToPilLanczos) {
  struct Case { int w, h, e, dw, dh; };
  const Case cases[] = {{640, 480, 3, 257, 193}, {300, 200, 1, 97, 61}, {400, 300, 2, 399, 150},
                        {1600, 1200, 4, 700, 525}, {120, 90, 3, 300, 200}};
  for (const Case& c : cases) {
    const bytes src = resize_judge::smooth_image(c.w, c.h, c.e);
    const bytes ours = resized(src, c.w, c.h, c.e, c.dw, c.dh);
    const bytes pil = resize_judge::pil_lanczos(src, c.w, c.h, c.e, c.dw, c.dh);
    const size_t n = size_t(c.dw) * c.dh * c.e;
    // A short or empty answer stops the case before compare reads n bytes from it.
    ASSERT_EQ(pil.size(), n) << "PIL did not answer";
    const auto s = resize_judge::compare(ours, pil, n);
    // Limits per byte: mean difference under 0.3 and no byte more than 2 apart.
    EXPECT_LT(s.mean, 0.3) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh;
    EXPECT_LE(s.max, 2) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh;
  }
}

}  // namespace
