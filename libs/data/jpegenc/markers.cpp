// Marker segments of the output file: SOI, metadata (Exif, ICC profile pieces, XMP, caller
// segments), DQT, SOF0, DHT, SOS and EOI.
#include <cstring>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

namespace {

// Largest piece per segment: 65535 for the length field, minus 2 for the length itself, 12 for the
// identifier, and 2 for the sequence and count bytes.
constexpr size_t kIccPiece = 65519;
// The piece count is stored in a single byte.
constexpr size_t kIccMaxPieces = 255;
constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and a zero

// Writes v big-endian, truncating anything above 16 bits, and returns the position after the two
// bytes.
inline uint8_t* put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

}  // namespace

// Hands the sink the length of the previous reservation together with the new size. On failure the
// sink is cleared and ok stays false, so every later write returns early. On success, buf and len
// describe the new area for the caller to fill.
uint8_t* Encoder::ReserveSegment(size_t size) {
  if (!ok) return nullptr;
  uint8_t* area = nullptr;
  if (!sink->Reserve(len, size, &area) || (size && !area)) {
    sink->Clear();
    ok = false;
    len = 0;
    buf = nullptr;
    return nullptr;
  }
  len = size;
  buf = area;
  return area;
}

void Encoder::WriteSOI() {
  uint8_t* p = ReserveSegment(2);
  if (!p) return;
  p[0] = 0xFF;
  p[1] = 0xD8;
}

bool Encoder::WriteExtraSegments(const std::string& s) {
  if (s.empty()) return true;
  uint8_t* p = ReserveSegment(s.size());
  if (!p) return false;
  std::memcpy(p, s.data(), s.size());
  return true;
}

bool Encoder::WriteExif(const std::string& s) {
  if (s.empty()) return true;
  const size_t n = s.size();
  // The length field counts its own 2 bytes and the 6-byte identifier and must fit in 16 bits; the
  // total adds 2 marker bytes.
  if (n + 8 > 65535) return false;
  uint8_t* p = ReserveSegment(n + 10);
  if (!p) return false;
  p[0] = 0xFF;
  p[1] = 0xE1;
  p = put16(p + 2, n + 8);
  std::memcpy(p, "Exif\0\0", 6);
  std::memcpy(p + 6, s.data(), n);
  return true;
}

bool Encoder::WriteIccSegments(const std::string& s) {
  if (s.empty()) return true;
  const size_t n = s.size();
  // Ceiling division; for example, 70000 bytes give pieces of 65519 and 4481.
  const size_t pieces = (n + kIccPiece - 1) / kIccPiece;
  if (pieces > kIccMaxPieces) return false;
  if (!ok) return false;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t off = i * kIccPiece;
    const size_t piece = n - off < kIccPiece ? n - off : kIccPiece;
    uint8_t* p = ReserveSegment(piece + 18);
    if (!p) return false;
    p[0] = 0xFF;
    p[1] = 0xE2;
    p = put16(p + 2, piece + 16);
    std::memcpy(p, "ICC_PROFILE", 12);
    // Sequence numbers start at 1, and each piece carries the total count.
    p[12] = static_cast<uint8_t>(i + 1);
    p[13] = static_cast<uint8_t>(pieces);
    std::memcpy(p + 14, s.data() + off, piece);
  }
  return true;
}

bool Encoder::WriteXMP(const std::string& s) {
  if (s.empty()) return true;
  const size_t n = s.size();
  // 31 is the 2 length bytes plus the 29-byte namespace with its terminating zero.
  if (n + 31 > 65535) return false;
  uint8_t* p = ReserveSegment(n + 33);
  if (!p) return false;
  p[0] = 0xFF;
  p[1] = 0xE1;
  p = put16(p + 2, n + 31);
  std::memcpy(p, kXmpNamespace, 29);
  std::memcpy(p + 29, s.data(), n);
  return true;
}

void Encoder::WriteDQT() {
  const int tables = component_count == 3 ? 2 : 1;
  // 2 marker bytes and 2 length bytes, plus 65 per table: one table-id byte and 64 entries.
  uint8_t* p = ReserveSegment(tables == 2 ? 134 : 69);
  if (!p) return;
  p[0] = 0xFF;
  p[1] = 0xDB;
  p = put16(p + 2, tables == 2 ? 132 : 67);
  for (int t = 0; t < tables; ++t) {
    *p++ = static_cast<uint8_t>(t);
    // The matrix is kept in natural order and written in zigzag order.
    for (int j = 0; j < 64; ++j) *p++ = quant[t].matrix[kZigzag[j]];
  }
}

void Encoder::WriteSOF() {
  const size_t n = static_cast<size_t>(component_count);
  // 10 fixed bytes (marker, length, precision, height, width, count) plus 3 per component.
  uint8_t* p = ReserveSegment(10 + 3 * n);
  if (!p) return;
  p[0] = 0xFF;
  p[1] = 0xC0;
  p = put16(p + 2, 8 + 3 * n);
  *p++ = 8;
  p = put16(p, static_cast<size_t>(height));
  p = put16(p, static_cast<size_t>(width));
  *p++ = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    *p++ = static_cast<uint8_t>(i + 1);
    *p++ = sampling[i];
    *p++ = static_cast<uint8_t>(quant_index[i]);
  }
}

void Encoder::WriteDHT() {
  // The scan must use exactly the tables written here.
  BuildCodes(false);
  const int tables = component_count == 3 ? 2 : 1;
  for (int t = 0; t < tables; ++t) {
    for (int kind = 0; kind < 2; ++kind) {
      const HuffmanTable* h = huffman_tables[kind * 2 + t];
      // A missing table marks the encoder as failed instead of writing an empty segment.
      if (!h) {
        ok = false;
        return;
      }
      const size_t count = h->table_symbol_count;
      // 21 bytes cover the marker, length, class/id byte and the 16 per-length counts, followed by
      // one byte per symbol.
      uint8_t* p = ReserveSegment(21 + count);
      if (!p) return;
      p[0] = 0xFF;
      p[1] = 0xC4;
      p = put16(p + 2, (19 + count) & 0xFF);
      *p++ = static_cast<uint8_t>(kind * 16 + t);
      std::memcpy(p, h->bits, 16);
      std::memcpy(p + 16, h->table_symbols, count);
    }
  }
}

void Encoder::WriteSOS() {
  const size_t n = static_cast<size_t>(component_count);
  uint8_t* p = ReserveSegment(8 + 2 * n);
  if (!p) return;
  p[0] = 0xFF;
  p[1] = 0xDA;
  p = put16(p + 2, 6 + 2 * n);
  *p++ = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    *p++ = static_cast<uint8_t>(i + 1);
    *p++ = static_cast<uint8_t>(17 * quant_index[i]);
  }
  *p++ = 0x00;
  *p++ = 0x3F;
  *p++ = 0x00;
}

void Encoder::WriteEOI() {
  if (!ok) return;
  // The last macroblock's reservation leaves room for the final bits.
  if (buf) FlushBits();
  // Pending bits are flushed first because ReserveSegment replaces buf and len.
  uint8_t* p = ReserveSegment(2);
  if (!p) return;
  p[0] = 0xFF;
  p[1] = 0xD9;
}

}  // namespace jpegenc
