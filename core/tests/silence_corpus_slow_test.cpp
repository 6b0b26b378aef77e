// The built executable on every file of the shared corpus, broken ones included, one file per
// run and under several option sets: it prints nothing on either stream, is never killed by a
// signal, answers with a documented exit code, leaves no temporary file beside the source and
// leaves the source byte-identical whenever it reports a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarno_test::bytes;

// Option sets every file is run under.
const std::vector<std::vector<std::string>> kOptionSets = {
    {},
    {"-lossless"},
    {"-strip", "-jpg-s4", "-png-s4"},
};

constexpr int kWorkers = 4;
constexpr auto kRunLimit = std::chrono::seconds(300);  // one file, one run: far beyond any real need

struct outcome {
  bool started = false;
  bool timed_out = false;
  int signal = 0;  // the signal that ended it, or 0
  int code = -1;   // the exit code when it exited
};

// Runs `argv` with standard input from /dev/null, standard output and error into the two files
// and LOCALAPPDATA set to `app_data`. A run past kRunLimit is killed and reported.
outcome run(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
            const std::string& app_data) {
  outcome r;
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LOCALAPPDATA=", 13) != 0) env_store.emplace_back(*e);
  env_store.push_back("LOCALAPPDATA=" + app_data);
  std::vector<char*> envp, args;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (std::string& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  auto pause = std::chrono::microseconds(200);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return r;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

std::string file_text(const std::string& path) {
  const bytes b = tarno_test::read_file(path);
  return std::string(b.begin(), b.end());
}

std::string joined(const std::vector<std::string>& options) {
  std::string s;
  for (const std::string& o : options) s += (s.empty() ? "" : " ") + o;
  return "[" + s + "]";
}

// One file under one option set; returns what went wrong, empty when nothing did.
std::string check_one(const std::string& tarno, const std::string& source, const std::vector<std::string>& options,
                      const std::string& work, const std::string& app_data) {
  const std::string folder = work + "/in", logs = work + "/logs";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(folder, ec);
  fs::create_directories(logs, ec);
  // Copies keep the name (its extension decides) and get a write bit (the corpus is read-only).
  const std::string copy = folder + "/" + fs::path(source).filename().string();
  const bytes original = tarno_test::read_file(source);
  if (!tarno_test::write_file(copy, original) || chmod(copy.c_str(), 0644) != 0) return "cannot copy the file";

  std::vector<std::string> argv = {tarno};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(copy);
  const outcome r = run(argv, logs + "/out", logs + "/err", app_data);

  std::string problems;
  if (!r.started) return "could not be started";
  if (r.timed_out) problems += " did not end within the time limit;";
  if (r.signal) problems += " killed by signal " + std::to_string(r.signal) + ";";
  if (!r.timed_out && !r.signal && r.code != 0 && r.code != 1 && r.code != 2)
    problems += " exit code " + std::to_string(r.code) + ";";
  const std::string out = file_text(logs + "/out"), err = file_text(logs + "/err");
  if (!out.empty()) problems += " stdout: \"" + out.substr(0, 300) + "\";";
  if (!err.empty()) problems += " stderr: \"" + err.substr(0, 300) + "\";";
  if (r.code != 0 && tarno_test::read_file(copy) != original) problems += " failed but changed the file;";
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    (void)e;
    ++entries;
  }
  if (entries != 1) problems += " left " + std::to_string(entries - 1) + " extra file(s) beside the source;";
  fs::remove_all(work, ec);
  return problems;
}

TEST(SilenceCorpusSlow, EveryFileEveryOptionSetPrintsNothing) {
  TARNO_NEEDS_CORPUS();
  const std::string corpus = tarno_test::corpus_dir();
  const std::vector<std::string> files = tarno_test::list_files(corpus);
  ASSERT_FALSE(files.empty()) << "no files under " << corpus;
  const std::string tarno = tarno_test::binary_dir() + "/bin/tarno";
  ASSERT_EQ(access(tarno.c_str(), X_OK), 0) << "tarno not built at " << tarno;

  tarno_test::temp_dir dir;
  const std::string app_data = dir.file("appdata");
  fs::create_directories(app_data);

  const size_t jobs = files.size() * kOptionSets.size();
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  auto worker = [&](int id) {
    const std::string work = dir.path + "/w" + std::to_string(id);
    for (size_t j; (j = next.fetch_add(1)) < jobs;) {
      const std::string& file = files[j / kOptionSets.size()];
      const auto& options = kOptionSets[j % kOptionSets.size()];
      std::string problem;
      try {
        problem = check_one(tarno, file, options, work, app_data);
      } catch (const std::exception& e) {
        problem = std::string("test error: ") + e.what();
      }
      if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(file + " " + joined(options) + ":" + problem);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < kWorkers; ++i) pool.emplace_back(worker, i);
  for (std::thread& t : pool) t.join();

  std::sort(failures.begin(), failures.end());
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << jobs << " runs went wrong";
}

}  // namespace
