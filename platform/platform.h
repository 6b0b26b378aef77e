// The operating-system services tarno needs, in one place: priority, console title, file facts,
// the application-data folder, temporary files, the processor count and the one way a user's
// file is ever rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {

// Process-wide set-up, before any thread starts: a write past the file-size limit fails with
// EFBIG (so the file fails and its temporary file is removed) instead of killing the process,
// closed standard descriptors are reopened on /dev/null, so that no file opened later takes
// descriptor 2 and receives a library's error message, the soft limit of open descriptors is
// raised to the hard one (a walk holds its folders open), and the umask is read (reading it means
// setting it, which no other thread may see).
void init_process();

// How many descriptors the process may hold open (its soft limit).
uint64_t open_file_limit();

// The process's umask as init_process read it; without init_process, as /proc tells it (077
// when it cannot be read).
unsigned process_umask();

// Background priority for the whole process (CPU nice 19, idle I/O class). Failures are silent.
void lower_process_priority();

// Sets the terminal title when standard output is a terminal; does nothing otherwise.
void set_console_title(const char* title);

// Processors in this process's affinity mask (at least 1).
unsigned processor_count();

// The memory this process may use: the physical memory, or the smallest memory limit on the path
// of its own control group when that is smaller. 0 when nothing can be learnt.
uint64_t memory_limit();

// The memory this process holds now (its resident set), in bytes; 0 when it cannot be read.
uint64_t resident_bytes();

// The smallest memory limit on a cgroup's path: the process's own cgroup, taken from
// `proc_cgroup` (the text of /proc/self/cgroup), and each parent up to the root of its mount.
// `v2_mount` is where the unified hierarchy is mounted (memory.max, "max" for none), and
// `v1_memory_mount` where version 1's memory controller is (memory.limit_in_bytes); either may
// be empty. Where the cgroup's folder is missing under a mount (inside a cgroup namespace, or a
// container that sees only its own part of the tree), the mount's root is the process's cgroup.
// `v2_root` and `v1_root` are the folders of the hierarchies that the mounts show (field 4 of
// mountinfo; "/" or empty for the whole hierarchy): the cgroup's path is taken below them.
// 0 when no limit is set.
uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& v2_mount,
                             const std::string& v1_memory_mount, const std::string& v2_root = "/",
                             const std::string& v1_root = "/");

struct file_time {
  int64_t sec;
  long nsec;
};

// What a path named when a file was first looked at. A rewrite goes ahead only while the path
// still names that very file, unchanged: a picture saved over it, appended to, renamed over or
// deleted meanwhile must not be replaced by the result of its old content.
struct file_identity {
  uint64_t dev;
  uint64_t ino;
  int64_t size;
  file_time mtime;
  file_time ctime;
  uint32_t mode;  // permission bits; files made for this one (previews) get no more
  uint8_t known;  // 0: never taken, nothing to check against
};

// Takes the identity of what `path` names (links followed). False when the query fails;
// `regular` tells whether it is a regular file.
bool take_identity(const std::string& path, file_identity* out, bool* regular);
// The path names the file of `id`, with the same size and times.
bool same_identity(const std::string& path, const file_identity& id);

// Files by device and inode.
class file_set {
 public:
  // False when the file was in already.
  bool insert(uint64_t dev, uint64_t ino);
  bool contains(uint64_t dev, uint64_t ino) const;
  size_t size() const { return keys_.size(); }

 private:
  struct key {
    uint64_t dev, ino;
    bool operator==(const key&) const = default;
  };
  struct key_hash {
    size_t operator()(const key& k) const;
  };
  std::unordered_set<key, key_hash> keys_;
};

// The path (links followed) names the file of a known `source`, or one of `others` (may be null).
bool names_any(const std::string& path, const file_identity& source, const file_set* others);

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

// Writes all `size` bytes to the descriptor, retrying after interruptions; false on any error.
bool write_all(int fd, const unsigned char* data, size_t size);
// Reads exactly `size` bytes from the descriptor; false on an error or when the file ends first.
bool read_exact(int fd, unsigned char* data, size_t size);

// Reads a whole regular file. Refuses non-regular files, files of 2 GiB or more and short reads.
bool read_whole_file(const std::string& path, std::vector<unsigned char>& out);

// LOCALAPPDATA when set and non-empty, else $XDG_CACHE_HOME/tarno, else $HOME/.cache/tarno;
// created on demand. Empty string when no folder can be had.
std::string app_data_dir();
// The same folder's name, without creating it.
std::string app_data_dir_name();
// Joins a folder and a file name with '/'.
std::string join_path(const std::string& dir, const std::string& name);

// The name that reaches the entry `name` of the folder held by the descriptor `dir`:
// /proc/self/fd/<dir>/<name>. The system resolves it through the folder itself, wherever it now
// is, so every open, stat or rename of it stays in that folder for as long as `dir` is open.
std::string name_in_folder(int dir, const std::string& name);
// Adds the names of a folder's entries (not "." and "..") to `names`, in the order the folder
// lists them, read through its descriptor `dir` (opened for reading; it stays open). False when
// the listing broke off; the names read until then are kept.
bool list_folder(int dir, std::vector<std::string>* names);

// Temporary files are named ".tarno-<stem>-" and 16 lowercase hexadecimal digits, a shape no
// user's file has by chance; the tidy-ups below take nothing else.
//
// Creates a new, empty temporary file in the folder held by `dir` (never through a link, mode
// 0600) and returns its descriptor (read and write, closed on exec), with its name in `name`; -1
// on failure. The caller closes it and removes the file through `dir`.
int make_temp_at(int dir, const char* stem, std::string* name);
// The same in the folder `dir` by name; the file's path in `path`.
int make_temp_fd(const std::string& dir, const char* stem, std::string* path);
// The same, closed at once; its path, or "" on failure. The caller removes it.
std::string make_temp_file(const std::string& dir, const char* stem = "tmp");
// Removes a file; silent when it does not exist.
void remove_file(const std::string& path);

// A run killed midway leaves its temporary files behind. These tell them apart from anything a
// user keeps: the exact name pattern of one of tarno's stems, a regular file (not a link),
// untouched for more than a day (a concurrent run's fresh file stays). Those of the
// application-data folder must also belong to the user running tarno; those beside the images
// may belong to anyone, since root's rewrite of another user's file gives its temporary file that
// user before the rename, and a run killed then leaves it where that user may not remove it.
//
// The name of a temporary file that replace_file makes beside a source (".tarno-tmp-" and 16
// hexadecimal digits).
bool is_replace_temp_name(const std::string& name);
// The name of any temporary file tarno makes in the application-data folder.
bool is_app_data_temp_name(const std::string& name);
// Whose stale temporary files remove_if_stale_temp takes.
enum class stale_owner { me, anyone };
// Removes the entry `name` of the folder held by `dir` when it is a stale temporary file by the
// rules above (its name is the caller's to judge), never through a link: the file itself is not
// followed, and it is looked at and removed through that one descriptor. True when removed.
bool remove_if_stale_temp_at(int dir, const std::string& name, stale_owner owner);
// The same for a path, through one descriptor of its folder, whatever is put in that folder's
// place meanwhile.
bool remove_if_stale_temp(const std::string& path, stale_owner owner = stale_owner::me);
// Removes the stale temporary files of the application-data folder; never creates it.
void tidy_app_data_dir();

// The one function that replaces a user's file: writes `data` to a temporary file in the
// same folder as the source (symlinks followed, so the link's target is replaced), checks
// every write and the close, gives it the source's owner and group, extended attributes (its ACL
// among them; those the user may not set stay as the system makes them) and permission bits,
// fsyncs, then renames it over the source. An owner or group that cannot be kept fails the
// rewrite: the file would change hands. On any failure the temporary file is removed, the source
// stays byte-identical and 1 is returned; 0 on success. A name that does not exist yet is made
// with 0666 less the umask. The folder is opened once and everything after goes through that
// descriptor (the *at calls): a folder renamed or replaced by a link meanwhile sends no write and
// no removal elsewhere.
//
// With a known `source` identity, the path must still name that file just before the rename;
// otherwise the result is dropped (1) and the path is left as it now is. After the rename
// `source` becomes the new file's identity, so a later rewrite in the same run accepts it.
int replace_file(const std::string& path, const unsigned char* data, size_t size, file_identity* source = nullptr);
inline int replace_file(const std::string& path, const std::vector<unsigned char>& data,
                        file_identity* source = nullptr) {
  return replace_file(path, data.data(), data.size(), source);
}
// Writes a file tarno makes for itself from a user's file `source` (a preview, its view) whole: a
// fresh temporary file beside `path`, every write, the close and an fsync checked, then renamed
// over `path`. Whatever `path` is, a link included, is replaced and never followed; on failure
// nothing is left and `path` is as it was. A `path` that names (links followed) the source itself
// or any file of `run_files`, the files the run was given or met, is refused. The file gets 0666
// less the umask and less what the source denies, so it is never more readable than its source.
// 0 on success, 1 on failure.
int replace_own_file(const std::string& path, const unsigned char* data, size_t size, const file_identity& source,
                     const file_set* run_files = nullptr);
inline int replace_own_file(const std::string& path, const std::vector<unsigned char>& data,
                            const file_identity& source, const file_set* run_files = nullptr) {
  return replace_own_file(path, data.data(), data.size(), source, run_files);
}
// Same, taking an existing finished file (for example one a library wrote) as the new content:
// its bytes are copied into place through the same checked path.
int replace_file_from(const std::string& path, const std::string& new_content_path, file_identity* source = nullptr);

}  // namespace platform
