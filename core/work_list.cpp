#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_set>

#include "core/budget/memory_budget.h"
#include "core/frontend.h"
#include "core/quiet/quiet.h"
#include "platform/platform.h"

namespace bfs = boost::filesystem;

std::atomic<uint8_t> preview_unavailable{0};
std::atomic<uint8_t> exit_two_flag{0};
uint32_t path_arg_count = 0;
uint32_t dir_entry_count = 0;

void reset_run_state() {
  preview_unavailable.store(0);
  exit_two_flag.store(0);
  path_arg_count = 0;
  dir_entry_count = 0;
}

namespace {

// A link that leads nowhere (dangling, looping, through a file) is no file at all.
bool leads_nowhere(const bfs::path& link) {
  struct stat st;
  return ::stat(link.c_str(), &st) != 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR);
}

// Depth-first, parents before their contents, in the order the folders list them; links to
// folders are listed but not entered, links that lead nowhere are passed over. Returns false
// when the folder itself cannot be read; an unreadable folder below it, or an entry whose path is
// too long to be looked at, sets *failed and the walk goes on. Stale temporary files of
// replace_file are removed on the way.
bool walk_directory(const bfs::path& root, std::vector<std::string>* out, bool* failed) {
  boost::system::error_code ec;
  std::vector<bfs::directory_iterator> stack;
  stack.emplace_back(root, ec);
  if (ec) return false;
  const bfs::directory_iterator end;
  while (!stack.empty()) {
    bfs::directory_iterator& it = stack.back();
    if (it == end) {
      stack.pop_back();
      continue;
    }
    bfs::path entry = it->path();
    ++dir_entry_count;
    bfs::file_status st = bfs::symlink_status(entry, ec);
    // Gone since it was listed: the dispatcher finds it missing. Anything else (a path longer
    // than the system takes) would leave whatever it names untouched without a word.
    if (ec && ec.value() != ENOENT) *failed = true;
    if (ec || !bfs::is_symlink(st) || !leads_nowhere(entry)) out->push_back(entry.string());
    // What a killed run left beside the images goes once it is clearly stale, whoever it was
    // left to: root's rewrite gives its temporary file the picture's owner before the rename.
    if (platform::is_replace_temp_name(entry.filename().string()))
      platform::remove_if_stale_temp(entry.string(), platform::stale_owner::anyone);
    bool descend = !ec && bfs::is_directory(st);
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be listed.
      *failed = true;
      stack.pop_back();
    }
    if (descend) {
      bfs::directory_iterator sub(entry, ec);
      if (ec) {
        *failed = true;
      } else {
        stack.push_back(std::move(sub));
      }
    }
  }
  return true;
}

struct file_id {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_id& o) const { return dev == o.dev && ino == o.ino; }
};

struct file_id_hash {
  size_t operator()(const file_id& id) const {
    return std::hash<uint64_t>()(uint64_t(id.ino) * 0x9E3779B97F4A7C15ull ^ uint64_t(id.dev));
  }
};

// Two workers must never read and rewrite the same file: keep the first name of each file.
void drop_duplicates(std::vector<std::string>* list) {
  std::unordered_set<file_id, file_id_hash> seen;
  seen.reserve(list->size());
  size_t kept = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    struct stat st;
    std::string& name = (*list)[i];
    if (::stat(name.c_str(), &st) == 0 && !seen.insert(file_id{st.st_dev, st.st_ino}).second) continue;
    if (kept != i) (*list)[kept] = std::move(name);
    ++kept;
  }
  list->resize(kept);
}

}  // namespace

void build_work_list(const std::vector<std::string>& path_args, std::vector<std::string>* list, uint32_t* run_result) {
  for (const std::string& arg : path_args) {
    boost::system::error_code ec;
    bfs::path p(arg);
    bfs::file_status st = bfs::status(p, ec);
    if (ec || !bfs::exists(st)) {
      *run_result = 1;
    } else if (bfs::is_regular_file(st)) {
      list->push_back(arg);
    } else if (bfs::is_directory(st)) {
      bool failed = false;
      if (!walk_directory(p, list, &failed) || failed) *run_result = 1;
    } else {
      *run_result = 1;
    }
  }
  drop_duplicates(list);
}

void file_worker(const std::vector<std::string>& list, std::atomic<unsigned long long>* next, const default_flags& flags,
                 std::atomic<unsigned int>* result) {
  while (true) {
    unsigned long long i = next->fetch_add(1);
    if (i >= list.size()) return;
    unsigned int r;
    try {
      r = unsigned(process_file(list[i], flags));
    } catch (...) {
      // One file's failure (bad_alloc, a filesystem error) must not end the run.
      r = 1;
    }
    result->fetch_or(r);
  }
}

int compute_exit_code(const default_flags& flags, unsigned run_result, bool preview_unavail, bool exit_two,
                      uint32_t path_args, uint32_t dir_entries) {
  if (!flags.not_quiet) return preview_unavail ? 22 : int(run_result);
  if (path_args == 0 && dir_entries == 0) return 1;
  if (exit_two) return 2;
  if (run_result != 0) return 1;
  if (preview_unavail) return 22;
  return 0;
}

namespace {

int run(int argc, const char* const* argv) {
  reset_run_state();
  platform::init_process();
  quiet::silence_lcms();
  default_flags flags;
  set_default_flags(&flags);
  if (argc <= 1) return 0;

  std::vector<int> positions;
  switch (parse_command_line(argc, argv, &flags, &positions)) {
    case parse_outcome::exit_ok:
      return 0;
    case parse_outcome::exit_usage:
      return 2;
    case parse_outcome::run:
      break;
  }

  // Before any thread exists, so every thread made later inherits it.
  if (flags.process_level == 0) platform::lower_process_priority();
  // Temporary files of killed runs would otherwise pile up there.
  platform::tidy_app_data_dir();

  std::vector<std::string> path_args;
  path_args.reserve(positions.size());
  for (int pos : positions) path_args.emplace_back(argv[pos]);
  uint32_t walk_result = 0;
  std::vector<std::string> list;
  build_work_list(path_args, &list, &walk_result);

  if (path_arg_count == 1 && dir_entry_count == 0) flags.single_file = 1;
  if (flags.not_quiet && walk_result == 0) platform::set_console_title("(0%) - tarno");

  // One memory budget for all workers; roads draw on it before their large allocations.
  budget::set_total(budget::run_total());

  std::atomic<unsigned long long> next{0};
  std::atomic<unsigned int> result{walk_result};
  std::vector<std::thread> workers;
  workers.reserve(flags.worker_count);
  for (unsigned i = 0; i < flags.worker_count; ++i) {
    try {
      // Each thread gets its own copy of the flags; the list is shared read-only.
      workers.emplace_back(file_worker, std::cref(list), &next, flags, &result);
    } catch (...) {
      break;  // run with the workers that did start
    }
  }
  if (workers.empty()) file_worker(list, &next, flags, &result);
  for (std::thread& t : workers) t.join();

  return compute_exit_code(flags, result.load(), preview_unavailable.load() != 0, exit_two_flag.load() != 0,
                           path_arg_count, dir_entry_count);
}

}  // namespace

int tarno_main(int argc, const char* const* argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Only reachable before the workers start (allocation while building the list).
    return 1;
  }
}
