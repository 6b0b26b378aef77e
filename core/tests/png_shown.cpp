// png_shown FILE...: what libpng shows of each PNG, for promises.py. One line a file:
// "WIDTH HEIGHT CRC32 ADLER32<TAB>FILE" over its pixels as 8-bit RGBA (the colour of fully
// transparent pixels cleared), or "error<TAB>FILE" when libpng fails on it. The whole file is read,
// the chunks after the image data too, as a viewer built on libpng reads it.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain C state only between setjmp and longjmp.
bool shown(FILE* file, png_uint_32* width, png_uint_32* height, unsigned long* crc, unsigned long* adler) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  unsigned char* volatile pixels = nullptr;
  png_bytep* volatile rows = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    free(pixels);
    free(rows);
    return false;
  }
  png_set_error_fn(png, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
                   [](png_structp, png_const_charp) {});
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (uint64_t(w) * h > (uint64_t(1) << 28)) png_error(png, "too large");
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = size_t(w) * 4, size = stride * h;
  pixels = static_cast<unsigned char*>(malloc(size != 0 ? size : 1));
  rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * (h ? h : 1)));
  if (!pixels || !rows) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels + y * stride;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  for (size_t i = 0; i < size; i += 4)
    if (pixels[i + 3] == 0) pixels[i] = pixels[i + 1] = pixels[i + 2] = 0;
  *width = w;
  *height = h;
  *crc = crc32_z(0, pixels, size);
  *adler = adler32_z(1, pixels, size);
  png_destroy_read_struct(&png, &info, nullptr);
  free(pixels);
  free(rows);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    FILE* file = fopen(argv[i], "rb");
    png_uint_32 w = 0, h = 0;
    unsigned long crc = 0, adler = 0;
    if (file && shown(file, &w, &h, &crc, &adler))
      printf("%u %u %08lx %08lx\t%s\n", unsigned(w), unsigned(h), crc, adler, argv[i]);
    else
      printf("error\t%s\n", argv[i]);
    if (file) fclose(file);
  }
  return 0;
}
