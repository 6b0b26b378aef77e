/*
 * Exercises the command-line front end: option parsing, extension and content sniffing, per-file
 * dispatch with its conflict skips, the work-list walk, exit-code rules and the worker loop.
 * Results are read from process-wide state such as exit_two_flag, preview_unavailable,
 * path_arg_count and dir_entry_count, so most tests call reset_run_state before the code under
 * test. Dispatch tests install replacement pipelines through set_pipelines for one row at a time.
 * Tests that need to lose root privileges or thread creation fork a child, drop to an unprivileged
 * id, and report each failed check as a distinct exit status that the parent checks.
 */
#include "core/frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/frontend_testing.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;
namespace fs = std::filesystem;

// The rows show parse_number16 reading like atoi: leading spaces and a sign are taken, and reading
// stops at the first non-digit. Text with no leading digits gives 0, and the value is cut to 16
// bits, so 65537 becomes 1 and 40000 becomes 40000 - 65536.
TEST(Options, NumbersReadLikeAtoiKeptTo16Bits) {
  struct {
    const char* text;
    int16_t value;
  } rows[] = {{"80", 80},    {"80x", 80},   {"", 0},          {"x80", 0}, {"+5", 5},
              {" 7", 7},     {"-1", -1},    {"65537", 1},     {"-65535", 1},
              {"40000", int16_t(40000 - 65536)}, {"99999999999999999999", -1}};
  for (const auto& r : rows) EXPECT_EQ(parse_number16(r.text), r.value) << '"' << r.text << '"';
}

// Holds one parse's outcome, the flags it filled and the argv positions it recorded as paths.
struct parsed {
  parse_outcome outcome;
  default_flags flags;
  std::vector<int> positions;
};

// A program name is put in front as argv[0], so the recorded positions count as in a real argv.
parsed parse(std::vector<const char*> args) {
  reset_run_state();
  args.insert(args.begin(), "tarno");
  parsed p;
  set_default_flags(&p.flags);
  p.outcome = parse_command_line(int(args.size()), args.data(), &p.flags, &p.positions);
  return p;
}

// -q clears not_quiet and -notime sets restore_time. -process=3 also yields two workers, matching
// validate_flags at level 3. Without -l, mode stays 0 and the quality stays marked as default.
TEST(Options, EveryOptionSetsItsField) {
  parsed p = parse({"-preview", "-preview-original", "-preview-check", "-png-s3", "-jpg-s0", "-srgb", "-rotate",
                    "-noalpha", "-notime", "-no-png", "-no-jpeg", "-no-apng", "-no-webp", "-q", "-resize=640",
                    "-process=3", "-strip"});
  ASSERT_EQ(p.outcome, parse_outcome::run);
  const default_flags& f = p.flags;
  EXPECT_EQ(f.preview + f.preview_original + f.preview_check, 3);
  EXPECT_EQ(f.png_effort, 3);
  EXPECT_EQ(f.jpeg_effort, 0);
  EXPECT_EQ(f.to_srgb + f.rotate + f.no_alpha + f.restore_time, 4);
  EXPECT_EQ(f.png_enabled + f.jpeg_enabled + f.apng_enabled + f.webp_enabled, 0);
  EXPECT_EQ(f.not_quiet, 0);
  EXPECT_EQ(f.resize_target, 640);
  EXPECT_EQ(f.process_level, 3);
  EXPECT_EQ(f.worker_count, 2);
  EXPECT_EQ(f.strip_level, 2);
  EXPECT_EQ(f.mode, 0);
  EXPECT_EQ(f.quality_is_default, 1);
}

// -nostrip after -strip leaves strip level 0. The empty argument still counts as a path, so the
// positions are 2 for a.png and 4 for the empty string. -l with an explicit -q gives exit_usage
// and raises exit_two_flag, yet the quality is still read as 80 from 80x.
TEST(Options, LaterOptionsWinAndPathsAreCounted) {
  parsed p = parse({"-strip", "a.png", "-nostrip", "", "-l", "-q=80x"});
  EXPECT_EQ(p.outcome, parse_outcome::exit_usage) << "-l with -q=";
  EXPECT_EQ(p.flags.strip_level, 0);
  EXPECT_EQ(p.flags.quality, 80);
  EXPECT_EQ(p.flags.quality_is_default, 0);
  EXPECT_EQ(p.positions, (std::vector<int>{2, 4}));
  EXPECT_EQ(path_arg_count, 2u);
  EXPECT_EQ(exit_two_flag.load(), 1);

  // Without an explicit quality, -l alone runs, and the reset in parse clears the exit_two_flag
  // raised above.
  p = parse({"-l", "x"});
  EXPECT_EQ(p.outcome, parse_outcome::run);
  EXPECT_EQ(p.flags.mode, 1);
  EXPECT_EQ(p.flags.quality_is_default, 1);
  EXPECT_EQ(exit_two_flag.load(), 0);
}

// --help is not recognised, so parsing stops there: b and -h are never seen, and only a, at
// position 1, is recorded. -h reached before any unknown option gives exit_ok even after -q=500.
// -process=9 gives exit_usage even though a later -process=2 follows.
TEST(Options, UnknownOptionStopsTheParse) {
  parsed p = parse({"a", "--help", "b", "-h"});
  EXPECT_EQ(p.outcome, parse_outcome::exit_usage);
  EXPECT_EQ(p.positions, (std::vector<int>{1}));
  EXPECT_EQ(parse({"-q=500", "-h"}).outcome, parse_outcome::exit_ok);
  EXPECT_EQ(parse({"-process=9", "-process=2"}).outcome, parse_outcome::exit_usage);
}

// The extension is taken after the last dot of the last path component and keeps its case. A
// component with no dot is returned whole, and a trailing dot or slash gives an empty extension.
TEST(Dispatch, ExtensionOfTheLastPathComponent) {
  struct {
    const char* name;
    const char* ext;
  } rows[] = {{"a/b.png", "png"}, {"png", "png"},  {"dir.x/png", "png"}, {"a.tar.PNG", "PNG"},
              {".png", "png"},    {"a.", ""},      {"dir.png/", ""},     {"x.Png", "Png"}};
  for (const auto& r : rows) EXPECT_EQ(file_extension(r.name), r.ext) << r.name;
}

TEST(Dispatch, SniffAndWebpKinds) {
  tarno_test::temp_dir td;
  // Builds a 34-byte RIFF WEBP header: the 16th byte picks the VP8 chunk kind, and bytes 30 to 33
  // hold the text read for the extended kind.
  auto webp = [](char c15, const char* at30) {
    bytes b(34, 0);
    std::memcpy(b.data(), "RIFF\0\0\0\0WEBPVP8", 15);
    b[15] = uint8_t(c15);
    std::memcpy(b.data() + 30, at30, 4);
    return b;
  };
  // The rows show sniff_format gives 1 for the PNG signature, 2 for four JPEG bytes but 0 for two,
  // 3 for anything starting with RIFF, and 0 otherwise. webp_kind gives 1 for VP8L or VP8X with
  // ICCP at offset 30, 2 for other VP8X data or plain VP8, and 0 for an unknown chunk, a short
  // file or a non-WebP file.
  struct {
    const char* name;
    bytes content;
    int format, webp;
  } rows[] = {
      {"png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 1, 0},
      {"jpg", {0xFF, 0xD8, 0xFF, 0xE0}, 2, 0},
      {"short_jpg", {0xFF, 0xD8}, 0, 0},
      {"vp8l", webp('L', "XXXX"), 3, 1},
      {"vp8x_icc", webp('X', "ICCP"), 3, 1},
      {"vp8x", webp('X', "ANIM"), 3, 2},
      {"vp8", webp(' ', "abcd"), 3, 2},
      {"other", webp('Q', "ICCP"), 3, 0},
      {"riff_short", {'R', 'I', 'F', 'F'}, 3, 0},
      {"text", tarno_test::text_bytes(40), 0, 0},
      {"empty", {}, 0, 0},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(tarno_test::write_file(td.file(r.name), r.content));
    platform::source_file source;
    ASSERT_EQ(platform::testing::open_source(td.file(r.name), &source), platform::source_open::opened) << r.name;
    EXPECT_EQ(sniff_format(source), r.format) << r.name;
    EXPECT_EQ(webp_kind(source), r.webp) << r.name;
  }
  // A source that was never opened sniffs as 0.
  const platform::source_file unopened;
  EXPECT_EQ(sniff_format(unopened), 0);
}

// Each row sets mode and the image-changing options, then runs skip_on_conflict for kinds 1 to 3.
// Kinds 1 and 2 expect the row's png and jpeg status, and kind 3 always expects 0. Lossless mode
// with -srgb, sharpening or resizing is skipped on both kinds, but lossless alone is not. -noalpha
// is skipped only on PNG, and only together with resizing or flatten.
TEST(Dispatch, ConflictRules) {
  default_flags df;
  set_default_flags(&df);
  struct {
    uint8_t mode, no_alpha, flatten, srgb, sharpen;
    int16_t resize;
    uint8_t png, jpeg;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},   {1, 0, 0, 0, 0, 0, 0, 0},   {1, 0, 0, 1, 0, 0, 1, 1},
      {1, 0, 0, 0, 2, 0, 1, 1},   {1, 0, 0, 0, 0, 100, 1, 1}, {0, 1, 0, 0, 0, 100, 1, 0},
      {0, 1, 1, 0, 0, 0, 1, 0},   {0, 1, 0, 0, 0, 0, 0, 0},   {0, 0, 1, 1, 0, 100, 0, 0},
  };
  for (const auto& r : rows) {
    df.mode = r.mode;
    df.no_alpha = r.no_alpha;
    df.flatten = r.flatten;
    df.to_srgb = r.srgb;
    df.sharpen_level = r.sharpen;
    df.resize_target = r.resize;
    for (int kind = 1; kind <= 3; ++kind) {
      file_flags ff;
      make_file_flags(&ff, df, 1000);
      skip_on_conflict(&ff, kind);
      int expect = kind == 1 ? r.png : kind == 2 ? r.jpeg : 0;
      EXPECT_EQ(ff.status, expect) << "kind " << kind << " mode " << int(r.mode) << " noalpha " << int(r.no_alpha);
    }
  }
}

// A PNG with lossless and -srgb hits a conflict, so process_file returns 0 and leaves the bytes
// untouched. exit_two_flag rises only once single_file is set.
TEST(Dispatch, ConflictInSingleFileRunRaisesExitTwo) {
  tarno_test::temp_dir td;
  bytes png(100, 0);
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  ASSERT_TRUE(tarno_test::write_file(td.file("a.png"), png));
  default_flags df;
  set_default_flags(&df);
  df.mode = 1;
  df.to_srgb = 1;
  reset_run_state();
  EXPECT_EQ(process_file(td.file("a.png"), df), 0);
  EXPECT_EQ(exit_two_flag.load(), 0) << "batch run";
  df.single_file = 1;
  EXPECT_EQ(process_file(td.file("a.png"), df), 0);
  EXPECT_EQ(exit_two_flag.load(), 1);
  EXPECT_EQ(preview_unavailable.load(), 0);
  EXPECT_EQ(tarno_test::read_file(td.file("a.png")), png);
}

// Stand-in optimisers: each does one thing a real pipeline may do and notes which one ran.
std::string last_pipeline;
uint32_t last_size = 0;

// Records which pipeline ran and the original size it was handed, so rows can check that dispatch
// followed the content and that the full 200 bytes were measured.
void note(const char* which, file_flags* ff) {
  last_pipeline = which;
  last_size = ff->original_size;
}
// Cuts ten bytes and stores the replace result as the status, so success gives a smaller file.
// Files under ten bytes are left alone.
void shrink_png(platform::source_file& source, file_flags* ff) {
  note("png", ff);
  bytes b;
  if (!platform::read_source(source, b) || b.size() < 10) return;
  b.resize(b.size() - 10);
  ff->status = uint8_t(platform::replace_source(&source, b));
}
void keep_png(platform::source_file&, file_flags* ff) { note("png", ff); }
void keep_jpeg(platform::source_file&, file_flags* ff) { note("jpeg", ff); }
void fail_png(platform::source_file&, file_flags* ff) {
  note("png", ff);
  ff->status = 7;  // a codec error code
}
// Escapes the pipeline with an exception; the row expects process_file to turn it into result 1
// for this file only.
void throw_png(platform::source_file&, file_flags* ff) {
  note("png", ff);
  throw std::bad_alloc();
}
// The row expects process_file to raise preview_unavailable from this marker.
void no_preview_png(platform::source_file&, file_flags* ff) {
  note("png", ff);
  ff->preview_impossible = 1;
}

// Installs the given pipelines for one scope and sets both back to null on exit, so no row's
// pipeline reaches the next row or test.
struct pipelines_guard {
  pipelines_guard(pipeline_fn png, pipeline_fn jpeg) { set_pipelines(png, jpeg); }
  ~pipelines_guard() { set_pipelines(nullptr, nullptr); }
};

// Each row processes x.png with an old mtime and checks the result, the pipeline that ran, any
// size change, whether the old mtime remains, and the global flags. The mtime changes only when
// the file was rewritten without -notime. A codec status is returned as the result and raises
// exit_two only in a single-file run. Dispatch follows content, so JPEG bytes named .png go to the
// JPEG pipeline.
TEST(Dispatch, AfterThePipeline) {
  tarno_test::temp_dir td;
  bytes png(200, 0);
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  bytes jpeg(200, 0);
  std::memcpy(jpeg.data(), "\xff\xd8\xff\xe0", 4);
  const platform::file_time old = {1000000000, 500};
  struct {
    const char* what;
    pipeline_fn png;
    bool notime, single, is_jpeg;
    int result;
    const char* ran;
    bool changed, old_mtime, exit_two, preview;
  } rows[] = {
      {"-notime, smaller: old mtime back", shrink_png, true, false, false, 0, "png", true, true, false, false},
      {"smaller: new mtime", shrink_png, false, false, false, 0, "png", true, false, false, false},
      {"-notime, unchanged: untouched", keep_png, true, false, false, 0, "png", false, true, false, false},
      {"codec error in a batch", fail_png, false, false, false, 7, "png", false, true, false, false},
      {"codec error alone", fail_png, true, true, false, 7, "png", false, true, true, false},
      {"exception fails the file only", throw_png, false, true, false, 1, "png", false, true, true, false},
      {"preview impossible", no_preview_png, false, false, false, 0, "png", false, true, false, true},
      {"JPEG content named .png", shrink_png, false, false, true, 0, "jpeg", false, true, false, false},
  };
  for (const auto& r : rows) {
    pipelines_guard guard(r.png, keep_jpeg);
    std::string f = td.file("x.png");
    ASSERT_TRUE(tarno_test::write_file(f, r.is_jpeg ? jpeg : png));
    // Both access and modification times get the same old value, so a restored mtime can be told
    // apart from a new one.
    struct timespec times[2] = {{old.sec, old.nsec}, {old.sec, old.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    default_flags df;
    set_default_flags(&df);
    df.restore_time = r.notime;
    df.single_file = r.single;
    reset_run_state();
    last_pipeline.clear();

    EXPECT_EQ(process_file(f, df), r.result) << r.what;
    EXPECT_EQ(last_pipeline, r.ran) << r.what;
    EXPECT_EQ(last_size, 200u) << r.what;
    EXPECT_EQ(tarno_test::read_file(f).size() != 200u, r.changed) << r.what;
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == old.sec && st.st_mtim.tv_nsec == old.nsec, r.old_mtime) << r.what;
    // When -notime restores the mtime of a rewritten file, the access time is still recent, within
    // a minute of now.
    if (r.changed && r.old_mtime) {
      EXPECT_GE(int64_t(st.st_atim.tv_sec), int64_t(time(nullptr)) - 60) << r.what;
    }
    EXPECT_EQ(exit_two_flag.load(), r.exit_two) << r.what;
    EXPECT_EQ(preview_unavailable.load(), r.preview) << r.what;
  }
}

// Copies the paths out in index order so standard algorithms can search them.
std::vector<std::string> paths_of(const work_list& list) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < list.size(); ++i) paths.push_back(list.path(i));
  return paths;
}

// The missing path sets result to 1. Of the walk's four entries, only two.png, sub and
// sub/three.jpg join one.png, and the folder d itself is not listed, which gives the four paths
// checked below.
TEST(WorkList, OrderDuplicatesAndMissingPaths) {
  tarno_test::temp_dir td;
  fs::create_directories(td.file("d/sub"));
  for (const char* f : {"one.png", "d/two.png", "d/sub/three.jpg"})
    ASSERT_TRUE(tarno_test::write_file(td.file(f), tarno_test::text_bytes(50)));
  fs::create_hard_link(td.file("one.png"), td.file("d/hard.png"));
  fs::create_symlink(td.file("one.png"), td.file("link.png"));

  reset_run_state();
  work_list walked;
  uint32_t result = 0;
  build_work_list({td.file("one.png"), td.file("missing"), td.file("d"), td.file("one.png"), td.file("link.png"),
                   td.file("d/two.png")},
                  &walked, &result);
  const std::vector<std::string> list = paths_of(walked);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(dir_entry_count, 4u);  // two.png, sub, sub/three.jpg, hard.png
  // one.png once, as typed and first; every name of it later is dropped.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], td.file("one.png"));
  auto count = [&](const std::string& s) { return std::count(list.begin(), list.end(), s); };
  EXPECT_EQ(count(td.file("one.png")), 1);
  EXPECT_EQ(count(td.file("link.png")), 0);
  EXPECT_EQ(count(td.file("d/hard.png")), 0);
  EXPECT_EQ(count(td.file("d/two.png")), 1);
  EXPECT_EQ(list.size(), 4u);
  // A folder comes before its contents.
  auto pos = [&](const std::string& s) { return std::find(list.begin(), list.end(), s) - list.begin(); };
  EXPECT_LT(pos(td.file("d/sub")), pos(td.file("d/sub/three.jpg")));
}

// An unreadable folder fails the run but the walk goes on. Root reads every folder, so the walk
// runs in a child as an unprivileged user.
TEST(WorkList, UnreadableFolderFailsRunAndWalkGoesOn) {
  tarno_test::temp_dir td;
  // The temp folder is opened to others so the unprivileged child can walk it, while the locked
  // folder gets mode 0 so its contents cannot be listed.
  ASSERT_EQ(chmod(td.path.c_str(), 0755), 0);
  fs::create_directories(td.file("d/locked/inner"));
  fs::create_directories(td.file("d/open"));
  ASSERT_TRUE(tarno_test::write_file(td.file("d/open/a.png"), tarno_test::text_bytes(50)));
  ASSERT_TRUE(tarno_test::write_file(td.file("d/b.png"), tarno_test::text_bytes(50)));
  ASSERT_EQ(chmod(td.file("d/locked").c_str(), 0), 0);

  pid_t pid = fork();
  if (pid == 0) {
    // Drops to an unprivileged group, then user, only when running as root. The group goes first
    // because after setuid the process can no longer change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    reset_run_state();
    std::vector<std::string> list;
    uint32_t result = 0;
    {
      work_list walked;
      build_work_list({td.file("d")}, &walked, &result);
      list = paths_of(walked);
    }
    if (result != 1) _exit(11);
    if (std::find(list.begin(), list.end(), td.file("d/open/a.png")) == list.end()) _exit(12);
    if (std::find(list.begin(), list.end(), td.file("d/b.png")) == list.end()) _exit(13);
    // The locked folder is still listed although its contents could not be read.
    if (std::find(list.begin(), list.end(), td.file("d/locked")) == list.end()) _exit(14);
    result = 0;
    work_list locked;
    build_work_list({td.file("d/locked")}, &locked, &result);
    if (result != 1 || locked.size() != 0) _exit(15);  // an unreadable argument counts as missing
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Gives the locked folder its permissions back before any assertion can return early.
  chmod(td.file("d/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The rows show 22 whenever previews were unavailable and two paths were given, whatever else is
// set. A loud run with neither paths nor folder entries gives 1, while a quiet one gives 0. A
// quiet run with result 5 and exit_two returns 5, but a loud run with one path, previews
// unavailable and result 5 returns 1.
TEST(Run, ExitCodeRules) {
  default_flags loud, quiet;
  set_default_flags(&loud);
  set_default_flags(&quiet);
  quiet.not_quiet = 0;
  struct {
    const default_flags* flags;
    unsigned result;
    bool preview, two;
    uint32_t paths, entries;
    int code;
  } rows[] = {
      {&loud, 0, false, false, 0, 0, 1},  {&loud, 0, false, false, 1, 0, 0},  {&loud, 1, true, true, 1, 0, 2},
      {&loud, 5, true, false, 1, 0, 1},   {&loud, 0, true, false, 2, 3, 22},  {&loud, 0, false, false, 0, 3, 0},
      {&quiet, 0, false, false, 0, 0, 0}, {&quiet, 5, false, true, 2, 0, 5},  {&quiet, 5, true, true, 2, 0, 22},
  };
  for (const auto& r : rows)
    EXPECT_EQ(compute_exit_code(*r.flags, r.result, r.preview, r.two, r.paths, r.entries), r.code)
        << r.result << " " << r.preview << " " << r.two << " " << r.paths << " " << r.entries;
}

// The 200 files alternate .txt and .png, each with ten text bytes, and four workers share one
// atomic index and one result. Although 100 files fail admission, the result ends at 1, so
// failures do not add up per file.
TEST(Run, WorkersTakeEveryEntryOnce) {
  tarno_test::temp_dir td;
  for (int i = 0; i < 200; ++i) {
    // Every other entry fails admission (too short), the rest are skipped by extension.
    std::string name = td.file(std::to_string(i) + (i % 2 ? ".png" : ".txt"));
    ASSERT_TRUE(tarno_test::write_file(name, tarno_test::text_bytes(10)));
  }
  work_list list;
  uint32_t walked = 0;
  build_work_list({td.path}, &list, &walked);
  ASSERT_EQ(walked, 0u);
  ASSERT_EQ(list.size(), 200u);
  default_flags df;
  set_default_flags(&df);
  std::atomic<unsigned long long> next{0};
  std::atomic<unsigned int> result{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(file_worker, std::cref(list), &next, df, &result, nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(result.load(), 1u);
  EXPECT_EQ(next.load(), list.size() + 4);  // each worker stops after one index past the end
}

// When no worker thread can start, main does the work itself. The child runs as an unprivileged
// user with a process limit of 0, so every thread creation fails.
TEST(Run, NoWorkerCanStartMainDoesTheWork) {
  tarno_test::temp_dir td;
  // The folder and file are opened to all users so the unprivileged child can still reach them.
  ASSERT_EQ(chmod(td.path.c_str(), 0777), 0);
  bytes png(100, 0);
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  const std::string f = td.file("a.png");
  ASSERT_TRUE(tarno_test::write_file(f, png));
  ASSERT_EQ(chmod(f.c_str(), 0666), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    struct rlimit lim = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(101);
    // The conflict skip of the only file gives 2 only when the file was dispatched.
    const char* argv[] = {"tarno", "-lossless", "-srgb", f.c_str()};
    // The child's exit status is tarno_main's return value, which the parent checks for 2.
    _exit(tarno_main(4, argv));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // The skipped file must still hold its original bytes.
  EXPECT_EQ(tarno_test::read_file(f), png);
}

}  // namespace
