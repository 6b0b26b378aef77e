// Files the JPEG roads must refuse, through the built executable: damaged files, components the
// roads cannot carry exactly, and frame headers that declare more than their file can hold. In
// every mode each is left byte-identical with the failure code (2 for the one file of a run),
// and nothing is printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/jpg/jpeg_common.h"
#include "core/jpg/tests/jpeg_test_support.h"
#include "core/jpg/tests/lossy_fixtures.h"

using namespace tarno_test;

namespace {

std::string tarno() { return binary_dir() + "/bin/tarno"; }

const char* const kModes[] = {"", "-lossless", "-strip -jpg-s4"};

// An address-space limit that lets a small run work and a regression fail instead of taking the
// machine's memory; AddressSanitizer reserves terabytes of shadow and cannot run under one.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t kModestLimit = RLIM_INFINITY;
#else
constexpr rlim_t kModestLimit = rlim_t(2) << 30;
#endif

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

// A sequential file coded one component a scan that lost its last scans but kept its end marker:
// the library reads it without a word and makes up the missing components as flat grey.
TEST_F(RefusedCli, AComponentNoScanCodesIsDamage) {
  const std::string src = fixture("jpeg/hopper.jpg"), scans = dir.file("scans"), sound = dir.file("sound.jpg");
  write_file(scans, bytes{'0', ':', ' ', '0', ' ', '6', '3', ' ', '0', ' ', '0', ';', '\n',
                          '1', ':', ' ', '0', ' ', '6', '3', ' ', '0', ' ', '0', ';', '\n',
                          '2', ':', ' ', '0', ' ', '6', '3', ' ', '0', ' ', '0', ';', '\n'});
  ASSERT_EQ(run_command("jpegtran -scans '" + scans + "' '" + src + "' > '" + sound + "'"), 0);
  const bytes whole = read_file(sound);
  ASSERT_EQ(find_segment(whole, 0xC2), 0u) << "not sequential";
  std::vector<size_t> starts;
  for (size_t p = 0; p + 1 < whole.size(); ++p)
    if (whole[p] == 0xFF && whole[p + 1] == 0xDA) starts.push_back(p);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_TRUE(jpeg_scans_cover_components(whole.data(), whole.size()));
  // The whole file is no damage: the lossless road rewrites it.
  const std::string f = dir.file("whole.jpg");
  write_file(f, whole);
  EXPECT_EQ(run_tarno(app, "-lossless", f).code, 0);
  EXPECT_LT(read_file(f).size(), whole.size());
  for (size_t kept : {size_t(1), size_t(2)}) {
    const bytes cut = slice(whole, 0, starts[kept]) + bytes{0xFF, 0xD9};
    EXPECT_FALSE(jpeg_scans_cover_components(cut.data(), cut.size()));
    expect_refused(std::to_string(kept) + " of 3 scans", cut);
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

// Five components, or ids that repeat: libjpeg matches a scan's components by id among the first
// four, so a rewrite would not carry what a reader of the source gets.
TEST_F(RefusedCli, ComponentsTheRoadsCannotCarryAreRefused) {
  using namespace lossy_fixture;
  const int w = 48, h = 32;
  bytes px(size_t(w) * h * 5);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 % 251);
  auto five = [&](const int ids[5]) {
    jpeg_compress_struct c;
    quiet_trap trap;
    c.err = trap.arm();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    static jpeg_scan_info scans[5];
    if (setjmp(trap.jump)) {
      jpeg_destroy_compress(&c);
      free(out);
      return bytes{};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 5;
    c.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&c);
    for (int i = 0; i < 5; ++i) {
      scans[i] = jpeg_scan_info{1, {i, 0, 0, 0}, 0, 63, 0, 0};
      c.comp_info[i].component_id = ids[i];
    }
    c.scan_info = scans;  // one component a scan: a scan holds four at most
    c.num_scans = 5;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW r = &px[size_t(c.next_scanline) * w * 5];
      jpeg_write_scanlines(&c, &r, 1);
    }
    return finish_to_bytes(c, out, size);
  };
  const int repeated[5] = {1, 2, 3, 1, 2}, distinct[5] = {1, 2, 3, 4, 5};
  // Three components, the third named like the first, in the frame header and the scan.
  bytes three = read_file(fixture("jpeg/hopper.jpg"));
  const size_t sof = find_segment(three, 0xC0), sos = find_segment(three, 0xDA);
  ASSERT_TRUE(sof && sos && three[sof + 9] == 3 && three[sos + 4] == 3);
  three[sof + 10 + 6] = three[sof + 10];
  three[sos + 5 + 4] = three[sos + 5];

  struct row {
    const char* what;
    bytes data;
  } rows[] = {{"five components, ids 1 2 3 1 2", five(repeated)},
              {"five components, ids 1 to 5", five(distinct)},
              {"three components, ids 1 2 1", three}};
  for (const row& r : rows) {
    ASSERT_FALSE(r.data.empty()) << r.what;
    expect_refused(r.what, r.data);
  }
}

// A baseline file of a few kilobytes whose frame header claims 12000 x 12000 pixels: coefficient
// arrays of 430 MB for data that cannot hold a hundredth of their blocks. It is refused from its
// header, before anything of that size is asked for.
TEST_F(RefusedCli, DeclaredSizeTheDataCannotHoldFailsFast) {
  bytes d = read_file(fixture("jpeg/hopper.jpg"));
  const size_t sof = find_segment(d, 0xC0);
  ASSERT_TRUE(sof);
  for (int i : {5, 7}) {  // height, width: 0x2EE0 = 12000
    d[sof + i] = 0x2E;
    d[sof + i + 1] = 0xE0;
  }
  long peak_kb = 0;
  expect_refused("12000 x 12000 declared", d, kModestLimit, &peak_kb);
  EXPECT_LT(peak_kb, 100 * 1024);
}

}  // namespace
