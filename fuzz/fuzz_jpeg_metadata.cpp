// The metadata walk of the lossy JPEG re-encode and the ICC profile assembly over arbitrary
// APPn segments. The input is read as the head of a JPEG file (SOI, then segments up to the first
// one that is not an APPn segment or does not fit), so JPEG files are seeds; its last byte picks
// the strip level and the keep/convert switches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/jpg/jpeg_lossy.h"
#include "libs/data/jpegenc/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t k = data[--size];
  std::vector<jpeg_marker_struct> segments;
  size_t p = size >= 2 && data[0] == 0xFF && data[1] == 0xD8 ? 2 : 0;
  while (p + 4 <= size && data[p] == 0xFF && data[p + 1] >= 0xE0 && data[p + 1] <= 0xEF) {
    const size_t length = size_t(data[p + 2]) << 8 | data[p + 3];
    if (length < 2 || length - 2 > size - p - 4) break;
    jpeg_marker_struct m{};
    m.marker = data[p + 1];
    m.data_length = unsigned(length - 2);
    m.original_length = m.data_length;
    m.data = const_cast<JOCTET*>(data + p + 4);
    segments.push_back(m);
    p += 2 + length;
  }
  for (size_t i = 0; i + 1 < segments.size(); ++i) segments[i].next = &segments[i + 1];

  file_flags ff{};
  ff.strip_level = k % 3;
  ff.keep_icc = (k >> 2) & 1;
  ff.keep_exif = (k >> 3) & 1;
  ff.to_srgb = (k >> 4) & 1;
  jpegenc::EncodingOptions options;
  gather_jpeg_metadata(segments.empty() ? nullptr : &segments[0], &options, &ff, (k >> 5) & 1);
  if (options.xmp.size() > 65504 || options.icc_data.size() > 16707345) __builtin_trap();

  jpeg_decompress_struct dinfo;
  memset(&dinfo, 0, sizeof dinfo);
  dinfo.marker_list = segments.empty() ? nullptr : &segments[0];
  unsigned char* profile = nullptr;
  uint32_t length = 0;
  if (assemble_icc_profile(&dinfo, &profile, &length) && (!profile || length == 0)) __builtin_trap();
  free(profile);
  return 0;
}
