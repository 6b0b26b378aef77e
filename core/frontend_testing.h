// Test hooks of the front end; only tests include this.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/flags.h"
#include "core/frontend.h"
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

// process_file on a file named by a path, its folder opened by name (links in it followed) and any
// link followed, as for a file given on the command line. The run itself opens each folder once
// and dispatches its files through that descriptor.
inline int process_file(const std::string& path, const default_flags& flags,
                        const platform::file_set* run_files = nullptr) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return extension_accepted(file_extension(path)) ? 1 : 0;
  const int result = process_file(folder, name, flags, run_files);
  ::close(folder);
  return result;
}
