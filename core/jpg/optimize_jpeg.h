// The JPEG optimiser's one public header: what the front end calls. Its stages are in
// jpg_internal.h; libjpeg stays behind this door.
#pragma once

#include <string>

#include "core/flags.h"

// Optimises one JPEG file in place (or answers a preview request); reports through ff->status.
void optimize_jpeg(const std::string& file_name, file_flags* ff);
