// One real run inside a memory-limited child of this process's own control group: the run's
// budget is half that limit, however much memory the machine has. Needs root and a memory
// controller this process's cgroup may have children under; skipped with a message otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  if (!v1.empty() && have_v1) {
    *folder = v1 + v1_path;
    *limit_file = "memory.limit_in_bytes";
  } else if (!v2.empty() && have_v2) {
    *folder = v2 + v2_path;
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

TEST(CgroupBudget, ARunInALimitedChildCgroupTakesHalfItsLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a child cgroup";
  std::string folder, limit_file, why;
  if (!own_memory_cgroup(&folder, &limit_file, &why)) GTEST_SKIP() << why;
  child_cgroup cg;
  const std::string path = folder + "/tarno-test-" + std::to_string(getpid());
  if (::mkdir(path.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a child cgroup: " << std::strerror(errno);
  cg.path = path;
  constexpr uint64_t kLimit = uint64_t(512) << 20;
  ASSERT_TRUE(write_text(path + "/" + limit_file, std::to_string(kLimit)));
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

}  // namespace
