// A file the user changes while tarno works on it is never overwritten, on every road: the change
// is made by the platform's hook just before the rewrite checks the file, and the dispatcher must
// then report the file as not optimised and leave the path as the user left it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;
namespace fs = std::filesystem;

enum class change { none, in_place, rename_over, append, remove, touch };

// What the user does, and on which rewrite of the run (the lossy JPEG road rewrites twice).
change what = change::none;
int change_on_call = 1;
int calls = 0;

const bytes& users_picture() {
  static const bytes b = tarno_test::random_bytes(777, 22);
  return b;
}
const bytes& appended() {
  static const bytes b = tarno_test::text_bytes(50);
  return b;
}
constexpr time_t kTouched = 1000000000;

void write_fd(int fd, const bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }

void user_changes(int dir, const std::string& name) {
  if (++calls != change_on_call) return;
  // File times tick coarsely: a change must not fall on the tick the file was first looked at.
  usleep(20000);
  switch (what) {
    case change::none:
      break;
    case change::in_place: {
      int fd = openat(dir, name.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      write_fd(fd, users_picture());
      close(fd);
      break;
    }
    case change::rename_over: {
      const std::string saving = name + ".saving";
      int fd = openat(dir, saving.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      write_fd(fd, users_picture());
      close(fd);
      ASSERT_EQ(renameat(dir, saving.c_str(), dir, name.c_str()), 0);
      break;
    }
    case change::append: {
      int fd = openat(dir, name.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      write_fd(fd, appended());
      close(fd);
      break;
    }
    case change::remove:
      ASSERT_EQ(unlinkat(dir, name.c_str(), 0), 0);
      break;
    case change::touch: {
      struct timespec t[2] = {{kTouched, 0}, {kTouched, 0}};
      ASSERT_EQ(utimensat(dir, name.c_str(), t, 0), 0);
      break;
    }
  }
}

struct road {
  const char* name;
  const char* fixture;
  const char* file;  // name in the scratch folder
  uint8_t mode;      // 0 automatic, 1 lossless
  uint8_t jpeg_effort;
  int rewrites;  // replace calls of an undisturbed run
};

const road kRoads[] = {
    {"PNG", "png/pil_hopper.png", "x.png", 0, 255, 1},
    {"APNG", "apng/blend_op_over.png", "anim.png", 0, 255, 1},
    {"JPEG lossless", "jpeg/hopper.jpg", "x.jpg", 1, 255, 1},
    {"JPEG lossy", "jpeg/pil_sample_rgb_444.jpg", "x.jpg", 0, 1, 1},
    {"JPEG lossy with its lossless pass", "jpeg/pil_sample_rgb_444.jpg", "x.jpg", 0, 3, 1},
};

const char* name_of(change c) {
  switch (c) {
    case change::none: return "none";
    case change::in_place: return "written in place";
    case change::rename_over: return "renamed over";
    case change::append: return "appended to";
    case change::remove: return "deleted";
    case change::touch: return "touched";
  }
  return "";
}

class ChangedSource : public ::testing::Test {
 public:
  tarno_test::temp_dir td;
  std::string saved_appdata;
  bool had_appdata = false;

  void SetUp() override {
    if (const char* v = std::getenv("LOCALAPPDATA")) {
      had_appdata = true;
      saved_appdata = v;
    }
    fs::create_directories(td.file("appdata"));
    setenv("LOCALAPPDATA", td.file("appdata").c_str(), 1);
    platform::testing::set_before_replace_hook(user_changes);
  }
  void TearDown() override {
    platform::testing::set_before_replace_hook(nullptr);
    if (had_appdata) {
      setenv("LOCALAPPDATA", saved_appdata.c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }

  // Runs one file of the road through the dispatcher with the given change on the given rewrite.
  int run(const road& r, change c, int on_call, std::string* path, bytes* source) {
    fs::remove_all(td.file("work"));
    fs::create_directories(td.file("work"));
    *path = td.file("work/") + r.file;
    *source = tarno_test::read_file(tarno_test::fixture(r.fixture));
    EXPECT_TRUE(tarno_test::write_file(*path, *source));
    default_flags df;
    set_default_flags(&df);
    df.mode = r.mode;
    df.jpeg_effort = r.jpeg_effort;
    validate_flags(&df);
    what = c;
    change_on_call = on_call;
    calls = 0;
    reset_run_state();
    return process_file(*path, df);
  }
};

TEST_F(ChangedSource, UndisturbedRunsRewriteOnEveryRoad) {
  for (const road& r : kRoads) {
    std::string path;
    bytes source;
    EXPECT_EQ(run(r, change::none, 0, &path, &source), 0) << r.name;
    EXPECT_EQ(calls, r.rewrites) << r.name << ": rewrites checked";
    EXPECT_LT(tarno_test::read_file(path).size(), source.size()) << r.name;
  }
}

TEST_F(ChangedSource, ChangedFileIsLeftAsTheUserMadeIt) {
  for (const road& r : kRoads) {
    for (change c : {change::in_place, change::rename_over, change::append, change::remove, change::touch}) {
      // Disturbed before the road's last rewrite.
      const int on_call = r.rewrites;
      std::string path;
      bytes source;
      const int result = run(r, c, on_call, &path, &source);
      const std::string what_ran = std::string(r.name) + ", " + name_of(c);
      EXPECT_EQ(result, 1) << what_ran;
      EXPECT_EQ(calls, on_call) << what_ran << ": no rewrite after the refusal";
      struct stat st;
      const bool exists = stat(path.c_str(), &st) == 0;
      const bytes now = tarno_test::read_file(path);
      switch (c) {
        case change::in_place:
        case change::rename_over:
          EXPECT_EQ(now, users_picture()) << what_ran;
          break;
        case change::append:
          ASSERT_GT(now.size(), appended().size()) << what_ran;
          EXPECT_TRUE(std::equal(appended().begin(), appended().end(), now.end() - ptrdiff_t(appended().size())))
              << what_ran;
          if (on_call == 1) {
            EXPECT_EQ(now.size(), source.size() + appended().size()) << what_ran;
          }
          break;
        case change::remove:
          EXPECT_FALSE(exists) << what_ran << ": a deleted file came back";
          break;
        case change::touch:
          ASSERT_TRUE(exists) << what_ran;
          EXPECT_EQ(st.st_mtim.tv_sec, kTouched) << what_ran;
          if (on_call == 1) {
            EXPECT_EQ(now, source) << what_ran;
          }
          break;
        case change::none:
          break;
      }
      size_t left = 0;
      for (auto& e : fs::directory_iterator(td.file("work"))) left += e.path() != path;
      EXPECT_EQ(left, 0u) << what_ran << ": temporary file left behind";
    }
  }
}

// Previews are files of tarno's own: written without the check, and never beside the source.
TEST_F(ChangedSource, PreviewsAreNotChecked) {
  std::string path;
  bytes source;
  road png = kRoads[0];
  default_flags df;
  set_default_flags(&df);
  df.preview = 1;
  validate_flags(&df);
  fs::create_directories(td.file("work"));
  path = td.file("work/x.png");
  source = tarno_test::read_file(tarno_test::fixture(png.fixture));
  ASSERT_TRUE(tarno_test::write_file(path, source));
  what = change::rename_over;
  change_on_call = 1;
  calls = 0;
  EXPECT_EQ(process_file(path, df), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(tarno_test::read_file(path), source);
  EXPECT_TRUE(fs::exists(td.file("appdata/temp-result-png.png")));
  EXPECT_TRUE(fs::exists(td.file("appdata/temp-view.png")));
}

}  // namespace
