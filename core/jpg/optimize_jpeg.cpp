#include "core/jpg/optimize_jpeg.h"

// Placeholder until the JPEG pipeline lands: an admitted JPEG is left exactly as it is.
void optimize_jpeg(const std::string&, file_flags*) {}
