/*
 * Helpers for the tests: they find the source, fixture and corpus folders from environment
 * variables, read and write files, inflate zlib data, make repeatable input bytes, run shell
 * commands and capture stderr. Lookups that come up empty report a gtest failure, but only while a
 * test is running. A temp_dir owns a fresh folder under /tmp and deletes it when destroyed.
 * run_command and StderrCapture each keep their captured output in one. StderrCapture points
 * descriptor 2 at a file from construction until text() or destruction puts it back.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNO_DEFAULT_SOURCE_DIR
#define TARNO_DEFAULT_SOURCE_DIR "."
#endif

namespace tarno_test {

namespace fs = std::filesystem;

std::string source_dir() {
  const char* s = std::getenv("TARNO_SOURCE_DIR");
  // An empty TARNO_SOURCE_DIR counts as unset.
  return (s && *s) ? s : TARNO_DEFAULT_SOURCE_DIR;
}

std::string binary_dir() {
  const char* s = std::getenv("TARNO_BINARY_DIR");
  if (s && *s) return s;
  return fs::current_path().string();
}

// Fails the running test; outside a test (a benchmark, a static table) the caller's empty result
// speaks for itself.
static void fail_test(const std::string& message) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) ADD_FAILURE() << message;
}

// An empty sub returns dir without any check. A missing path is reported but still returned, so
// the caller's own open then fails too.
static std::string with_sub(std::string dir, const std::string& sub, const char* what) {
  if (sub.empty()) return dir;
  dir += "/" + sub;
  std::error_code ec;
  if (!fs::exists(dir, ec)) fail_test(std::string(what) + " has no " + dir);
  return dir;
}

std::string fixture_dir(const std::string& sub) {
  return with_sub(source_dir() + "/tests/fixtures", sub, "the fixture folder");
}

// A fixture name goes through the same existence check as a subfolder.
std::string fixture(const std::string& name) { return fixture_dir(name); }

static std::string corpus_root() {
  const char* env = std::getenv("TARNO_CORPUS");
  // A relative TARNO_CORPUS is taken from the source folder: "corpus" becomes source_dir() +
  // "/corpus".
  if (env && *env) return env[0] == '/' ? std::string(env) : source_dir() + "/" + env;
  return source_dir() + "/../shared/corpus";
}

bool corpus_available() {
  std::error_code ec;
  return fs::is_directory(corpus_root(), ec);
}

std::string corpus_dir(const std::string& sub) {
  // With no sub the existence check is skipped, so corpus_missing_message can name the root
  // without failing the test.
  if (sub.empty()) return corpus_root();
  return with_sub(corpus_root(), sub,
                  corpus_available() ? "the corpus" : "the missing corpus (does the test begin with TARNO_NEEDS_CORPUS()?)");
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  const std::string v = ci;
  // Any other non-empty value counts as CI, including "FALSE" or "no".
  return v != "0" && v != "false";
}

std::string corpus_missing_message() {
  return "needs the shared image corpus, which is not at " + corpus_dir() +
         " (set TARNO_CORPUS, or put it at ../shared/corpus beside the project)" +
         (in_ci() ? "; under CI a missing corpus is an error" : "");
}

std::vector<std::string> list_files(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly and keeps the files found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string p = it->path().string();
    // The suffix is compared at the end of the full path, so "a.png" matches ".png". Paths shorter
    // than the suffix are skipped.
    if (!suffix.empty() && (p.size() < suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0))
      continue;
    out.push_back(p);
  }
  // Sorting keeps the order the same from run to run, whatever order the directory walk gives.
  std::sort(out.begin(), out.end());
  if (out.empty()) fail_test("no files" + (suffix.empty() ? std::string() : " ending in " + suffix) + " under " + dir);
  return out;
}

bool read_file(const std::string& path, bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // Reading to the end sets eof and fail, so only bad() means a read error.
  return !f.bad();
}

bytes read_file(const std::string& path) {
  bytes b;
  // A failed read gives the same empty result as an empty file.
  if (!read_file(path, b)) b.clear();
  return b;
}

bool write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// A window_bits of -15 reads raw deflate, and 15 expects a zlib header. Input is fed in pieces of
// at most 1 GiB because avail_in is a uInt. Output passes through a 64 KiB buffer.
static bool inflate_with(int window_bits, const unsigned char* data, size_t size, bytes& out) {
  out.clear();
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  std::array<unsigned char, 1 << 16> buf;
  s.next_in = const_cast<unsigned char*>(data);
  size_t left = size;
  int r = Z_OK;
  do {
    if (s.avail_in == 0 && left > 0) {
      uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      s.avail_in = chunk;
      left -= chunk;
    }
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - s.avail_out));
    // Z_BUF_ERROR with all input used means the stream is cut short. The loop stops here rather
    // than spinning, and the result is false because r is not Z_STREAM_END.
    if (r == Z_BUF_ERROR && s.avail_in == 0 && left == 0) break;
  } while (r == Z_OK);
  // Bytes left over after the end of the stream also make the call fail.
  bool ok = (r == Z_STREAM_END) && s.avail_in == 0 && left == 0;
  inflateEnd(&s);
  return ok;
}

bool zlib_inflate_raw(const unsigned char* data, size_t size, bytes& out) { return inflate_with(-15, data, size, out); }
bool zlib_inflate_wrapped(const unsigned char* data, size_t size, bytes& out) { return inflate_with(15, data, size, out); }

bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  // Each byte is the top 8 bits of one 32-bit draw, so the same seed always gives the same bytes.
  for (auto& c : b) c = static_cast<unsigned char>(rng() >> 24);
  return b;
}

bytes text_bytes(size_t n) {
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "image", "deflate",
                                "compression", "of", "a", "and", "pixels", "rows", "filter", "palette", "chunk", "is"};
  // The fixed seed makes every call give the same text.
  std::mt19937 rng(12345);
  bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = words[rng() % 20];
    b.insert(b.end(), w, w + std::strlen(w));
    b.push_back((rng() % 13) == 0 ? '\n' : ' ');
  }
  // The last word can run past n, so it is cut off here.
  b.resize(n);
  return b;
}

bytes run_bytes(size_t n, unsigned char value) { return bytes(n, value); }

bytes png_idat_inflated(const std::string& path) {
  bytes rows = [&path]() -> bytes {
    bytes file = read_file(path), idat, out;
    // The 8-byte PNG signature is skipped, not checked.
    if (file.size() < 8) return {};
    size_t pos = 8;
    // Each chunk has 12 bytes besides its data: length, type and CRC. The CRC is not checked.
    while (pos + 12 <= file.size()) {
      uint32_t len = (uint32_t(file[pos]) << 24) | (uint32_t(file[pos + 1]) << 16) | (uint32_t(file[pos + 2]) << 8) | file[pos + 3];
      if (len > file.size() - pos - 12) break;
      // The IDAT data is joined in file order, because together it forms one zlib stream.
      if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[pos + 8], &file[pos + 8] + len);
      pos += 12 + size_t(len);
    }
    if (idat.empty() || !zlib_inflate_wrapped(idat.data(), idat.size(), out)) return {};
    return out;
  }();
  if (rows.empty()) fail_test("no image data inflated from " + path);
  return rows;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/tarno-test-XXXXXX";
  const char* p = mkdtemp(tmpl);
  // If mkdtemp fails, the path falls back to /tmp, which the destructor leaves alone.
  path = p ? p : "/tmp";
}

temp_dir::~temp_dir() {
  std::error_code ec;
  if (path != "/tmp") fs::remove_all(path, ec);
}

int run_command(const std::string& cmd, std::string* out, std::string* err) {
  temp_dir td;
  std::string o = td.file("out"), e = td.file("err");
  // The command runs in a subshell with stdin from /dev/null, so it cannot wait for input.
  std::string full = "(" + cmd + ") >'" + o + "' 2>'" + e + "' </dev/null";
  int st = std::system(full.c_str());
  if (out) { bytes b = read_file(o); out->assign(b.begin(), b.end()); }
  if (err) { bytes b = read_file(e); err->assign(b.begin(), b.end()); }
  // Returns -1 if the shell could not run or the command was ended by a signal, otherwise its exit
  // code.
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

StderrCapture::StderrCapture() : path_(dir_.file("err")) {
  // The flush sends any buffered output to the real stderr before the switch.
  std::fflush(stderr);
  saved_ = dup(2);
  FILE* f = std::fopen(path_.c_str(), "w");
  if (f) {
    // Descriptor 2 now points at the file. fclose closes only the FILE's own descriptor.
    dup2(fileno(f), 2);
    std::fclose(f);
  }
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::text() {
  // The restore flushes everything written so far into the file before it is read. Later writes go
  // to the real stderr.
  restore();
  const bytes b = read_file(path_);
  return std::string(b.begin(), b.end());
}

void StderrCapture::restore() {
  // A second call does nothing, so text() followed by the destructor restores only once.
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

}  // namespace tarno_test
