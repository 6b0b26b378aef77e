// Test hooks of the front end; only tests include this.
#pragma once

#include <string>

#include "core/flags.h"

// The optimisers process_file hands files to (optimize_png and optimize_jpeg). Tests put stand-ins
// here to drive the dispatcher's after-steps; null restores the real ones. Not for use while
// workers run.
using pipeline_fn = void (*)(const std::string& file_name, file_flags* ff);
void set_pipelines(pipeline_fn png, pipeline_fn jpeg);
