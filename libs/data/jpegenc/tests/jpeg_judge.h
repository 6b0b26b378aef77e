// libjpeg-turbo as the independent judge of the encoder's output.
#pragma once

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "libs/data/jpegenc/encoder.h"

namespace jpeg_judge {

struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  int h_samp[3] = {0, 0, 0}, v_samp[3] = {0, 0, 0};
  std::vector<unsigned char> pixels;  // RGB, or grey for one component
  std::vector<std::string> app1, app2;  // payloads of APP1 and APP2 segments, in order
};

namespace detail {
struct Trap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
inline void on_error(j_common_ptr c) { longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }
inline void on_message(j_common_ptr, int) {}
// Plain C state only between setjmp and longjmp.
inline bool decode_into(const unsigned char* data, size_t size, Decoded* d, unsigned char* rows,
                        size_t rows_size) {
  jpeg_decompress_struct cinfo;
  Trap trap;
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = on_error;
  trap.mgr.emit_message = on_message;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  d->width = static_cast<int>(cinfo.image_width);
  d->height = static_cast<int>(cinfo.image_height);
  d->components = cinfo.num_components;
  for (int i = 0; i < cinfo.num_components && i < 3; ++i) {
    d->h_samp[i] = cinfo.comp_info[i].h_samp_factor;
    d->v_samp[i] = cinfo.comp_info[i].v_samp_factor;
  }
  if (!rows) {  // header pass: report the size only
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    std::string payload(reinterpret_cast<const char*>(m->data), m->data_length);
    (m->marker == JPEG_APP0 + 1 ? d->app1 : d->app2).push_back(payload);
  }
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  const size_t row = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  if (row * cinfo.output_height > rows_size) longjmp(trap.jump, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = rows + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_decompress(&cinfo);
  const long warnings = trap.mgr.num_warnings;  // corrupt-data warnings count as failures
  jpeg_destroy_decompress(&cinfo);
  return warnings == 0;
}
}  // namespace detail

inline Decoded decode(const void* data, size_t size) {
  Decoded d;
  const auto* p = static_cast<const unsigned char*>(data);
  if (!detail::decode_into(p, size, &d, nullptr, 0)) return d;
  const int channels = d.components == 1 ? 1 : 3;
  std::vector<unsigned char> px(static_cast<size_t>(d.width) * d.height * channels);
  Decoded full;
  full.ok = detail::decode_into(p, size, &full, px.data(), px.size());
  if (full.ok) full.pixels.swap(px);
  return full;
}

inline Decoded decode(const std::string& s) { return decode(s.data(), s.size()); }

// A memory manager that refuses its n-th allocation and counts what is still held, for the
// failure tests of the encoder.
struct FailingMemory : jpegenc::MemoryManager {
  int left, live = 0;
  explicit FailingMemory(int n) : left(n) {}
  void* Allocate(size_t size) override {
    if (--left == 0) return nullptr;
    ++live;
    return std::malloc(size);
  }
  void Release(void* p) override {
    if (p) --live;
    std::free(p);
  }
};

}  // namespace jpeg_judge
