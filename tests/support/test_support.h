// Small helpers shared by the test programs: where the sources, the repository's fixtures and the
// shared image corpus are, whole-file I/O, zlib round trips and scratch folders.
//
// Unit tests read the small files in tests/fixtures (see its SOURCES.md). Tests over the whole
// corpus begin with TARNO_NEEDS_CORPUS(): without the corpus they are skipped with a message, except
// under CI (the environment variable CI set), where a missing corpus fails them. Every helper that
// looks for files fails the running test when it finds none, so no test walks an empty list.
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

// tests/fixtures, with an optional sub-path appended. Inside a test, a sub-path that does not exist
// fails the test.
std::string fixture_dir(const std::string& sub = "");
// One fixture file, named by its path below tests/fixtures; a missing file fails the running test.
std::string fixture(const std::string& name);

// The shared image corpus: $TARNO_CORPUS when set (a relative path counts from the project root),
// else ../shared/corpus beside the project root; with an optional sub-path appended. Inside a test,
// a sub-path that does not exist fails the test, so a test reaching into the corpus begins with
// TARNO_NEEDS_CORPUS().
std::string corpus_dir(const std::string& sub = "");
// The corpus folder exists.
bool corpus_available();
// Running under CI (CI set, and not "0" or "false"): a missing corpus is an error there.
bool in_ci();
// Why a corpus test cannot run, naming the folder looked for.
std::string corpus_missing_message();

// Every regular file under dir (recursively), sorted, optionally only those ending in suffix.
// An empty result fails the running test.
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
// Filtered-row-like data: a real PNG's zlib stream inflated (its IDAT). Empty when the file is
// missing or does not inflate, which also fails the running test.
bytes png_idat_inflated(const std::string& png_path);

// A fresh empty folder under /tmp, removed by the destructor.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Everything written to descriptor 2 while it lives (or until text() is read).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  void restore();
  temp_dir dir_;
  std::string path_;
  int saved_ = -1;
};

// Runs a shell command; returns its exit status (or -1), and captures stdout and stderr when asked.
int run_command(const std::string& cmd, std::string* out = nullptr, std::string* err = nullptr);

// Debian's python3 with PIL and numpy (the first python3 on PATH may lack them).
inline const char* system_python() { return "/usr/bin/python3"; }

}  // namespace tarno_test

// First statement of a test that needs the whole corpus: skips the test with a message when the
// corpus is absent, or fails it under CI, which always has the corpus.
#define TARNO_NEEDS_CORPUS()                                                      \
  do {                                                                            \
    if (!::tarno_test::corpus_available()) {                                      \
      if (::tarno_test::in_ci()) FAIL() << ::tarno_test::corpus_missing_message(); \
      GTEST_SKIP() << ::tarno_test::corpus_missing_message();                     \
    }                                                                             \
  } while (0)
