// The operating-system services tarno needs, in one place: priority, console title, file facts,
// the application-data folder, temporary files, the processor count and the one way a user's
// file is ever rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {

// Process-wide set-up, before any thread starts: a write past the file-size limit fails with
// EFBIG (so the file fails and its temporary file is removed) instead of killing the process,
// closed standard descriptors are reopened on /dev/null, so that no file opened later takes
// descriptor 2 and receives a library's error message, the soft limit of open descriptors is
// raised to the hard one (a walk holds its folders open), the umask is read (reading it means
// setting it, which no other thread may see), and the memory cap is set up (memory_cap.h).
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

// What a user's file was when it was opened, taken from its descriptor. A rewrite goes ahead
// only while the file's name still names that very file, unchanged: a picture saved over it,
// appended to, renamed over or deleted meanwhile must not be replaced by the result of its old
// content.
struct file_identity {
  uint64_t dev;
  uint64_t ino;
  int64_t size;
  file_time mtime;
  file_time ctime;
  uint32_t mode;  // permission bits; files made for this one (previews) get no more
  uint8_t known;  // 0: never taken, nothing to check against
};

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

// Writes all `size` bytes to the descriptor, retrying after interruptions; false on any error.
bool write_all(int fd, const unsigned char* data, size_t size);
// Reads exactly `size` bytes from the descriptor; false on an error or when the file ends first.
bool read_exact(int fd, unsigned char* data, size_t size);

// ---- A user's file, opened once

// A picture as every road reads and rewrites it: opened once, read-only and without blocking,
// through the descriptor of the folder it was met in, and checked to be a regular file. Roads read
// it through `fd` alone (never through a shared offset) and never open it by name again; a
// rewrite (replace_source) goes to the file itself, `leaf` in `home`: the folder it was met in,
// or, for a link, the target's folder as the link led there when it was opened. Each descriptor
// is the record's own.
struct source_file {
  int folder = -1;           // the folder it was met in
  std::string name;          // its name there: the link's name for a link
  int home = -1;             // the folder of the file itself
  std::string leaf;          // its name there
  bool via_link = false;     // `name` is a link that led to it
  int fd = -1;               // the file; after a rewrite, the new file
  file_identity identity{};  // what `fd` was when opened; after a rewrite, the new file

  source_file() = default;
  ~source_file();
  source_file(const source_file&) = delete;
  source_file& operator=(const source_file&) = delete;
};

// Whether the file was replaced (a rewrite renamed a new file over it) since it had `before`.
inline bool replaced_since(const source_file& file, const file_identity& before) {
  return file.identity.ino != before.ino || file.identity.dev != before.dev;
}

// Which links a lookup follows: any, or only by the owners rule, which a walk and the open of a
// file it met both ask (look_up_at, open_source_at): every link on the way belongs to root or to
// the owner of what the name finally leads to, so that no one's link hands someone else's file to
// a run, wherever the link stands and whoever runs tarno.
enum class links { any, owners_only };

enum class source_open {
  opened,
  missing,       // no such name, or a link to nothing
  not_a_file,    // a folder, FIFO, socket or device (also at the end of a link): never opened
  link_refused,  // a link the rule does not follow
  failed,        // unreadable, or changed between the look and the open
};

// Opens the entry `name` of the folder `dir` as a source: looked at without following it, a link
// followed one step at a time (by the rule), the file opened O_RDONLY | O_NONBLOCK | O_NOFOLLOW
// and kept only when it is the regular file that was looked at.
source_open open_source_at(int dir, const std::string& name, links rule, source_file* out);

// What a walk learns of a link among a folder's entries.
enum class link_lookup {
  followed,  // the rule follows it to the file (or folder, FIFO, ...) of `dev` and `ino`
  refused,   // a link on the way the rule does not follow: it does not stand for what it leads to
  nowhere,   // dangling, looping, or through a file
  failed,    // it could not be looked at
};
// Follows the entry `name` of the folder `dir` as open_source_at does, one link at a time and
// judged by the same rule, without opening anything (for a name that is no link, the entry
// itself is what it leads to).
link_lookup look_up_at(int dir, const std::string& name, links rule, uint64_t* dev, uint64_t* ino);

// The file's size now; -1 when it cannot be learnt.
int64_t source_size(const source_file& src);
// Reads up to `size` bytes at `offset`; the count, or -1.
long read_source_at(const source_file& src, uint64_t offset, unsigned char* data, size_t size);
// Reads the whole file as it is now; false on an error, a short read, or 2 GiB or more.
bool read_source(const source_file& src, std::vector<unsigned char>& out);
// A stream over the file for the libraries that read a FILE*: its own position from 0, reading
// with pread, never writing. Null on failure; fclose it (the descriptor stays open).
std::FILE* source_stream(const source_file& src);
// The file has the size and times it had when it was opened (or last rewritten).
bool source_unchanged(const source_file& src);
// Write permission of the file itself, as the user meant it even for root: access(W_OK) and at
// least one write bit in its mode.
bool source_writable(const source_file& src);
// Sets the file's modification time to `mtime` and its access time to now; false on failure.
bool restore_source_mtime(const source_file& src, const file_time& mtime);

// LOCALAPPDATA when set and non-empty, else $XDG_CACHE_HOME/tarno, else $HOME/.cache/tarno;
// created on demand. Empty string when no folder can be had.
std::string app_data_dir();
// The same folder's name, without creating it.
std::string app_data_dir_name();
// Joins a folder and a file name with '/'.
std::string join_path(const std::string& dir, const std::string& name);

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

// A run killed midway leaves its temporary files behind. These tell them apart from anything a
// user keeps: the exact name pattern of one of tarno's stems, a regular file (not a link),
// untouched for more than a day (a concurrent run's fresh file stays). Those of the
// application-data folder must also belong to the user running tarno; those beside the images
// may belong to anyone, since root's rewrite of another user's file gives its temporary file that
// user before the rename, and a run killed then leaves it where that user may not remove it.
//
// The name of a temporary file that replace_source makes beside a source (".tarno-tmp-" and 16
// hexadecimal digits).
bool is_replace_temp_name(const std::string& name);
// The name of any temporary file tarno makes in the application-data folder.
bool is_app_data_temp_name(const std::string& name);
// Whose stale temporary files remove_if_stale_temp_at takes.
enum class stale_owner { me, anyone };
// Removes the entry `name` of the folder held by `dir` when it is a stale temporary file by the
// rules above (its name is the caller's to judge), never through a link: the file itself is not
// followed, and it is looked at and removed through that one descriptor. True when removed.
bool remove_if_stale_temp_at(int dir, const std::string& name, stale_owner owner);
// Removes the stale temporary files of the application-data folder; never creates it.
void tidy_app_data_dir();

// The one rewrite of a user's file: writes `data` to a temporary file in the file's own folder,
// checks every write and the close, gives it the source's owner and group, extended attributes
// (its ACL among them; those the user may not set stay as the system makes them) and permission
// bits, fsyncs, then renames it over the file. An owner or group that cannot be kept fails the
// rewrite: the file would change hands. On any failure the temporary file is removed, the source
// stays byte-identical and 1 is returned; 0 on success. Everything goes through the descriptor of
// that folder (the *at calls): a folder renamed or replaced by a link meanwhile sends no write and
// no removal elsewhere.
//
// Nothing is written (1) once an allocation was refused since this thread's file began
// (memcap::refused_during_file): the bytes may not be the ones the road makes with its memory.
//
// replace_source rewrites the file a road read, in src.home (a link's target is replaced and the
// link stays), its attributes taken through src.fd. Just before the rename its name there must
// still name the file of src.identity, unchanged, and a link it was met as must still lead to it;
// otherwise the result is dropped (1) and the name is left as it now is. After the rename `src`
// describes the new file (its descriptor and identity), so a later rewrite in the same run
// accepts it and a later read reads it.
int replace_source(source_file* src, const unsigned char* data, size_t size);
inline int replace_source(source_file* src, const std::vector<unsigned char>& data) {
  return replace_source(src, data.data(), data.size());
}
// Writes a file tarno makes for itself from a user's file `source` (a preview, its view) whole: a
// fresh temporary file beside `path`, every write, the close and an fsync checked, then renamed
// over `path`. Whatever `path` is, a link included, is replaced and never followed; on failure
// nothing is left and `path` is as it was. A `path` that names (links followed) the source itself
// or any file of `run_files`, the files the run was given or met, is refused, as is any once an
// allocation was refused since this thread's file began. The file gets 0666
// less the umask and less what the source denies, so it is never more readable than its source.
// 0 on success, 1 on failure.
int replace_own_file(const std::string& path, const unsigned char* data, size_t size, const file_identity& source,
                     const file_set* run_files = nullptr);
inline int replace_own_file(const std::string& path, const std::vector<unsigned char>& data,
                            const file_identity& source, const file_set* run_files = nullptr) {
  return replace_own_file(path, data.data(), data.size(), source, run_files);
}

}  // namespace platform
