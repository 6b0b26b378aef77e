// tarno over every valid still PNG of the corpus, as a user runs it on whole folders (so its file
// workers run files in parallel): both lossless searches at every effort, a second run, automatic
// mode, and single-file runs (where the searches run parallel sections) at any OpenMP team size.
// Judged by PIL (png_check.py), pngcheck and a chunk walk, never by tarno's own codec.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/png/tests/png_e2e_support.h"

namespace {

using namespace png_e2e;
using tarno_test::read_file;
using tarno_test::temp_dir;
using tarno_test::write_file;

struct still {
  std::string path;
  int depth;
};

std::string corpus_png() { return tarno_test::corpus_dir("png"); }

// Every still PNG under the corpus that PIL decodes whole, with its bit depth.
const std::vector<still>& valid_stills() {
  static const std::vector<still> list = [] {
    std::vector<still> v;
    std::string out;
    if (judge("valid_still " + quoted(corpus_png()), &out) != 0) return v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) v.push_back({line.substr(0, tab), std::stoi(line.substr(tab + 1))});
    }
    return v;
  }();
  return list;
}

// The files among `paths` that pngcheck rejects (one pngcheck run for all of them).
std::set<std::string> pngcheck_failures(const std::vector<std::string>& paths) {
  std::set<std::string> bad;
  for (size_t from = 0; from < paths.size(); from += 200) {
    std::string cmd = "pngcheck -q";
    for (size_t i = from; i < paths.size() && i < from + 200; ++i) {
      cmd += ' ';
      cmd += quoted(paths[i]);
    }
    std::string out;
    tarno_test::run_command(cmd, &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.size() > 7 && line.compare(0, 7, "ERROR: ") == 0) bad.emplace(line.begin() + 7, line.end());
  }
  return bad;
}

const std::set<std::string>& sources_failing_pngcheck() {
  static const std::set<std::string> bad = [] {
    std::vector<std::string> all;
    for (const still& s : valid_stills()) all.push_back(s.path);
    return pngcheck_failures(all);
  }();
  return bad;
}

// The image data of a result: written by our encoder in one IDAT, or the source's own, byte for
// byte, where the source less what the strip level drops was the smallest.
bool ours_or_the_sources(const bytes& result, const bytes& source) {
  if (count_type(result, "IDAT") == 1) return true;
  std::vector<bytes> a, b;
  for (const chunk_ref& c : chunks_of(result))
    if (c.type == "IDAT") a.push_back(c.whole);
  for (const chunk_ref& c : chunks_of(source))
    if (c.type == "IDAT") b.push_back(c.whole);
  return a == b;
}

class PngCorpus : public ::testing::Test {
 public:
  void SetUp() override {
    TARNO_NEEDS_CORPUS();
    ASSERT_FALSE(valid_stills().empty()) << "the judge found no valid still PNG in " << corpus_png();
    ASSERT_TRUE(have_pngcheck()) << "pngcheck is needed";
  }
};

// One folder of copies, run through tarno at once.
struct batch {
  temp_dir dir;
  std::vector<std::pair<std::string, std::string>> pairs;  // source, copy

  explicit batch(bool with_16_bit) {
    for (const still& s : valid_stills()) {
      if (s.depth > 8 && !with_16_bit) continue;
      const std::string copy = dir.file("files/" + std::to_string(pairs.size()) + ".png");
      std::filesystem::create_directories(dir.file("files"));
      EXPECT_TRUE(write_file(copy, read_file(s.path))) << copy;
      pairs.emplace_back(s.path, copy);
    }
  }

  run_result run(const std::string& args) { return run_tarno(dir.path, args + " files"); }

  // Every result no larger than its source; a rewritten one holds one IDAT (or the source's own
  // image data) and passes pngcheck wherever its source does. Returns the rewritten count.
  size_t check_files(const std::string& what) {
    std::vector<std::string> changed;
    for (auto& [src, res] : pairs) {
      const bytes a = read_file(src), b = read_file(res);
      EXPECT_LE(b.size(), a.size()) << what << ": " << src;
      if (a == b) continue;
      changed.push_back(res);
      EXPECT_TRUE(ours_or_the_sources(b, a)) << what << ": " << src;
    }
    const std::set<std::string> bad = pngcheck_failures(changed);
    for (auto& [src, res] : pairs)
      if (bad.count(res) && !sources_failing_pngcheck().count(src)) ADD_FAILURE() << what << ": pngcheck rejects the result of " << src;
    return changed.size();
  }
};

TEST_F(PngCorpus, LosslessAtEveryEffort) {
  struct row {
    const char* args;
    const char* mode;  // how the pixels must match
  } rows[] = {
      {"-lossless -png-s0", "alpha-free"},  {"-lossless -png-s1", "alpha-free"},
      {"-lossless -png-s2", "alpha-free"},  {"-lossless -png-s3", "alpha-free"},
      {"-lossless -png-s4", "alpha-free"},  {"-lossless", "alpha-free"},
      {"-lossless -noalpha -png-s0", "exact"}, {"-lossless -noalpha", "exact"},
      {"-lossless -nostrip -png-s1", "alpha-free"},  // every kind of chunk carried over
  };
  std::map<std::string, size_t> quick;  // each source's size after "-lossless -png-s0"
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    batch b(false);  // 16-bit files are refused in lossless mode
    ASSERT_FALSE(b.pairs.empty());
    const run_result res = b.run(r.args);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_GT(b.check_files(r.args), b.pairs.size() / 2) << "most files should shrink";
    std::string out;
    EXPECT_EQ(judge("same_many " + quoted(pair_list(b.dir, "pairs.txt", b.pairs)) + " " + r.mode, &out), 0) << out;
    // More effort never gives a larger file than the quick search.
    const std::string args = r.args;
    for (auto& [src, res] : b.pairs) {
      const size_t size = read_file(res).size();
      if (args == "-lossless -png-s0") {
        quick[src] = size;
      } else if (args.find("strip") == std::string::npos && args.find("noalpha") == std::string::npos) {
        EXPECT_LE(size, quick.at(src)) << src;
      }
    }

    if (std::string(r.args) == "-lossless") {
      // A second run finds nothing smaller.
      std::vector<bytes> once;
      for (auto& p : b.pairs) once.push_back(read_file(p.second));
      EXPECT_EQ(b.run(r.args).code, 0);
      for (size_t i = 0; i < b.pairs.size(); ++i)
        EXPECT_EQ(read_file(b.pairs[i].second), once[i]) << "the second run changed " << b.pairs[i].first;
    }
  }
}

// The automatic mode: never larger than what "-lossless" writes at the same effort, and a second
// run over its own output (at the default effort) changes nothing.
TEST_F(PngCorpus, AutomaticMode) {
  for (const char* args : {"", "-png-s0", "-nostrip"}) {
    SCOPED_TRACE(args);
    batch b(true);
    ASSERT_FALSE(b.pairs.empty());
    const run_result res = b.run(args);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_GT(b.check_files(args), b.pairs.size() / 2);
    std::string out;
    EXPECT_EQ(judge("decodes_many " + quoted(pair_list(b.dir, "pairs.txt", b.pairs)), &out), 0) << out;
    if (std::string(args) == "-nostrip") continue;
    batch lossless(false);
    EXPECT_EQ(lossless.run(std::string("-lossless ") + args).code, 0);
    std::map<std::string, size_t> by_source;
    for (auto& [src, res] : lossless.pairs) by_source[src] = read_file(res).size();
    for (auto& [src, res] : b.pairs) {
      if (by_source.count(src)) {
        EXPECT_LE(read_file(res).size(), by_source[src]) << src;
      }
    }
    if (*args) continue;
    std::vector<bytes> once;
    for (auto& p : b.pairs) once.push_back(read_file(p.second));
    EXPECT_EQ(b.run(args).code, 0);
    for (size_t i = 0; i < b.pairs.size(); ++i)
      EXPECT_EQ(read_file(b.pairs[i].second), once[i]) << "the second run changed " << b.pairs[i].first;
  }
}

// A single path argument makes a single-file run, where the searches run parallel sections
// (images of 16385 pixels and more): the bytes depend neither on the team size nor on the run.
TEST_F(PngCorpus, SingleFileRunsAreDeterministic) {
  const char* names[] = {
      "kodim23.png",               // RGB
      "pil_test-card.png",         // RGB
      "transparency_demo.png",     // RGBA
      "lorem_ipsum_screenshot.png",  // RGBA, few colours
      "lorem_ipsum_palette.png",   // palette, large enough for the parallel palette search
      "pil_effect_mandelbrot.png",  // grey
      "pil_pil123rgba.png",        // interlaced RGBA
      "pil_pil123p.png",           // interlaced palette
      "abc_rgba.png",
  };
  temp_dir td;
  std::vector<std::pair<std::string, std::string>> results;
  for (const char* name : names) {
    const std::string src = corpus_png() + "/" + name;
    const bytes original = read_file(src);
    ASSERT_FALSE(original.empty()) << src;
    for (const char* args : {"-lossless -png-s0", "-lossless"}) {
      SCOPED_TRACE(std::string(name) + " " + args);
      bytes first;
      int n = 0;
      for (const char* env : {"OMP_NUM_THREADS=1", "", ""}) {
        const std::string dir = td.file(std::to_string(results.size()) + "_" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(write_file(dir + "/f.png", original));
        const run_result r = run_tarno(dir, std::string(args) + " f.png", env);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out + r.err, "");
        const bytes got = read_file(dir + "/f.png");
        if (first.empty()) {
          first = got;
          results.emplace_back(src, dir + "/f.png");
        } else {
          EXPECT_EQ(got, first) << (*env ? "" : "default team: ") << "the bytes differ";
        }
      }
      EXPECT_LE(first.size(), original.size());
      if (first != original) {
        EXPECT_TRUE(ours_or_the_sources(first, original));
      }
    }
  }
  std::string out;
  EXPECT_EQ(judge("same_many " + quoted(pair_list(td, "pairs.txt", results)) + " alpha-free", &out), 0) << out;
}

}  // namespace
