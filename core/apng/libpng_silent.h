// Silent libpng handlers for the animated PNG optimiser: an error goes back to the caller's
// setjmp and nothing is ever printed; warnings are dropped.
#pragma once

#include <png.h>

namespace apng_libpng {

// The version the library structures are asked for; any 1.6 library accepts it.
inline constexpr const char* version = "1.6.30";

[[noreturn]] void silent_error(png_structp png, png_const_charp message);
void silent_warning(png_structp png, png_const_charp message);

}  // namespace apng_libpng
