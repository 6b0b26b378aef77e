// Real runs inside a memory-limited child of this process's own control group: the run's budget is
// half that limit, however much memory the machine has; large images of every class under limits
// of a few hundred MiB, alone and several runs sharing one group, where no run may be killed; a
// source larger than the limit; and a run beside a process that holds the group's lock and does not
// let go. Needs root and a memory controller this process's cgroup may have children under; skipped
// with a message otherwise. Each case prints its group's peak beside its limit, or its wall time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/budget/memory_budget.h"
#include "core/frontend.h"
#include "platform/memory_cap.h"
#include "platform/memory_cap_testing.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return bool(out);
}

// The folder of this process's memory cgroup and the file that limits it; false when there is
// none this test may use.
bool own_memory_cgroup(std::string* folder, std::string* limit_file, std::string* why) {
  std::string v2, v1, v2_root, v1_root;
  platform::testing::cgroup_mounts(text_of("/proc/self/mountinfo"), &v2, &v1, &v2_root, &v1_root);
  std::istringstream lines(text_of("/proc/self/cgroup"));
  std::string line, v1_path, v2_path;
  bool have_v1 = false, have_v2 = false;
  while (std::getline(lines, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers(1, ',');
    controllers += line.substr(a + 1, b - a - 1);
    controllers += ',';
    if (line.compare(0, a, "0") == 0 && b == a + 1) {
      v2_path = line.substr(b + 1);
      have_v2 = true;
    } else if (controllers.find(",memory,") != std::string::npos) {
      v1_path = line.substr(b + 1);
      have_v1 = true;
    }
  }
  // A mount may show a folder below the hierarchy's root: the cgroup's path is taken below it.
  const auto below = [](const std::string& path, const std::string& root) {
    if (root.empty() || root == "/" || path.compare(0, root.size(), root) != 0) return path;
    return path.size() == root.size() ? std::string("/") : path.substr(root.size());
  };
  if (!v1.empty() && have_v1) {
    *folder = v1 + below(v1_path, v1_root);
    *limit_file = "memory.limit_in_bytes";
  } else if (!v2.empty() && have_v2) {
    *folder = v2 + below(v2_path, v2_root);
    *limit_file = "memory.max";
    // Children get a memory.max only where this cgroup hands the controller down; changing that
    // is not this test's business.
    if (text_of(*folder + "/cgroup.subtree_control").find("memory") == std::string::npos) {
      *why = "this process's cgroup does not hand the memory controller to its children";
      return false;
    }
  } else {
    *why = "no memory controller is mounted";
    return false;
  }
  if (!fs::is_directory(*folder)) {
    *why = "this process's cgroup folder is not visible";
    return false;
  }
  return true;
}

// A child cgroup of this test's own, removed when done.
struct child_cgroup {
  std::string path;
  ~child_cgroup() {
    if (path.empty()) return;
    for (int i = 0; i < 50 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(20000);
  }
};

// Makes a child cgroup limited to `limit` bytes; empty `why` when it could.
bool make_limited_cgroup(uint64_t limit, child_cgroup* cg, std::string* limit_file, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root, to make a child cgroup";
    return false;
  }
  std::string folder;
  if (!own_memory_cgroup(&folder, limit_file, why)) return false;
  const std::string path = folder + "/tarno-test-" + std::to_string(getpid());
  if (::mkdir(path.c_str(), 0755) != 0) {
    *why = std::string("cannot make a child cgroup: ") + std::strerror(errno);
    return false;
  }
  cg->path = path;
  if (!write_text(path + "/" + *limit_file, std::to_string(limit))) {
    *why = "cannot set the child cgroup's limit";
    return false;
  }
  // Without swap accounting the limit holds for memory alone; where swap is counted, none is left.
  if (*limit_file == "memory.limit_in_bytes") write_text(path + "/memory.memsw.limit_in_bytes", std::to_string(limit));
  if (*limit_file == "memory.max") write_text(path + "/memory.swap.max", "0");
  return true;
}

TEST(CgroupBudget, ARunInALimitedChildCgroupTakesHalfItsLimit) {
  constexpr uint64_t kLimit = uint64_t(512) << 20;
  std::string limit_file, why;
  child_cgroup cg;
  if (!make_limited_cgroup(kLimit, &cg, &limit_file, &why)) GTEST_SKIP() << why;
  const std::string& path = cg.path;
  const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  if (physical <= kLimit) GTEST_SKIP() << "the machine has no more memory than the test's limit";

  tarno_test::temp_dir td;
  const tarno_test::bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const tarno_test::bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/pil_sample_rgb_444.jpg"));
  ASSERT_TRUE(tarno_test::write_file(td.file("a.png"), png));
  ASSERT_TRUE(tarno_test::write_file(td.file("b.jpg"), jpg));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (!write_text(path + "/cgroup.procs", std::to_string(getpid()))) _exit(90);
    const char* argv[] = {"tarno", td.path.c_str()};
    const int code = tarno_main(2, argv);
    const uint64_t total = budget::total();
    if (!platform::write_all(pipe_fds[1], reinterpret_cast<const unsigned char*>(&total), sizeof total)) _exit(91);
    _exit(code);
  }
  ::close(pipe_fds[1]);
  uint64_t total = 0;
  const bool got = platform::read_exact(pipe_fds[0], reinterpret_cast<unsigned char*>(&total), sizeof total);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), 90) << "could not join the child cgroup";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(total, kLimit / 2);
  EXPECT_LT(tarno_test::read_file(td.file("a.png")).size(), png.size());
  EXPECT_LT(tarno_test::read_file(td.file("b.jpg")).size(), jpg.size());
  // Outside it, this process's own limit is the machine's memory or its cgroup's, not the child's.
  EXPECT_GT(budget::default_total(), kLimit / 2);
}

// The tarno executable over `args`, started inside the cgroup: its process id, or -1.
pid_t start_in_cgroup(const std::string& cgroup, const std::vector<std::string>& args, const std::string& app_dir) {
  const std::string exe = tarno_test::binary_dir() + "/bin/tarno";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!write_text(cgroup + "/cgroup.procs", std::to_string(getpid()))) _exit(90);
    ::setenv("LOCALAPPDATA", app_dir.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    _exit(91);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// The cgroup's peak use since it was made (version 1's max_usage_in_bytes, version 2's memory.peak
// where the kernel has it), in MiB; -1 when it does not say.
long peak_mib(const std::string& cgroup) {
  for (const char* f : {"/memory.max_usage_in_bytes", "/memory.peak"}) {
    const std::string t = text_of(cgroup + f);
    if (!t.empty()) return long(std::strtoull(t.c_str(), nullptr, 10) >> 20);
  }
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The images of every class (tests/support/memory_images.py) at `scale`, in a folder of `td`.
std::string make_images(const tarno_test::temp_dir& td, const std::string& name, const char* scale) {
  const std::string dir = td.file(name);
  fs::create_directory(dir);
  const std::string make = std::string(tarno_test::system_python()) + " '" + tarno_test::source_dir() +
                           "/tests/support/memory_images.py' '" + dir + "' " + scale;
  std::string err;
  EXPECT_EQ(tarno_test::run_command(make, nullptr, &err), 0) << err;
  return dir;
}

// A run that ends by itself, as a failed or done run ends: never killed. `what` names it.
void expect_not_killed(int status, const std::string& what) {
  ASSERT_NE(status, -1) << what;
  ASSERT_FALSE(WIFSIGNALED(status)) << what << ": killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status)) << what;
  ASSERT_NE(WEXITSTATUS(status), 90) << what << ": could not join the child cgroup";
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 1 || code == 2) << what << ": exit " << code;
}

// Whether `after` is a valid image of `source`'s size, as PIL reads it.
bool same_size_image(const std::string& source, const std::string& after) {
  std::string out, err;
  const std::string check = std::string(tarno_test::system_python()) +
                            " -c \"import sys; from PIL import Image; Image.MAX_IMAGE_PIXELS = None; "
                            "a = Image.open(sys.argv[1]); b = Image.open(sys.argv[2]); "
                            "b.load(); sys.exit(0 if a.size == b.size else 1)\" '" +
                            source + "' '" + after + "'";
  return tarno_test::run_command(check, &out, &err) == 0;
}

// Each file of `dir` done (smaller, a valid image of its size) or byte-identical to its source in
// `sources`; the names done.
std::vector<std::string> done_or_untouched(const std::string& sources, const std::string& dir, const std::string& what) {
  std::vector<std::string> done;
  for (const std::string& file : tarno_test::list_files(sources)) {
    const std::string name = fs::path(file).filename().string();
    const tarno_test::bytes before = tarno_test::read_file(file), after = tarno_test::read_file(dir + "/" + name);
    if (after == before) continue;
    EXPECT_LT(after.size(), before.size()) << what << ": " << name;
    EXPECT_TRUE(same_size_image(file, dir + "/" + name)) << what << ": " << name << " is damaged";
    done.push_back(name);
  }
  return done;
}

// Large images of every class in the default mode and with "-lossless", under 300 and 512 MiB, as
// services and containers run tools: no run is killed, every file is done or left byte-identical,
// and under 512 MiB the 12-megapixel PNGs are done (files that fit alone are done).
TEST(CgroupBudget, EveryClassUnderALimitIsDoneOrLeftAloneNeverKilled) {
  std::string limit_file, why;
  {
    child_cgroup probe;
    if (!make_limited_cgroup(uint64_t(64) << 20, &probe, &limit_file, &why)) GTEST_SKIP() << why;
  }
  tarno_test::temp_dir td;
  // The 12-megapixel smooth and photograph PNGs, and every class at a quarter of that with the
  // 12-megapixel smooth PNG, the one that needs the most for its size.
  const std::string large = make_images(td, "large", "1");
  const std::string mixed = make_images(td, "mixed", "0.5");
  fs::copy_file(large + "/smooth.png", mixed + "/12mp_smooth.png");
  const std::string twelve = td.file("twelve");
  fs::create_directory(twelve);
  for (const char* f : {"smooth.png", "photo.png"}) fs::copy_file(large + "/" + f, twelve + "/" + f);

  struct {
    uint64_t limit_mib;
    std::vector<std::string> options;
    const std::string* sources;
  } runs[] = {
      {512, {}, &twelve},
      {512, {"-lossless"}, &twelve},
      {300, {}, &mixed},
      {300, {"-lossless"}, &mixed},
  };
  int n = 0;
  for (const auto& r : runs) {
    const std::string what = std::to_string(r.limit_mib) + " MiB, " + (r.options.empty() ? "default mode" : r.options[0]);
    SCOPED_TRACE(what);
    child_cgroup cg;
    ASSERT_TRUE(make_limited_cgroup(r.limit_mib << 20, &cg, &limit_file, &why)) << why;
    const std::string dir = td.file("run" + std::to_string(n++));
    fs::copy(*r.sources, dir);
    std::vector<std::string> args = r.options;
    args.push_back(dir);
    const auto start = std::chrono::steady_clock::now();
    const int status = wait_for(start_in_cgroup(cg.path, args, td.file("app")));
    std::printf("[ cgroup   ] %s: peak %ld MiB of %llu MiB, %.0f s\n", what.c_str(), peak_mib(cg.path),
                static_cast<unsigned long long>(r.limit_mib), seconds_since(start));
    std::fflush(stdout);
    expect_not_killed(status, what);
    const std::vector<std::string> done = done_or_untouched(*r.sources, dir, what);
    if (r.limit_mib == 512) {
      for (const char* f : {"smooth.png", "photo.png"})
        EXPECT_NE(std::find(done.begin(), done.end(), f), done.end()) << f << " fits alone, yet was not done";
    }
  }
}

// Several runs started together in one cgroup each fit in what the others leave: none is killed,
// and every file is done or left byte-identical.
TEST(CgroupBudget, RunsSharingACgroupAreNeverKilled) {
  std::string limit_file, why;
  {
    child_cgroup probe;
    if (!make_limited_cgroup(uint64_t(64) << 20, &probe, &limit_file, &why)) GTEST_SKIP() << why;
  }
  tarno_test::temp_dir td;
  const std::string images = make_images(td, "images", "0.75");
  struct {
    int runs;
    uint64_t limit_mib;
    const char* file;
  } cases[] = {{2, 300, "photo.png"}, {4, 640, "smooth.png"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.runs) + " runs in " + std::to_string(c.limit_mib) + " MiB";
    SCOPED_TRACE(what);
    child_cgroup cg;
    ASSERT_TRUE(make_limited_cgroup(c.limit_mib << 20, &cg, &limit_file, &why)) << why;
    const std::string sources = td.file("sources" + std::to_string(n));
    fs::create_directory(sources);
    fs::copy_file(images + "/" + c.file, sources + "/" + c.file);
    std::vector<std::string> dirs;
    std::vector<pid_t> pids;
    for (int i = 0; i < c.runs; ++i) {
      dirs.push_back(td.file("run" + std::to_string(n) + "_" + std::to_string(i)));
      fs::copy(sources, dirs.back());
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.runs; ++i) pids.push_back(start_in_cgroup(cg.path, {dirs[size_t(i)]}, td.file("app")));
    for (int i = 0; i < c.runs; ++i) {
      const std::string run = what + ", run " + std::to_string(i);
      expect_not_killed(wait_for(pids[size_t(i)]), run);
      done_or_untouched(sources, dirs[size_t(i)], run);
    }
    std::printf("[ cgroup   ] %s: peak %ld MiB of %llu MiB, %.0f s\n", what.c_str(), peak_mib(cg.path),
                static_cast<unsigned long long>(c.limit_mib), seconds_since(start));
    std::fflush(stdout);
    ++n;
  }
}

// A valid PNG whose source alone is larger than the limit (a small image and a large private chunk)
// fails at once, unread, and is left byte-identical.
TEST(CgroupBudget, ASourceLargerThanTheLimitFailsAtOnce) {
  constexpr uint64_t kLimit = uint64_t(160) << 20;
  std::string limit_file, why;
  child_cgroup cg;
  if (!make_limited_cgroup(kLimit, &cg, &limit_file, &why)) GTEST_SKIP() << why;
  tarno_test::temp_dir td;
  const std::string file = td.file("chunky.png");
  const std::string make = std::string(tarno_test::system_python()) +
                           " -c \"import struct, sys, zlib\n"
                           "from PIL import Image\n"
                           "Image.new('RGB', (256, 256), (40, 90, 160)).save(sys.argv[1])\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "body = bytes(200 << 20)\n"
                           "chunk = struct.pack('>I', len(body)) + b'prIv' + body + struct.pack('>I', zlib.crc32(b'prIv' + body))\n"
                           "open(sys.argv[1], 'wb').write(data[:-12] + chunk + data[-12:])\" '" + file + "'";
  std::string err;
  ASSERT_EQ(tarno_test::run_command(make, nullptr, &err), 0) << err;
  const tarno_test::bytes before = tarno_test::read_file(file);
  const auto start = std::chrono::steady_clock::now();
  const int status = wait_for(start_in_cgroup(cg.path, {file}, td.file("app")));
  std::printf("[ cgroup   ] a %zu MB source: peak %ld MiB of 160 MiB, %.1f s\n", before.size() >> 20, peak_mib(cg.path),
              seconds_since(start));
  std::fflush(stdout);
  expect_not_killed(status, "large source");
  EXPECT_EQ(WEXITSTATUS(status), 2) << "the run's only file fails";
  EXPECT_TRUE(tarno_test::read_file(file) == before) << "the source changed";
  // Unread: far below what reading 200 MB through a 160 MiB limit would leave in the peak.
  EXPECT_LT(peak_mib(cg.path), 64);
}

// The folder every run in `cgroup` locks: the outermost memory-limited group on its path, up to the
// hierarchy's mount (`limit_file` names the limit there).
std::string locked_folder(const std::string& cgroup, const std::string& limit_file) {
  std::string outermost = cgroup;
  for (fs::path folder = fs::path(cgroup).parent_path(); fs::exists(folder / limit_file);
       folder = folder.parent_path()) {
    const std::string t = text_of((folder / limit_file).string());
    if (t.empty() || t.compare(0, 3, "max") == 0) continue;
    const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    if (v != 0 && v < (1ull << 62)) outermost = folder.string();
    if (folder == folder.parent_path()) break;
  }
  return outermost;
}

// A 2000 x 1500 grey PNG, which -png-s0 does alone in about a second, made in `td`.
std::string grey_png(const tarno_test::temp_dir& td, const std::string& name) {
  const std::string images = make_images(td, name + "_images", "0.5");
  const std::string file = td.file(name + ".png");
  fs::copy_file(images + "/grey.png", file);
  return file;
}

// "tarno -png-s0 FILE" inside the cgroup, on a fresh copy of `source`: the run's wall time, its
// file done.
double timed_run(const std::string& cgroup, const std::string& source, const std::string& copy, const std::string& app,
                 const std::string& what) {
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  const auto start = std::chrono::steady_clock::now();
  const int status = wait_for(start_in_cgroup(cgroup, {"-png-s0", copy}, app));
  const double seconds = seconds_since(start);
  expect_not_killed(status, what);
  EXPECT_EQ(WEXITSTATUS(status), 0) << what;
  EXPECT_LT(tarno_test::read_file(copy).size(), tarno_test::read_file(source).size()) << what << ": not done";
  return seconds;
}

// Another user (nobody, uid 65534) may open the group's folder and lock it for as long as it likes:
// a run in the group waits a short bounded time for the lock, then goes on without it.
TEST(CgroupBudget, ALockAnotherUserHoldsDoesNotHoldARun) {
  std::string limit_file, why;
  child_cgroup cg;
  if (!make_limited_cgroup(uint64_t(1) << 30, &cg, &limit_file, &why)) GTEST_SKIP() << why;
  tarno_test::temp_dir td;
  const std::string source = grey_png(td, "g");
  const std::string folder = locked_folder(cg.path, limit_file);
  const double alone = timed_run(cg.path, source, td.file("alone.png"), td.file("app"), "alone");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
    const char yes = 1;
    if (::write(ready[1], &yes, 1) != 1) _exit(3);
    ::sleep(60);
    _exit(0);
  }
  ::close(ready[1]);
  char yes = 0;
  const bool locked = ::read(ready[0], &yes, 1) == 1;
  ::close(ready[0]);
  double beside = -1;
  if (locked) beside = timed_run(cg.path, source, td.file("beside.png"), td.file("app"), "beside the holder");
  ::kill(holder, SIGKILL);
  wait_for(holder);
  ASSERT_TRUE(locked) << "the other user could not lock " << folder;
  std::printf("[ cgroup   ] -png-s0 on a 2000x1500 grey PNG: %.2f s alone, %.2f s while uid 65534 holds the lock\n",
              alone, beside);
  std::fflush(stdout);
  EXPECT_LT(beside, 2 * alone + 5);
}

// A run stopped while it holds the group's lock (Ctrl-Z, a debugger) stops no other run in the
// group: the second ends in about its normal time, and the first, continued, ends too.
TEST(CgroupBudget, ARunStoppedHoldingTheLockDoesNotHoldAnother) {
  if (!platform::memcap::counting()) GTEST_SKIP() << "built without the allocation layer (sanitizer builds)";
  std::string limit_file, why;
  child_cgroup cg;
  if (!make_limited_cgroup(uint64_t(1) << 30, &cg, &limit_file, &why)) GTEST_SKIP() << why;
  tarno_test::temp_dir td;
  const std::string source = grey_png(td, "g");
  const std::string folder = locked_folder(cg.path, limit_file);
  const double alone = timed_run(cg.path, source, td.file("alone.png"), td.file("app"), "alone");

  const std::string first = td.file("first.png");
  fs::copy_file(source, first);
  const pid_t stopped = fork();
  if (stopped == 0) {
    if (!write_text(cg.path + "/cgroup.procs", std::to_string(getpid()))) _exit(90);
    ::setenv("LOCALAPPDATA", td.file("app").c_str(), 1);
    platform::memcap::testing::stop_when_group_locked();
    const char* argv[] = {"tarno", "-png-s0", first.c_str()};
    _exit(tarno_main(3, argv));
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 600 && (got = waitpid(stopped, &status, WUNTRACED | WNOHANG)) == 0; ++i) ::usleep(100000);
  ASSERT_EQ(got, stopped);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the first run ended without stopping in the lock";
  // It holds the lock now.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << folder << " is not locked";
  ::close(fd);

  const double beside = timed_run(cg.path, source, td.file("second.png"), td.file("app"), "beside the stopped run");
  ::kill(stopped, SIGCONT);
  status = wait_for(stopped);
  std::printf("[ cgroup   ] -png-s0 on a 2000x1500 grey PNG: %.2f s alone, %.2f s beside a stopped holder\n", alone,
              beside);
  std::fflush(stdout);
  EXPECT_LT(beside, 2 * alone + 5);
  expect_not_killed(status, "the stopped run, continued");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(tarno_test::read_file(first).size(), tarno_test::read_file(source).size()) << "the stopped run's file";
}

}  // namespace
