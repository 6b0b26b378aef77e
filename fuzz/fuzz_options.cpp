// The option parse on arbitrary argument vectors (NUL-separated): never crashes, and a run it
// allows always has a worker and numbers in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/frontend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"tarno"};
  std::string cur;
  // Each NUL byte ends one argument, so back-to-back NULs give empty arguments; the loop stops
  // once 64 entries (program name included) are collected.
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  // The last piece is always added, so empty input still yields one empty argument after the
  // program name.
  args.push_back(cur);
  std::vector<const char*> argv;
  // These pointers stay valid because args is not changed after this loop.
  for (const std::string& a : args) argv.push_back(a.c_str());

  reset_run_state();
  default_flags flags;
  set_default_flags(&flags);
  std::vector<int> positions;
  parse_outcome r = parse_command_line(int(argv.size()), argv.data(), &flags, &positions);
  // Range checks apply only when the parse allows a run.
  if (r == parse_outcome::run) {
    if (flags.worker_count < 1 || flags.worker_count > 32) std::abort();
    if (flags.quality < 1 || flags.quality > 100 || flags.process_level > 4) std::abort();
    if (flags.resize_target != 0 && (flags.resize_target < 24 || flags.resize_target > 4096)) std::abort();
    // A run in mode 1 must keep the default quality.
    if (flags.mode == 1 && !flags.quality_is_default) std::abort();
  }
  // Holds for every outcome, error or not.
  if (positions.size() != path_arg_count) std::abort();
  return 0;
}
