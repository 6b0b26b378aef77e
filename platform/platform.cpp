#include "platform/platform.h"

#include "platform/memory_cap.h"
#include "platform/platform_internal.h"
#include "platform/platform_testing.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

// Files this large do not fit the 32-bit sizes the pipelines keep.
constexpr int64_t kMaxFileSize = int64_t(1) << 31;

// Moves all `size` bytes through `op` (read or write) in pieces of at most 1 GiB, retrying on
// EINTR; false on an error or when the file ends first.
template <typename Op, typename Ptr>
bool transfer_all(Op op, int fd, Ptr data, size_t size) {
  while (size > 0) {
    size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
    ssize_t n = op(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const unsigned char* data, size_t size) { return transfer_all(::write, fd, data, size); }

namespace {

// Reads up to `size` bytes at `offset` without moving any file position, retrying after
// interruptions; the count read (short only at the end of the file), or -1.
long pread_most(int fd, unsigned char* data, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const size_t chunk = size - got < (size_t(1) << 30) ? size - got : (size_t(1) << 30);
    const ssize_t n = ::pread(fd, data + got, chunk, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return long(got);
}

}  // namespace

bool read_exact(int fd, unsigned char* data, size_t size) { return transfer_all(::read, fd, data, size); }

namespace {

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name a folder's entry may have: not empty, not the folder itself or its parent.
bool is_entry_name(const std::string& leaf) { return !leaf.empty() && leaf != "." && leaf != ".."; }

// A descriptor closed when it goes out of scope.
struct held_fd {
  int fd = -1;
  explicit held_fd(int f) : fd(f) {}
  held_fd(const held_fd&) = delete;
  held_fd& operator=(const held_fd&) = delete;
  ~held_fd() { reset(-1); }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// A folder opened for lookups only: it needs no read access, only the right to pass through it.
int open_folder_for_lookups(const std::string& dir) { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// mkdir -p; true when the folder exists afterwards.
bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t pos = 0;
  while (true) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::atomic<testing::replace_hook> before_replace{nullptr};

void fill_identity(const struct stat& st, file_identity* out) {
  out->dev = uint64_t(st.st_dev);
  out->ino = uint64_t(st.st_ino);
  out->size = int64_t(st.st_size);
  out->mtime = {int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  out->ctime = {int64_t(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
  out->mode = uint32_t(st.st_mode & 07777);
  out->known = 1;
}

// Another file in its place, or the same file written, grown, shrunk or touched.
bool matches(const struct stat& st, const file_identity& id) {
  return uint64_t(st.st_dev) == id.dev && uint64_t(st.st_ino) == id.ino && int64_t(st.st_size) == id.size &&
         int64_t(st.st_mtim.tv_sec) == id.mtime.sec && st.st_mtim.tv_nsec == id.mtime.nsec &&
         int64_t(st.st_ctim.tv_sec) == id.ctime.sec && st.st_ctim.tv_nsec == id.ctime.nsec;
}

// Every temporary file tarno makes is named ".tarno-<stem>-" and 16 lowercase hexadecimal digits
// of a random number: a shape no user's file has by chance, so that a tidy-up takes nothing else.
constexpr const char* kTempPrefix = ".tarno-";
constexpr size_t kTempDigits = 16;

std::string temp_name(const char* stem) {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) {
    // No random bytes to be had: the clock, the process and a count, mixed (splitmix64); O_EXCL
    // still makes the file unique.
    static std::atomic<uint64_t> count{0};
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    v = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec) + (uint64_t(::getpid()) << 40) +
        count.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    v ^= v >> 31;
  }
  std::string name = std::string(kTempPrefix) + stem + "-";
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(v >> shift) & 15];
  return name;
}

bool is_temp_name(const std::string& name, const char* stem) {
  const std::string head = std::string(kTempPrefix) + stem + "-";
  if (name.size() != head.size() + kTempDigits || name.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Stems of the temporary files of replace_source and replace_own_file (previews make theirs in the
// application-data folder), and of the animated-PNG strip there.
constexpr const char* kReplaceStem = "tmp";
constexpr const char* kAppDataStems[] = {kReplaceStem, "apng"};

// Older than this, a temporary file belongs to no running rewrite.
constexpr int64_t kStaleSeconds = 24 * 60 * 60;

// The names of a file's extended attributes; false when they cannot be listed (a file system
// without them has none).
bool list_xattrs(int fd, std::vector<std::string>* names) {
  names->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    if (n == 0) return true;
    std::vector<char> buf(size_t(n) + 1);
    n = ::flistxattr(fd, buf.data(), buf.size() - 1);
    if (n < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const std::string name(buf.data() + at);
      at += ssize_t(name.size()) + 1;
      if (!name.empty()) names->push_back(name);
    }
    return true;
  }
  return false;
}

bool get_xattr(int fd, const std::string& name, std::vector<char>* value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value->assign(size_t(n), 0);
    if (n == 0) return true;
    n = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (n >= 0) {
      value->resize(size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Gives the new file `fd` the extended attributes of the source, read through its descriptor
// `source`, its access ACL among them, so that no one loses or gains access by the rewrite.
// Attributes the user may not set (a security label, a trusted attribute without the privilege)
// are left to the system. An ACL the new file got from its folder's default ACL goes when the
// source has none. False when an attribute that matters cannot be carried over.
bool copy_xattrs(int source, int fd) {
  std::vector<std::string> names;
  if (!list_xattrs(source, &names)) return false;
  bool has_acl = false;
  std::vector<char> value;
  for (const std::string& name : names) {
    if (!get_xattr(source, name, &value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return false;
    }
    const bool acl = name == kAccessAcl;
    has_acl = has_acl || acl;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    const bool not_ours = starts_with(name, "security.") || starts_with(name, "trusted.");
    if (!acl && not_ours && (errno == EPERM || errno == EACCES || errno == ENOTSUP)) continue;
    return false;
  }
  if (!has_acl && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  return true;
}

// Best effort: the rename is already visible. The folder is opened from its own descriptor,
// which may be one for lookups only.
void sync_dir(int dir) {
  held_fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.fd >= 0) ::fsync(readable.fd);
}

// -1 until read.
std::atomic<int> umask_read{-1};

// The umask from /proc, which tells it without changing it; 077, the narrowest, when it cannot.
int umask_from_proc() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "Umask:") != 0) continue;
    char* end = nullptr;
    const long v = std::strtol(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6 && v >= 0 && v <= 0777) return int(v);
  }
  return 077;
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first number in a control-group file; false when it is missing or holds no number ("max").
bool read_cgroup_number(const std::string& path, uint64_t* value) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  unsigned long long v = 0;
  const bool ok = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  *value = uint64_t(v);
  return ok;
}

// The cgroup path of the unified hierarchy's line ("0::/path") or, for version 1, of the line
// whose controllers include memory ("4:memory:/path").
bool cgroup_path_of(const std::string& proc_cgroup, bool v2, std::string* path) {
  std::istringstream lines(proc_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    bool ours = false;
    if (v2) {
      ours = id == "0" && controllers.empty();
    } else {
      std::istringstream names(controllers);
      std::string name;
      while (!ours && std::getline(names, name, ',')) ours = name == "memory";
    }
    if (ours) {
      *path = line.substr(b + 1);
      return true;
    }
  }
  return false;
}

// /proc/self/cgroup names a cgroup from the hierarchy's root, while a mount may show a folder
// deeper down (a container's bind mount): that folder's part of the path is the mount point.
std::string below_mount_root(const std::string& cgroup, const std::string& root) {
  if (root.empty() || root == "/") return cgroup;
  const std::string r = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
  if (cgroup.compare(0, r.size(), r) != 0) return cgroup;
  if (cgroup.size() == r.size()) return "/";
  if (cgroup[r.size()] != '/') return cgroup;
  return cgroup.substr(r.size());
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders under `mount` that hold a limit in `file`, from the mount's root down to the cgroup's
// own folder, with their limits; values from `none_from` up mean no limit.
void limits_on_path(const std::string& mount, const std::string& cgroup, const char* file, uint64_t none_from,
                    bool v2, std::vector<internal::cgroup_level>* levels) {
  std::vector<std::string> parts;
  std::istringstream names(cgroup);
  std::string name;
  while (std::getline(names, name, '/')) {
    if (name == "." || name == "..") {
      parts.clear();  // not a path the kernel writes: trust only the mount's root
      break;
    }
    if (!name.empty()) parts.push_back(name);
  }
  std::vector<std::string> folders = {mount};
  for (const std::string& part : parts) folders.push_back(join_path(folders.back(), part));
  // Not there under this mount: the mount shows only the part of the tree from the process's
  // own cgroup down (a cgroup namespace, a container's mount).
  if (!is_dir(folders.back())) folders.resize(1);
  for (const std::string& folder : folders) {
    uint64_t v = 0;
    if (!read_cgroup_number(join_path(folder, file), &v) || v == 0 || v >= none_from) continue;
    levels->push_back(internal::cgroup_level{folder, v, v2});
  }
}

// Version 1 writes a huge page-aligned number for no limit; nothing real comes near 2^62.
constexpr uint64_t kV1None = uint64_t(1) << 62;

std::vector<internal::cgroup_level> cgroup_levels(const std::string& proc_cgroup, const std::string& v2_mount,
                                                  const std::string& v1_memory_mount, const std::string& v2_root,
                                                  const std::string& v1_root) {
  std::vector<internal::cgroup_level> levels;
  std::string path;
  if (!v2_mount.empty() && cgroup_path_of(proc_cgroup, true, &path))
    limits_on_path(v2_mount, below_mount_root(path, v2_root), "memory.max", UINT64_MAX, true, &levels);
  if (!v1_memory_mount.empty() && cgroup_path_of(proc_cgroup, false, &path))
    limits_on_path(v1_memory_mount, below_mount_root(path, v1_root), "memory.limit_in_bytes", kV1None, false, &levels);
  return levels;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal.
std::string unescape_mount(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += char(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Where the unified hierarchy and version 1's memory controller are mounted, from the text of
// /proc/self/mountinfo, and which folder of the hierarchy each mount shows at its mount point;
// empty for one that is not mounted.
void find_cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory, std::string* v2_root,
                        std::string* v1_root) {
  v2->clear();
  v1_memory->clear();
  v2_root->clear();
  v1_root->clear();
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    // id parent dev root mount-point options [optional fields] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    const std::string point = unescape_mount(f[4]);
    if (type == "cgroup2" && v2->empty()) {
      *v2 = point;
      *v2_root = unescape_mount(f[3]);
    } else if (type == "cgroup" && v1_memory->empty()) {
      std::istringstream options(f[dash + 3]);
      std::string option;
      while (std::getline(options, option, ','))
        if (option == "memory") {
          *v1_memory = point;
          *v1_root = unescape_mount(f[3]);
        }
    }
  }
}

}  // namespace

void init_process() {
  // open() takes the lowest free descriptor, so each closed one of 0..2 is filled in turn.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (n > 2) ::close(n);
    if (n == fd) ::fcntl(fd, F_SETFD, 0);  // a standard descriptor stays open across exec
  }
  std::signal(SIGXFSZ, SIG_IGN);
  // Large buffers are mapped on their own and go back to the system when freed, so what a file
  // held is free for the next one and the memory estimates bound what the process really holds.
  // (glibc otherwise raises this threshold as buffers are freed and keeps them in its heaps.)
  memcap::set_allocator_option(M_MMAP_THRESHOLD, 1 << 20);
  // A walk holds a descriptor for each folder it comes back to: as many as the system lets it.
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  umask_read.store(int(mask & 0777));
  memcap::configure();
}

uint64_t open_file_limit() {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(files.rlim_cur);
}

unsigned process_umask() {
  int mask = umask_read.load();
  if (mask < 0) {
    mask = umask_from_proc();
    umask_read.store(mask);
  }
  return unsigned(mask);
}

void lower_process_priority() {
  ::setpriority(PRIO_PROCESS, 0, 19);
#ifdef SYS_ioprio_set
  // ioprio_set has no libc wrapper. IOPRIO_WHO_PROCESS = 1, idle class = 3 shifted by 13.
  constexpr int kWhoProcess = 1;
  constexpr int kIdleClass = 3 << 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, 0, kIdleClass);
#endif
}

void set_console_title(const char* title) {
  if (!title || !::isatty(STDOUT_FILENO)) return;
  std::string seq = "\033]0;";
  seq += title;
  seq += '\007';
  write_all(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(seq.data()), seq.size());
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& v2_mount,
                             const std::string& v1_memory_mount, const std::string& v2_root,
                             const std::string& v1_root) {
  uint64_t smallest = 0;
  for (const internal::cgroup_level& l : cgroup_levels(proc_cgroup, v2_mount, v1_memory_mount, v2_root, v1_root))
    if (smallest == 0 || l.limit < smallest) smallest = l.limit;
  return smallest;
}

namespace internal {

std::vector<cgroup_level> limited_cgroups() {
  std::string v2, v1, v2_root, v1_root;
  find_cgroup_mounts(read_text("/proc/self/mountinfo"), &v2, &v1, &v2_root, &v1_root);
  return cgroup_levels(read_text("/proc/self/cgroup"), v2, v1, v2_root, v1_root);
}

}  // namespace internal

uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  return ok && page > 0 ? uint64_t(resident) * uint64_t(page) : 0;
}

uint64_t memory_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  uint64_t limit = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
  std::string v2, v1, v2_root, v1_root;
  find_cgroup_mounts(read_text("/proc/self/mountinfo"), &v2, &v1, &v2_root, &v1_root);
  const uint64_t own = cgroup_memory_limit(read_text("/proc/self/cgroup"), v2, v1, v2_root, v1_root);
  if (own != 0 && (limit == 0 || own < limit)) limit = own;
  return limit;
}

source_file::~source_file() {
  for (int fd : {folder, home, fd})
    if (fd >= 0) ::close(fd);
}

namespace {

// How many links a lookup follows before it takes the name for a loop, as the system does.
constexpr int kMostLinks = 40;

source_open missing_or_failed(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? source_open::missing : source_open::failed;
}

// Where a folder's entry leads: its links followed one step at a time, each from the folder the
// link before it led to, as the system follows them.
struct chain_end {
  held_fd home{-1};                // the folder of what it leads to
  std::string leaf;                // its name there
  struct stat st {};               // what it leads to, never a link
  bool via_link = false;
  bool folder_text = false;        // a link's text ends in "/", "." or "..": it can only be a folder
  std::vector<uid_t> link_owners;  // of every link on the way
};

// opened when `end` tells what the name leads to; else missing or failed.
source_open follow_chain(int dir, const std::string& name, chain_end* end) {
  end->home.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (end->home.fd < 0) return source_open::failed;
  end->leaf = name;
  struct stat& st = end->st;
  for (int hops = 0;; ++hops) {
    if (::fstatat(end->home.fd, end->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing_or_failed(errno);
    if (!S_ISLNK(st.st_mode)) return source_open::opened;
    if (hops == kMostLinks) return source_open::missing;  // a loop
    // The link itself, held: its owner and its text are those of one and the same link.
    held_fd link(::openat(end->home.fd, end->leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.fd < 0 || ::fstat(link.fd, &st) != 0) return missing_or_failed(errno);
    if (!S_ISLNK(st.st_mode)) continue;  // replaced meanwhile: looked at again
    std::vector<char> text(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlinkat(link.fd, "", text.data(), text.size());
    if (n <= 0 || size_t(n) >= text.size()) return source_open::failed;
    end->link_owners.push_back(st.st_uid);
    end->via_link = true;
    const std::string target(text.data(), size_t(n));
    end->leaf = leaf_of(target);
    if (!is_entry_name(end->leaf)) {
      end->folder_text = true;
      return ::fstatat(end->home.fd, target.c_str(), &st, 0) == 0 ? source_open::opened : missing_or_failed(errno);
    }
    end->home.reset(::openat(end->home.fd, dir_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (end->home.fd < 0) return missing_or_failed(errno);
  }
}

// The owners rule, the one judge of the links a walk meets, in the walk and at the open alike:
// every link on the way belongs to root or to the owner of what the name leads to.
bool rule_follows(links rule, const chain_end& end) {
  if (rule == links::any) return true;
  for (uid_t owner : end.link_owners)
    if (owner != 0 && owner != end.st.st_uid) return false;
  return true;
}

}  // namespace

source_open open_source_at(int dir, const std::string& name, links rule, source_file* out) {
  if (!is_entry_name(name) || name.find('/') != std::string::npos) return source_open::not_a_file;
  held_fd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (folder.fd < 0) return source_open::failed;
  chain_end end;
  const source_open found = follow_chain(dir, name, &end);
  if (end.folder_text) return source_open::not_a_file;
  if (found != source_open::opened) return found;
  const struct stat& st = end.st;
  // Anything but a regular file is never opened: a FIFO would block, a device could act.
  if (!S_ISREG(st.st_mode)) return source_open::not_a_file;
  if (!rule_follows(rule, end)) return source_open::link_refused;
  held_fd fd(::openat(end.home.fd, end.leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (fd.fd < 0) return errno == ENOENT ? source_open::missing : source_open::failed;
  // What was opened must be what was looked at (and judged by the rule).
  if (::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino || opened.st_uid != st.st_uid)
    return source_open::failed;
  std::swap(out->folder, folder.fd);
  std::swap(out->home, end.home.fd);
  std::swap(out->fd, fd.fd);
  out->name = name;
  out->leaf = end.leaf;
  out->via_link = end.via_link;
  fill_identity(opened, &out->identity);
  return source_open::opened;
}

link_lookup look_up_at(int dir, const std::string& name, links rule, uint64_t* dev, uint64_t* ino) {
  chain_end end;
  switch (follow_chain(dir, name, &end)) {
    case source_open::opened:
      break;
    case source_open::missing:
      return link_lookup::nowhere;
    default:
      return link_lookup::failed;
  }
  if (!rule_follows(rule, end)) return link_lookup::refused;
  *dev = uint64_t(end.st.st_dev);
  *ino = uint64_t(end.st.st_ino);
  return link_lookup::followed;
}

int64_t source_size(const source_file& src) {
  struct stat st;
  return src.fd >= 0 && ::fstat(src.fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

long read_source_at(const source_file& src, uint64_t offset, unsigned char* data, size_t size) {
  return src.fd < 0 ? -1 : pread_most(src.fd, data, size, offset);
}

bool read_source(const source_file& src, std::vector<unsigned char>& out) {
  out.clear();
  struct stat st;
  if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || st.st_size < 0 || int64_t(st.st_size) >= kMaxFileSize) return false;
  try {
    out.resize(size_t(st.st_size));
  } catch (...) {
    return false;
  }
  if (pread_most(src.fd, out.data(), out.size(), 0) != long(out.size())) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

// A read-only stream over a descriptor, with a position of its own.
struct source_cookie {
  int fd;
  uint64_t at;
};

ssize_t cookie_read(void* c, char* buf, size_t size) {
  auto* k = static_cast<source_cookie*>(c);
  const long n = pread_most(k->fd, reinterpret_cast<unsigned char*>(buf), size, k->at);
  if (n > 0) k->at += uint64_t(n);
  return n;
}

int cookie_seek(void* c, off64_t* offset, int whence) {
  auto* k = static_cast<source_cookie*>(c);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = int64_t(k->at);
  } else if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(k->fd, &st) != 0) return -1;
    base = int64_t(st.st_size);
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (base + *offset < 0) return -1;
  k->at = uint64_t(base + *offset);
  *offset = off64_t(k->at);
  return 0;
}

int cookie_close(void* c) {
  delete static_cast<source_cookie*>(c);
  return 0;
}

}  // namespace

std::FILE* source_stream(const source_file& src) {
  if (src.fd < 0) return nullptr;
  auto* cookie = new (std::nothrow) source_cookie{src.fd, 0};
  if (!cookie) return nullptr;
  cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
  std::FILE* f = ::fopencookie(cookie, "r", io);
  if (!f) delete cookie;
  return f;
}

bool source_unchanged(const source_file& src) {
  struct stat st;
  return src.fd >= 0 && ::fstat(src.fd, &st) == 0 && matches(st, src.identity);
}

bool source_writable(const source_file& src) {
  // access() says yes to root for any file; the mode bits say what the user meant.
  if (src.fd < 0 || (src.identity.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::faccessat(src.home, src.leaf.c_str(), W_OK, 0) == 0;
}

bool restore_source_mtime(const source_file& src, const file_time& mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = time_t(mtime.sec);
  times[1].tv_nsec = mtime.nsec;
  return src.fd >= 0 && ::futimens(src.fd, times) == 0;
}

std::string app_data_dir() {
  std::string dir = app_data_dir_name();
  return !dir.empty() && make_dirs(dir) ? dir : std::string();
}

std::string app_data_dir_name() {
  std::string dir;
  const char* local = std::getenv("LOCALAPPDATA");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (local && *local) {
    dir = local;
  } else if (xdg && *xdg) {
    dir = join_path(xdg, "tarno");
  } else if (home && *home) {
    dir = join_path(join_path(home, ".cache"), "tarno");
  } else {
    return std::string();
  }
  return dir;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int make_temp_at(int dir, const char* stem, std::string* name) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string n = temp_name(stem ? stem : kReplaceStem);
    // O_EXCL: a name taken meanwhile, a link among them, is never opened.
    const int fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (name) *name = n;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool list_folder(int dir, std::vector<std::string>* names) {
  // A descriptor of its own for the listing, which the listing closes; `dir` stays open.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return false;
  }
  ::rewinddir(d);  // the duplicate shares the position
  bool ok = true;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  ::closedir(d);
  return ok;
}

bool is_replace_temp_name(const std::string& name) { return is_temp_name(name, kReplaceStem); }

bool is_app_data_temp_name(const std::string& name) {
  for (const char* stem : kAppDataStems)
    if (is_temp_name(name, stem)) return true;
  return false;
}

bool remove_if_stale_temp_at(int dir, const std::string& name, stale_owner owner) {
  if (!is_entry_name(name) || name.find('/') != std::string::npos) return false;
  // Looked at and removed in one and the same folder, and the file itself is never followed.
  struct stat st;
  const bool stale = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                     (owner == stale_owner::anyone || st.st_uid == ::geteuid()) &&
                     int64_t(std::time(nullptr)) - int64_t(st.st_mtim.tv_sec) > kStaleSeconds;
  return stale && ::unlinkat(dir, name.c_str(), 0) == 0;
}

void tidy_app_data_dir() {
  const std::string dir = app_data_dir_name();
  if (dir.empty()) return;
  held_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return;
  // Names first: the folder is not changed while it is being read.
  std::vector<std::string> names;
  list_folder(folder.fd, &names);
  for (const std::string& name : names)
    if (is_app_data_temp_name(name)) remove_if_stale_temp_at(folder.fd, name, stale_owner::me);
}

bool file_set::insert(uint64_t dev, uint64_t ino) { return keys_.insert(key{dev, ino}).second; }

bool file_set::contains(uint64_t dev, uint64_t ino) const { return keys_.count(key{dev, ino}) != 0; }

size_t file_set::key_hash::operator()(const key& k) const {
  return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev);
}

namespace {

bool is_one_of(const struct stat& st, const file_identity& source, const file_set* others) {
  const uint64_t dev = uint64_t(st.st_dev), ino = uint64_t(st.st_ino);
  return (source.known && dev == source.dev && ino == source.ino) || (others && others->contains(dev, ino));
}

// Whether the entry `name` of the folder `dir` (links followed) is the source or one of `others`.
bool names_any_at(int dir, const std::string& name, const file_identity& source, const file_set* others) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, 0) == 0 && is_one_of(st, source, others);
}

}  // namespace

bool names_any(const std::string& path, const file_identity& source, const file_set* others) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && is_one_of(st, source, others);
}

int replace_source(source_file* src, const unsigned char* data, size_t size) {
  if (!src || src->fd < 0 || src->home < 0 || (size > 0 && !data)) return 1;
  // Bytes made while an allocation was refused may not be the bytes the road makes.
  if (memcap::refused_during_file()) return 1;
  // The owner, mode and attributes of the file that was read; should its name now hold another,
  // the check before the rename drops the result.
  struct stat old;
  if (::fstat(src->fd, &old) != 0 || !S_ISREG(old.st_mode)) return 1;
  const int dir = src->home;
  const std::string& leaf = src->leaf;
  std::string tmp;
  int fd = make_temp_at(dir, kReplaceStem, &tmp);
  if (fd < 0) return 1;

  bool ok = write_all(fd, data, size);
  if (ok) {
    // The owner and group first, since chown clears set-id bits. An ordinary user may not give a
    // file away, nor to a group they are not in: whatever still differs afterwards fails the
    // rewrite, or the picture would change hands. Where the mount sets every file's owner, a
    // refused chown changes nothing and the two already agree.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Judged by what the file now has, below.
    }
    struct stat now;
    ok = ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
    // The mode last: with an ACL its group bits are the ACL's mask, which the ACL just set.
    ok = ok && copy_xattrs(src->fd, fd) && ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  if (ok) ok = ::fsync(fd) == 0;
  // Kept to learn the new file afterwards: the rename itself changes its change time.
  held_fd made(ok ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (made.fd < 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok) {
    if (testing::replace_hook hook = before_replace.load()) hook(dir, leaf);
    // As late as can be: the name the rename replaces still names what was read, and so does
    // the name it was met by when that is a link.
    struct stat now, given;
    ok = ::fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && matches(now, src->identity) &&
         (!src->via_link ||
          (::fstatat(src->folder, src->name.c_str(), &given, 0) == 0 && matches(given, src->identity)));
  }
  if (ok) ok = ::renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return 1;
  }
  sync_dir(dir);
  struct stat now;
  // Should that fail, the old identity stays and a later rewrite is refused.
  if (::fstat(made.fd, &now) == 0) fill_identity(now, &src->identity);
  std::swap(src->fd, made.fd);
  return 0;
}

int replace_own_file(const std::string& path, const unsigned char* data, size_t size, const file_identity& source,
                     const file_set* run_files) {
  if (path.empty() || (size > 0 && !data) || memcap::refused_during_file()) return 1;
  const std::string leaf = leaf_of(path);
  if (!is_entry_name(leaf)) return 1;
  held_fd dir(open_folder_for_lookups(dir_of(path)));
  if (dir.fd < 0) return 1;
  // A preview named like its source, or like another file of the run, would overwrite it.
  if (names_any_at(dir.fd, leaf, source, run_files)) return 1;
  // As a file written the ordinary way would be (a temporary file is made private), and no more
  // readable than the picture it shows.
  mode_t mode = 0666 & ~mode_t(process_umask());
  if (source.known) mode &= mode_t(source.mode);
  std::string tmp;
  int fd = make_temp_at(dir.fd, kReplaceStem, &tmp);
  if (fd < 0) return 1;
  bool ok = write_all(fd, data, size) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // Again as late as can be: the name may have been linked to one of them meanwhile.
  if (ok && names_any_at(dir.fd, leaf, source, run_files)) ok = false;
  // rename replaces whatever the name is, a link included, and never follows it.
  if (ok) ok = ::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return 1;
  }
  return 0;
}

namespace testing {
void set_before_replace_hook(replace_hook hook) { before_replace.store(hook); }
void cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory, std::string* v2_root,
                   std::string* v1_root) {
  std::string r2, r1;
  find_cgroup_mounts(mountinfo, v2, v1_memory, v2_root ? v2_root : &r2, v1_root ? v1_root : &r1);
}
}  // namespace testing

}  // namespace platform
