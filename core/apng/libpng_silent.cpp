#include "core/apng/libpng_silent.h"

namespace apng_libpng {

// libpng prints its own message when an error handler returns, so this one never returns.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void silent_warning(png_structp, png_const_charp) {}

}  // namespace apng_libpng
