// The lossy JPEG encoder on a small random RGB image: the first bytes choose the size, layout,
// method switches, quality and search settings, the rest are the pixels. Every encode that
// reports success must be a JPEG that libjpeg decodes to the same size.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "libs/data/jpegenc/encoder.h"

namespace {

struct Trap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void on_error(j_common_ptr c) { longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }
void on_message(j_common_ptr, int) {}

// Plain C state only between setjmp and longjmp.
bool decodes_to(const std::string& jpeg, int width, int height) {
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
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  unsigned char row[3 * 64];
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  const bool same = static_cast<int>(cinfo.output_width) == width &&
                    static_cast<int>(cinfo.output_height) == height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int width = 1 + data[0] % 64;
  const int height = 1 + data[1] % 64;
  const uint8_t flags = data[2];
  jpegenc::EncodingOptions o;
  o.chroma_mode = flags % 6;  // 5 is refused
  o.optimize_huffman = (flags >> 3) & 1;
  o.adaptive_quant = (flags >> 4) & 1;
  o.trellis_on = (flags >> 5) & 1;
  o.ApplyQuality(static_cast<float>(data[3] % 101));
  o.rounding_bias = data[4];
  o.passes = (flags >> 6) ? 1 + data[5] % 4 : 1;
  o.search_target_kind = data[5] >> 7;
  o.search_target = o.search_target_kind == 1 ? 50.0f * width * height / 16 : 35.0f;
  o.luma_delta_limit = data[5] & 15;

  // Pixels: the remaining bytes, repeated to fill the image.
  const uint8_t* px = data + 6;
  const size_t n = size - 6;
  std::vector<uint8_t> rgb(static_cast<size_t>(3) * width * height);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = n ? px[i % n] : 0;

  std::string out;
  const bool ok = jpegenc::EncodeRGBToString(rgb.data(), width, height, 3 * width, o, &out);
  if (o.chroma_mode == 5 && ok) __builtin_trap();
  if (ok && !decodes_to(out, width, height)) __builtin_trap();
  return 0;
}
