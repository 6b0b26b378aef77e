// Allocations refused as the memory cap refuses them, on every road: no run crashes, and every file
// is either written with the very bytes it gets with all the memory it needs, or left
// byte-identical. Runs tarno in a child process of this test with the allocation layer linked in;
// skipped where the build has no layer (the sanitizer builds).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/frontend.h"
#include "platform/memory_cap.h"
#include "platform/memory_cap_testing.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using tarno_test::bytes;

// Images of every class, a few hundred pixels a side, a few of the repository's fixtures, and one
// larger photograph.
const std::string& sources() {
  static tarno_test::temp_dir dir;
  static const bool made = [] {
    const std::string make = std::string(tarno_test::system_python()) + " '" + tarno_test::source_dir() +
                             "/tests/support/memory_images.py' '" + dir.path + "' 0.12";
    if (tarno_test::run_command(make) != 0) return false;
    for (const char* f : {"apng/maneki-neko.png", "jpeg/cmyk_pil_sample.jpg", "jpeg/tower_444.jpg", "png/pil_transparent.png"})
      fs::copy_file(tarno_test::fixture(f), dir.file(fs::path(f).filename().string()));
    // And one photograph of 3 megapixels, which needs far more than a small cap leaves.
    tarno_test::temp_dir large;
    const std::string make_large = std::string(tarno_test::system_python()) + " '" + tarno_test::source_dir() +
                                   "/tests/support/memory_images.py' '" + large.path + "' 0.5";
    if (tarno_test::run_command(make_large) != 0) return false;
    fs::copy_file(large.file("photo.png"), dir.file("large_photo.png"));
    return true;
  }();
  EXPECT_TRUE(made) << "could not make the images";
  return dir.path;
}

struct run_outcome {
  int status = -1;          // the child's wait status
  uint64_t refused = 0;     // allocations refused in it
  std::map<std::string, bytes> files;
};

// tarno over a fresh copy of the sources, in a child process; `per_mille` of the allocations of
// `min_bytes` or more refused (none with 0), in an order fixed by `seed`, at most `most` of them.
run_outcome run(const std::vector<std::string>& options, uint64_t seed, unsigned per_mille, uint64_t most,
                uint64_t limit = 0, uint64_t min_bytes = uint64_t(64) << 10) {
  tarno_test::temp_dir work;
  const std::string dir = work.file("images");
  fs::copy(sources(), dir);
  run_outcome r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("LOCALAPPDATA", work.file("app").c_str(), 1);
    std::vector<std::string> args = {"tarno"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    platform::memcap::testing::set_limit(limit);
    platform::memcap::testing::refuse_some(seed, per_mille, min_bytes, most);
    const int code = tarno_main(int(argv.size()), argv.data());
    const uint64_t refused = platform::memcap::refusals();
    platform::write_all(fds[1], reinterpret_cast<const unsigned char*>(&refused), sizeof refused);
    _exit(code);
  }
  ::close(fds[1]);
  platform::read_exact(fds[0], reinterpret_cast<unsigned char*>(&r.refused), sizeof r.refused);
  ::close(fds[0]);
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) return r;
  for (const std::string& f : tarno_test::list_files(dir)) r.files[fs::path(f).filename().string()] = tarno_test::read_file(f);
  return r;
}

void expect_normal_end(const run_outcome& r, const std::string& what) {
  ASSERT_TRUE(WIFEXITED(r.status)) << what << ": ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
  EXPECT_TRUE(WEXITSTATUS(r.status) == 0 || WEXITSTATUS(r.status) == 1) << what << ": exit " << WEXITSTATUS(r.status);
}

bool is_source(const std::string& name, const bytes& data) { return data == tarno_test::read_file(sources() + "/" + name); }

const std::vector<std::vector<std::string>> kModes = {{}, {"-lossless"}};

// A refusal beside other files fails the file that met it and those running beside it; each is
// tried again alone once the others are done, and is then written exactly as with all its memory.
TEST(MemoryRefusal, AFileRefusedBesideOthersIsDoneAloneAsWithAllItsMemory) {
  if (!platform::memcap::counting()) GTEST_SKIP() << "built without the allocation layer (sanitizer builds)";
  sources();
  for (const std::vector<std::string>& options : kModes) {
    const std::string mode = options.empty() ? "default" : options[0];
    const run_outcome reference = run(options, 0, 0, 0);
    ASSERT_TRUE(WIFEXITED(reference.status) && WEXITSTATUS(reference.status) == 0) << mode;
    EXPECT_EQ(reference.refused, 0u);
    uint64_t refused = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      // One refusal, early or late in the run.
      const run_outcome r = run(options, seed, seed <= 4 ? 10 : 200, 1);
      const std::string what = mode + ", seed " + std::to_string(seed);
      expect_normal_end(r, what);
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << what;
      refused += r.refused;
      for (const auto& [name, data] : r.files) EXPECT_TRUE(data == reference.files.at(name)) << what << ": " << name;
    }
    EXPECT_GE(refused, 6u) << mode << ": the runs were hardly refused anything";
  }
}

// Refusals all along, in the second pass too: no run crashes, and every file is written as with all
// its memory or left byte-identical. (An animation written as a still image is the one file a road
// writes twice: when its still road fails alone, it is left as the first write made it.)
TEST(MemoryRefusal, UnderManyRefusalsEveryFileIsDoneOrLeftAlone) {
  if (!platform::memcap::counting()) GTEST_SKIP() << "built without the allocation layer (sanitizer builds)";
  sources();
  for (const std::vector<std::string>& options : kModes) {
    const std::string mode = options.empty() ? "default" : options[0];
    const run_outcome reference = run(options, 0, 0, 0);
    ASSERT_TRUE(WIFEXITED(reference.status));
    size_t done = 0;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      // Large blocks, as the cap refuses them; the last seeds small ones too, as it refuses them
      // far past the cap.
      const run_outcome r = run(options, seed, seed <= 3 ? 20 : seed <= 5 ? 150 : 2, UINT64_MAX, 0,
                                seed <= 5 ? uint64_t(64) << 10 : 64);
      const std::string what = mode + ", seed " + std::to_string(seed);
      expect_normal_end(r, what);
      for (const auto& [name, data] : r.files) {
        const bool as_reference = data == reference.files.at(name);
        done += as_reference && !is_source(name, data);
        if (name == "maneki-neko.png" && !as_reference && !is_source(name, data)) continue;
        EXPECT_TRUE(as_reference || is_source(name, data)) << what << ": " << name << " is neither its result nor its source";
      }
    }
    EXPECT_GT(done, 0u) << mode << ": no file was done under refusals";
  }
}

// A real cap, far below what the larger images need: they fail, the smaller ones are done, the run
// goes on and ends normally.
TEST(MemoryRefusal, UnderASmallCapWhatFitsIsDoneAndTheRestLeftAlone) {
  if (!platform::memcap::counting()) GTEST_SKIP() << "built without the allocation layer (sanitizer builds)";
  const run_outcome reference = run({}, 0, 0, 0);
  ASSERT_TRUE(WIFEXITED(reference.status));
  // What this process holds now, and 48 MiB more: 16 MiB of room past the cap's margin.
  const uint64_t limit = platform::resident_bytes() + (uint64_t(48) << 20);
  const run_outcome r = run({}, 0, 0, 0, limit);
  expect_normal_end(r, "small cap");
  EXPECT_GT(r.refused, 0u) << "nothing was refused under the cap";
  size_t done = 0;
  for (const auto& [name, data] : r.files) {
    done += !is_source(name, data);
    if (name == "maneki-neko.png") continue;  // see above
    EXPECT_TRUE(data == reference.files.at(name) || is_source(name, data)) << name;
  }
  EXPECT_GT(done, 0u) << "not even the small files were done";
}

}  // namespace
