// Whole encodes judged by libjpeg-turbo: validity, size, layout, fidelity and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/jpeg_judge.h"
#include "tests/support/test_support.h"

using namespace jpegenc;
using jpeg_judge::FailingMemory;
using jpeg_judge::decode;
using jpeg_judge::Decoded;

namespace {

// A photo-like test card: gradients, a soft texture, hard colour edges and a little noise.
std::vector<uint8_t> test_card(int w, int h, uint32_t seed = 1) {
  // The seed is fixed per call, so the same arguments always give the same pixels.
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(3) * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[3 * (static_cast<size_t>(y) * w + x)];
      // The texture term stays within -40..40; green takes half of it with the opposite sign.
      const double t = 40 * std::sin(x * 0.21) * std::cos(y * 0.17);
      // Noise in -4..4, added to all three channels.
      const int n = static_cast<int>(rng() % 9) - 4;
      // Red ramps by 150 across the width. max(1, w - 1) keeps a one-pixel-wide image from
      // dividing by zero.
      int r = 60 + 150 * x / std::max(1, w - 1) + static_cast<int>(t) + n;
      int g = 80 + 120 * y / std::max(1, h - 1) - static_cast<int>(t / 2) + n;
      // Blue alternates between 200 and 40 on a 12-pixel checkerboard, giving hard edges.
      int b = (x / 12 + y / 12) % 2 ? 200 : 40;
      if (x > w / 2 && y > h / 2) r = 230, g = 30;  // a saturated patch with a hard edge
      // The ramps, texture and noise can leave 0..255, so every channel is clamped.
      p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(b + n, 0, 255));
    }
  return px;
}

std::vector<uint8_t> to_grey(const std::vector<uint8_t>& rgb) {
  // Fixed-point weights that sum to 65535. Adding 32768 before the shift rounds to nearest, and an
  // all-255 pixel still gives 255.
  std::vector<uint8_t> g(rgb.size() / 3);
  for (size_t i = 0; i < g.size(); ++i)
    g[i] = static_cast<uint8_t>((19595 * rgb[3 * i] + 38469 * rgb[3 * i + 1] + 7471 * rgb[3 * i + 2] + 32768) >> 16);
  return g;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Mismatched or empty buffers score 0, so any threshold check on them fails.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Identical buffers score 99 instead of infinity.
  if (se == 0) return 99;
  // Worked: a mean squared error of 1 gives 10 x log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Luma fidelity: what every layout keeps at full resolution.
double luma_fidelity(const std::vector<uint8_t>& src, const Decoded& d) {
  // Grey output is already luma; colour output is reduced with the same weights as the source.
  return psnr(to_grey(src), d.components == 1 ? d.pixels : to_grey(d.pixels));
}

// RGB fidelity (luma for grey output). The test card's hard saturated edges cap 4:2:0 near 26 dB
// even at quality 100, so callers pass the layout's own floor.
double fidelity(const std::vector<uint8_t>& src, const Decoded& d) {
  return d.components == 1 ? luma_fidelity(src, d) : psnr(src, d.pixels);
}

// Segment markers up to and including SOS.
std::vector<int> markers(const std::string& jpg) {
  std::vector<int> m;
  // Starts after the two SOI bytes.
  size_t i = 2;
  // Stops at the end of the data or at any byte that is not a marker prefix.
  while (i + 4 <= jpg.size() && static_cast<uint8_t>(jpg[i]) == 0xFF) {
    const int marker = static_cast<uint8_t>(jpg[i + 1]);
    m.push_back(marker);
    // SOS is recorded and ends the walk, since entropy-coded data follows it.
    if (marker == 0xDA) break;
    // A segment's length field counts its own two bytes but not the two marker bytes, hence 2 +
    // length.
    i += 2 + (static_cast<uint8_t>(jpg[i + 2]) << 8 | static_cast<uint8_t>(jpg[i + 3]));
  }
  return m;
}

struct Method { const char* name; bool huff, aq, trellis; };
// Flags in order: optimised Huffman codes, adaptive quantisation, trellis. Index 0 has all three
// off and index 4 all three on.
const Method kOptionMethods[] = {{"m0", 0, 0, 0}, {"m1", 1, 0, 0}, {"m3", 0, 1, 0},
                                 {"m4", 1, 1, 0}, {"m7", 1, 1, 1}};

std::string encode(const std::vector<uint8_t>& px, int w, int h, int mode, float q,
                   const Method& m) {
  EncodingOptions o;
  o.chroma_mode = mode;
  o.ApplyQuality(q);
  o.optimize_huffman = m.huff;
  o.adaptive_quant = m.aq;
  o.trellis_on = m.trellis;
  std::string out;
  // A failed encode is reported here but still returns whatever output there is, so the caller's
  // decode check fails as well.
  EXPECT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &out)) << mode << " " << m.name;
  return out;
}

}  // namespace

TEST(Encode, EveryLayoutAndMethodDecodes) {
  const int w = 61, h = 47;  // neither a multiple of 8 nor of 16
  const auto px = test_card(w, h);
  for (int mode : {1, 2, 3, 4}) {
    for (const Method& m : kOptionMethods) {
      const std::string jpg = encode(px, w, h, mode, 90, m);
      const Decoded d = decode(jpg);
      ASSERT_TRUE(d.ok) << mode << " " << m.name;
      EXPECT_EQ(d.width, w);
      EXPECT_EQ(d.height, h);
      // Mode 4 gives one grey component. Modes 1 and 2 give luma sampling factors of 2, and modes
      // 3 and 4 factors of 1.
      EXPECT_EQ(d.components, mode == 4 ? 1 : 3);
      const int hs = (mode == 1 || mode == 2) ? 2 : 1;
      EXPECT_EQ(d.h_samp[0], hs);
      EXPECT_EQ(d.v_samp[0], hs);
      EXPECT_GT(luma_fidelity(px, d), 36.0) << mode << " " << m.name;
      // Full RGB is held to 36 dB only where chroma is not subsampled, or for grey, where fidelity
      // is luma.
      EXPECT_GT(fidelity(px, d), mode == 3 || mode == 4 ? 36.0 : 24.5) << mode << " " << m.name;
    }
  }
}

TEST(Encode, EveryMethodNumberDecodes) {
  // Methods 2, 5, 6 and 8 are reachable only through the method number.
  const int w = 45, h = 33;
  const auto px = test_card(w, h, 4);
  for (int mode : {1, 3, 4}) {
    // Methods 0 to 8, each through the buffer interface.
    for (int method = 0; method <= 8; ++method) {
      uint8_t* buf = nullptr;
      size_t size = 0;
      ASSERT_TRUE(EncodeRGBToBuffer(px.data(), w, h, 3 * w, 85.0f, &buf, &size, method, mode))
          << mode << " " << method;
      const Decoded d = decode(buf, size);
      // The buffer is released before the assertions, so a failed check does not leak it.
      ReleaseBuffer(buf);
      ASSERT_TRUE(d.ok) << mode << " " << method;
      EXPECT_GT(luma_fidelity(px, d), 34.0) << mode << " " << method;
      EXPECT_GT(fidelity(px, d), mode == 1 ? 23.5 : 34.0) << mode << " " << method;
    }
  }
}

TEST(Encode, OddSizes) {
  struct Size { int w, h; };
  const Size sizes[] = {{1, 1}, {17, 9}, {9, 17}, {15, 16}, {16, 16}, {33, 1}, {1, 40}, {5, 3}};
  for (const Size& s : sizes) {
    const auto px = test_card(s.w, s.h, 7);
    // Mode 0, the automatic layout, is tried here too, every time with all options on.
    for (int mode : {0, 1, 2, 3, 4}) {
      const std::string jpg = encode(px, s.w, s.h, mode, 92, kOptionMethods[4]);
      const Decoded d = decode(jpg);
      ASSERT_TRUE(d.ok) << s.w << "x" << s.h << " mode " << mode;
      EXPECT_EQ(d.width, s.w);
      EXPECT_EQ(d.height, s.h);
      // Tiny images with hard colour edges still come back recognisably.
      EXPECT_GT(fidelity(px, d), 20.0) << s.w << "x" << s.h << " mode " << mode;
    }
  }
}

TEST(Encode, SizeGrowsAndErrorFallsWithQuality) {
  const int w = 96, h = 80;
  const auto px = test_card(w, h, 11);
  for (int mode : {1, 3, 4}) {
    for (const Method& m : {kOptionMethods[0], kOptionMethods[4]}) {
      size_t last_size = 0;
      double last_psnr = 0;
      for (float q : {10.0f, 30.0f, 50.0f, 75.0f, 90.0f, 100.0f}) {
        const std::string jpg = encode(px, w, h, mode, q, m);
        const Decoded d = decode(jpg);
        ASSERT_TRUE(d.ok);
        const double p = fidelity(px, d);
        // Size must rise strictly with quality, while PSNR may dip by up to 0.2 dB from one
        // quality to the next.
        EXPECT_GT(jpg.size(), last_size) << "mode " << mode << " " << m.name << " q " << q;
        EXPECT_GT(p, last_psnr - 0.2) << "mode " << mode << " " << m.name << " q " << q;
        last_size = jpg.size();
        last_psnr = p;
      }
      // Mode 1 subsamples chroma and the card's hard edges cap it, so it needs only 25 dB at
      // quality 100; the other modes must pass 40.
      EXPECT_GT(last_psnr, mode == 1 ? 25.0 : 40.0);
    }
  }
}

TEST(Encode, OptimisationsPayOff) {
  const int w = 128, h = 96;
  const auto px = test_card(w, h, 12);
  // Same image, mode and quality throughout; only the methods differ.
  const size_t plain = encode(px, w, h, 1, 80, kOptionMethods[0]).size();
  const size_t huff = encode(px, w, h, 1, 80, kOptionMethods[1]).size();
  const size_t trellis = encode(px, w, h, 1, 80, kOptionMethods[4]).size();
  EXPECT_LT(huff, plain);
  EXPECT_LT(trellis, plain);
}

TEST(Encode, AutomaticLayout) {
  // The share of neutral pixels counts every pixel but examines all but the last row and
  // column, so a grey image must be a few hundred pixels across to come out grey.
  const int gw = 500, gh = 480;
  std::vector<uint8_t> grey(3 * gw * gh);
  // All three channels of a pixel get the same value, (i / 3) x 7 wrapping in eight bits, so every
  // pixel is neutral.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>((i / 3) * 7);
  EXPECT_EQ(decode(encode(grey, gw, gh, 0, 80, kOptionMethods[2])).components, 1);
  const int w = 40, h = 24;
  const auto colour = test_card(w, h);
  // The small colourful card must come out with three components and luma sampling of 2.
  const Decoded d = decode(encode(colour, w, h, 0, 80, kOptionMethods[2]));
  EXPECT_EQ(d.components, 3);
  EXPECT_EQ(d.h_samp[0], 2);
}

TEST(Encode, DeterministicOutput) {
  const auto px = test_card(50, 30, 3);
  // Two encodes of identical inputs must match byte for byte.
  for (int mode : {1, 2, 3, 4})
    EXPECT_EQ(encode(px, 50, 30, mode, 77, kOptionMethods[4]), encode(px, 50, 30, mode, 77, kOptionMethods[4]));
}

TEST(Encode, RefusedArguments) {
  const auto px = test_card(10, 10);
  EncodingOptions o;
  // Starts non-empty so that the refusals below are seen to clear it.
  std::string out = "stale";
  EXPECT_FALSE(EncodeRGBToString(px.data(), 10, 10, 30, o, nullptr));
  EXPECT_FALSE(EncodeRGBToString(nullptr, 10, 10, 30, o, &out));
  EXPECT_FALSE(EncodeRGBToString(px.data(), 0, 10, 30, o, &out));
  EXPECT_FALSE(EncodeRGBToString(px.data(), 10, -1, 30, o, &out));
  EXPECT_FALSE(EncodeRGBToString(px.data(), 10, 10, 29, o, &out));  // stride below 3 x width
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(EncodeRGBToString(px.data(), 10, 10, 30, o, &out));
  // EncodeRGB with no sink is refused too.
  EXPECT_FALSE(EncodeRGB(px.data(), 10, 10, 30, o, nullptr));
  for (int mode : {5, -1, 100}) {
    o.chroma_mode = mode;
    EXPECT_FALSE(EncodeRGBToString(px.data(), 10, 10, 30, o, &out)) << mode;
    EXPECT_TRUE(out.empty()) << mode;
  }
  // The automatic and sharp layouts read pixels at creation: bad arguments give no encoder.
  for (int mode : {0, 2}) {
    // Modes 0 and 2 read pixels inside CreateEncoder, so null pixels or a short stride fail there.
    EXPECT_EQ(CreateEncoder(nullptr, 10, 10, 30, mode, nullptr), nullptr);
    EXPECT_EQ(CreateEncoder(px.data(), 10, 10, 29, mode, nullptr), nullptr);
  }
  // An encoder made without a sink refuses to encode.
  std::unique_ptr<Encoder> sinkless(CreateEncoder(px.data(), 10, 10, 30, 3, nullptr));
  ASSERT_TRUE(sinkless);
  // Without a sink the encoder is still created, but EncodeImage refuses to run.
  EXPECT_FALSE(sinkless->EncodeImage());
  // SOF0 cannot hold a dimension above 65535.
  std::vector<uint8_t> wide(3 * 65536, 128);
  o.chroma_mode = 4;
  EXPECT_FALSE(EncodeRGBToString(wide.data(), 65536, 1, 3 * 65536, o, &out));
  EXPECT_TRUE(EncodeRGBToString(wide.data(), 65535, 1, 3 * 65536, o, &out));
  const size_t sof = out.find("\xFF\xC0");  // libjpeg itself stops at 65500: read SOF0
  ASSERT_NE(sof, std::string::npos);
  // SOF0 data starts 5 bytes after the marker: two marker bytes, two length bytes and one
  // precision byte. Then come the height 1 and the width 65535, both big-endian.
  EXPECT_EQ(out.substr(sof + 5, 4), std::string("\x00\x01\xFF\xFF", 4));  // height 1, width 65535
  // Sizes that are refused anyway must not reach the output reservation (it would throw).
  EXPECT_FALSE(EncodeRGBToString(wide.data(), 1 << 30, 1 << 30, 3 << 29, o, &out));
  uint8_t* buffer = nullptr;
  size_t buffer_size = 1;
  // The buffer pointer stays null on refusal.
  EXPECT_FALSE(EncodeRGBToBuffer(wide.data(), 1 << 30, 1 << 30, 3 << 29, o, &buffer, &buffer_size));
  EXPECT_EQ(buffer, nullptr);
  // A wider stride than the row is fine: only 3 x width bytes of each row are read.
  std::vector<uint8_t> padded(10 * 40, 0xEE);
  for (int y = 0; y < 10; ++y) std::memcpy(&padded[40 * y], &px[30 * y], 30);
  o.chroma_mode = 3;
  std::string a, b;
  ASSERT_TRUE(EncodeRGBToString(padded.data(), 10, 10, 40, o, &a));
  ASSERT_TRUE(EncodeRGBToString(px.data(), 10, 10, 30, o, &b));
  EXPECT_EQ(a, b);
}

TEST(Encode, MetadataSegments) {
  const int w = 24, h = 20;
  const auto px = test_card(w, h);
  EncodingOptions o;
  o.chroma_mode = 1;
  o.optimize_huffman = true;
  // A little-endian TIFF header followed by filler bytes makes up the Exif payload.
  o.exif = std::string("II*\0\x08\0\0\0", 8) + std::string(100, 'e');
  o.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  std::mt19937 rng(2);
  // 70000 bytes cannot fit in one APP2 segment, so the profile must come back in two numbered
  // pieces.
  o.icc_data.resize(70000);
  for (char& c : o.icc_data) c = static_cast<char>(rng());
  // A complete COM segment passed through verbatim.
  o.extra_segments = std::string("\xFF\xFE\x00\x07hello", 9);
  std::string out;
  ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &out));
  ASSERT_GE(out.size(), 11u);
  EXPECT_EQ(out.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(out.substr(2, 9), o.extra_segments);  // directly after SOI
  EXPECT_EQ(out.substr(out.size() - 2), "\xFF\xD9");

  const Decoded d = decode(out);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.app1.size(), 2u);
  // Each APP1 payload carries an identifier ahead of the data: "Exif" with two zero bytes, or the
  // XMP namespace with its terminating zero.
  EXPECT_EQ(d.app1[0], std::string("Exif\0\0", 6) + o.exif);
  EXPECT_EQ(d.app1[1], std::string("http://ns.adobe.com/xap/1.0/\0", 29) + o.xmp);
  ASSERT_EQ(d.app2.size(), 2u);
  std::string icc;
  for (size_t i = 0; i < d.app2.size(); ++i) {
    const std::string& s = d.app2[i];
    ASSERT_EQ(s.substr(0, 12), std::string("ICC_PROFILE\0", 12));
    // Byte 12 is the piece number counting from 1, and byte 13 is the total, here 2.
    EXPECT_EQ(static_cast<uint8_t>(s[12]), i + 1);
    EXPECT_EQ(static_cast<uint8_t>(s[13]), 2);
    icc += s.substr(14);
  }
  EXPECT_EQ(icc, o.icc_data);
  // Segment order: passed-through segment, Exif, ICC pieces, XMP, then the coding segments.
  const std::vector<int> want = {0xFE, 0xE1, 0xE2, 0xE2, 0xE1, 0xDB, 0xC0,
                                 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
  // Exactly one DQT, one SOF0 and four DHT segments must come before SOS for three components; the
  // grey case below has two DHT segments.
  EXPECT_EQ(markers(out), want);
  // Grey output: one table pair and one component.
  o.chroma_mode = 4;
  // Metadata is removed so that only coding segments remain.
  o.ClearMetadata();
  ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &out));
  const std::vector<int> grey = {0xDB, 0xC0, 0xC4, 0xC4, 0xDA};
  EXPECT_EQ(markers(out), grey);
}

TEST(Encode, MetadataLimits) {
  const auto px = test_card(8, 8);
  struct Case { size_t exif, xmp; bool ok; };
  // Worked limits: a segment holds 65535 bytes after its marker. Less 2 length bytes and the
  // 6-byte Exif identifier leaves 65527; less 2 and the 29-byte XMP identifier leaves 65504.
  const Case cases[] = {{65527, 0, true}, {65528, 0, false}, {0, 65504, true}, {0, 65505, false}};
  for (const Case& c : cases) {
    EncodingOptions o;
    o.exif = std::string(c.exif, 'x');
    o.xmp = std::string(c.xmp, 'y');
    std::string out;
    EXPECT_EQ(EncodeRGBToString(px.data(), 8, 8, 24, o, &out), c.ok) << c.exif << " " << c.xmp;
    if (c.ok) {
      // Accepted sizes must also decode.
      EXPECT_TRUE(decode(out).ok);
    }
  }
}

TEST(Encode, PhotosRoundTrip) {
  for (const char* name : {"hopper.jpg", "iptc_422.jpg", "paris_exif_xmp_icc.jpg", "tower_444.jpg"}) {
    const std::string path = tarno_test::fixture(std::string("jpeg/") + name);
    const tarno_test::bytes file = tarno_test::read_file(path);
    // Fixtures are decoded to RGB first, and only three-component sources are used.
    const Decoded src = decode(file.data(), file.size());
    ASSERT_TRUE(src.ok) << path;
    ASSERT_EQ(src.components, 3) << path;
    for (int mode : {1, 3}) {
      EncodingOptions o;
      o.chroma_mode = mode;
      o.ApplyQuality(90);
      o.optimize_huffman = o.trellis_on = true;
      std::string out;
      ASSERT_TRUE(EncodeRGBToString(src.pixels.data(), src.width, src.height, 3 * src.width, o, &out)) << path;
      const Decoded d = decode(out);
      ASSERT_TRUE(d.ok) << path;
      ASSERT_EQ(d.width, src.width);
      ASSERT_EQ(d.height, src.height);
      // 30 dB against the decoded fixture, at quality 90 in both modes 1 and 3.
      EXPECT_GT(psnr(src.pixels, d.pixels), 30.0) << path << " mode " << mode;
    }
  }
}

TEST(Encode, DjpegAcceptsTheOutput) {
  const auto px = test_card(33, 21);
  tarno_test::temp_dir dir;
  for (int mode : {1, 3, 4}) {
    const std::string jpg = encode(px, 33, 21, mode, 85, kOptionMethods[4]);
    const std::string path = dir.file("out.jpg");
    ASSERT_TRUE(tarno_test::write_file(path, tarno_test::bytes(jpg.begin(), jpg.end())));
    std::string out, err;
    // djpeg must exit with 0.
    EXPECT_EQ(tarno_test::run_command("djpeg -pnm " + path, &out, &err), 0) << err;
    // PNM magic: P5 is greyscale, P6 is colour.
    EXPECT_EQ(out.substr(0, 2), mode == 4 ? "P5" : "P6");
    EXPECT_TRUE(err.empty()) << err;  // no warnings about corrupt data
  }
}

TEST(Encode, SinkAndAllocationFailuresAreReported) {
  const int w = 70, h = 50;
  const auto px = test_card(w, h, 21);
  // A sink that refuses its n-th request, after handing out n - 1 areas.
  struct FailingSink : ByteSink {
    // Counts down once per Reserve call; the call that brings it to zero is refused.
    int left;
    std::string data;
    Sink inner{&data};
    bool cleared = false;
    explicit FailingSink(int n) : left(n) {}
    bool Reserve(size_t used, size_t extra, uint8_t** out) override {
      if (--left == 0) return false;
      return inner.Reserve(used, extra, out);
    }
    bool Finish() override { return inner.Finish(); }
    void Clear() override {
      cleared = true;
      inner.Clear();
    }
  };
  for (int mode : {1, 3, 4}) {
    for (const Method& m : {kOptionMethods[0], kOptionMethods[4]}) {
      EncodingOptions o;
      o.chroma_mode = mode;
      o.optimize_huffman = m.huff;
      o.adaptive_quant = m.aq;
      o.trellis_on = m.trellis;
      o.exif = "exif";
      bool reached = false;
      // n grows until an encode needs fewer than n reservations, and every smaller n must make the
      // encode fail.
      for (int n = 1; n < 400 && !reached; ++n) {
        FailingSink sink(n);
        const bool ok = EncodeRGB(px.data(), w, h, 3 * w, o, &sink);
        reached = sink.left > 0;  // never refused: the encode must have succeeded whole
        if (reached) {
          EXPECT_TRUE(ok);
          EXPECT_TRUE(decode(sink.data).ok);
        } else {
          EXPECT_FALSE(ok) << "refusal " << n;
        }
      }
      EXPECT_TRUE(reached);
      reached = false;
      for (int n = 1; n < 20 && !reached; ++n) {
        FailingMemory mem(n);
        // A fresh allocator for each pass, refusing its n-th allocation.
        o.memory = &mem;
        std::string out;
        const bool ok = EncodeRGBToString(px.data(), w, h, 3 * w, o, &out);
        // Every allocation made must have been released, whether or not the encode succeeded.
        EXPECT_EQ(mem.live, 0);
        reached = mem.left > 0;
        // The encode succeeds exactly when no allocation was refused.
        EXPECT_EQ(ok, reached) << "allocation " << n;
      }
      EXPECT_TRUE(reached);
    }
  }
}

TEST(Encode, QualitySearchForASize) {
  const int w = 128, h = 96;
  const auto px = test_card(w, h, 8);
  EncodingOptions o;
  o.chroma_mode = 1;
  o.optimize_huffman = true;
  // The size of a plain quality-50 encode with optimised Huffman codes becomes the target.
  const size_t q50 = encode(px, w, h, 1, 50, kOptionMethods[1]).size();
  o.passes = 12;
  // search_target_kind 1, with search_target set to a byte count and passes set to 12.
  o.search_target_kind = 1;
  o.search_target = static_cast<float>(q50);
  o.tolerance = 2.0f;
  std::string out;
  ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &out));
  ASSERT_TRUE(decode(out).ok);
  // The size found must land within 8% of the target.
  EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(q50), 0.08 * q50);
}
