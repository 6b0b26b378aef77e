// Small hand-made PNG files for the codec tests: chunks with correct CRCs, zlib streams made of
// stored blocks (so no compressor is involved), and a libpng reference decode.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace png_fixtures {

using bytes = std::vector<unsigned char>;

inline void put32(bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back((unsigned char)(v >> s));
}

// One chunk: length, type, data, CRC (or a deliberately wrong CRC).
inline bytes chunk(const std::string& type, const bytes& data, bool bad_crc = false) {
  bytes out(data.size() + 12);
  const uint32_t n = (uint32_t)data.size();
  for (int i = 0; i < 4; ++i) out[i] = (unsigned char)(n >> (24 - 8 * i));
  memcpy(out.data() + 4, type.data(), 4);
  if (n) memcpy(out.data() + 8, data.data(), n);
  uint32_t crc = (uint32_t)crc32(0L, out.data() + 4, (uInt)(n + 4));
  if (bad_crc) crc ^= 1u;
  for (int i = 0; i < 4; ++i) out[8 + n + i] = (unsigned char)(crc >> (24 - 8 * i));
  return out;
}

inline bytes ihdr_data(uint32_t w, uint32_t h, unsigned depth, unsigned type, unsigned interlace = 0,
                       unsigned compression = 0, unsigned filter = 0) {
  bytes d;
  put32(d, w);
  put32(d, h);
  d.push_back((unsigned char)depth);
  d.push_back((unsigned char)type);
  d.push_back((unsigned char)compression);
  d.push_back((unsigned char)filter);
  d.push_back((unsigned char)interlace);
  return d;
}

// A zlib stream of stored blocks holding `data`.
inline bytes zlib_stored(const bytes& data) {
  bytes out = {0x78, 0x01};
  size_t pos = 0;
  do {
    size_t n = data.size() - pos < 65535 ? data.size() - pos : 65535;
    bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back((unsigned char)n);
    out.push_back((unsigned char)(n >> 8));
    out.push_back((unsigned char)~n);
    out.push_back((unsigned char)(~n >> 8));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
    pos += n;
  } while (pos < data.size());
  put32(out, (uint32_t)adler32(1L, data.data(), (uInt)data.size()));
  return out;
}

inline bytes signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

// Signature + chunks in order.
inline bytes png(const std::vector<bytes>& chunks) {
  bytes out = signature();
  for (const bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A complete file: IHDR, optional extra chunks before IDAT, IDAT of `filtered`, IEND.
inline bytes simple_png(uint32_t w, uint32_t h, unsigned depth, unsigned type, const bytes& filtered,
                        const std::vector<bytes>& before_idat = {}, unsigned interlace = 0) {
  std::vector<bytes> chunks = {chunk("IHDR", ihdr_data(w, h, depth, type, interlace))};
  chunks.insert(chunks.end(), before_idat.begin(), before_idat.end());
  chunks.push_back(chunk("IDAT", zlib_stored(filtered)));
  chunks.push_back(chunk("IEND", {}));
  return png(chunks);
}

// The reading position in a file held in memory, for libpng's read callback.
struct memory_reader {
  const bytes* data;
  size_t pos = 0;
};

// Makes libpng read from `rd`, its errors jumping to the caller's setjmp, its warnings dropped.
inline void libpng_read_memory(png_structp png, memory_reader* rd) {
  png_set_error_fn(png, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
                   [](png_structp, png_const_charp) {});
  png_set_read_fn(png, rd, [](png_structp p, png_bytep dst, png_size_t n) {
    memory_reader* r = static_cast<memory_reader*>(png_get_io_ptr(p));
    if (n > r->data->size() - r->pos) png_error(p, "end of file");
    memcpy(dst, r->data->data() + r->pos, n);
    r->pos += n;
  });
}

// libpng's decode, whole image into one buffer. With `native`, no transformations: the file's
// own samples, rows padded to whole bytes. Otherwise 8-bit RGBA: palette and low depths expanded,
// tRNS to alpha, 16-bit samples reduced to their high byte, grey copied to R, G, B, opaque alpha
// added. False on any error.
inline bool libpng_read(const bytes& file, bool native, bytes& out, uint32_t& w, uint32_t& h,
                        size_t& row_bytes, uint32_t& bpp) {
  memory_reader rd{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    delete rows;
    return false;
  }
  libpng_read_memory(png, &rd);
  png_read_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  if (!native) {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Far beyond any test image (a damaged header): refuse rather than allocate gigabytes.
  if (uint64_t(w) * h > (uint64_t(1) << 26)) png_error(png, "too large");
  row_bytes = png_get_rowbytes(png, info);
  bpp = png_get_bit_depth(png, info) * png_get_channels(png, info);
  out.assign(row_bytes * h, 0);
  rows->resize(h);
  for (uint32_t y = 0; y < h; ++y) (*rows)[y] = out.data() + size_t(y) * row_bytes;
  png_read_image(png, rows->data());
  if (!native) png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  delete rows;
  return true;
}

inline bool libpng_rgba8(const bytes& file, bytes& out, uint32_t& w, uint32_t& h) {
  size_t row_bytes = 0;
  uint32_t bpp = 0;
  return libpng_read(file, false, out, w, h, row_bytes, bpp);
}

// The native samples (rows padded to whole bytes), as libpng gives them without transformations.
inline bool libpng_native(const bytes& file, bytes& rows, size_t& row_bytes, uint32_t& bpp) {
  uint32_t w = 0, h = 0;
  return libpng_read(file, true, rows, w, h, row_bytes, bpp);
}

}  // namespace png_fixtures
