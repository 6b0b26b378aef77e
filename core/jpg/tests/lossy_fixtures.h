// Small JPEG fixtures for the lossy road's tests, made here with libjpeg: pixels of a chosen
// kind, a chosen layout, and APPn segments put where a test wants them.
#pragma once

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/flags.h"
#include "tests/support/test_support.h"

namespace lossy_fixture {

using tarno_test::bytes;

// libjpeg's errors jump back to `jump` (set it before any libjpeg call); its messages go nowhere.
struct quiet_trap {
  jpeg_error_mgr mgr;
  jmp_buf jump;

  jpeg_error_mgr* arm() {
    jpeg_std_error(&mgr);
    mgr.error_exit = [](j_common_ptr ci) { longjmp(reinterpret_cast<quiet_trap*>(ci->err)->jump, 1); };
    mgr.emit_message = [](j_common_ptr, int) {};
    return &mgr;
  }
};

// Ends a compression into libjpeg's memory destination (`out` and `size` as given to
// jpeg_mem_dest: the finish sets them) and frees it: the file's bytes.
inline bytes finish_to_bytes(jpeg_compress_struct& c, unsigned char*& out, unsigned long& size) {
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  bytes b(out, out + size);
  free(out);
  return b;
}

// How libjpeg stores a fixture: the luma's sampling factors (the chroma take 1 x 1), progressive
// scans, R, G, B kept as they are (ids 'R', 'G', 'B'), one, three or four (CMYK) components.
struct layout {
  int h = 1, v = 1;
  bool progressive = false, rgb = false;
  int components = 3;
};

// A w x h image of `l.components` samples a pixel, by libjpeg, with no APPn segment.
inline bytes encode_as(const bytes& px, int w, int h, int quality, const layout& l) {
  jpeg_compress_struct c;
  quiet_trap trap;
  c.err = trap.arm();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = l.components;
  c.in_color_space = l.components == 1 ? JCS_GRAYSCALE : l.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (l.rgb) jpeg_set_colorspace(&c, JCS_RGB);
  jpeg_set_quality(&c, quality, TRUE);
  if (l.components == 3) {
    c.comp_info[0].h_samp_factor = l.h;
    c.comp_info[0].v_samp_factor = l.v;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  if (l.progressive) jpeg_simple_progression(&c);
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = const_cast<unsigned char*>(&px[size_t(c.next_scanline) * w * l.components]);
    jpeg_write_scanlines(&c, &r, 1);
  }
  return finish_to_bytes(c, out, size);
}

// The same, 4:2:0 when `subsample`, else 4:4:4.
inline bytes encode(const bytes& px, int w, int h, int quality, bool subsample, bool rgb_coded = false,
                    int components = 3) {
  const int f = subsample ? 2 : 1;
  return encode_as(px, w, h, quality, layout{f, f, false, rgb_coded, components});
}

inline bytes segment(int marker, const bytes& data) {
  bytes s(data.size() + 4);
  s[0] = 0xFF;
  s[1] = uint8_t(marker);
  s[2] = uint8_t((data.size() + 2) >> 8);
  s[3] = uint8_t((data.size() + 2) & 0xFF);
  std::copy(data.begin(), data.end(), s.begin() + 4);
  return s;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes join(std::initializer_list<bytes> parts) {
  size_t n = 0;
  for (const bytes& p : parts) n += p.size();
  bytes out(n);
  auto at = out.begin();
  for (const bytes& p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

// `jpeg` with `segments` (complete segments) right after its SOI.
inline bytes with_segments(const bytes& jpeg, const bytes& segments) {
  return join({bytes(jpeg.begin(), jpeg.begin() + 2), segments, bytes(jpeg.begin() + 2, jpeg.end())});
}

// An Exif payload (identifier included) whose IFD0 holds an Orientation and one more entry.
inline bytes exif(int orientation, uint8_t filler = 0) {
  bytes e = text(std::string("Exif\0\0", 6));
  const bytes tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0,  // header, IFD0 at 8
                      2, 0,                           // two entries
                      0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0,
                      0x31, 0x01, 2, 0, 4, 0, 0, 0, 't', 'a', filler, 0,
                      0, 0, 0, 0};
  e.insert(e.end(), tiff.begin(), tiff.end());
  return e;
}

// The APP2 segments of an ICC profile cut into parts of `piece` bytes, in the given order of
// sequence numbers (1-based).
inline std::vector<bytes> icc_parts(const bytes& profile, size_t piece) {
  std::vector<bytes> parts;
  const size_t n = (profile.size() + piece - 1) / piece;
  for (size_t i = 0; i < n; ++i) {
    bytes d = text(std::string("ICC_PROFILE\0", 12));
    d.push_back(uint8_t(i + 1));
    d.push_back(uint8_t(n));
    const size_t from = i * piece, to = std::min(profile.size(), from + piece);
    d.insert(d.end(), profile.begin() + long(from), profile.begin() + long(to));
    parts.push_back(segment(0xE2, d));
  }
  return parts;
}

// Pixels. A smooth colour gradient under noise shared by the three channels (a photo as far as
// the statistics go, and one whose chroma survives 4:2:0).
inline bytes photo(int w, int h, uint32_t seed = 1) {
  bytes px(size_t(w) * h * 3);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      s = s * 1103515245u + 12345u;
      const int base = 110 + (x * 40) / w + int((s >> 16) % 31);
      p[0] = uint8_t(base + (y * 20) / h);
      p[1] = uint8_t(base + 10);
      p[2] = uint8_t(base + 20 - (y * 20) / h);
    }
  return px;
}

// Soft-edged discs of random colours over a plain ground, with fine noise (a photo of objects):
// much detail at the higher frequencies, which a first lossy pass takes most of.
inline bytes blobs(int w, int h, uint32_t seed = 1) {
  uint32_t s = seed;
  auto next = [&s](uint32_t n) {
    s = s * 1103515245u + 12345u;
    return (s >> 16) % n;
  };
  std::vector<float> img(size_t(w) * h * 3);
  for (size_t i = 0; i < img.size(); i += 3) img[i] = 90, img[i + 1] = 120, img[i + 2] = 150;
  for (int k = 0; k < 40; ++k) {
    const int cx = int(next(uint32_t(w))), cy = int(next(uint32_t(h))), r = 5 + int(next(36));
    const float c[3] = {float(next(256)), float(next(256)), float(next(256))};
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) std::copy(c, c + 3, &img[(size_t(y) * w + x) * 3]);
  }
  // Three passes of a 3-tap box blur each way soften the edges, about as a Gaussian of 1.4.
  std::vector<float> tmp(img.size());
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int l = std::max(0, x - 1), r = std::min(w - 1, x + 1);
          tmp[(size_t(y) * w + x) * 3 + ch] =
              (img[(size_t(y) * w + l) * 3 + ch] + img[(size_t(y) * w + x) * 3 + ch] + img[(size_t(y) * w + r) * 3 + ch]) / 3;
        }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int u = std::max(0, y - 1), d = std::min(h - 1, y + 1);
          img[(size_t(y) * w + x) * 3 + ch] =
              (tmp[(size_t(u) * w + x) * 3 + ch] + tmp[(size_t(y) * w + x) * 3 + ch] + tmp[(size_t(d) * w + x) * 3 + ch]) / 3;
        }
  }
  bytes px(img.size());
  for (size_t i = 0; i < px.size(); ++i) {
    const float v = img[i] + float(int(next(17)) - 8);
    px[i] = uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f);
  }
  return px;
}

// Flat rectangles of a few colours (a graphic).
inline bytes flat(int w, int h) {
  static const unsigned char colours[4][3] = {{255, 255, 255}, {40, 70, 200}, {200, 200, 200}, {0, 150, 60}};
  bytes px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) memcpy(&px[(size_t(y) * w + x) * 3], colours[(x / 32 + 2 * (y / 32)) % 4], 3);
  return px;
}

// Filled discs of a few colours on white, their edges crossing the 8x8 blocks (a drawing).
inline bytes shapes(int w, int h) {
  static const unsigned char colours[3][3] = {{40, 70, 200}, {0, 150, 60}, {220, 30, 30}};
  bytes px(size_t(w) * h * 3, 255);
  for (int k = 0; k < 6; ++k) {
    const int cx = w * (2 * k + 3) / 16, cy = h * (k + 2) / 9, r = w / 7;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) memcpy(&px[(size_t(y) * w + x) * 3], colours[k % 3], 3);
  }
  return px;
}

// Lines of small dark marks on a light background, and a coloured bar (a screenshot of text).
inline bytes text_lines(int w, int h, uint32_t seed = 5) {
  bytes px(size_t(w) * h * 3, 236);
  uint32_t s = seed;
  for (int line = 4; line + 7 < h; line += 12)
    for (int x = 6; x + 4 < w - 6; x += 6) {
      s = s * 1103515245u + 12345u;
      if ((s >> 16) % 7 == 0) continue;  // a space between words
      for (int y = line; y < line + 7; ++y)
        for (int dx = 0; dx < 4; ++dx)
          if ((s >> (16 + (y - line) + dx)) & 1) memset(&px[(size_t(y) * w + x + dx) * 3], 20, 3);
    }
  for (int y = 0; y < 10 && y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      p[0] = 30, p[1] = 90, p[2] = 200;
    }
  return px;
}

// Grey noise (R = G = B).
inline bytes grey(int w, int h, uint32_t seed = 7) {
  bytes px(size_t(w) * h * 3);
  uint32_t s = seed;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    s = s * 1103515245u + 12345u;
    px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = uint8_t(100 + (s >> 16) % 61);
  }
  return px;
}

// Grey noise with a few small pure red squares: a handful of strong red edges.
inline bytes red_edges(int w, int h, int squares) {
  bytes px = grey(w, h);
  for (int k = 0; k < squares; ++k) {
    const int x0 = 8 + 24 * k, y0 = 16;
    for (int y = y0; y < y0 + 4; ++y)
      for (int x = x0; x < x0 + 4; ++x) {
        unsigned char* p = &px[(size_t(y) * w + x) * 3];
        p[0] = 255;
        p[1] = p[2] = 0;
      }
  }
  return px;
}

// The frame facts of a JPEG: component count and the first component's sampling byte.
struct frame {
  int width = 0, height = 0, components = 0, sampling = 0;
};
inline frame read_frame(const bytes& d) {
  frame f;
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const int m = d[p + 1];
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m >= 0xC0 && m <= 0xC2 && p + 11 < d.size()) {
      f.height = d[p + 5] << 8 | d[p + 6];
      f.width = d[p + 7] << 8 | d[p + 8];
      f.components = d[p + 9];
      f.sampling = d[p + 11];
      return f;
    }
    p += 2 + len;
  }
  return f;
}

// The first DQT table (natural order), from a file whose first DQT segment holds table 0.
inline std::vector<int> luma_table(const bytes& d) {
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (d[p + 1] == 0xDB && p + 5 + 64 <= d.size() && d[p + 4] == 0) {
      std::vector<int> t(64);
      for (int j = 0; j < 64; ++j) t[zigzag[j]] = d[p + 5 + j];
      return t;
    }
    p += 2 + len;
  }
  return {};
}

// The APPn segments of a file before its first frame: marker and data.
struct app_segment {
  int marker;
  bytes data;
};
inline std::vector<app_segment> app_segments(const bytes& d) {
  std::vector<app_segment> out;
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const int m = d[p + 1];
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m == 0xDA || m == 0xC0 || m == 0xC1 || m == 0xC2) break;
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) out.push_back({m, bytes(d.begin() + long(p + 4), d.begin() + long(p + 2 + len))});
    p += 2 + len;
  }
  return out;
}

// A file_flags for the default (lossy) mode, as the dispatcher builds it.
inline file_flags lossy_flags(const std::string& path, int strip_level = 1) {
  default_flags df;
  set_default_flags(&df);
  df.strip_level = uint8_t(strip_level);
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(tarno_test::read_file(path).size()));
  return ff;
}

}  // namespace lossy_fixture
