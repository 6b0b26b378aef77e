// Exif parsing of the JPEG optimiser: orientation lookup, its reset and the pixel-size rewrite,
// over arbitrary APP1 payloads (the first byte picks the operation).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/jpg/jpeg_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int op = data[0] % 3;
  // Most inputs get the identifier, so the TIFF walk is what gets explored.
  std::vector<unsigned char> seg;
  if (data[0] & 0x80) seg.insert(seg.end(), {'E', 'x', 'i', 'f', 0, 0});
  seg.insert(seg.end(), data + 1, data + size);
  const int o = exif_orientation(seg.data(), seg.size());
  if (o < 0 || o > 8) __builtin_trap();
  if (op == 1 && exif_reset_orientation(seg.data(), seg.size()) && exif_orientation(seg.data(), seg.size()) != 1)
    __builtin_trap();
  if (op == 2) exif_set_pixel_size(seg.data(), seg.size(), 1234, 567);
  return 0;
}
