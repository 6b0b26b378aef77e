// Measures one deflate engine over whole files: every stream is checked by zlib's inflate.
//   deflate_bench ENGINE LEVEL [--iterations N] [--threads N] [--repeat N] [--out DIR] FILE...
// ENGINE: stream, level, optimal, or zlib (the system zlib, for comparison).
// --iterations is the optimal engine's iteration override, --threads its thread setting; --repeat
// times each file N times. Prints "<input bytes> <output bytes> <seconds> <file>" per file, the
// seconds being the fastest of the repetitions, then "total <input bytes> <output bytes> <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/deflate_bench/engines.h"
#include "tests/support/test_support.h"

namespace {

using engine_fn = bool (*)(const unsigned char*, size_t, int, const bench_options&, std::vector<unsigned char>&);

int usage() {
  std::fprintf(stderr, "usage: deflate_bench stream|level|optimal|zlib LEVEL [--iterations N] [--threads N] [--repeat N] [--out DIR] FILE...\n");
  return 2;
}

bool parse_int(const char* s, int& v) {
  char* end = nullptr;
  long x = std::strtol(s, &end, 10);
  if (!*s || *end || x < -1000000 || x > 1000000) return false;
  v = int(x);
  return true;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string engine = argv[1];
  engine_fn fn = engine == "stream" ? compress_stream
                 : engine == "level" ? compress_level
                 : engine == "optimal" ? compress_optimal
                 : engine == "zlib" ? compress_zlib
                 : nullptr;
  int level = 0;
  if (!fn || !parse_int(argv[2], level)) return usage();
  bench_options opt;
  std::string out_dir;
  std::vector<std::string> files;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--iterations" || a == "--threads" || a == "--repeat" || a == "--out") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--out") {
        out_dir = v;
      } else {
        int& target = a == "--iterations" ? opt.iterations : a == "--threads" ? opt.threads : opt.repeat;
        if (!parse_int(v, target) || target < 1) return usage();
      }
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage();

  uint64_t total_in = 0, total_out = 0;
  double total_seconds = 0;
  std::vector<unsigned char> out, back;
  for (const std::string& file : files) {
    tarno_test::bytes in;
    if (!tarno_test::read_file(file, in)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    double best = 0;
    for (int it = 0; it < opt.repeat; ++it) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = fn(in.data(), in.size(), level, opt, out);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) {
        std::fprintf(stderr, "%s: %s failed\n", file.c_str(), engine.c_str());
        return 1;
      }
      if (it == 0 || s < best) best = s;
    }
    if (!tarno_test::zlib_inflate_raw(out.data(), out.size(), back) || back != in) {
      std::fprintf(stderr, "%s: round trip through inflate failed\n", file.c_str());
      return 1;
    }
    if (!out_dir.empty() && !tarno_test::write_file(out_dir + "/" + base_name(file) + ".deflate", out)) {
      std::fprintf(stderr, "cannot write into %s\n", out_dir.c_str());
      return 1;
    }
    std::printf("%zu %zu %.6f %s\n", in.size(), out.size(), best, file.c_str());
    total_in += in.size();
    total_out += out.size();
    total_seconds += best;
  }
  std::printf("total %llu %llu %.6f\n", (unsigned long long)total_in, (unsigned long long)total_out, total_seconds);
  return 0;
}
