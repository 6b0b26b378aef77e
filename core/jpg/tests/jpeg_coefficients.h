// The quantised DCT coefficients of a JPEG as libjpeg reads them, for judging a lossless
// rewrite by what it carries rather than by decoded pixels.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tests/support/test_support.h"

namespace jpeg_test {

struct coefficient_plane {
  int id = 0, h = 0, v = 0;
  uint16_t quant[DCTSIZE2] = {};
  uint32_t width_in_blocks = 0, height_in_blocks = 0;
  std::vector<int16_t> blocks;  // the image's own blocks (no MCU padding), row by row
};

struct coefficient_image {
  uint32_t width = 0, height = 0;
  std::vector<coefficient_plane> planes;
  std::string error;  // set when libjpeg could not read the file
};

namespace detail {

struct reader {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

inline bool read_into(jpeg_decompress_struct* d, reader* r, const tarno_test::bytes& data, coefficient_image* out) {
  if (setjmp(r->jump)) return false;
  jpeg_create_decompress(d);
  jpeg_mem_src(d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(d);
  out->width = d->image_width;
  out->height = d->image_height;
  for (int ci = 0; ci < d->num_components; ++ci) {
    const jpeg_component_info* c = &d->comp_info[ci];
    // Held by `out` from the start: a jump back skips the destructors of this frame's locals.
    out->planes.emplace_back();
    coefficient_plane& p = out->planes.back();
    p.id = c->component_id;
    p.h = c->h_samp_factor;
    p.v = c->v_samp_factor;
    if (c->quant_table) memcpy(p.quant, c->quant_table->quantval, sizeof p.quant);
    p.width_in_blocks = c->width_in_blocks;
    p.height_in_blocks = c->height_in_blocks;
    p.blocks.resize(size_t(p.width_in_blocks) * p.height_in_blocks * DCTSIZE2);
    for (JDIMENSION row = 0; row < c->height_in_blocks; ++row) {
      JBLOCKARRAY rows = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), arrays[ci], row, 1, FALSE);
      memcpy(&p.blocks[size_t(row) * p.width_in_blocks * DCTSIZE2], rows[0],
             size_t(p.width_in_blocks) * sizeof(JBLOCK));
    }
  }
  jpeg_finish_decompress(d);
  return true;
}

}  // namespace detail

inline coefficient_image read_coefficients(const std::string& path) {
  coefficient_image out;
  const tarno_test::bytes data = tarno_test::read_file(path);
  jpeg_decompress_struct d;
  detail::reader r;
  d.err = jpeg_std_error(&r.mgr);
  r.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<detail::reader*>(c->err)->jump, 1); };
  r.mgr.emit_message = [](j_common_ptr, int) {};
  if (!detail::read_into(&d, &r, data, &out)) out.error = "libjpeg cannot read " + path;
  jpeg_destroy_decompress(&d);
  return out;
}

// Empty when `result` carries the quantised coefficients of `source` exactly (with the same
// quantisation tables); otherwise what differs. A one-component result of a three-component
// source is a greyscale conversion: only the luma component is compared.
inline std::string coefficient_difference(const coefficient_image& source, const coefficient_image& result) {
  if (!source.error.empty()) return source.error;
  if (!result.error.empty()) return result.error;
  if (source.width != result.width || source.height != result.height) return "the size differs";
  const bool grey = source.planes.size() == 3 && result.planes.size() == 1;
  if (!grey && source.planes.size() != result.planes.size()) return "the component count differs";
  for (size_t ci = 0; ci < result.planes.size(); ++ci) {
    const coefficient_plane &a = source.planes[ci], &b = result.planes[ci];
    const std::string which = "component " + std::to_string(ci) + ": ";
    if (!grey && (a.id != b.id || a.h != b.h || a.v != b.v)) return which + "id or sampling differs";
    if (memcmp(a.quant, b.quant, sizeof a.quant) != 0) return which + "quantisation table differs";
    if (a.width_in_blocks != b.width_in_blocks || a.height_in_blocks != b.height_in_blocks)
      return which + "block count differs";
    if (a.blocks != b.blocks) {
      size_t i = 0;
      while (a.blocks[i] == b.blocks[i]) ++i;
      return which + "coefficients differ from block " + std::to_string(i / DCTSIZE2);
    }
  }
  return "";
}

}  // namespace jpeg_test
