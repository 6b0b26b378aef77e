// Real runs inside a memory-limited child of this process's own control group: the run's budget is
// half that limit, however much memory the machine has; and large images under a limit of a few
// hundred MiB, where no run may be killed. Needs root and a memory controller this process's cgroup
// may have children under; skipped with a message otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The tarno executable over `args`, inside the cgroup: its wait status.
int run_in_cgroup(const std::string& cgroup, const std::vector<std::string>& args, const std::string& app_dir) {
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
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Large images under a limit of a few hundred MiB, as services and containers run tools: files that
// each fit must not overflow the limit together, and a file that cannot fit must not be started.
// No run is killed; every file is done or left byte-identical; a file that fits alone is done.
TEST(CgroupBudget, LargeImagesUnderALimitAreDoneOrLeftAloneNeverKilled) {
  TARNO_NEEDS_CORPUS();
  constexpr uint64_t kLimit = uint64_t(288) << 20;
  std::string limit_file, why;
  child_cgroup cg;
  if (!make_limited_cgroup(kLimit, &cg, &limit_file, &why)) GTEST_SKIP() << why;

  // A 4000x3000 photograph scaled up from the corpus, as an RGB PNG and as JPEGs; a grey PNG.
  tarno_test::temp_dir td;
  const std::string source = td.file("source");
  ASSERT_TRUE(fs::create_directory(source));
  const std::string script = td.file("make.py");
  ASSERT_TRUE(write_text(script,
                         "import sys\n"
                         "from PIL import Image, ImageOps\n"
                         "photo = Image.open(sys.argv[1]).convert('RGB').resize((4000, 3000), Image.BICUBIC)\n"
                         "out = sys.argv[2]\n"
                         "photo.save(out + '/photo.png')\n"
                         "ImageOps.mirror(photo).convert('L').save(out + '/grey.png')\n"
                         "for i in range(4):\n"
                         "    im = ImageOps.flip(photo) if i % 2 else photo\n"
                         "    im.save(out + '/photo%d.jpg' % i, quality=88 + i, subsampling=0 if i < 2 else 2)\n"));
  const std::string make = std::string(tarno_test::system_python()) + " '" + script + "' '" +
                           tarno_test::corpus_dir("jpeg/large_photo_2268x1512_444.jpg") + "' '" + source + "'";
  std::string err;
  ASSERT_EQ(tarno_test::run_command(make, nullptr, &err), 0) << err;

  struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> files;  // none: the whole folder
  } runs[] = {
      {"one large PNG, default mode", {}, {"photo.png"}},
      {"one large PNG, lossless", {"-lossless"}, {"photo.png"}},
      {"a folder of JPEGs and PNGs, quick PNG search", {"-png-s0"}, {}},
  };
  int n = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    const std::string dir = td.file("run" + std::to_string(n++));
    fs::copy(source, dir);
    std::vector<std::string> args = r.options;
    if (r.files.empty()) args.push_back(dir);
    for (const std::string& f : r.files) args.push_back(dir + "/" + f);
    const int status = run_in_cgroup(cg.path, args, td.file("app"));
    ASSERT_NE(status, -1);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 90) << "could not join the child cgroup";
    // A file that fails exits as any failure does: 1, or 2 when it was the run's only file.
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 1 || (code == 2 && r.files.size() == 1)) << code;

    // Each file is done (it decodes to the source's size) or left byte-identical.
    for (const std::string& file : tarno_test::list_files(source)) {
      const std::string name = fs::path(file).filename().string();
      const tarno_test::bytes before = tarno_test::read_file(file), after = tarno_test::read_file(dir + "/" + name);
      const bool given = r.files.empty() || std::find(r.files.begin(), r.files.end(), name) != r.files.end();
      if (!given || after == before) {
        EXPECT_EQ(after, before) << name;
        // A JPEG needs far less than the limit alone: it is done whenever it is given.
        if (given) {
          EXPECT_EQ(name.find(".jpg"), std::string::npos) << name << " fits alone, yet was not done";
        }
        continue;
      }
      EXPECT_LT(after.size(), before.size()) << name;
      std::string out;
      const std::string check = std::string(tarno_test::system_python()) +
                                " -c \"import sys; from PIL import Image; a = Image.open(sys.argv[1]); b = Image.open(sys.argv[2]); "
                                "b.load(); sys.exit(0 if a.size == b.size else 1)\" '" +
                                file + "' '" + dir + "/" + name + "'";
      EXPECT_EQ(tarno_test::run_command(check, &out, &err), 0) << name << ": " << err;
    }
  }
}

}  // namespace
