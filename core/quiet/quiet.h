// Silent message handlers for the image libraries: tarno prints nothing, on any input.
//
// libpng: every png_struct is made by png_reader() or png_writer(), whose error handler jumps
// back to the caller's setjmp(png_jmpbuf(png)) and whose warning handler drops the warning.
// The caller must set that jump point before any other libpng call on the struct (libpng aborts
// when an error finds none); an error then fails the file, never the process. A struct made some
// other way gets both handlers through png_set_error_fn(png, ptr, quiet::png_error_jump,
// quiet::png_warning_drop).
//
// Little CMS: silence_lcms() installs a log handler that drops every message, once for the
// whole process (std::call_once); the front end calls it at start-up and every road that uses
// Little CMS calls it again before its first call (cheap after the first time). A context made
// with cmsCreateContext starts with the library's own handler: give it lcms_log_drop with
// cmsSetLogErrorHandlerTHR.
//
// libjpeg: the error trap of core/jpg/jpeg_common.h does the same for every JPEG driver.
#pragma once

#include <lcms2.h>
#include <png.h>

namespace quiet {

// png_error_ptr: png_longjmp(png, 1) to the caller's jump point; never returns.
[[noreturn]] void png_error_jump(png_structp png, png_const_charp message);
// png_error_ptr for warnings: nothing.
void png_warning_drop(png_structp png, png_const_charp message);

// png_create_read_struct / png_create_write_struct with the two handlers above; `error_ptr` is
// what png_get_error_ptr returns. Null when the struct cannot be allocated.
png_structp png_reader(void* error_ptr = nullptr);
png_structp png_writer(void* error_ptr = nullptr);
// A struct made as above together with its info struct. False, with nothing left to free, when
// either cannot be allocated.
bool png_reader_with_info(png_structp* png, png_infop* info, void* error_ptr = nullptr);
bool png_writer_with_info(png_structp* png, png_infop* info, void* error_ptr = nullptr);

// cmsLogErrorHandlerFunction: nothing.
void lcms_log_drop(cmsContext context, cmsUInt32Number code, const char* text);
// Installs lcms_log_drop as the process-wide log handler, the first time only.
void silence_lcms();

}  // namespace quiet
