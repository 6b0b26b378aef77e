// A run's walk never leaves the folders it was given: a folder renamed, replaced by a link or by
// another folder while the run works makes its files be optimised where that folder now is, or
// fail; nothing outside is read or written, and no temporary file is left anywhere. A file is
// opened once and read through that descriptor alone: swapped for a FIFO or a link meanwhile, it
// fails or is done, and the run never waits. The run is paused at a point by a test hook and the
// folders are changed there, as another user might.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/frontend.h"
#include "core/frontend_testing.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;
namespace fs = std::filesystem;

// Everything under a folder, links not followed: each entry's content, a link's target, or a mark
// for a folder.
std::map<std::string, std::string> contents_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      const bytes b = tarno_test::read_file(it->path().string());
      out[rel] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

// The temporary files anywhere under a folder.
std::vector<std::string> temporary_files_in(const std::string& dir) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().rfind(".tarno-", 0) == 0) found.push_back(it->path().string());
  return found;
}

// What the hooks do, set by each test.
std::atomic<bool> changed{false};
void (*change_folders)(const std::string& rewritten) = nullptr;

void after_work_list() {
  if (change_folders && !changed.exchange(true)) change_folders("");
}
void before_rewrite(int, const std::string& name) {
  if (change_folders && !changed.exchange(true)) change_folders(name);
}

std::string g_root;  // the scratch folder of the running test, for the hooks
std::string g_saved_over;  // the file a hook saved over
std::string at(const std::string& rel) { return g_root + "/" + rel; }
void move(const std::string& from, const std::string& to) { ASSERT_EQ(rename(at(from).c_str(), at(to).c_str()), 0); }
void link_to(const std::string& target, const std::string& name) {
  ASSERT_EQ(symlink(at(target).c_str(), at(name).c_str()), 0);
}

class Walk : public ::testing::Test {
 public:
  tarno_test::temp_dir td;
  const std::vector<std::string> names = {"a.png", "b.jpg", "sub/c.png", "sub/d.jpg"};
  std::map<std::string, bytes> sources;
  std::string saved_appdata;
  bool had_appdata = false;

  void SetUp() override {
    g_root = td.path;
    if (const char* v = std::getenv("LOCALAPPDATA")) {
      had_appdata = true;
      saved_appdata = v;
    }
    set_after_work_list_hook(after_work_list);
    platform::testing::set_before_replace_hook(before_rewrite);
  }

  void TearDown() override {
    set_after_work_list_hook(nullptr);
    set_after_open_hook(nullptr);
    platform::testing::set_before_replace_hook(nullptr);
    set_folder_cap(-1);
    change_folders = nullptr;
    if (had_appdata) {
      setenv("LOCALAPPDATA", saved_appdata.c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }

  // The folder walked, parent/D, and another that holds files of the same names; each row starts
  // afresh. The hooks change the folders once.
  void make_tree(void (*change)(const std::string&)) {
    fs::remove_all(td.path);
    fs::create_directories(td.file("app"));
    setenv("LOCALAPPDATA", td.file("app").c_str(), 1);
    const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
    const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/pil_sample_rgb_444.jpg"));
    for (const char* top : {"parent/D", "other"}) {
      fs::create_directories(td.file(top) + "/sub");
      for (const std::string& n : names) {
        sources[fs::path(n).filename().string()] = n.ends_with(".png") ? png : jpg;
        ASSERT_TRUE(tarno_test::write_file(td.file(top) + "/" + n, n.ends_with(".png") ? png : jpg));
      }
    }
    set_folder_cap(-1);
    changed = false;
    change_folders = change;
  }

  // tarno with one worker (so that the hooks meet one file at a time) over parent/D.
  int run() {
    const std::string folder = td.file("parent/D");
    const char* argv[] = {"tarno", "-process=2", folder.c_str()};
    return tarno_main(3, argv);
  }

  // The files of `dir` named `which` were optimised there (smaller than their sources), or are
  // byte-identical to them.
  void expect_optimised(const std::string& dir, const std::vector<std::string>& which) {
    for (const std::string& n : which) {
      const bytes now = tarno_test::read_file(td.file(dir) + "/" + n);
      EXPECT_FALSE(now.empty()) << dir << "/" << n;
      EXPECT_LT(now.size(), sources[n].size()) << dir << "/" << n << " not optimised";
    }
  }
  void expect_untouched(const std::string& dir, const std::vector<std::string>& which) {
    for (const std::string& n : which)
      EXPECT_EQ(tarno_test::read_file(td.file(dir) + "/" + n), sources[n]) << dir << "/" << n << " changed";
  }
  void expect_no_temporary_file() { EXPECT_EQ(temporary_files_in(td.path), std::vector<std::string>{}); }
};

// Held open since the walk, a folder is reached wherever it has gone; what took its name is not.
TEST_F(Walk, FolderRenamedAndALinkInItsPlace) {
  struct {
    const char* what;
    void (*change)(const std::string&);
    const char* moved;  // where the walked folder's files are afterwards
    std::vector<std::string> files;
  } rows[] = {
      {"the given folder",
       [](const std::string&) {
         move("parent/D", "parent/D2");
         link_to("other", "parent/D");
       },
       "parent/D2", {"a.png", "b.jpg"}},
      {"a subfolder",
       [](const std::string&) {
         move("parent/D/sub", "parent/D/sub2");
         link_to("other/sub", "parent/D/sub");
       },
       "parent/D/sub2", {"c.png", "d.jpg"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    make_tree(r.change);
    const auto other = contents_of(td.file("other"));
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(contents_of(td.file("other")), other) << "a file outside was touched";
    expect_optimised(r.moved, r.files);
    expect_no_temporary_file();
  }
}

// A folder closed after the walk is reopened from its parent, never through a link, and only when
// it is still the folder the walk found: a link or another folder in its place fails its files.
TEST_F(Walk, FolderReopenedOnlyWhenItIsTheOneWalked) {
  struct {
    const char* what;
    void (*change)(const std::string&);
    const char* impostor;  // what stands at the subfolder's name afterwards, with other/sub's files
  } rows[] = {
      {"a link in its place",
       [](const std::string&) {
         move("parent/D/sub", "parent/D/sub2");
         link_to("other/sub", "parent/D/sub");
       },
       "other/sub"},
      {"another folder in its place",
       [](const std::string&) {
         move("parent/D/sub", "parent/D/sub2");
         move("other/sub", "parent/D/sub");
       },
       "parent/D/sub"},
      {"unchanged", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    make_tree(r.change);
    set_folder_cap(0);  // every folder below the given one is closed once no one uses it
    const auto theirs = contents_of(td.file("other/sub"));
    EXPECT_EQ(run(), r.change ? 1 : 0);
    expect_optimised("parent/D", {"a.png", "b.jpg"});
    if (r.change) {
      expect_untouched("parent/D/sub2", {"c.png", "d.jpg"});
      EXPECT_EQ(contents_of(td.file(r.impostor)), theirs) << "a file outside was touched";
    } else {
      expect_optimised("parent/D/sub", {"c.png", "d.jpg"});
    }
    expect_no_temporary_file();
  }
}

// Just before a rewrite, with its temporary file made, the given folder is renamed and a link put
// in its place: the rewrite ends in the folder it began in. Where the user also saved over the
// file there, the rewrite is dropped and its temporary file removed from that folder.
TEST_F(Walk, RewriteEndsInItsOwnFolder) {
  struct {
    const char* what;
    void (*change)(const std::string&);
    int code;
  } rows[] = {
      {"folder moved",
       [](const std::string&) {
         move("parent/D", "parent/D2");
         link_to("other", "parent/D");
       },
       0},
      {"folder moved and the file saved over",
       [](const std::string& rewritten) {
         move("parent/D", "parent/D2");
         link_to("other", "parent/D");
         g_saved_over = rewritten;
         ASSERT_TRUE(tarno_test::write_file(at("parent/D2/" + g_saved_over + ".new"), tarno_test::text_bytes(999)));
         move("parent/D2/" + g_saved_over + ".new", "parent/D2/" + g_saved_over);
       },
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    make_tree(r.change);
    set_after_work_list_hook(nullptr);
    const auto other = contents_of(td.file("other"));
    EXPECT_EQ(run(), r.code);
    set_after_work_list_hook(after_work_list);
    EXPECT_TRUE(changed);
    EXPECT_EQ(contents_of(td.file("other")), other) << "a file outside was touched";
    if (r.code == 0) {
      expect_optimised("parent/D2", {"a.png", "b.jpg"});
    } else {
      ASSERT_TRUE(g_saved_over == "a.png" || g_saved_over == "b.jpg") << g_saved_over;
      EXPECT_EQ(tarno_test::read_file(td.file("parent/D2/" + g_saved_over)), tarno_test::text_bytes(999))
          << "the user's file was not kept";
      expect_optimised("parent/D2", {g_saved_over == "a.png" ? "b.jpg" : "a.png"});
    }
    expect_no_temporary_file();
  }
}

// Where a file is swapped: once the walk has listed it, once tarno has opened it, or just before
// the rename of its rewrite; and for what: a FIFO, or another user's link to the file, moved out.
enum class swap_point { listed, opened, renaming };
enum class swap_kind { fifo, link };
struct swap_plan {
  swap_point point;
  swap_kind kind;
  std::string name;  // in the folder "in"
};
swap_plan g_swap;
bool g_swapped = false;

void swap_file() {
  if (g_swapped) return;
  g_swapped = true;
  const std::string name = "in/" + g_swap.name;
  if (rename(at(name).c_str(), at("outside/" + g_swap.name).c_str()) != 0) return;
  if (g_swap.kind == swap_kind::fifo) {
    mkfifo(at(name).c_str(), 0644);
  } else if (symlink(at("outside/" + g_swap.name).c_str(), at(name).c_str()) == 0) {
    // nobody's link to root's file
    if (lchown(at(name).c_str(), 65534, 65534) != 0) unlink(at(name).c_str());
  }
}
void swap_when_listed() {
  if (g_swap.point == swap_point::listed) swap_file();
}
void swap_when_opened(int, const std::string& name) {
  if (g_swap.point == swap_point::opened && name == g_swap.name) swap_file();
}
void swap_when_renaming(int, const std::string&) {
  if (g_swap.point == swap_point::renaming) swap_file();
}

TEST_F(Walk, FileSwappedForAFifoOrALinkFailsOrIsDoneAndNeverWaits) {
  const bool root = geteuid() == 0;
  if (!root) std::cout << "not root: links of other owners are not tried\n";
  const struct {
    const char* road;
    const char* fixture;
    const char* name;
  } roads[] = {{"PNG", "png/pil_hopper.png", "x.png"},
               {"JPEG", "jpeg/pil_sample_rgb_444.jpg", "x.jpg"},
               {"animation", "apng/blend_op_over.png", "anim.png"}};
  set_after_work_list_hook(swap_when_listed);
  set_after_open_hook(swap_when_opened);
  platform::testing::set_before_replace_hook(swap_when_renaming);
  for (const auto& road : roads) {
    const bytes source = tarno_test::read_file(tarno_test::fixture(road.fixture));
    for (swap_kind kind : {swap_kind::fifo, swap_kind::link}) {
      if (kind == swap_kind::link && !root) continue;
      for (swap_point point : {swap_point::listed, swap_point::opened, swap_point::renaming}) {
        const std::string what = std::string(road.road) + (kind == swap_kind::fifo ? ", a FIFO" : ", a link") +
                                 (point == swap_point::listed   ? " once listed"
                                  : point == swap_point::opened ? " once opened"
                                                                : " before the rename");
        fs::remove_all(td.path);
        fs::create_directories(td.file("in"));
        fs::create_directories(td.file("outside"));
        fs::create_directories(td.file("app"));
        setenv("LOCALAPPDATA", td.file("app").c_str(), 1);
        ASSERT_TRUE(tarno_test::write_file(td.file("in/") + road.name, source));
        g_swap = swap_plan{point, kind, road.name};
        g_swapped = false;

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          alarm(120);  // a run that waits on the FIFO is ended here, and fails the row
          const std::string folder = td.file("in");
          const char* argv[] = {"tarno", "-process=2", folder.c_str()};
          _exit(tarno_main(3, argv));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << what << ": the run waited, or died";
        // The FIFO met in place of the file is no file; a file swapped once tarno had it fails.
        const int expected = kind == swap_kind::fifo && point == swap_point::listed ? 0 : 1;
        EXPECT_EQ(WEXITSTATUS(status), expected) << what;

        struct stat st;
        ASSERT_EQ(lstat((td.file("in/") + road.name).c_str(), &st), 0) << what;
        EXPECT_TRUE(kind == swap_kind::fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << what << ": not swapped";
        EXPECT_EQ(tarno_test::read_file(td.file("outside/") + road.name), source) << what << ": changed outside";
        EXPECT_EQ(temporary_files_in(td.path), std::vector<std::string>{}) << what;
      }
    }
  }
}

}  // namespace
