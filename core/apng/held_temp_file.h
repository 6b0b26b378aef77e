// The animated road's temporary file in the application-data folder, worked on only through the
// descriptor it was created with: its name is never opened again, so nothing put at that name
// meanwhile (a link, another file) is ever written or read. It is made and removed through one
// descriptor of its folder, so the removal finds it wherever that folder now is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class HeldTempFile {
 public:
  HeldTempFile() = default;
  HeldTempFile(const HeldTempFile&) = delete;
  HeldTempFile& operator=(const HeldTempFile&) = delete;
  // Closes the descriptor and removes the file.
  ~HeldTempFile();

  // Creates a temporary file of `stem` (platform::make_temp_at) in `dir`. False when it cannot be
  // made.
  bool create(const std::string& dir, const char* stem);
  bool is_open() const { return fd_ >= 0; }
  // Exchanges the two files (descriptors and names).
  void swap(HeldTempFile& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(dir_, other.dir_);
    name_.swap(other.name_);
  }

  // A stream for writing the file anew (emptied, from its start), or one for reading it from its
  // start; null on failure. The caller closes it (and checks the close of a writing stream).
  FILE* rewrite();
  FILE* reread();
  // The whole content replaced by, or read into, `data`. False on failure.
  bool save(const std::vector<unsigned char>& data);
  bool load(std::vector<unsigned char>& data);
  // The size in bytes, -1 when it cannot be had.
  int64_t size() const;

 private:
  FILE* stream(const char* mode);
  int fd_ = -1;
  int dir_ = -1;  // its folder, for lookups only
  std::string name_;
};
