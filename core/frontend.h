// The batch front end: command line, work list, file workers, per-file dispatch and exit code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

// ---- the folders a run reaches its files through (folder_table.cpp)

// Every folder of a work list, by descriptor. A folder given on the command line, or the folder of
// a file given there, is opened once, at the start (links in the path as typed followed), and held
// for the whole run. A folder met in a walk is opened from its parent's descriptor, never through
// a link, and its device and inode are recorded. Beyond a cap (what the process may hold open)
// folders no one is using are closed; one needed again is reopened from its nearest ancestor still
// open, one step at a time and never through a link, and only while it is still the folder the walk
// recorded. Never by path. Every worker may use it at once.
class folder_table {
 public:
  folder_table();
  ~folder_table();
  folder_table(const folder_table&) = delete;
  folder_table& operator=(const folder_table&) = delete;

  // Opens a folder given by path: for listing (a folder to walk), or for lookups only (the folder
  // of a file given). `shown` is how the list names it. Its index, or -1 when it cannot be opened.
  int32_t add_root(const std::string& path, bool for_listing, std::string shown);
  // Opens the folder `name` of `parent` for listing, never through a link. `parent` must be held
  // by the caller. The new folder is held (release it); its index and descriptor, or -1.
  int32_t add_child(uint32_t parent, const std::string& name, int* fd);
  // A descriptor of folder `i`, held until release(i): the open one, or one reopened as above. -1
  // when the folder can no longer be reached as the one recorded (gone, moved, replaced by a link
  // or by another folder).
  int acquire(uint32_t i) const;
  void release(uint32_t i) const;
  // The folder's name as the list shows it (a command-line path and the names below it).
  std::string shown(uint32_t i) const;
  // Descriptors of folders met in walks held open now.
  size_t open_below_roots() const;

 private:
  struct folder;
  int reopen(uint32_t i) const;
  void hold(uint32_t i) const;
  void unhold(uint32_t i) const;
  void idle_unlink(uint32_t i) const;
  void trim(size_t most) const;
  int open_beneath(int parent, const std::string& name, int flags) const;

  mutable std::mutex mutex_;
  mutable std::vector<folder> folders_;
  mutable int32_t idle_first_ = -1, idle_last_ = -1;  // open, held by no one, least recently used first
  mutable size_t open_below_roots_ = 0;
  size_t roots_ = 0;
  size_t room_;  // descriptors the folders may take, those opened by path included
  size_t cap_;
  size_t cap() const;  // folders below those opened by path held open while no one uses them
};

// ---- work list, workers, exit code (work_list.cpp)

// The files to dispatch, in order: each an entry of a folder of `folders`.
struct work_list {
  struct entry {
    uint32_t folder;
    std::string name;
    bool walked;  // met in a walk (not given on the command line): links followed by their owner only
  };
  folder_table folders;
  std::vector<entry> entries;
  // Every file the run was given or met (device and inode, links followed), folders too.
  platform::file_set files;

  size_t size() const { return entries.size(); }
  // Entry i's path as typed or walked.
  std::string path(size_t i) const;
};

// Turns the path arguments into the list of files to dispatch: a file as typed, a directory by a
// recursive walk (symlinked folders not followed). A missing or unreadable path argument, and an
// unreadable folder met in a walk, set `run_result` to 1; the walk goes on. Entries naming the same
// file (device and inode) are kept only the first time. Stale temporary files of killed runs
// (platform::remove_if_stale_temp_at) met in a walk are removed; they stay listed and counted.
// Every folder is opened once and reached through its descriptor afterwards (folder_table).
void build_work_list(const std::vector<std::string>& path_args, work_list* list, uint32_t* run_result);

// Dispatches entry i: process_file on its name in its folder's descriptor, so that every read and
// write of the road stays in that folder. A folder that can no longer be reached as recorded fails
// the file (1); a name whose extension is not taken is left alone (0) without a look.
int process_entry(const work_list& list, size_t i, const default_flags& flags);

// The files of a run that failed for memory beside others, to be tried again alone.
struct retry_list {
  std::mutex lock;
  std::vector<size_t> entries;
};

// The body of every worker thread: takes the next index until the list is exhausted and ORs each
// file's result into `result`. An exception fails that file only. A file that failed for memory
// (wants_retry_alone) goes to `retries` instead
// (when not null).
void file_worker(const work_list& list, std::atomic<unsigned long long>* next, const default_flags& flags,
                 std::atomic<unsigned int>* result, retry_list* retries);

// The run's second pass, after the workers are done: each file of `retries`, in list order, alone
// and on one thread; its result then counts, whatever it is.
void retry_alone(const work_list& list, retry_list* retries, const default_flags& flags,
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
int sniff_format(const platform::source_file& source);
// 0 not a WebP of a known kind, 1 lossless (VP8L) or extended with an ICC profile, 2 extended without.
int webp_kind(const platform::source_file& source);
// Sets ff->status to 1 and ff->conflict_skipped when the options cannot be honoured for this
// kind (1 PNG, 2 JPEG).
void skip_on_conflict(file_flags* ff, int kind);

// Decides and runs the file `name` of the folder `folder`; returns the file's result (0 skipped or
// done). The file is opened here, once, without blocking (platform::open_source_at, links followed
// by `rule`), and every road reads and rewrites it through that record. Only regular files are
// examined: a folder, FIFO, socket or device gives 0, whatever its name, and is never opened; a
// missing entry, and a link the rule does not follow, give 1. `run_files`, when given, are the
// files no preview may replace. Its size counts in the memory budget before the road reads it: a
// source larger than the memory cap lets the process hold fails at once (1), unread.
int process_file(int folder, const std::string& name, const default_flags& flags,
                 const platform::file_set* run_files = nullptr, platform::links rule = platform::links::any);
// Whether the file process_file last handled on this thread failed for memory (an allocation was
// refused while it ran, beside other files or on several threads) and is to be tried again alone
// on one thread once the others are done; its result then does not count yet.
bool wants_retry_alone();
