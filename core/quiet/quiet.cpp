/*
 * Wires silent handlers into libpng and Little CMS: each struct made here sends errors through
 * png_longjmp to the caller's setjmp point and drops warnings. The paired helpers destroy the png
 * struct again when its info struct cannot be made, so a false return leaves nothing to free.
 */
#include "core/quiet/quiet.h"

#include <mutex>

namespace quiet {

void png_error_jump(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void png_warning_drop(png_structp, png_const_charp) {}

png_structp png_reader(void* error_ptr) {
  return png_create_read_struct(PNG_LIBPNG_VER_STRING, error_ptr, png_error_jump, png_warning_drop);
}

png_structp png_writer(void* error_ptr) {
  return png_create_write_struct(PNG_LIBPNG_VER_STRING, error_ptr, png_error_jump, png_warning_drop);
}

bool png_reader_with_info(png_structp* png, png_infop* info, void* error_ptr) {
  *info = nullptr;
  *png = png_reader(error_ptr);
  if (!*png) return false;
  *info = png_create_info_struct(*png);
  if (*info) return true;
  // Passing png itself lets libpng null the caller's pointer as it frees the struct.
  png_destroy_read_struct(png, nullptr, nullptr);
  return false;
}

bool png_writer_with_info(png_structp* png, png_infop* info, void* error_ptr) {
  *info = nullptr;
  *png = png_writer(error_ptr);
  if (!*png) return false;
  *info = png_create_info_struct(*png);
  if (*info) return true;
  png_destroy_write_struct(png, nullptr);
  return false;
}

void lcms_log_drop(cmsContext, cmsUInt32Number, const char*) {}

void silence_lcms() {
  // Repeated calls from any thread install the handler only the first time.
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(lcms_log_drop); });
}

}  // namespace quiet
