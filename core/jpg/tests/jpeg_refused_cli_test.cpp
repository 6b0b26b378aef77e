// Files the JPEG roads must refuse, through the built executable: damaged files. In every mode
// each is left byte-identical with the failure code (2 for the one file of a run), and nothing is
// printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/jpg/jpeg_common.h"
#include "core/jpg/tests/jpeg_test_support.h"

using namespace tarno_test;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

const char* const kModes[] = {"", "-lossless", "-strip -jpg-s4"};

struct outcome {
  int code = -1;
  std::string printed;
  long peak_kb = 0;  // the largest resident set of the run
};

// Runs tarno with `options` (split at spaces) on `file`, with its address space limited to
// `limit` bytes, and measures its peak resident memory.
outcome run_tarno(const std::string& app_data, const std::string& options, const std::string& file,
                  rlim_t limit = RLIM_INFINITY) {
  std::vector<std::string> args{tarno()};
  std::istringstream words(options);
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back(file);
  temp_dir dir;
  const std::string printed = dir.file("printed");
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    const rlimit l{limit, limit};
    setrlimit(RLIMIT_AS, &l);
    setenv("LOCALAPPDATA", app_data.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  outcome o;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  o.peak_kb = usage.ru_maxrss;
  const bytes text = read_file(printed);
  o.printed.assign(text.begin(), text.end());
  return o;
}

// Where the first segment with `marker` starts (at its 0xFF), or 0.
size_t find_segment(const bytes& d, int marker) {
  for (size_t p = 2; p + 4 <= d.size() && d[p] == 0xFF; p += 2 + (size_t(d[p + 2]) << 8 | d[p + 3]))
    if (d[p + 1] == marker) return p;
  return 0;
}

bytes slice(const bytes& d, size_t from, size_t to) { return bytes(d.begin() + long(from), d.begin() + long(to)); }

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct damage {
  std::string what;
  bytes data;
  std::string message;  // what djpeg reports about it
};

// Damaged copies of a baseline JPEG that ends in its end marker, each with the warning or error
// djpeg gives for it. Most of the damage lies after the last row of pixels.
std::vector<damage> damaged_copies(const bytes& src) {
  const bytes body = slice(src, 0, src.size() - 2), eoi{0xFF, 0xD9};
  const size_t sos = find_segment(src, 0xDA), sof = find_segment(src, 0xC0);
  const bytes frame = slice(src, sof, sof + 2 + (size_t(src[sof + 2]) << 8 | src[sof + 3]));
  bytes garbage;
  for (int i = 0; i < 39; ++i) garbage.push_back(uint8_t(1 + i * 7 % 254));
  // 32 one-bits in the middle of the scan (each 0xFF stuffed with a 0): no Huffman code is all
  // ones, so whatever the decoder is reading there, it meets a code that does not exist.
  bytes bad_code = src;
  size_t at = (sos + src.size()) / 2;
  while (bad_code[at - 1] == 0xFF) ++at;
  for (int i = 0; i < 4; ++i) {
    bad_code[at + 2 * i] = 0xFF;
    bad_code[at + 2 * i + 1] = 0x00;
  }
  return {
      {"bytes before the end marker", body + garbage + eoi, "extraneous bytes before marker 0xd9"},
      {"a second scan", body + slice(src, sos, src.size() - 2) + eoi, "Didn't expect more than one scan"},
      {"an unknown marker in place of the end", body + bytes{0xFF, 0xF7}, "Unsupported marker type 0xf7"},
      {"no end marker", body, "Premature end of JPEG file"},
      {"a second start marker", body + bytes{0xFF, 0xD8} + eoi, "two SOI markers"},
      {"a second frame header", body + frame + eoi, "two SOF markers"},
      {"a bad Huffman code", bad_code, "bad Huffman code"},
  };
}

class RefusedCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(tarno().c_str(), X_OK) != 0) GTEST_SKIP() << "tarno not built at " << tarno();
    mkdir(app.c_str(), 0755);
  }
  // Every mode leaves `data` byte-identical and fails the run, silently.
  void expect_refused(const std::string& what, const bytes& data, rlim_t limit = RLIM_INFINITY,
                      long* peak_kb = nullptr) {
    const std::string f = dir.file("refused.jpg");
    for (const char* mode : kModes) {
      write_file(f, data);
      const outcome o = run_tarno(app, mode, f, limit);
      EXPECT_EQ(o.code, 2) << what << " [" << mode << "]";
      EXPECT_EQ(read_file(f), data) << what << " [" << mode << "]";
      EXPECT_EQ(o.printed, "") << what << " [" << mode << "]";
      if (peak_kb) *peak_kb = std::max(*peak_kb, o.peak_kb);
    }
  }
  temp_dir dir;
  const std::string app = dir.file("app");
};

TEST_F(RefusedCli, DamagedFilesStayByteIdenticalOnBothRoads) {
  for (const char* name : {"hopper.jpg", "tower_444.jpg"}) {
    const bytes src = read_file(fixture(std::string("jpeg/") + name));
    ASSERT_EQ(src[src.size() - 1], 0xD9) << name;
    // Undamaged, every mode rewrites the larger one: the refusals below are the damage's doing.
    if (std::string(name) == "tower_444.jpg") {
      const std::string f = dir.file("sound.jpg");
      for (const char* mode : kModes) {
        write_file(f, src);
        EXPECT_EQ(run_tarno(app, mode, f).code, 0) << mode;
        EXPECT_LT(read_file(f).size(), src.size()) << mode;
      }
    }
    for (const damage& d : damaged_copies(src)) {
      const std::string f = dir.file("judged.jpg");
      write_file(f, d.data);
      std::string said;
      run_command("djpeg '" + f + "' 2>&1 > /dev/null", &said);
      EXPECT_NE(said.find(d.message), std::string::npos) << name << ", " << d.what << ": djpeg says " << said;
      expect_refused(std::string(name) + ", " + d.what, d.data);
    }
  }
}

// Bytes after the end marker are not read as part of the image: padding and, under "-strip"
// (which keeps the image alone), a motion photo's video are no damage to the lossy road.
TEST_F(RefusedCli, DataAfterTheEndIsNoDamage) {
  const bytes src = read_file(fixture("jpeg/tower_444.jpg"));
  const std::string f = dir.file("tail.jpg");
  for (const bytes& tail : {run_bytes(200, 0x00), random_bytes(5000, 3)}) {
    write_file(f, src + tail);
    const outcome o = run_tarno(app, "-strip", f);
    EXPECT_EQ(o.code, 0);
    const bytes now = read_file(f);
    EXPECT_LT(now.size(), src.size());
    EXPECT_EQ(jpeg_image_end(now.data(), now.size()), now.size());
  }
}

}  // namespace
