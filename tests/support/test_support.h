// Small helpers shared by the test programs: where the sources and the shared
// image corpus are, whole-file I/O, zlib round trips and scratch folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarno_test {

using bytes = std::vector<unsigned char>;

// The project's source folder (TARNO_SOURCE_DIR, set by CTest; else the compile-time path).
std::string source_dir();
// The build folder that holds the executables (TARNO_BINARY_DIR; else the compile-time path).
std::string binary_dir();
// ../shared/corpus beside the project root, with an optional sub-path appended.
std::string corpus_dir(const std::string& sub = "");
// Every regular file under dir (recursively), sorted, optionally only those ending in suffix.
std::vector<std::string> list_files(const std::string& dir, const std::string& suffix = "");

bool read_file(const std::string& path, bytes& out);
bytes read_file(const std::string& path);  // empty on failure
bool write_file(const std::string& path, const bytes& data);

// zlib's own inflate. Return false when the data does not inflate cleanly to its end.
bool zlib_inflate_raw(const unsigned char* data, size_t size, bytes& out);
bool zlib_inflate_wrapped(const unsigned char* data, size_t size, bytes& out);

// Deterministic inputs used by every compressor's round-trip table.
bytes random_bytes(size_t n, uint32_t seed);
bytes text_bytes(size_t n);           // English-like text
bytes run_bytes(size_t n, unsigned char value);
// Filtered-row-like data: a real corpus PNG's zlib stream inflated (its IDAT), or empty if absent.
bytes png_idat_inflated(const std::string& corpus_png);

// A fresh empty folder under /tmp, removed by the destructor.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs a shell command; returns its exit status (or -1), and captures stdout and stderr when asked.
int run_command(const std::string& cmd, std::string* out = nullptr, std::string* err = nullptr);

// Debian's python3 with PIL and numpy (the first python3 on PATH may lack them).
inline const char* system_python() { return "/usr/bin/python3"; }

}  // namespace tarno_test
