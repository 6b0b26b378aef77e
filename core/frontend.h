// The batch front end: command line, work list, file workers, per-file dispatch and exit code.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"

// Run-wide values. The two flags are only ever set to 1 by workers and read after the join.
extern std::atomic<uint8_t> preview_unavailable;
extern std::atomic<uint8_t> exit_two_flag;
extern uint32_t path_arg_count;   // path arguments seen by the parse
extern uint32_t dir_entry_count;  // entries found under directory arguments

// Clears the run-wide values (a run starts from zero).
void reset_run_state();

// ---- command line (options.cpp)

enum class parse_outcome {
  run,         // go on with the work list
  exit_ok,     // "-help" / "-h": exit code 0
  exit_usage,  // bad command line: exit code 2
};

// Reads a number the way atoi does (leading blanks, optional sign, leading digits; none gives 0)
// and keeps it modulo 65536.
int16_t parse_number16(const char* text);

// Reads argv[1..argc-1] into `flags` (already holding the defaults) and validates it. Collects the
// positions of the path arguments in order and counts them in path_arg_count. On exit_usage
// exit_two_flag is set.
parse_outcome parse_command_line(int argc, const char* const* argv, default_flags* flags, std::vector<int>* path_positions);

// ---- work list, workers, exit code (work_list.cpp)

// Turns the path arguments into the list of files to dispatch: a file as typed, a directory by a
// recursive walk (symlinked folders not followed). A missing or unreadable path argument, and an
// unreadable folder met in a walk, set `run_result` to 1; the walk goes on. Entries naming the same
// file (device and inode) are kept only the first time. Stale temporary files of killed runs
// (platform::remove_if_stale_temp) met in a walk are removed; they stay listed and counted.
void build_work_list(const std::vector<std::string>& path_args, std::vector<std::string>* list, uint32_t* run_result);

// The body of every worker thread: takes the next index until the list is exhausted and ORs each
// file's result into `result`. An exception fails that file only.
void file_worker(const std::vector<std::string>& list, std::atomic<unsigned long long>* next, const default_flags& flags,
                 std::atomic<unsigned int>* result);

// The exit code from the run result and the run-wide values.
int compute_exit_code(const default_flags& flags, unsigned run_result, bool preview_unavail, bool exit_two,
                      uint32_t path_args, uint32_t dir_entries);

// The whole run; returns the exit code.
int tarno_main(int argc, const char* const* argv);

// ---- per-file dispatch (dispatch.cpp)

// Files of this size or more are refused: the per-file record keeps 32-bit sizes.
constexpr int64_t kMaxInputSize = int64_t(1) << 31;

// The text after the last "." of the file's name (its last path component), or that whole name.
std::string file_extension(const std::string& file_name);
// Exact, case-sensitive: png PNG jpg JPG jpeg JPEG webp WEBP.
bool extension_accepted(const std::string& ext);

// 1 PNG signature, 2 JPEG (FF D8 FF), 3 RIFF (taken as WebP), 0 anything else or unreadable.
int sniff_format(const std::string& file_name);
// 0 not a WebP of a known kind, 1 lossless (VP8L) or extended with an ICC profile, 2 extended without.
int webp_kind(const std::string& file_name);
// Sets ff->status to 1 and ff->conflict_skipped when the options cannot be honoured for this
// kind (1 PNG, 2 JPEG).
void skip_on_conflict(file_flags* ff, int kind);

// Decides and runs one entry of the work list; returns the file's result (0 skipped or done).
// Only regular files are examined: a folder, FIFO, socket or device gives 0, whatever its name;
// a missing entry gives 1.
int process_file(const std::string& file_name, const default_flags& flags);
