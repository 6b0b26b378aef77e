#include "platform/platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/platform_testing.h"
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

// Opens the file `path` names as a source and rewrites it with `data`: 0, 1 when the rewrite
// fails, 2 when it cannot be opened.
int replace_path(const std::string& path, const bytes& data) {
  platform::source_file src;
  if (platform::testing::open_source(path, &src) != platform::source_open::opened) return 2;
  return platform::replace_source(&src, data);
}

// Runs a rewrite in a child under a file-size limit of 0, so every write of new bytes fails.
int replace_under_zero_size_limit(const std::string& path, const bytes& data) {
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {0, 0};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(replace_path(path, data));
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
    EXPECT_EQ(replace_path(p, fresh), 0);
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
  EXPECT_EQ(replace_path(link, fresh), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tarno_test::read_file(target), fresh);
  EXPECT_EQ(entries_in(td.path), 2u);
  EXPECT_EQ(entries_in(td.file("real")), 1u);
}

// The exit status of `body` run in a child process, or -1 when it did not exit.
template <typename Body>
int in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Ids no account of the machine uses.
constexpr uid_t kOwner = 61001, kRunner = 61002;
constexpr gid_t kShared = 61001, kRunnersGroup = 61002, kOthersGroup = 61003;

// As kRunner (primary group kRunnersGroup, member of kShared), opens and rewrites `path`.
int replace_as_runner(const std::string& path, const bytes& data) {
  return in_child([&] {
    const gid_t groups[] = {kShared};
    if (setgroups(1, groups) != 0 || setgid(kRunnersGroup) != 0 || setuid(kRunner) != 0) return 99;
    return replace_path(path, data);
  });
}

// A rewrite by a user who may write a file but not give it away would hand the picture to that
// user and their group: it fails instead, the source byte-identical and still the owner's.
TEST(ReplaceFile, KeepsOwnerAndGroupOrFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the rewrite as other users";
  tarno_test::temp_dir td;
  ASSERT_EQ(chmod(td.path.c_str(), 0711), 0);
  struct {
    const char* what;
    uid_t folder_owner;
    gid_t folder_group;
    mode_t folder_mode;
    uid_t file_owner;
    gid_t file_group;
    mode_t file_mode;
    bool rewritten;
  } rows[] = {
      // Another member's rw-rw---- file in a folder the group may write.
      {"another user's file", 0, kShared, 0770, kOwner, kShared, 0660, false},
      // The runner's own file of a group the runner is not in.
      {"a group the runner is not in", kRunner, kRunnersGroup, 0755, kRunner, kOthersGroup, 0640, false},
      {"the runner's own file", kRunner, kRunnersGroup, 0755, kRunner, kRunnersGroup, 0640, true},
      {"the runner's file in its shared group", 0, kShared, 0770, kRunner, kShared, 0660, true},
      // A set-group-id folder gives the new file the source's group already: nothing to change.
      {"a group the folder gives", kRunner, kOthersGroup, 02755, kRunner, kOthersGroup, 0640, true},
  };
  const bytes original = tarno_test::text_bytes(300), fresh = tarno_test::random_bytes(100, 8);
  int n = 0;
  for (const auto& r : rows) {
    const std::string dir = td.file("d") + std::to_string(n++), p = dir + "/a.png";
    fs::create_directory(dir);
    ASSERT_EQ(chown(dir.c_str(), r.folder_owner, r.folder_group), 0);
    ASSERT_EQ(chmod(dir.c_str(), r.folder_mode), 0);
    ASSERT_TRUE(tarno_test::write_file(p, original));
    ASSERT_EQ(chown(p.c_str(), r.file_owner, r.file_group), 0);
    ASSERT_EQ(chmod(p.c_str(), r.file_mode), 0);
    EXPECT_EQ(replace_as_runner(p, fresh), r.rewritten ? 0 : 1) << r.what;
    EXPECT_EQ(tarno_test::read_file(p), r.rewritten ? fresh : original) << r.what;
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.file_owner) << r.what;
    EXPECT_EQ(st.st_gid, r.file_group) << r.what;
    EXPECT_EQ(st.st_mode & 07777, r.file_mode) << r.what;
    EXPECT_EQ(entries_in(dir), 1u) << r.what << ": temporary file left behind";
  }
}

// A POSIX ACL in the form the kernel keeps in system.posix_acl_access: version 2, then entries of
// tag, permissions and id (little-endian). getfacl prints exactly these entries.
bytes acl_value(std::initializer_list<std::array<uint32_t, 3>> entries) {
  bytes v = {2, 0, 0, 0};
  for (const auto& e : entries)
    for (auto [x, n] : {std::pair{e[0], 2}, std::pair{e[1], 2}, std::pair{e[2], 4}})
      for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
  return v;
}
constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20, kNoId = 0xFFFFFFFF;

// The attribute's value, or "absent".
std::string xattr_of(const std::string& path, const char* name) {
  char buf[512];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("absent") : std::string(buf, size_t(n));
}

bool set_xattr(const std::string& path, const char* name, const bytes& v) {
  return setxattr(path.c_str(), name, v.data(), v.size(), 0) == 0;
}

// A rewrite keeps the source's extended attributes and ACL, and gives no one access the source
// did not: not the owning group through the ACL's mask, not a user of the folder's default ACL.
TEST(ReplaceFile, KeepsAttributesAndAclAndNeverWidensAccess) {
  tarno_test::temp_dir td;
  const std::string p = td.file("a.png");
  ASSERT_TRUE(tarno_test::write_file(p, tarno_test::text_bytes(500)));
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  // Another user may read and write; the owning group only read; the mask rw-.
  const bytes acl = acl_value(
      {{kUserObj, 6, kNoId}, {kUser, 6, 12345}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
  if (!set_xattr(p, "user.origin", {'c', 'a', 'm'}) || !set_xattr(p, "system.posix_acl_access", acl))
    GTEST_SKIP() << "the scratch folder's file system takes no user attribute or ACL: " << strerror(errno);
  const std::string acl_before = xattr_of(p, "system.posix_acl_access");
  const mode_t mode_before = mode_of(p);
  ASSERT_EQ(mode_before, mode_t(0660)) << "the group bits are the mask";

  const bytes fresh = tarno_test::random_bytes(300, 5);
  ASSERT_EQ(replace_path(p, fresh), 0);
  EXPECT_EQ(tarno_test::read_file(p), fresh);
  EXPECT_EQ(xattr_of(p, "system.posix_acl_access"), acl_before);
  EXPECT_EQ(xattr_of(p, "user.origin"), "cam");
  EXPECT_EQ(mode_of(p), mode_before);

  // A file without an ACL in a folder whose default ACL names another user: the new file, made in
  // that folder, must not keep what it inherited.
  fs::create_directory(td.file("shared"));
  const std::string q = td.file("shared/b.png");
  ASSERT_TRUE(tarno_test::write_file(q, tarno_test::text_bytes(500)));
  ASSERT_EQ(chmod(q.c_str(), 0640), 0);
  ASSERT_TRUE(set_xattr(td.file("shared"), "system.posix_acl_default", acl));
  ASSERT_EQ(replace_path(q, fresh), 0);
  EXPECT_EQ(xattr_of(q, "system.posix_acl_access"), "absent");
  EXPECT_EQ(mode_of(q), mode_t(0640));
  EXPECT_EQ(entries_in(td.file("shared")), 1u);
}

// Files tarno makes for itself are written whole and renamed over their name: a link there is
// replaced, never followed, and a failed write leaves the old file and nothing else.
TEST(ReplaceOwnFile, ReplacesLinksAndLeavesNothingOnFailure) {
  tarno_test::temp_dir td;
  const bytes users = tarno_test::text_bytes(100), fresh = tarno_test::random_bytes(5000, 4);
  ASSERT_TRUE(tarno_test::write_file(td.file("users.png"), users));
  fs::create_directory(td.file("app"));
  fs::create_symlink("../users.png", td.file("app/view.png"));
  const platform::file_identity none{};
  EXPECT_EQ(platform::replace_own_file(td.file("app/view.png"), fresh, none), 0);
  EXPECT_FALSE(fs::is_symlink(td.file("app/view.png")));
  EXPECT_EQ(tarno_test::read_file(td.file("app/view.png")), fresh);
  EXPECT_EQ(tarno_test::read_file(td.file("users.png")), users);

  const std::string path = td.file("app/view.png");
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(platform::replace_own_file(path, tarno_test::random_bytes(8192, 6), none));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  EXPECT_EQ(tarno_test::read_file(path), fresh);
  EXPECT_EQ(entries_in(td.file("app")), 1u) << "a partial file was left behind";
}

// A file made from a source is never written over that source (the source is itself a preview
// file: by its name, a hard link or a link to it), and is never more readable than the umask and
// the source allow.
TEST(ReplaceOwnFile, NeverOverItsSourceNorMoreReadable) {
  tarno_test::temp_dir td;
  const bytes source_bytes = tarno_test::text_bytes(400), fresh = tarno_test::random_bytes(300, 2);
  const std::string src = td.file("src.png");
  ASSERT_TRUE(tarno_test::write_file(src, source_bytes));
  // The identity of the source as a road has it once the file is opened.
  auto identity_of = [](const std::string& path) {
    platform::source_file opened;
    EXPECT_EQ(platform::testing::open_source(path, &opened), platform::source_open::opened) << path;
    return opened.identity;
  };
  platform::file_identity id = identity_of(src);
  ASSERT_EQ(link(src.c_str(), td.file("hard.png").c_str()), 0);
  fs::create_symlink("src.png", td.file("soft.png"));
  for (const char* name : {"src.png", "hard.png", "soft.png"}) {
    EXPECT_EQ(platform::replace_own_file(td.file(name), fresh, id), 1) << name;
    EXPECT_EQ(tarno_test::read_file(src), source_bytes) << name;
  }
  EXPECT_TRUE(fs::is_symlink(td.file("soft.png")));
  EXPECT_EQ(entries_in(td.path), 3u) << "temporary file left behind";

  struct {
    mode_t umask_bits, source_mode, made;
  } rows[] = {{022, 0644, 0644}, {022, 0666, 0644}, {077, 0644, 0600}, {022, 0600, 0600},
              {002, 0664, 0664}, {002, 0640, 0640}, {027, 0755, 0640}, {0, 0604, 0604}};
  for (const auto& r : rows) {
    ASSERT_EQ(chmod(src.c_str(), r.source_mode), 0);
    id = identity_of(src);
    const std::string view = td.file("view.png");
    // The umask is read once, at start: a child of its own for each.
    const int rc = in_child([&] {
      umask(r.umask_bits);
      platform::init_process();
      return platform::replace_own_file(view, fresh, id);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mode_of(view), r.made) << std::oct << "umask " << r.umask_bits << ", source " << r.source_mode;
    fs::remove(view);
  }
  // Nothing here ran init_process: /proc told the umask. Without a source only it limits the file.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(platform::process_umask(), unsigned(mask));
  EXPECT_EQ(platform::replace_own_file(td.file("view.png"), fresh, platform::file_identity{}), 0);
  EXPECT_EQ(mode_of(td.file("view.png")), 0666 & ~mask);
}

// A user's change between the read and the rewrite: the rewrite is dropped and the path left as
// the user made it. Each row changes the file in the hook a rewrite calls just before its check.
std::string hook_file, hook_path;
void (*hook_change)(const std::string&) = nullptr;
void run_change(int, const std::string&) {
  if (hook_change) hook_change(hook_path);
}

TEST(ReplaceFile, OnlyWhileThePathStillNamesTheFileThatWasRead) {
  tarno_test::temp_dir td;
  const bytes original = tarno_test::text_bytes(300), fresh = tarno_test::random_bytes(100, 4),
              users = tarno_test::random_bytes(300, 5);
  struct {
    const char* what;
    void (*change)(const std::string&);
    bool through_link;
  } rows[] = {
      {"unchanged", nullptr, false},
      {"unchanged, through a link", nullptr, true},
      {"same size written in place",
       [](const std::string& p) {
         usleep(20000);  // file times tick coarsely: let the write land on a later one
         int fd = open(p.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "X", 1, 7), 1);
         close(fd);
       },
       false},
      {"renamed over",
       [](const std::string& p) {
         ASSERT_TRUE(tarno_test::write_file(p + ".new", tarno_test::random_bytes(300, 5)));
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      {"link's target renamed over",
       [](const std::string&) {
         ASSERT_TRUE(tarno_test::write_file(hook_file + ".new", tarno_test::random_bytes(300, 5)));
         ASSERT_EQ(rename((hook_file + ".new").c_str(), hook_file.c_str()), 0);
       },
       true},
      {"link pointed elsewhere",
       [](const std::string& p) {
         ASSERT_TRUE(tarno_test::write_file(p + ".other", tarno_test::random_bytes(300, 5)));
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(symlink("link.png.other", p.c_str()), 0);
       },
       true},
      {"deleted", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false},
      {"change time only",
       [](const std::string& p) {
         usleep(20000);
         ASSERT_EQ(chmod(p.c_str(), 0640), 0);
       },
       false},
  };
  for (const auto& r : rows) {
    const std::string what = r.what;
    fs::remove_all(td.path);
    fs::create_directories(td.path);
    hook_file = td.file("a.png");
    ASSERT_TRUE(tarno_test::write_file(hook_file, original));
    hook_path = hook_file;
    if (r.through_link) {
      hook_path = td.file("link.png");
      fs::create_symlink("a.png", hook_path);
    }
    platform::source_file src;
    ASSERT_EQ(platform::testing::open_source(hook_path, &src), platform::source_open::opened);
    hook_change = r.change;
    platform::testing::set_before_replace_hook(run_change);
    const int rc = platform::replace_source(&src, fresh);
    platform::testing::set_before_replace_hook(nullptr);
    if (!r.change) {
      EXPECT_EQ(rc, 0) << what;
      EXPECT_EQ(tarno_test::read_file(hook_file), fresh) << what;
      // The record now holds the new file: it is read as that file, and a second rewrite in the
      // same run goes ahead.
      bytes now;
      EXPECT_TRUE(platform::read_source(src, now) && now == fresh) << what;
      EXPECT_EQ(platform::replace_source(&src, original), 0) << what;
      EXPECT_EQ(tarno_test::read_file(hook_file), original) << what;
      EXPECT_TRUE(fs::is_symlink(td.file("link.png")) == r.through_link) << what << ": the link stays";
    } else {
      EXPECT_EQ(rc, 1) << what;
      const bytes now = tarno_test::read_file(hook_file);
      EXPECT_NE(now, fresh) << what;
      if (what == "deleted") {
        EXPECT_FALSE(fs::exists(hook_file)) << "a deleted file came back";
      } else if (what == "renamed over" || what == "link's target renamed over") {
        EXPECT_EQ(now, users) << what;
      } else if (what == "link pointed elsewhere") {
        EXPECT_EQ(now, original) << what;
        EXPECT_EQ(tarno_test::read_file(hook_path + ".other"), users) << what;
      }
    }
    const size_t left = r.through_link ? (what == "link pointed elsewhere" ? 3 : 2) : what == "deleted" ? 0 : 1;
    EXPECT_EQ(entries_in(td.path), left) << what << ": temporary file left behind";
  }
}

// A tidy-up takes only names of the shape tarno makes: a fixed tag and 16 lowercase hexadecimal
// digits. A user's file that merely looks like one, and the shorter names of earlier versions,
// are not ours.
TEST(StaleTemp, NamePatternsAreExactlyOurOwn) {
  struct {
    const char* name;
    bool beside_images, in_app_data;
  } rows[] = {
      {".tarno-tmp-0123456789abcdef", true, true},
      {".tarno-tmp-ffffffffffffffff", true, true},
      {".tarno-apng-00000000deadbeef", false, true},
      {".tarno-backup", false, false},
      {".tarno-abcdef", false, false},  // an earlier version's
      {"apng-abcdef", false, false},
      {"tarno-turn-Zz9Zz9", false, false},
      {".tarno-tmp-0123456789ABCDEF", false, false},
      {".tarno-tmp-0123456789abcde", false, false},
      {".tarno-tmp-0123456789abcdef0", false, false},
      {".tarno-tmp-0123456789abcdeg", false, false},
      {".tarno-tmp-0123456789abcdef.png", false, false},
      {"x.tarno-tmp-0123456789abcdef", false, false},
      {".tarno-TMP-0123456789abcdef", false, false},
      {".tarno-tmp-", false, false},
      {"temp-view.png", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform::is_replace_temp_name(r.name), r.beside_images) << r.name;
    EXPECT_EQ(platform::is_app_data_temp_name(r.name), r.in_app_data) << r.name;
  }
  // The names tarno makes have that shape.
  tarno_test::temp_dir td;
  const int dir = open(td.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const char* stem : {"tmp", "apng"}) {
    std::string made, again;
    const int a = platform::make_temp_at(dir, stem, &made), b = platform::make_temp_at(dir, stem, &again);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_NE(made, again);
    EXPECT_TRUE(platform::is_app_data_temp_name(made)) << made;
    EXPECT_EQ(platform::is_replace_temp_name(made), std::string(stem) == "tmp") << made;
  }
  close(dir);
}

TEST(StaleTemp, OnlyOldRegularFilesOfThisUser) {
  tarno_test::temp_dir td;
  const time_t now = time(nullptr);
  auto aged = [&](const std::string& p, time_t age) {
    struct timespec t[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::string old_file = td.file(".tarno-old123"), fresh = td.file(".tarno-new123"),
                    day = td.file(".tarno-day123"), link = td.file(".tarno-lnk123"), dir = td.file(".tarno-dir123");
  for (const std::string& f : {old_file, fresh, day})
    ASSERT_TRUE(tarno_test::write_file(f, tarno_test::text_bytes(10)));
  fs::create_directory(dir);
  fs::create_symlink(".tarno-day123", link);
  aged(old_file, 86400 + 120);
  aged(day, 86400 - 120);
  aged(dir, 3 * 86400);
  aged(link, 3 * 86400);
  // Looked at and removed through the folder's descriptor, as a walk and the tidy-up do.
  const int folder = open(td.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto remove_stale = [&](const std::string& f, platform::stale_owner owner = platform::stale_owner::me) {
    return platform::remove_if_stale_temp_at(folder, fs::path(f).filename().string(), owner);
  };
  EXPECT_TRUE(remove_stale(old_file));
  EXPECT_FALSE(fs::exists(old_file));
  for (const std::string& f : {fresh, day, link, dir}) {
    EXPECT_FALSE(remove_stale(f)) << f;
    EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
  }
  // Beside the images anyone's goes, never through a link.
  for (const std::string& f : {fresh, day, link, dir}) {
    EXPECT_FALSE(remove_stale(f, platform::stale_owner::anyone)) << f;
    EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
  }
  if (geteuid() == 0) {
    // Root's rewrite gave it another user before the rename: in the application-data folder it
    // is not ours to remove, beside the images it goes.
    const std::string theirs = td.file(".tarno-oth123");
    ASSERT_TRUE(tarno_test::write_file(theirs, tarno_test::text_bytes(10)));
    ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
    aged(theirs, 3 * 86400);
    EXPECT_FALSE(remove_stale(theirs));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(remove_stale(theirs, platform::stale_owner::anyone));
    EXPECT_FALSE(fs::exists(theirs));
  }
  close(folder);
}

// What a road learns of its file through the record: its size, and write access as the user
// meant it, also for root.
TEST(SourceFile, SizeAndWriteAccess) {
  tarno_test::temp_dir td;
  std::string f = td.file("f.png"), ro = td.file("ro.png");
  ASSERT_TRUE(tarno_test::write_file(f, tarno_test::text_bytes(123)));
  ASSERT_TRUE(tarno_test::write_file(ro, tarno_test::text_bytes(10)));
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  platform::source_file file, read_only, unopened;
  ASSERT_EQ(platform::testing::open_source(f, &file), platform::source_open::opened);
  ASSERT_EQ(platform::testing::open_source(ro, &read_only), platform::source_open::opened);

  EXPECT_EQ(platform::source_size(file), 123);
  EXPECT_EQ(platform::source_size(unopened), -1);
  EXPECT_TRUE(platform::source_writable(file));
  EXPECT_FALSE(platform::source_writable(read_only)) << "read-only must hold for root too";
  EXPECT_FALSE(platform::source_writable(unopened));
}

// A source is opened once, only when it is a regular file (a FIFO is never opened, so never
// waited on), links followed one step at a time; a link that leads to no file is no file.
TEST(SourceFile, OpensOnlyRegularFilesWithoutWaiting) {
  tarno_test::temp_dir td;
  ASSERT_TRUE(tarno_test::write_file(td.file("f.png"), tarno_test::text_bytes(100)));
  ASSERT_EQ(mkfifo(td.file("p.png").c_str(), 0644), 0);
  fs::create_directories(td.file("d.png"));
  fs::create_directories(td.file("sub"));
  fs::create_symlink("f.png", td.file("link.png"));
  fs::create_symlink("../link.png", td.file("sub/chain.png"));
  fs::create_symlink("p.png", td.file("to_fifo.png"));
  fs::create_symlink("/dev/null", td.file("to_device.png"));
  fs::create_symlink("d.png", td.file("to_folder.png"));
  fs::create_symlink("..", td.file("to_parent.png"));
  fs::create_symlink("gone.png", td.file("dangling.png"));
  fs::create_symlink("loop.png", td.file("loop.png"));
  using platform::source_open;
  const struct {
    const char* name;
    source_open expected;
    bool via_link;
  } rows[] = {
      {"f.png", source_open::opened, false},      {"link.png", source_open::opened, true},
      {"sub/chain.png", source_open::opened, true}, {"p.png", source_open::not_a_file, false},
      {"to_fifo.png", source_open::not_a_file, true}, {"to_device.png", source_open::not_a_file, true},
      {"d.png", source_open::not_a_file, false},  {"to_folder.png", source_open::not_a_file, true},
      {"to_parent.png", source_open::not_a_file, true}, {"dangling.png", source_open::missing, true},
      {"loop.png", source_open::missing, true},   {"missing.png", source_open::missing, false},
  };
  const int dir = open(td.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const auto& r : rows) {
    platform::source_file src;
    EXPECT_EQ(platform::testing::open_source(td.file(r.name), &src), r.expected) << r.name;
    // A walk's look at the name: whatever it leads to stands for it, a link to nothing is nothing.
    const std::string folder = fs::path(r.name).parent_path().string(), leaf = fs::path(r.name).filename().string();
    const int in = folder.empty() ? dir : open(td.file(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    uint64_t dev = 0, ino = 0;
    EXPECT_EQ(platform::look_up_at(in, leaf, platform::links::owners_only, &dev, &ino),
              r.expected == source_open::missing ? platform::link_lookup::nowhere : platform::link_lookup::followed)
        << r.name;
    if (in != dir) close(in);
    if (r.expected != source_open::opened) continue;
    EXPECT_EQ(src.via_link, r.via_link) << r.name;
    EXPECT_EQ(src.leaf, "f.png") << r.name;
    bytes got;
    EXPECT_TRUE(platform::read_source(src, got)) << r.name;
    EXPECT_EQ(got, tarno_test::text_bytes(100)) << r.name;
  }
  close(dir);
}

// Run as root: a link met in a walk is followed only where its owner owns what it leads to, or is
// root; the rule holds for every link on the way. The walk's look and the open judge alike.
TEST(SourceFile, LinksOfOtherOwnersAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links other owners";
  const uid_t other = 65534;  // nobody
  tarno_test::temp_dir td;
  ASSERT_TRUE(tarno_test::write_file(td.file("roots.png"), tarno_test::text_bytes(100)));
  ASSERT_TRUE(tarno_test::write_file(td.file("theirs.png"), tarno_test::text_bytes(100)));
  ASSERT_EQ(chown(td.file("theirs.png").c_str(), other, other), 0);
  auto link = [&](const char* target, const char* name, uid_t owner) {
    fs::create_symlink(target, td.file(name));
    ASSERT_EQ(lchown(td.file(name).c_str(), owner, owner), 0);
  };
  link("roots.png", "their_link_to_roots.png", other);
  link("theirs.png", "their_link_to_theirs.png", other);
  link("theirs.png", "root_link_to_theirs.png", 0);
  link("their_link_to_roots.png", "root_link_to_their_link.png", 0);
  link("root_link_to_theirs.png", "their_link_to_root_link.png", other);
  // The first link and the file have one owner, the link between them another.
  constexpr uid_t kFirst = 61002, kBetween = 61001;
  ASSERT_TRUE(tarno_test::write_file(td.file("t.png"), tarno_test::text_bytes(100)));
  ASSERT_EQ(chown(td.file("t.png").c_str(), kFirst, kFirst), 0);
  link("t.png", "l2", kBetween);
  link("l2", "a1.png", kFirst);
  using platform::source_open;
  const struct {
    const char* name;
    source_open owners_only;
  } rows[] = {
      {"their_link_to_roots.png", source_open::link_refused},
      {"their_link_to_theirs.png", source_open::opened},
      {"root_link_to_theirs.png", source_open::opened},
      {"root_link_to_their_link.png", source_open::link_refused},
      {"their_link_to_root_link.png", source_open::opened},
      {"a1.png", source_open::link_refused},
      {"l2", source_open::link_refused},
      {"t.png", source_open::opened},
  };
  const int dir = open(td.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const auto& r : rows) {
    platform::source_file owners, any;
    EXPECT_EQ(platform::open_source_at(dir, r.name, platform::links::owners_only, &owners), r.owners_only) << r.name;
    EXPECT_EQ(owners.fd < 0, r.owners_only != source_open::opened) << r.name;
    EXPECT_EQ(platform::open_source_at(dir, r.name, platform::links::any, &any), source_open::opened) << r.name;
    struct stat target;
    ASSERT_EQ(stat(td.file(r.name).c_str(), &target), 0) << r.name;
    uint64_t dev = 0, ino = 0;
    EXPECT_EQ(platform::look_up_at(dir, r.name, platform::links::owners_only, &dev, &ino),
              r.owners_only == source_open::opened ? platform::link_lookup::followed : platform::link_lookup::refused)
        << r.name;
    ASSERT_EQ(platform::look_up_at(dir, r.name, platform::links::any, &dev, &ino), platform::link_lookup::followed)
        << r.name;
    EXPECT_TRUE(dev == uint64_t(target.st_dev) && ino == uint64_t(target.st_ino)) << r.name;
  }
  close(dir);
}

// Every read goes through the descriptor opened first, from offset 0 and with positions of its
// own: the name may meanwhile name something else, a FIFO among them.
TEST(SourceFile, ReadsThroughItsOwnDescriptor) {
  tarno_test::temp_dir td;
  const bytes content = tarno_test::random_bytes(20000, 9);
  ASSERT_TRUE(tarno_test::write_file(td.file("a.jpg"), content));
  platform::source_file src;
  ASSERT_EQ(platform::testing::open_source(td.file("a.jpg"), &src), platform::source_open::opened);
  EXPECT_TRUE(platform::source_unchanged(src));
  ASSERT_EQ(rename(td.file("a.jpg").c_str(), td.file("moved.jpg").c_str()), 0);
  ASSERT_EQ(mkfifo(td.file("a.jpg").c_str(), 0644), 0);

  bytes whole;
  EXPECT_TRUE(platform::read_source(src, whole));
  EXPECT_EQ(whole, content);
  unsigned char head[4];
  EXPECT_EQ(platform::read_source_at(src, 19998, head, 4), 2);
  EXPECT_EQ(head[0], content[19998]);
  EXPECT_EQ(platform::source_size(src), 20000);
  // Two streams at once, each from the start and each with its own position.
  std::FILE* one = platform::source_stream(src);
  std::FILE* two = platform::source_stream(src);
  ASSERT_TRUE(one && two);
  bytes a(100), b(20000);
  ASSERT_EQ(std::fread(a.data(), 1, a.size(), one), a.size());
  ASSERT_EQ(std::fread(b.data(), 1, b.size() + 1, two), b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), content.begin()));
  EXPECT_EQ(b, content);
  EXPECT_TRUE(std::feof(two));
  ASSERT_EQ(std::fseek(one, -10, SEEK_END), 0);
  EXPECT_EQ(std::ftell(one), 19990);
  EXPECT_EQ(std::fgetc(one), content[19990]);
  std::fclose(one);
  std::fclose(two);
  usleep(20000);
  ASSERT_TRUE(tarno_test::write_file(td.file("moved.jpg"), content));  // written over in place
  EXPECT_FALSE(platform::source_unchanged(src));
}

TEST(SourceFile, RestoreMtimeKeepsNanosecondsAndSetsAccessToNow) {
  tarno_test::temp_dir td;
  std::string f = td.file("t.jpg");
  ASSERT_TRUE(tarno_test::write_file(f, tarno_test::text_bytes(50)));
  platform::source_file src, unopened;
  ASSERT_EQ(platform::testing::open_source(f, &src), platform::source_open::opened);
  platform::file_time old = {1000000000, 123456789};
  ASSERT_TRUE(platform::restore_source_mtime(src, old));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtim.tv_sec), old.sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, old.nsec);
  EXPECT_GE(int64_t(st.st_atim.tv_sec), int64_t(time(nullptr)) - 60);
  EXPECT_FALSE(platform::restore_source_mtime(unopened, old));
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

TEST(TempFile, UniqueEmptyPrivateFilesInTheGivenFolder) {
  tarno_test::temp_dir td;
  const int dir = open(td.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string a, b;
  const int fa = platform::make_temp_at(dir, nullptr, &a), fb = platform::make_temp_at(dir, "strip", &b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::is_replace_temp_name(a)) << a;
  EXPECT_NE(b.find("strip-"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(td.file(a).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(fa);
  close(fb);
  ASSERT_EQ(unlinkat(dir, a.c_str(), 0), 0);
  ASSERT_EQ(unlinkat(dir, b.c_str(), 0), 0);
  EXPECT_EQ(entries_in(td.path), 0u);
  close(dir);
  EXPECT_EQ(platform::make_temp_at(-1, nullptr, &a), -1);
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

// A fake control-group tree: `files` maps paths below the scratch folder to their contents.
struct cgroup_tree {
  tarno_test::temp_dir td;
  explicit cgroup_tree(std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(td.file(path)).parent_path());
      EXPECT_TRUE(tarno_test::write_file(td.file(path), bytes(text, text + std::strlen(text)))) << path;
    }
  }
  std::string at(const char* path) const { return td.file(path); }
};

TEST(MemoryLimit, SmallestOnTheProcessCgroupsPath) {
  constexpr uint64_t M = 1 << 20;
  const char* v1_none = "9223372036854771712\n";
  cgroup_tree t({
      {"v2/memory.max", "max\n"},
      {"v2/svc/memory.max", "419430400\n"},
      {"v2/svc/job/memory.max", "max\n"},
      {"v2/svc/job/step/memory.max", "838860800\n"},
      {"v2/open/memory.max", "max\n"},
      {"v2/open/leaf/.keep", ""},  // no memory.max of its own
      {"v1/memory.limit_in_bytes", "9223372036854771712\n"},
      {"v1/batch/memory.limit_in_bytes", "268435456\n"},
      {"v1/batch/task/memory.limit_in_bytes", v1_none},
      {"v1/free/memory.limit_in_bytes", v1_none},
      {"ns/memory.max", "104857600\n"},  // a namespace's root: the process's own cgroup
      // A container's mount showing the hierarchy's /docker/ab at its mount point.
      {"ab/memory.limit_in_bytes", "1073741824\n"},
      {"ab/job/memory.limit_in_bytes", "268435456\n"},
      {"ab2/memory.max", "1073741824\n"},
      {"ab2/job/memory.max", "268435456\n"},
  });
  const std::string v2 = t.at("v2"), v1 = t.at("v1"), ns = t.at("ns"), ab = t.at("ab"), ab2 = t.at("ab2");
  struct {
    const char* what;
    std::string proc_cgroup, v2_mount, v1_mount;
    uint64_t limit;
    std::string v2_root = "/", v1_root = "/";
  } rows[] = {
      {"v2, on a parent", "0::/svc/job\n", v2, "", 400 * M},
      {"v2, own smaller than the parent's", "0::/svc/job/step\n", v2, "", 400 * M},
      {"v2, own", "0::/svc\n", v2, "", 400 * M},
      {"v2, max everywhere", "0::/open/leaf\n", v2, "", 0},
      {"v2, the root", "0::/\n", v2, "", 0},
      {"v1, on a parent", "4:memory:/batch/task\n0::/\n", "", v1, 256 * M},
      {"v1, no-limit value", "4:memory:/free\n", "", v1, 0},
      {"v1, among other controllers", "2:cpu,memory:/batch\n1:name=systemd:/\n", "", v1, 256 * M},
      {"v1 line not for memory", "3:cpu:/batch\n", "", v1, 0},
      {"hybrid, the smaller of both", "4:memory:/batch\n0::/svc\n", v2, v1, 256 * M},
      {"folder missing: the mount's root is the cgroup", "0::/elsewhere/deep\n", ns, "", 100 * M},
      {"a path the kernel never writes", "0::/../svc\n", v2, "", 0},
      {"no such line", "", v2, v1, 0},
      {"no mounts", "0::/svc\n4:memory:/batch\n", "", "", 0},
      {"missing mount", "0::/svc\n", t.at("gone"), "", 0},
      {"v1 mount of a deeper root", "4:memory:/docker/ab/job\n", "", ab, 256 * M, "/", "/docker/ab"},
      {"v1 mount's root itself", "4:memory:/docker/ab\n", "", ab, 1024 * M, "/", "/docker/ab/"},
      {"v1 root only a prefix of a name", "4:memory:/docker/abc/job\n", "", ab, 1024 * M, "/", "/docker/ab"},
      {"v2 mount of a deeper root", "0::/docker/ab/job\n", ab2, "", 256 * M, "/docker/ab"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(platform::cgroup_memory_limit(r.proc_cgroup, r.v2_mount, r.v1_mount, r.v2_root, r.v1_root), r.limit)
        << r.what;

  std::string found_v2, found_v1, root_v2, root_v1;
  platform::testing::cgroup_mounts(
      "25 30 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "33 25 0:28 / /sys/fs/cgroup/cpu rw shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
      "34 25 0:29 /docker/ab /sys/fs/cgroup/my\\040memory rw shared:14 - cgroup cgroup rw,memory\n"
      "35 25 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n",
      &found_v2, &found_v1, &root_v2, &root_v1);
  EXPECT_EQ(found_v2, "/sys/fs/cgroup/unified");
  EXPECT_EQ(found_v1, "/sys/fs/cgroup/my memory");
  EXPECT_EQ(root_v2, "/");
  EXPECT_EQ(root_v1, "/docker/ab");
  platform::testing::cgroup_mounts("36 25 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", &found_v2, &found_v1);
  EXPECT_EQ(found_v2, "/sys/fs/cgroup");
  EXPECT_EQ(found_v1, "");

  // This process's own: no more than the physical memory.
  const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  EXPECT_GT(platform::memory_limit(), 0u);
  EXPECT_LE(platform::memory_limit(), physical);
}

}  // namespace
