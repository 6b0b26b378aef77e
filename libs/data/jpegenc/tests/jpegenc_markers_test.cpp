/*
 * Encodes small synthetic images and parses the result back into marker segments to check the byte
 * layout the encoder writes. The tests cover three things: the order and sizes of the DQT, SOF0,
 * DHT and SOS segments for greyscale and colour modes; where the caller's extra segments and the
 * Exif, ICC and XMP metadata go and what they contain; and the largest metadata that still fits in
 * a segment. Every accepted output must also decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/coding_judge.h"

using namespace jpegenc;
using coding_judge::decode;
using coding_judge::Segment;
using coding_judge::segments;
using coding_judge::test_image;

namespace {

// Encodes the shared test image (9 by 7 by default) as tightly packed RGB, so the row stride is 3
// * w.
bool encode(const EncodingOptions& o, std::string* jpg, int w = 9, int h = 7) {
  const auto px = test_image(w, h);
  return EncodeRGBToString(px.data(), w, h, 3 * w, o, jpg);
}

// Reduces parsed segments to their marker bytes so a whole layout can be compared in one
// assertion.
std::vector<uint8_t> markers_of(const std::vector<Segment>& segs) {
  std::vector<uint8_t> m;
  for (const auto& s : segs) m.push_back(s.marker);
  return m;
}

}  // namespace

TEST(Markers, LayoutOfGreyscaleAndColourFiles) {
  struct Case { int mode; size_t dqt, sof, sos; std::vector<uint8_t> order; };
  // Sizes include the 2-byte length field. For mode 4 there is one table and one component: DQT 2
  // + 1 + 64 = 67, SOF 2 + 6 + 3 = 11, SOS 2 + 1 + 2 + 3 = 8. For the colour modes there are two
  // tables and three components: DQT 2 + 2 * 65 = 132, SOF 2 + 6 + 9 = 17, SOS 2 + 1 + 6 + 3 = 12.
  const Case cases[] = {
      {4, 67, 11, 8, {0xDB, 0xC0, 0xC4, 0xC4, 0xDA}},
      {1, 132, 17, 12, {0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}},
      {3, 132, 17, 12, {0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}},
  };
  for (const Case& c : cases) {
    for (bool optimise : {false, true}) {
      EncodingOptions o;
      o.chroma_mode = c.mode;
      o.optimize_huffman = optimise;
      std::string jpg;
      ASSERT_TRUE(encode(o, &jpg));
      ASSERT_EQ(uint8_t(jpg[0]), 0xFF);
      ASSERT_EQ(uint8_t(jpg[1]), 0xD8);
      EXPECT_EQ(uint8_t(jpg[jpg.size() - 2]), 0xFF);
      EXPECT_EQ(uint8_t(jpg[jpg.size() - 1]), 0xD9);
      const auto segs = segments(jpg);
      ASSERT_EQ(markers_of(segs), c.order) << c.mode;
      // The parser's payload excludes the length field, so 2 is added back.
      EXPECT_EQ(segs[0].payload.size() + 2, c.dqt);
      EXPECT_EQ(segs[1].payload.size() + 2, c.sof);
      EXPECT_EQ(segs.back().payload.size() + 2, c.sos);
      // DHT classes and indices in the order DC 0, AC 0, DC 1, AC 1.
      const uint8_t classes[] = {0x00, 0x10, 0x01, 0x11};
      // The DHT segments sit between SOF at index 1 and SOS at the end, so i - 2 indexes the
      // expected class and table byte. Greyscale has only DC 0 and AC 0.
      for (size_t i = 2; i + 1 < segs.size(); ++i) EXPECT_EQ(uint8_t(segs[i].payload[0]), classes[i - 2]);
      // SOF0: precision 8, height, width, then id / sampling / table per component.
      const std::string& sof = segs[1].payload;
      EXPECT_EQ(uint8_t(sof[0]), 8);
      // Big-endian 16-bit fields: height 7, then width 9.
      EXPECT_EQ((uint8_t(sof[1]) << 8) | uint8_t(sof[2]), 7);
      EXPECT_EQ((uint8_t(sof[3]) << 8) | uint8_t(sof[4]), 9);
      if (c.mode == 1) {
        // Mode 1 gives the first component 2x2 sampling and the other two 1x1, with chroma on
        // quantisation table 1.
        const uint8_t want[] = {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
        EXPECT_EQ(sof.substr(5), std::string(reinterpret_cast<const char*>(want), sizeof want));
        // The SOS tail 0, 0x3F, 0 is a full spectral range, 0 to 63, with no successive
        // approximation.
        const uint8_t sos[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
        EXPECT_EQ(segs.back().payload, std::string(reinterpret_cast<const char*>(sos), sizeof sos));
      }
      // DQT in zigzag order: the second entry written is natural index 1, the third index 8.
      EXPECT_EQ(uint8_t(segs[0].payload[0]), 0);
      // Byte 0 is the precision and table byte, so the third zigzag entry is at payload index 1 +
      // 2.
      EXPECT_EQ(uint8_t(segs[0].payload[1 + 2]), o.quant_matrices[0][8]);
      EXPECT_TRUE(decode(jpg).ok);
    }
  }
}

TEST(Markers, MetadataOrderAndPayloads) {
  EncodingOptions o;
  o.chroma_mode = 3;
  // The caller's own segment (itself an Exif APP1) goes right after SOI, before the Exif.
  o.extra_segments = std::string("\xFF\xE1\x00\x08" "Exif\0\0", 10) + std::string("\xFF\xEE\x00\x04xy", 6);
  o.exif = "EXIFDATA";
  o.icc_data = "profile";
  o.xmp = "<x/>";
  std::string jpg;
  ASSERT_TRUE(encode(o, &jpg));
  const auto segs = segments(jpg);
  ASSERT_GE(segs.size(), 6u);
  // Offset 2 is just after the 2-byte SOI.
  EXPECT_EQ(segs[0].offset, 2u);
  EXPECT_EQ(jpg.substr(2, 16), o.extra_segments);
  EXPECT_EQ(segs[2].marker, 0xE1);
  // The encoder prefixes the 6-byte "Exif\0\0" header to the caller's Exif bytes.
  EXPECT_EQ(segs[2].payload, std::string("Exif\0\0EXIFDATA", 14));
  EXPECT_EQ(segs[3].marker, 0xE2);
  // 12-byte "ICC_PROFILE\0" header, then chunk number 1 of 1 chunk, then the 7 profile bytes: 21
  // in all.
  EXPECT_EQ(segs[3].payload, std::string("ICC_PROFILE\0\x01\x01profile", 21));
  EXPECT_EQ(segs[4].marker, 0xE1);
  // XMP goes in a second APP1 after the ICC chunks: a 29-byte namespace header including its NUL,
  // then the 4 data bytes.
  EXPECT_EQ(segs[4].payload, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  EXPECT_EQ(segs[5].marker, 0xDB);
  EXPECT_TRUE(decode(jpg).ok);
}

TEST(Markers, MetadataSizeLimits) {
  struct Case { const char* what; size_t size; bool fits; };
  // A length field of at most 65535 leaves 65533 payload bytes. After Exif's 6-byte header that is
  // 65527, and after XMP's 29-byte header 65504. ICC chunks carry 65533 - 14 = 65519 bytes each,
  // and at most 255 chunks give 255 * 65519 = 16707345.
  const Case cases[] = {{"exif", 65527, true},  {"exif", 65528, false}, {"xmp", 65504, true},
                        {"xmp", 65505, false},  {"icc", 65519, true},   {"icc", 65520, true},
                        {"icc", 16707345, true}, {"icc", 16707346, false}};
  for (const Case& c : cases) {
    EncodingOptions o;
    o.chroma_mode = 4;
    // The case's first letter picks the metadata field to fill.
    std::string* field = c.what[0] == 'e' ? &o.exif : c.what[0] == 'x' ? &o.xmp : &o.icc_data;
    field->assign(c.size, 'm');
    std::string jpg;
    ASSERT_EQ(encode(o, &jpg, 8, 8), c.fits) << c.what << " " << c.size;
    if (!c.fits) continue;
    const auto segs = segments(jpg);
    if (c.what[0] == 'i') {
      // Ceiling division. For example, 65520 bytes need 2 chunks.
      const size_t pieces = (c.size + 65518) / 65519;
      ASSERT_GE(segs.size(), pieces);
      for (size_t i = 0; i < pieces; ++i) {
        ASSERT_EQ(segs[i].marker, 0xE2);
        EXPECT_EQ(uint8_t(segs[i].payload[12]), i + 1);
        EXPECT_EQ(uint8_t(segs[i].payload[13]), pieces);
      }
      // The last chunk holds the remainder plus the 14-byte header. For 65520 bytes that is 1 + 14
      // = 15.
      EXPECT_EQ(segs[pieces - 1].payload.size(), 14 + (c.size - (pieces - 1) * 65519));
    } else {
      EXPECT_EQ(segs[0].marker, 0xE1);
      if (c.size == 65527 || c.size == 65504) {
        // The first segment's marker is at bytes 2 and 3, so bytes 4 and 5 are its length field,
        // which reaches its maximum at the largest size that fits.
        EXPECT_EQ(uint8_t(jpg[4]), 0xFF);  // length field FF FF
        EXPECT_EQ(uint8_t(jpg[5]), 0xFF);
      }
    }
    EXPECT_TRUE(decode(jpg).ok) << c.what << " " << c.size;
  }
}
