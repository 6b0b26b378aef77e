// The lossless JPEG transcode from memory, with the coefficient transform: the last byte picks
// the strip level, effort, orientation and the grey and trim switches (a JPEG seed with any
// byte appended is still a JPEG: the library ignores what follows the end marker). The walk to
// the image's end marker, which decides whether data follows the image, runs over it too, and so
// does the source stripped of what the strip level drops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/jpg/jpeg_common.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/jpg_testing.h"

// A few hundred bytes can declare an image of gigabytes; the library's own limit turns that
// into an error the transcode reports.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("JPEGMEM", "256M", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t k = data[size - 1];
  const size_t end = jpeg_image_end(data, size - 1);
  if (end > size - 1 || (end && (end < 4 || data[end - 2] != 0xFF || data[end - 1] != 0xD9))) __builtin_trap();
  (void)has_trailing_data(data, size - 1);
  default_flags df;
  set_default_flags(&df);
  df.mode = 1;
  file_flags ff;
  make_file_flags(&ff, df, uint32_t(size - 1));
  ff.strip_level = k % 3;
  ff.jpeg_effort = uint8_t((k >> 2) % 5);
  ff.orientation = uint8_t(1 + (k >> 4) % 8);
  ff.rotate = ff.orientation != 1;
  ff.is_grey = (k >> 7) & 1;
  ff.channels = 3;
  ff.force_write = (k >> 3) & 1;
  ff.keep_exif = 1;
  std::string stripped;
  if (strip_jpeg_source(data, size - 1, &ff, &stripped) &&
      (ff.strip_level == 2 ? jpeg_image_end(reinterpret_cast<const unsigned char*>(stripped.data()),
                                            stripped.size()) != stripped.size()
                           : stripped.size() >= size - 1 + 16))
    __builtin_trap();
  unsigned char* out = nullptr;
  size_t out_size = 0;
  bool turned = false;
  if (transcode_jpeg_buffer(data, size - 1, &ff, &out, &out_size, &turned) == 0 && !out) __builtin_trap();
  free(out);
  return 0;
}
