#include "core/png/optimize_png.h"

// The PNG pipeline is not part of this build yet: an admitted PNG is left exactly as it is.
void optimize_png(const std::string&, file_flags*) {}
