// The metadata the lossy re-encode carries into the new file: Exif, XMP (with a verified extended
// packet), the ICC profile and raw APPn segments, chosen by strip level.
#include <cstring>
#include <string>

#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpeg_lossy_testing.h"
#include "libs/data/jpegenc/encoder.h"

namespace {

// The identifiers of the XMP standard (part 3, JPEG embedding), terminating zero included.
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";
constexpr size_t kXmpIdLength = sizeof kXmpId;  // 29
constexpr char kExtendedXmpId[] = "http://ns.adobe.com/xmp/extension/";
constexpr size_t kExtendedXmpIdLength = sizeof kExtendedXmpId;  // 35
constexpr char kIccId[] = "ICC_PROFILE";
constexpr size_t kIccIdLength = sizeof kIccId;  // 12
// One APP1 segment holds 65533 data bytes, 29 of them the identifier.
constexpr size_t kMaxXmpPacket = 65504;

enum class kind { none, exif, xmp, extended_xmp, icc };

bool begins(const jpeg_saved_marker_ptr m, int marker, const void* id, size_t id_length) {
  return m->marker == marker && m->data_length > id_length && memcmp(m->data, id, id_length) == 0;
}

kind kind_of(const jpeg_saved_marker_ptr m) {
  if (begins(m, JPEG_APP0 + 1, "Exif\0\0", 6)) return kind::exif;
  if (begins(m, JPEG_APP0 + 1, kXmpId, kXmpIdLength)) return kind::xmp;
  if (begins(m, JPEG_APP0 + 1, kExtendedXmpId, kExtendedXmpIdLength)) return kind::extended_xmp;
  if (begins(m, JPEG_APP0 + 2, kIccId, kIccIdLength)) return kind::icc;
  return kind::none;
}

// The first segment of a kind wins.
bool append_first_payload(const unsigned char* data, size_t length, std::string* destination) {
  if (!destination->empty()) return false;
  destination->append(reinterpret_cast<const char*>(data), length);
  return true;
}

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void format_hex_byte(uint8_t value, char out[3]) {
  static const char digits[] = "0123456789ABCDEF";
  out[0] = digits[value >> 4];
  out[1] = digits[value & 15];
  out[2] = 0;
}

// An extended XMP packet, gathered part by part. Each part: the 32-character GUID (the MD5 of the
// whole packet in upper-case hexadecimal), the packet's length and this part's offset (both
// 32-bit big-endian), then the part's bytes.
struct extended_xmp {
  const std::string* xmp;  // the main packet, as gathered so far
  std::string buffer;
  uint32_t received = 0;
  const unsigned char* guid = nullptr;
  bool done = false;
};

bool collect_extended_xmp(const unsigned char* d, size_t length, extended_xmp* c) {
  c->done = false;
  if (length < 40) return false;
  if (!c->guid)
    c->guid = d;
  else if (memcmp(d, c->guid, 32) != 0)
    return false;
  const uint32_t full = be32(d + 32), offset = be32(d + 36);
  const size_t part = length - 40;
  // A packet that could never be carried (the XMP segment holds 65504 bytes) is not gathered:
  // its declared length alone would otherwise decide how much memory a few bytes claim.
  if (full > kMaxXmpPacket) return false;
  if (c->buffer.empty())
    c->buffer.assign(full, '\0');
  else if (c->buffer.size() != full)
    return false;
  if (part > full || uint64_t(offset) + part > c->buffer.size()) return false;
  memcpy(&c->buffer[offset], d + 40, part);
  c->received += uint32_t(part);
  if (c->received != full) return false;  // more parts to come, or too many bytes

  const std::array<uint8_t, 16> digest =
      md5sum(reinterpret_cast<const unsigned char*>(c->buffer.data()), c->buffer.size());
  char hex[33];
  for (int i = 0; i < 16; ++i) format_hex_byte(digest[i], hex + 2 * i);
  if (memcmp(hex, c->guid, 32) != 0) return false;
  static const char kNote[] = "xmpNote:HasExtendedXMP=\"";
  const size_t at = c->xmp->find(kNote);
  if (at == std::string::npos || c->xmp->size() - at < 57) return false;
  if (memcmp(c->xmp->data() + at + 24, hex, 32) != 0) return false;
  c->done = true;
  return true;
}

// `adobe_carried`: an Adobe segment went into the new file already. Decoders take the last one, so
// a second one would only stand a chance to contradict the first.
void append_raw_segment(const jpeg_saved_marker_ptr m, std::string* out, bool three_components, bool* adobe_carried) {
  if (is_adobe_segment(m)) {
    if (*adobe_carried) return;
    *adobe_carried = true;
  }
  const size_t length = m->data_length + 2;
  out->push_back(char(0xFF));
  out->push_back(char(m->marker));
  out->push_back(char(length >> 8));
  out->push_back(char(length & 0xFF));
  const size_t start = out->size();
  out->append(reinterpret_cast<const char*>(m->data), m->data_length);
  // The new file is YCbCr: an Adobe segment whose transform byte says RGB (0) or YCCK (2) would
  // make decoders read it with the wrong colour transform.
  if (three_components && is_adobe_segment(m)) (*out)[start + 11] = 1;
}

// The ICC profile joined from its parts, in sequence order. False when the parts contradict each
// other (then nothing at all is carried); true with an empty profile when there are none.
bool join_icc_profile(jpeg_saved_marker_ptr markers, std::string* icc) {
  const unsigned char* part[256] = {};
  size_t length[256] = {};
  int count = 0, parts = 0, highest = 0;
  for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
    if (!(m->marker == JPEG_APP0 + 2 && m->data_length > 14 && memcmp(m->data, kIccId, kIccIdLength) == 0)) continue;
    const int seq = m->data[12], n = m->data[13];
    if (seq == 0 || n == 0 || (count && n != count) || part[seq]) return false;
    count = n;
    part[seq] = m->data + 14;
    length[seq] = m->data_length - 14;
    ++parts;
    if (seq > highest) highest = seq;
  }
  if (parts == 0) return true;
  if (parts != highest || count != highest) return false;
  for (int s = 1; s <= highest; ++s) icc->append(reinterpret_cast<const char*>(part[s]), length[s]);
  return true;
}

}  // namespace

std::array<uint8_t, 16> md5sum(const unsigned char* data, size_t size) {
  static constexpr uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  auto block = [&](const unsigned char* p) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      const uint32_t t = d;
      d = c;
      c = b;
      const uint32_t x = a + f + k[i] + w[g];
      b = b + (x << r[i] | x >> (32 - r[i]));
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  };
  size_t whole = size / 64 * 64;
  for (size_t i = 0; i < whole; i += 64) block(data + i);
  unsigned char tail[128] = {};
  const size_t rest = size - whole;
  memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  const size_t tail_length = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_length - 8 + i] = uint8_t(bits >> (8 * i));
  block(tail);
  if (tail_length == 128) block(tail + 64);
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (8 * j));
  return out;
}

void gather_jpeg_metadata(jpeg_saved_marker_ptr markers, jpegenc::EncodingOptions* options, const file_flags* ff,
                          bool three_components) {
  // A profile whose parts contradict each other casts doubt on every segment: nothing is carried.
  if (ff->keep_icc && !join_icc_profile(markers, &options->icc_data)) {
    options->ClearMetadata();
    return;
  }
  extended_xmp extended;
  extended.xmp = &options->xmp;
  bool carried = false;  // the segment before was carried over
  bool adobe_carried = false;
  for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
    const kind k = kind_of(m);
    if (k != kind::none) {
      if (ff->strip_level == 0) {
        if (k == kind::exif) append_first_payload(m->data + 6, m->data_length - 6, &options->exif);
        if (k == kind::xmp)
          append_first_payload(m->data + kXmpIdLength, m->data_length - kXmpIdLength, &options->xmp);
        if (k == kind::extended_xmp)
          collect_extended_xmp(m->data + kExtendedXmpIdLength, m->data_length - kExtendedXmpIdLength, &extended);
        carried = true;
      } else if (k == kind::exif && ff->keep_exif && exif_orientation(m->data, m->data_length) >= 2) {
        // At the default level an Exif segment is kept only for the turn the pixels lack.
        append_first_payload(m->data + 6, m->data_length - 6, &options->exif);
        carried = true;
      } else {
        carried = false;
      }
    } else if (m->marker == JPEG_COM) {
      // Comments stand on their own: kept under "-nostrip", in their order, and they neither
      // carry nor drop the segments around them.
      if (ff->strip_level == 0) append_raw_segment(m, &options->extra_segments, three_components, &adobe_carried);
    } else if (m->marker == JPEG_APP0 + 14 && !ff->to_srgb) {
      append_raw_segment(m, &options->extra_segments, three_components, &adobe_carried);
      carried = true;
    } else if (ff->strip_level == 0 ? m->marker != JPEG_APP0 : carried) {
      // "-nostrip" keeps every APPn segment wherever it stands (an IPTC segment in front of the
      // Exif one) but APP0, the JFIF header of the source file, which the new file does without.
      append_raw_segment(m, &options->extra_segments, three_components, &adobe_carried);
    }
  }
  // Only while the one XMP segment can hold both packets; otherwise the main packet alone.
  if (extended.done && options->xmp.size() + extended.buffer.size() <= kMaxXmpPacket)
    options->xmp += extended.buffer;
}
