// The JPEG optimiser's one public header: what the front end calls. Its stages are in
// jpg_internal.h; libjpeg stays behind this door.
#pragma once

#include <string>

#include "core/flags.h"
#include "platform/platform.h"

// Optimises one JPEG file in place (or answers a preview request); reports through ff->status.
// The file is read through `file` alone and rewritten only through platform::replace_source.
void optimize_jpeg(platform::source_file& file, file_flags* ff);
