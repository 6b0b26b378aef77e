#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>

#include "core/budget/memory_budget.h"
#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "core/quiet/quiet.h"
#include "platform/platform.h"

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

std::atomic<work_list_hook> after_work_list{nullptr};

// What an entry stands for in the list: a file (or folder) by device and inode; unknown for a
// link the owners rule does not follow, or when it could not be learnt.
struct stands_for {
  bool known = false;
  uint64_t dev = 0, ino = 0;
};

stands_for of(const struct stat& st) { return stands_for{true, uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// Appends `name` of `folder` unless the file it stands for is on the list already: two workers
// must never read and rewrite the same file.
void add_entry(work_list* list, uint32_t folder, std::string name, const stands_for& file, bool walked) {
  if (file.known && !list->files.insert(file.dev, file.ino)) return;
  list->entries.push_back(work_list::entry{folder, std::move(name), walked});
}

// Depth-first, parents before their contents, in the order the folders list them; links to
// folders are listed but not entered, links that lead nowhere are passed over. Every step goes
// through the descriptor of the folder it is in, and each folder is listed whole as soon as it is
// opened, so that the walk holds no folder open while it goes deeper. Returns false when the folder
// itself cannot be listed; an unreadable folder below it, or a folder gone or replaced meanwhile,
// sets *failed and the walk goes on. Stale temporary files of replace_source are removed on the way.
bool walk_directory(work_list* list, uint32_t root, bool* failed) {
  const folder_table& folders = list->folders;
  struct frame {
    uint32_t folder;
    std::vector<std::string> names;
    size_t next;
  };
  std::vector<frame> stack(1, frame{root, {}, 0});
  {
    const int fd = folders.acquire(root);
    const bool listed = fd >= 0 && platform::list_folder(fd, &stack[0].names);
    folders.release(root);
    if (!listed) return false;
  }
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const uint32_t folder = top.folder;
    std::string name = std::move(top.names[top.next++]);
    const int fd = folders.acquire(folder);
    if (fd < 0) {
      // Gone, or something else in its place: the rest of it cannot be looked at.
      *failed = true;
      stack.pop_back();
      continue;
    }
    ++dir_entry_count;
    struct stat lst;
    const bool have = ::fstatat(fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    // Gone since it was listed: the dispatcher finds it missing. Anything else would leave
    // whatever it names untouched without a word.
    if (!have && errno != ENOENT) *failed = true;
    stands_for file;
    bool nowhere = false;
    if (have && S_ISLNK(lst.st_mode)) {
      // Judged by the owners rule, as its open will judge it. A link the rule does not follow fails
      // there: it must not stand for its target in the list and keep that file from being met by
      // its own name.
      switch (platform::look_up_at(fd, name, platform::links::owners_only, &file.dev, &file.ino)) {
        case platform::link_lookup::followed:
          file.known = true;
          break;
        case platform::link_lookup::nowhere:
          nowhere = true;  // dangling, looping, through a file: no file at all
          break;
        case platform::link_lookup::refused:
        case platform::link_lookup::failed:
          break;
      }
    } else if (have) {
      file = of(lst);
    }
    // What a killed run left beside the images goes once it is clearly stale, whoever it was
    // left to: root's rewrite gives its temporary file the picture's owner before the rename.
    if (platform::is_replace_temp_name(name)) platform::remove_if_stale_temp_at(fd, name, platform::stale_owner::anyone);
    if (have && S_ISDIR(lst.st_mode)) {
      int sub_fd = -1;
      const int32_t sub = list->folders.add_child(folder, name, &sub_fd);
      frame below{uint32_t(sub), {}, 0};
      if (sub < 0) {
        *failed = true;
      } else {
        if (!platform::list_folder(sub_fd, &below.names)) *failed = true;
        folders.release(uint32_t(sub));
      }
      if (!nowhere) add_entry(list, folder, std::move(name), file, true);
      if (sub >= 0) stack.push_back(std::move(below));  // `top` is not used past this point
    } else if (!nowhere) {
      add_entry(list, folder, std::move(name), file, true);
    }
    folders.release(folder);
  }
  return true;
}

// Releases a folder of the table when it goes out of scope.
struct held_folder {
  const folder_table& folders;
  uint32_t index;
  int fd;
  held_folder(const folder_table& t, uint32_t i) : folders(t), index(i), fd(t.acquire(i)) {}
  held_folder(const held_folder&) = delete;
  held_folder& operator=(const held_folder&) = delete;
  ~held_folder() {
    if (fd >= 0) folders.release(index);
  }
};

}  // namespace

std::string work_list::path(size_t i) const {
  std::string p = folders.shown(entries[i].folder);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + entries[i].name;
}

void set_after_work_list_hook(work_list_hook hook) { after_work_list.store(hook); }

void build_work_list(const std::vector<std::string>& path_args, work_list* list, uint32_t* run_result) {
  // The folders of files given, by the text before the file's name: "a.png b.png" opens one.
  std::unordered_map<std::string, int32_t> file_folders;
  for (const std::string& arg : path_args) {
    struct stat st;
    if (::stat(arg.c_str(), &st) != 0) {
      *run_result = 1;
    } else if (S_ISREG(st.st_mode)) {
      const size_t slash = arg.find_last_of('/');
      const std::string before = slash == std::string::npos ? std::string() : arg.substr(0, slash + 1);
      auto found = file_folders.find(before);
      if (found == file_folders.end())
        found = file_folders.emplace(before, list->folders.add_root(before.empty() ? "." : before, false, before)).first;
      if (found->second < 0) {
        *run_result = 1;
      } else {
        add_entry(list, uint32_t(found->second), arg.substr(before.size()), of(st), false);
      }
    } else if (S_ISDIR(st.st_mode)) {
      bool failed = false;
      const int32_t root = list->folders.add_root(arg, true, arg);
      if (root < 0 || !walk_directory(list, uint32_t(root), &failed) || failed) *run_result = 1;
    } else {
      *run_result = 1;
    }
  }
}

int process_entry(const work_list& list, size_t i, const default_flags& flags) {
  const work_list::entry& e = list.entries[i];
  if (!extension_accepted(file_extension(e.name))) return 0;
  held_folder folder(list.folders, e.folder);
  if (folder.fd < 0) return 1;
  return process_file(folder.fd, e.name, flags, &list.files,
                      e.walked ? platform::links::owners_only : platform::links::any);
}

void file_worker(const work_list& list, std::atomic<unsigned long long>* next, const default_flags& flags,
                 std::atomic<unsigned int>* result, retry_list* retries) {
  while (true) {
    unsigned long long i = next->fetch_add(1);
    if (i >= list.size()) return;
    unsigned int r;
    try {
      r = unsigned(process_entry(list, size_t(i), flags));
      if (retries && wants_retry_alone()) {
        std::lock_guard<std::mutex> guard(retries->lock);
        retries->entries.push_back(size_t(i));
        continue;
      }
    } catch (...) {
      // One file's failure (bad_alloc, a filesystem error) must not end the run.
      r = 1;
    }
    result->fetch_or(r);
  }
}

void retry_alone(const work_list& list, retry_list* retries, const default_flags& flags,
                 std::atomic<unsigned int>* result) {
  std::vector<size_t>& entries = retries->entries;
  if (entries.empty()) return;
  std::sort(entries.begin(), entries.end());
  budget::set_alone(true);
  for (size_t i : entries) {
    unsigned int r;
    try {
      r = unsigned(process_entry(list, i, flags));
    } catch (...) {
      r = 1;
    }
    result->fetch_or(r);
  }
  entries.clear();
  budget::set_alone(false);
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
  work_list list;
  build_work_list(path_args, &list, &walk_result);
  if (work_list_hook hook = after_work_list.load()) hook();

  if (path_arg_count == 1 && dir_entry_count == 0) flags.single_file = 1;
  if (flags.not_quiet && walk_result == 0) platform::set_console_title("(0%) - tarno");

  // One memory budget for all workers; roads draw on it before their large allocations.
  budget::set_total(budget::run_total());

  std::atomic<unsigned long long> next{0};
  std::atomic<unsigned int> result{walk_result};
  retry_list retries;
  std::vector<std::thread> workers;
  workers.reserve(flags.worker_count);
  for (unsigned i = 0; i < flags.worker_count; ++i) {
    try {
      // Each thread gets its own copy of the flags; the list is shared read-only.
      workers.emplace_back(file_worker, std::cref(list), &next, flags, &result, &retries);
    } catch (...) {
      break;  // run with the workers that did start
    }
  }
  if (workers.empty()) file_worker(list, &next, flags, &result, &retries);
  for (std::thread& t : workers) t.join();
  // A file that failed for memory beside others, or on several threads, gets the whole room.
  retry_alone(list, &retries, flags, &result);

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
