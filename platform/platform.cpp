#include "platform/platform.h"

#include "platform/platform_testing.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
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

bool read_exact(int fd, unsigned char* data, size_t size) { return transfer_all(::read, fd, data, size); }

namespace {

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

// `stem`-XXXXXX, the X being the letters and digits mkstemp puts there.
bool is_temp_name(const std::string& name, const char* stem) {
  const size_t n = std::strlen(stem);
  if (name.size() != n + 7 || name.compare(0, n, stem) != 0 || name[n] != '-') return false;
  for (size_t i = n + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Stems of the temporary files of replace_file and replace_own_file (previews make theirs in the
// application-data folder) and of make_temp_file's caller there, the animated-PNG strip; earlier
// versions left turned JPEGs there too.
constexpr const char* kReplaceStem = ".tarno";
constexpr const char* kAppDataStems[] = {kReplaceStem, "apng", "tarno-turn"};

// Older than this, a temporary file belongs to no running rewrite.
constexpr int64_t kStaleSeconds = 24 * 60 * 60;

// The names of a file's extended attributes; false when they cannot be listed (a file system
// without them has none).
bool list_xattrs(const char* path, std::vector<std::string>* names) {
  names->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::listxattr(path, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    if (n == 0) return true;
    std::vector<char> buf(size_t(n) + 1);
    n = ::listxattr(path, buf.data(), buf.size() - 1);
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

bool get_xattr(const char* path, const std::string& name, std::vector<char>* value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::getxattr(path, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value->assign(size_t(n), 0);
    if (n == 0) return true;
    n = ::getxattr(path, name.c_str(), value->data(), value->size());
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

// Gives the new file `fd` the source's extended attributes, its access ACL among them, so that no
// one loses or gains access by the rewrite. Attributes the user may not set (a security label,
// a trusted attribute without the privilege) are left to the system. An ACL the new file got
// from its folder's default ACL goes when the source has none. False when an attribute that
// matters cannot be carried over.
bool copy_xattrs(const std::string& source, int fd) {
  std::vector<std::string> names;
  if (!list_xattrs(source.c_str(), &names)) return false;
  bool has_acl = false;
  std::vector<char> value;
  for (const std::string& name : names) {
    if (!get_xattr(source.c_str(), name, &value)) {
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

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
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

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The smallest limit in `file` on the cgroup's folder under `mount` and on each parent up to the
// mount's root; values from `none_from` up mean no limit. 0 when there is none.
uint64_t smallest_limit_on_path(const std::string& mount, const std::string& cgroup, const char* file,
                                uint64_t none_from) {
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
  uint64_t smallest = 0;
  for (const std::string& folder : folders) {
    uint64_t v = 0;
    if (!read_cgroup_number(join_path(folder, file), &v) || v == 0 || v >= none_from) continue;
    if (smallest == 0 || v < smallest) smallest = v;
  }
  return smallest;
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
// /proc/self/mountinfo; empty for one that is not.
void find_cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory) {
  v2->clear();
  v1_memory->clear();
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
    } else if (type == "cgroup" && v1_memory->empty()) {
      std::istringstream options(f[dash + 3]);
      std::string option;
      while (std::getline(options, option, ','))
        if (option == "memory") *v1_memory = point;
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
  const mode_t mask = ::umask(0);
  ::umask(mask);
  umask_read.store(int(mask & 0777));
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
                             const std::string& v1_memory_mount) {
  // Version 1 writes a huge page-aligned number for no limit; nothing real comes near 2^62.
  constexpr uint64_t kV1None = uint64_t(1) << 62;
  uint64_t smallest = 0;
  std::string path;
  if (!v2_mount.empty() && cgroup_path_of(proc_cgroup, true, &path))
    smallest = smallest_limit_on_path(v2_mount, path, "memory.max", UINT64_MAX);
  if (!v1_memory_mount.empty() && cgroup_path_of(proc_cgroup, false, &path)) {
    const uint64_t v1 = smallest_limit_on_path(v1_memory_mount, path, "memory.limit_in_bytes", kV1None);
    if (v1 != 0 && (smallest == 0 || v1 < smallest)) smallest = v1;
  }
  return smallest;
}

uint64_t memory_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  uint64_t limit = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
  std::string v2, v1;
  find_cgroup_mounts(read_text("/proc/self/mountinfo"), &v2, &v1);
  const uint64_t own = cgroup_memory_limit(read_text("/proc/self/cgroup"), v2, v1);
  if (own != 0 && (limit == 0 || own < limit)) limit = own;
  return limit;
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_writable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // access() says yes to root for any file; the mode bits say what the user meant.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::access(path.c_str(), W_OK) == 0;
}

bool file_mtime(const std::string& path, file_time* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  out->sec = int64_t(st.st_mtim.tv_sec);
  out->nsec = st.st_mtim.tv_nsec;
  return true;
}

bool take_identity(const std::string& path, file_identity* out, bool* regular) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  fill_identity(st, out);
  *regular = S_ISREG(st.st_mode);
  return true;
}

bool same_identity(const std::string& path, const file_identity& id) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && matches(st, id);
}

bool names_file(const std::string& path, const file_identity& id) {
  struct stat st;
  return id.known && ::stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == id.dev && uint64_t(st.st_ino) == id.ino;
}

bool restore_mtime(const std::string& path, const file_time& mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = time_t(mtime.sec);
  times[1].tv_nsec = mtime.nsec;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool read_whole_file(const std::string& path, std::vector<unsigned char>& out) {
  out.clear();
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && int64_t(st.st_size) < kMaxFileSize;
  if (ok) {
    try {
      out.resize(size_t(st.st_size));
    } catch (...) {
      ok = false;
    }
  }
  if (ok && !out.empty()) ok = read_exact(fd, out.data(), out.size());
  ::close(fd);
  if (!ok) out.clear();
  return ok;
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

int make_temp_fd(const std::string& dir, const char* stem, std::string* path) {
  std::string tmpl = join_path(dir.empty() ? "." : dir, std::string(stem ? stem : "tarno") + "-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0 && path) *path = buf.data();
  return fd;
}

std::string make_temp_file(const std::string& dir, const char* stem) {
  std::string path;
  int fd = make_temp_fd(dir, stem, &path);
  if (fd < 0) return std::string();
  ::close(fd);
  return path;
}

void remove_file(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

bool is_replace_temp_name(const std::string& name) { return is_temp_name(name, kReplaceStem); }

bool is_app_data_temp_name(const std::string& name) {
  for (const char* stem : kAppDataStems)
    if (is_temp_name(name, stem)) return true;
  return false;
}

bool remove_if_stale_temp(const std::string& path, stale_owner owner) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  // Looked at and removed through one descriptor of its folder: a link put in the folder's
  // place between the two cannot send the removal elsewhere, and the file itself is never
  // followed.
  const int dir = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  bool stale = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
               (owner == stale_owner::anyone || st.st_uid == ::geteuid()) &&
               int64_t(std::time(nullptr)) - int64_t(st.st_mtim.tv_sec) > kStaleSeconds;
  const bool removed = stale && ::unlinkat(dir, name.c_str(), 0) == 0;
  ::close(dir);
  return removed;
}

void tidy_app_data_dir() {
  const std::string dir = app_data_dir_name();
  if (dir.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names first: the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (is_app_data_temp_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) remove_if_stale_temp(join_path(dir, name));
}

int replace_file(const std::string& path, const unsigned char* data, size_t size, file_identity* source) {
  if (path.empty() || (size > 0 && !data)) return 1;
  const bool check = source && source->known;

  // Resolve symlinks so the link's target is replaced and the link stays a link.
  std::string target;
  struct stat st;
  bool exists = false;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    exists = true;
  } else {
    struct stat lst;
    // Only a plain missing name may be created; a dangling link or a bad folder fails.
    if (errno != ENOENT || ::lstat(path.c_str(), &lst) == 0) return 1;
    target = path;
  }

  std::string dir = dir_of(target);
  std::string tmp;
  int fd = make_temp_fd(dir, kReplaceStem, &tmp);
  if (fd < 0) return 1;

  bool ok = write_all(fd, data, size);
  if (ok && exists) {
    // The owner and group first, since chown clears set-id bits. An ordinary user may not give a
    // file away, nor to a group they are not in: whatever still differs afterwards fails the
    // rewrite, or the picture would change hands. Where the mount sets every file's owner, a
    // refused chown changes nothing and the two already agree.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Judged by what the file now has, below.
    }
    struct stat made;
    ok = ::fstat(fd, &made) == 0 && made.st_uid == st.st_uid && made.st_gid == st.st_gid;
    // The mode last: with an ACL its group bits are the ACL's mask, which the ACL just set.
    ok = ok && copy_xattrs(target, fd) && ::fchmod(fd, st.st_mode & 07777) == 0;
  } else if (ok) {
    ok = ::fchmod(fd, 0666 & ~mode_t(process_umask())) == 0;
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  int own = -1;
  if (ok && check) {
    // Kept to learn the new file's identity afterwards: the rename itself changes its change time.
    own = ::open(tmp.c_str(), O_PATH | O_CLOEXEC);
    if (testing::replace_hook hook = before_replace.load()) hook(path);
    // As late as can be: the path and the name the rename replaces both still name what was read.
    ok = same_identity(path, *source) && (target == path || same_identity(target, *source));
  }
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    if (own >= 0) ::close(own);
    ::unlink(tmp.c_str());
    return 1;
  }
  if (own >= 0) {
    struct stat now;
    // Should that fail, the old identity stays and a later rewrite is refused.
    if (::fstat(own, &now) == 0) fill_identity(now, source);
    ::close(own);
  }
  sync_dir(dir);
  return 0;
}

int replace_own_file(const std::string& path, const unsigned char* data, size_t size, const file_identity& source) {
  if (path.empty() || (size > 0 && !data)) return 1;
  // A preview named like its source (the source is itself a preview file) would overwrite it.
  if (names_file(path, source)) return 1;
  // As a file written the ordinary way would be (mkstemp makes it private), and no more readable
  // than the picture it shows.
  mode_t mode = 0666 & ~mode_t(process_umask());
  if (source.known) mode &= mode_t(source.mode);
  std::string tmp;
  int fd = make_temp_fd(dir_of(path), kReplaceStem, &tmp);
  if (fd < 0) return 1;
  bool ok = write_all(fd, data, size) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // Again as late as can be: the name may have been linked to the source meanwhile.
  if (ok && names_file(path, source)) ok = false;
  // rename replaces whatever the name is, a link included, and never follows it.
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}

int replace_file_from(const std::string& path, const std::string& new_content_path, file_identity* source) {
  std::vector<unsigned char> content;
  if (!read_whole_file(new_content_path, content)) return 1;
  return replace_file(path, content, source);
}

namespace testing {
void set_before_replace_hook(replace_hook hook) { before_replace.store(hook); }
void cgroup_mounts(const std::string& mountinfo, std::string* v2, std::string* v1_memory) {
  find_cgroup_mounts(mountinfo, v2, v1_memory);
}
}  // namespace testing

}  // namespace platform
