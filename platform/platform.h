// The operating-system services tarno needs, in one place: priority, console title, file facts,
// the application-data folder, temporary files, the processor count and the one way a user's
// file is ever rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// Process-wide set-up, before any thread starts: a write past the file-size limit fails with
// EFBIG (so the file fails and its temporary file is removed) instead of killing the process,
// and closed standard descriptors are reopened on /dev/null, so that no file opened later takes
// descriptor 2 and receives a library's error message.
void init_process();

// Background priority for the whole process (CPU nice 19, idle I/O class). Failures are silent.
void lower_process_priority();

// Sets the terminal title when standard output is a terminal; does nothing otherwise.
void set_console_title(const char* title);

// Processors in this process's affinity mask (at least 1).
unsigned processor_count();

struct file_time {
  int64_t sec;
  long nsec;
};

// stat-based facts. file_size: -1 when the query fails or the entry is not a regular file.
int64_t file_size(const std::string& path);
bool file_exists(const std::string& path);
bool is_regular_file(const std::string& path);
// Write permission that also holds for root: access(W_OK) and at least one write bit in the mode.
bool file_writable(const std::string& path);
// Modification time; false when the query fails.
bool file_mtime(const std::string& path, file_time* out);
// Sets the modification time to `mtime` and the access time to now. Returns false on failure.
bool restore_mtime(const std::string& path, const file_time& mtime);

// Reads a whole regular file. Refuses non-regular files, files of 2 GiB or more and short reads.
bool read_whole_file(const std::string& path, std::vector<unsigned char>& out);

// LOCALAPPDATA when set and non-empty, else $XDG_CACHE_HOME/tarno, else $HOME/.cache/tarno;
// created on demand. Empty string when no folder can be had.
std::string app_data_dir();
// Joins a folder and a file name with '/'.
std::string join_path(const std::string& dir, const std::string& name);

// Creates a unique empty file in `dir` (mkstemp) and returns its path, or "" on failure.
// `stem` is a short prefix for the name. The caller removes it.
std::string make_temp_file(const std::string& dir, const char* stem = "tarno");
// Removes a file; silent when it does not exist.
void remove_file(const std::string& path);

// The one function that replaces a user's file: writes `data` to a temporary file in the
// same folder as the source (symlinks resolved, so the link's target is replaced), checks
// every write and the close, fsyncs, copies the source's permission bits, then renames it over
// the source. On any failure the temporary file is removed, the source stays byte-identical
// and 1 is returned; 0 on success.
int replace_file(const std::string& path, const unsigned char* data, size_t size);
inline int replace_file(const std::string& path, const std::vector<unsigned char>& data) {
  return replace_file(path, data.data(), data.size());
}
// Same, taking an existing finished file (for example one a library wrote) as the new content:
// its bytes are copied into place through the same checked path.
int replace_file_from(const std::string& path, const std::string& new_content_path);

}  // namespace platform
