/*
 * Keeps one temporary file open and reaches it only through its descriptor and one descriptor of
 * its folder. create opens the folder first, then makes the file in it. The destructor closes both
 * and removes the name relative to that folder. Streams come from rewound duplicates of the
 * descriptor, so closing a stream leaves the file held, while save and load work on the descriptor
 * itself.
 */
#include "core/apng/held_temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

HeldTempFile::~HeldTempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) {
    ::unlinkat(dir_, name_.c_str(), 0);
    ::close(dir_);
  }
}

bool HeldTempFile::create(const std::string& dir, const char* stem) {
  // A second create on a held object is refused, so one object never holds two files.
  if (fd_ >= 0 || dir_ >= 0 || dir.empty()) return false;
  dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) return false;
  fd_ = platform::make_temp_at(dir_, stem, &name_);
  // The folder descriptor is closed and reset here, so the destructor unlinks nothing for a file
  // that was never made.
  if (fd_ < 0) {
    ::close(dir_);
    dir_ = -1;
  }
  return fd_ >= 0;
}

FILE* HeldTempFile::stream(const char* mode) {
  // The rewind comes before the duplicate because both share one offset; otherwise an earlier save
  // or read would leave the new stream mid-file.
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return nullptr;
  // A duplicate shares the file and its offset; closing the stream leaves ours open.
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  FILE* f = ::fdopen(dup, mode);
  if (!f) ::close(dup);
  return f;
}

FILE* HeldTempFile::rewrite() {
  // Truncating first means a shorter new content leaves no tail of the old one.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return nullptr;
  return stream("wb");
}

FILE* HeldTempFile::reread() { return stream("rb"); }

bool HeldTempFile::save(const std::vector<unsigned char>& data) {
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  return platform::write_all(fd_, data.data(), data.size());
}

bool HeldTempFile::load(std::vector<unsigned char>& data) {
  const int64_t n = size();
  data.clear();
  // When size fails, including when no file is held, data is left empty.
  if (n < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  data.resize(size_t(n));
  if (!platform::read_exact(fd_, data.data(), data.size())) {
    data.clear();
    return false;
  }
  return true;
}

int64_t HeldTempFile::size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return int64_t(st.st_size);
}
