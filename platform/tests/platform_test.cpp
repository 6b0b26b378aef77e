#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;
namespace fs = std::filesystem;

mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Runs replace_file in a child under a file-size limit of 0, so every write of new bytes fails.
int replace_under_zero_size_limit(const std::string& path, const bytes& data) {
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {0, 0};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(platform::replace_file(path, data));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ReplaceFile, ReplacesContentAndKeepsPermissionBits) {
  tarno_test::temp_dir td;
  for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755), mode_t(0444)}) {
    std::string p = td.file("img.png");
    ASSERT_TRUE(tarno_test::write_file(p, tarno_test::text_bytes(500)));
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    bytes fresh = tarno_test::random_bytes(300, 7);
    EXPECT_EQ(platform::replace_file(p, fresh), 0);
    EXPECT_EQ(tarno_test::read_file(p), fresh);
    EXPECT_EQ(mode_of(p), mode);
    EXPECT_EQ(entries_in(td.path), 1u) << "temporary file left behind";
    fs::remove(p);
  }
}

TEST(ReplaceFile, FailedWriteLeavesSourceByteIdentical) {
  tarno_test::temp_dir td;
  std::string p = td.file("photo.jpg");
  bytes original = tarno_test::random_bytes(4096, 1);
  ASSERT_TRUE(tarno_test::write_file(p, original));
  EXPECT_EQ(replace_under_zero_size_limit(p, tarno_test::random_bytes(100, 2)), 1);
  EXPECT_EQ(tarno_test::read_file(p), original);
  EXPECT_EQ(entries_in(td.path), 1u) << "temporary file left behind";
}

TEST(ReplaceFile, ReplacesSymlinkTargetAndKeepsLink) {
  tarno_test::temp_dir td;
  fs::create_directory(td.file("real"));
  std::string target = td.file("real/a.png"), link = td.file("link.png");
  ASSERT_TRUE(tarno_test::write_file(target, tarno_test::text_bytes(200)));
  fs::create_symlink("real/a.png", link);
  bytes fresh = tarno_test::random_bytes(50, 3);
  EXPECT_EQ(platform::replace_file(link, fresh), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tarno_test::read_file(target), fresh);
  EXPECT_EQ(entries_in(td.path), 2u);
  EXPECT_EQ(entries_in(td.file("real")), 1u);
}

TEST(ReplaceFile, RefusesWhatIsNotAFile) {
  tarno_test::temp_dir td;
  fs::create_directory(td.file("dir.png"));
  fs::create_symlink("nowhere.png", td.file("dangling.png"));
  bytes data = tarno_test::text_bytes(10);
  EXPECT_EQ(platform::replace_file(td.file("dir.png"), data), 1);
  EXPECT_EQ(platform::replace_file(td.file("dangling.png"), data), 1);
  EXPECT_EQ(platform::replace_file(td.file("no/such/folder.png"), data), 1);
  EXPECT_TRUE(fs::is_directory(td.file("dir.png")));
  EXPECT_FALSE(fs::exists(td.file("nowhere.png")));
  EXPECT_EQ(entries_in(td.path), 2u);
}

TEST(ReplaceFile, FromFinishedFile) {
  tarno_test::temp_dir td;
  std::string p = td.file("x.png"), src = td.file("new.bin");
  ASSERT_TRUE(tarno_test::write_file(p, tarno_test::text_bytes(100)));
  bytes fresh = tarno_test::random_bytes(64, 9);
  ASSERT_TRUE(tarno_test::write_file(src, fresh));
  EXPECT_EQ(platform::replace_file_from(p, src), 0);
  EXPECT_EQ(tarno_test::read_file(p), fresh);
  EXPECT_EQ(platform::replace_file_from(p, td.file("missing.bin")), 1);
  EXPECT_EQ(tarno_test::read_file(p), fresh);
}

TEST(FileFacts, SizeExistenceAndWriteAccess) {
  tarno_test::temp_dir td;
  std::string f = td.file("f.png"), ro = td.file("ro.png"), d = td.file("d.png"), fifo = td.file("p.png");
  ASSERT_TRUE(tarno_test::write_file(f, tarno_test::text_bytes(123)));
  ASSERT_TRUE(tarno_test::write_file(ro, tarno_test::text_bytes(10)));
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  fs::create_directory(d);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  EXPECT_EQ(platform::file_size(f), 123);
  EXPECT_EQ(platform::file_size(d), -1);
  EXPECT_EQ(platform::file_size(fifo), -1);
  EXPECT_EQ(platform::file_size(td.file("missing")), -1);
  EXPECT_TRUE(platform::file_exists(d));
  EXPECT_FALSE(platform::file_exists(td.file("missing")));
  EXPECT_TRUE(platform::is_regular_file(f));
  EXPECT_FALSE(platform::is_regular_file(fifo));

  EXPECT_TRUE(platform::file_writable(f));
  EXPECT_FALSE(platform::file_writable(ro)) << "read-only must hold for root too";
  EXPECT_FALSE(platform::file_writable(td.file("missing")));
}

TEST(FileFacts, ReadWholeFileRefusesNonRegularWithoutBlocking) {
  tarno_test::temp_dir td;
  std::string f = td.file("f.png"), fifo = td.file("p.png");
  bytes content = tarno_test::random_bytes(1000, 4);
  ASSERT_TRUE(tarno_test::write_file(f, content));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  bytes out;
  EXPECT_TRUE(platform::read_whole_file(f, out));
  EXPECT_EQ(out, content);
  EXPECT_FALSE(platform::read_whole_file(fifo, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(platform::read_whole_file(td.path, out));
  EXPECT_FALSE(platform::read_whole_file(td.file("missing"), out));
}

TEST(FileFacts, RestoreMtimeKeepsNanosecondsAndSetsAccessToNow) {
  tarno_test::temp_dir td;
  std::string f = td.file("t.jpg");
  ASSERT_TRUE(tarno_test::write_file(f, tarno_test::text_bytes(50)));
  platform::file_time old = {1000000000, 123456789};
  ASSERT_TRUE(platform::restore_mtime(f, old));
  platform::file_time got{};
  ASSERT_TRUE(platform::file_mtime(f, &got));
  EXPECT_EQ(got.sec, old.sec);
  EXPECT_EQ(got.nsec, old.nsec);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_GE(int64_t(st.st_atim.tv_sec), int64_t(time(nullptr)) - 60);
  EXPECT_FALSE(platform::file_mtime(td.file("missing"), &got));
  EXPECT_FALSE(platform::restore_mtime(td.file("missing"), old));
}

// Sets or clears an environment variable for one test and puts the old value back.
struct env_guard {
  std::string name, old;
  bool had;
  env_guard(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~env_guard() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(AppDataDir, FallbacksAndCreation) {
  tarno_test::temp_dir td;
  {
    env_guard a("LOCALAPPDATA", (td.path + "/local/deep").c_str()), b("XDG_CACHE_HOME", td.path.c_str());
    EXPECT_EQ(platform::app_data_dir(), td.path + "/local/deep");
    EXPECT_TRUE(fs::is_directory(td.path + "/local/deep"));
  }
  {
    env_guard a("LOCALAPPDATA", ""), b("XDG_CACHE_HOME", (td.path + "/xdg").c_str());
    EXPECT_EQ(platform::app_data_dir(), td.path + "/xdg/tarno");
    EXPECT_TRUE(fs::is_directory(td.path + "/xdg/tarno"));
  }
  {
    env_guard a("LOCALAPPDATA", nullptr), b("XDG_CACHE_HOME", ""), c("HOME", (td.path + "/home").c_str());
    EXPECT_EQ(platform::app_data_dir(), td.path + "/home/.cache/tarno");
    EXPECT_TRUE(fs::is_directory(td.path + "/home/.cache/tarno"));
  }
  {
    ASSERT_TRUE(tarno_test::write_file(td.file("plain"), tarno_test::text_bytes(5)));
    env_guard a("LOCALAPPDATA", td.file("plain").c_str());
    EXPECT_EQ(platform::app_data_dir(), "") << "a file in the way gives no folder";
  }
}

TEST(TempFile, UniqueEmptyFilesInTheGivenFolder) {
  tarno_test::temp_dir td;
  std::string a = platform::make_temp_file(td.path), b = platform::make_temp_file(td.path, "strip");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(td.path + "/", 0), 0u);
  EXPECT_EQ(platform::file_size(a), 0);
  EXPECT_NE(b.find("strip-"), std::string::npos);
  platform::remove_file(a);
  platform::remove_file(b);
  platform::remove_file(b);  // already gone: silent
  EXPECT_EQ(entries_in(td.path), 0u);
  EXPECT_EQ(platform::make_temp_file(td.file("missing")), "");
}

TEST(Priority, BackgroundLowersCpuAndIoPriority) {
  pid_t pid = fork();
  if (pid == 0) {
    platform::lower_process_priority();
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 19 || errno != 0) _exit(1);
    // ioprio_get(IOPRIO_WHO_PROCESS, self): class in the bits above 13; 3 is idle.
    long io = syscall(SYS_ioprio_get, 1, 0);
    _exit(io >= 0 && (io >> 13) == 3 ? 0 : 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(InitProcess, FillsClosedStandardDescriptorsAndSurvivesFileSizeLimit) {
  pid_t pid = fork();
  if (pid == 0) {
    ::close(1);
    ::close(2);
    platform::init_process();
    if (fcntl(1, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0) _exit(1);
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd <= 2) _exit(2);
    // A write past the limit now fails instead of ending the process.
    struct rlimit lim = {0, 0};
    setrlimit(RLIMIT_FSIZE, &lim);
    char tmpl[] = "/tmp/tarno-init-XXXXXX";
    int t = mkstemp(tmpl);
    if (t < 0) _exit(3);
    unlink(tmpl);
    _exit(write(t, "x", 1) < 0 && errno == EFBIG ? 0 : 4);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Processors, CountIsPositive) { EXPECT_GE(platform::processor_count(), 1u); }

}  // namespace
