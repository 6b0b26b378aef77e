#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "platform/platform.h"

namespace {

// Descriptors left for everything else: the workers' sources, temporary files and libraries
// (half of them under a limit too low for that).
constexpr uint64_t kReserved = 256;
// Folders are cheap to reopen; many thousands held open only cost kernel memory.
constexpr uint64_t kMostHeld = 4096;

std::atomic<long> cap_override{-1};

}  // namespace

struct folder_table::folder {
  int32_t parent;    // -1 for a folder opened by path
  std::string name;  // in its parent; the shown path of a folder opened by path
  uint64_t dev, ino;
  int fd;  // -1 while closed
  uint32_t holds;
  int32_t idle_prev, idle_next;
};

folder_table::folder_table() {
  const uint64_t limit = platform::open_file_limit();
  room_ = size_t(limit > 2 * kReserved ? limit - kReserved : limit / 2);
  const long forced = cap_override.load();
  cap_ = forced >= 0 ? size_t(forced) : size_t(kMostHeld);
}

size_t folder_table::cap() const {
  const size_t room = room_ > roots_ ? room_ - roots_ : 0;
  return cap_ < room ? cap_ : room;
}

folder_table::~folder_table() {
  for (const folder& f : folders_)
    if (f.fd >= 0) ::close(f.fd);
}

int folder_table::open_beneath(int parent, const std::string& name, int flags) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || idle_first_ < 0) return fd;
    trim(0);  // out of descriptors: give back every folder no one uses, then once more
  }
  return -1;
}

int32_t folder_table::add_root(const std::string& path, bool for_listing, std::string shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int flags = (for_listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && idle_first_ >= 0) {
    trim(0);
    fd = ::open(path.c_str(), flags);
  }
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Held for the whole run: nothing above it may be used to reach it again.
  folders_.push_back(folder{-1, std::move(shown), uint64_t(st.st_dev), uint64_t(st.st_ino), fd, 1, -1, -1});
  ++roots_;
  trim(cap());
  return int32_t(folders_.size() - 1);
}

int32_t folder_table::add_child(uint32_t parent, const std::string& name, int* fd_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = open_beneath(folders_[parent].fd, name, O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  folders_.push_back(folder{int32_t(parent), name, uint64_t(st.st_dev), uint64_t(st.st_ino), fd, 1, -1, -1});
  ++open_below_roots_;
  trim(cap());
  *fd_out = fd;
  return int32_t(folders_.size() - 1);
}

void folder_table::idle_unlink(uint32_t i) const {
  folder& f = folders_[i];
  (f.idle_prev >= 0 ? folders_[f.idle_prev].idle_next : idle_first_) = f.idle_next;
  (f.idle_next >= 0 ? folders_[f.idle_next].idle_prev : idle_last_) = f.idle_prev;
  f.idle_prev = f.idle_next = -1;
}

void folder_table::hold(uint32_t i) const {
  folder& f = folders_[i];
  if (f.holds++ == 0) idle_unlink(i);
}

void folder_table::unhold(uint32_t i) const {
  folder& f = folders_[i];
  if (--f.holds != 0) return;
  f.idle_prev = idle_last_;
  f.idle_next = -1;
  (idle_last_ >= 0 ? folders_[idle_last_].idle_next : idle_first_) = int32_t(i);
  idle_last_ = int32_t(i);
}

// Closes the folders no one has used for longest until at most `most` are open (those in use stay).
void folder_table::trim(size_t most) const {
  while (open_below_roots_ > most && idle_first_ >= 0) {
    const uint32_t i = uint32_t(idle_first_);
    idle_unlink(i);
    ::close(folders_[i].fd);
    folders_[i].fd = -1;
    --open_below_roots_;
  }
}

// Opens folder i again, and the closed folders between it and its nearest open ancestor, each from
// the one above it, and each only when it is still the folder recorded. i comes back held.
int folder_table::reopen(uint32_t i) const {
  std::vector<uint32_t> chain;
  uint32_t up = i;
  while (folders_[up].fd < 0) {
    chain.push_back(up);
    up = uint32_t(folders_[up].parent);  // folders opened by path are never closed
  }
  hold(up);
  for (size_t k = chain.size(); k-- > 0;) {
    const uint32_t down = chain[k];
    folder& f = folders_[down];
    const int fd = open_beneath(folders_[up].fd, f.name, O_PATH);
    struct stat st;
    const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && uint64_t(st.st_dev) == f.dev && uint64_t(st.st_ino) == f.ino;
    if (!same) {
      if (fd >= 0) ::close(fd);
      unhold(up);
      return -1;
    }
    f.fd = fd;
    f.holds = 1;
    ++open_below_roots_;
    unhold(up);
    up = down;
  }
  return folders_[i].fd;
}

int folder_table::acquire(uint32_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = folders_[i].fd;
  if (fd >= 0) {
    hold(i);
  } else {
    fd = reopen(i);
  }
  trim(cap());
  return fd;
}

void folder_table::release(uint32_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  unhold(i);
  trim(cap());
}

std::string folder_table::shown(uint32_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const std::string*> parts;
  int32_t at = int32_t(i);
  for (; folders_[at].parent >= 0; at = folders_[at].parent) parts.push_back(&folders_[at].name);
  std::string path = folders_[at].name;
  for (size_t k = parts.size(); k-- > 0;) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += *parts[k];
  }
  return path;
}

size_t folder_table::open_below_roots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_below_roots_;
}

void set_folder_cap(long cap) { cap_override.store(cap); }
