// Test hooks of the front end; only tests include this.
#pragma once

#include <string>

#include "core/flags.h"
#include "platform/platform.h"

// The optimisers process_file hands files to (optimize_png and optimize_jpeg). Tests put stand-ins
// here to drive the dispatcher's after-steps; null restores the real ones. Not for use while
// workers run.
using pipeline_fn = void (*)(platform::source_file& source, file_flags* ff);
void set_pipelines(pipeline_fn png, pipeline_fn jpeg);

// Called by process_file once it has opened a file (and before anything reads it), with the folder
// and the name it was met by. Tests change the file here as another user might. Null removes it.
using opened_hook = void (*)(int folder, const std::string& name);
void set_after_open_hook(opened_hook hook);

// Called by the run once its work list is built, before any worker starts. Tests change the
// folders here as another user might while tarno works. Null removes it.
using work_list_hook = void (*)();
void set_after_work_list_hook(work_list_hook hook);

// How many folders met in walks a folder table made afterwards keeps open (those in use always
// stay open); negative restores the default, 4096 or fewer under a low limit of open descriptors.
// Tests make it small so that folders are closed and reopened.
void set_folder_cap(long cap);
