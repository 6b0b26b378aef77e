// Drives the built tarno executable over a table of command lines in a scratch folder: exit codes,
// silence on stdout and stderr, and every fixture left byte-identical. No row lets a valid image
// reach an optimiser, so the table holds whatever the pipelines do.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;
namespace fs = std::filesystem;

void put32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void chunk(bytes& png, const char* type, const bytes& data) {
  put32(png, uint32_t(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A valid 2x2 RGBA PNG.
bytes tiny_png() {
  bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  bytes ihdr;
  put32(ihdr, 2);
  put32(ihdr, 2);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  bytes raw = {0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 128};
  uLongf len = compressBound(uLong(raw.size()));
  bytes z(len);
  compress(z.data(), &len, raw.data(), uLong(raw.size()));
  z.resize(len);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// An RGB PNG of n x n gradients with a little noise, stored at zlib level 1: large enough that the
// slowest PNG effort takes a few seconds over it.
bytes noisy_png(uint32_t n) {
  bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  bytes ihdr;
  put32(ihdr, n);
  put32(ihdr, n);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  bytes raw;
  raw.reserve(size_t(n) * (3 * n + 1));
  uint32_t seed = 1;
  for (uint32_t y = 0; y < n; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < n; ++x) {
      seed = seed * 1103515245u + 12345u;
      const unsigned noise = (seed >> 16) & 3;
      raw.push_back(uint8_t(x * 255 / n + noise));
      raw.push_back(uint8_t(y * 255 / n + noise));
      raw.push_back(uint8_t((x + y + noise) & 255));
    }
  }
  uLongf len = compressBound(uLong(raw.size()));
  bytes z(len);
  compress2(z.data(), &len, raw.data(), uLong(raw.size()), 1);
  z.resize(len);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

bytes junk(size_t n) { return tarno_test::text_bytes(n); }

bytes padded(bytes head, size_t n) {
  bytes tail = junk(n - head.size());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Test programs and tarno share bin/; the build folder from the environment is the fallback.
std::string tarno_exe() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / "tarno")) return (self.parent_path() / "tarno").string();
  return tarno_test::binary_dir() + "/bin/tarno";
}

class Cli : public ::testing::Test {
 public:
  tarno_test::temp_dir td;
  std::string exe = tarno_exe();

  void put(const std::string& name, const bytes& data) {
    fs::create_directories(fs::path(td.file(name)).parent_path());
    ASSERT_TRUE(tarno_test::write_file(td.file(name), data)) << name;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(exe)) << exe;
    bytes png = tiny_png();
    bytes jpeg = tarno_test::read_file(tarno_test::fixture("jpeg/hopper.jpg"));
    ASSERT_GT(jpeg.size(), 1000u);
    bytes riff = padded({'R', 'I', 'F', 'F', 0, 1, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'}, 60);

    put("a.png", png);
    put("photo.jpg", jpeg);
    put("jpeg_as.png", jpeg);
    put("png_as.jpg", png);
    put("x.webp", riff);
    put("riff.png", riff);
    put("notes.txt", junk(100));
    put("tiny.png", padded({0x89, 'P', 'N', 'G'}, 37));
    put("just.png", padded({0x89, 'P', 'N', 'G'}, 38));
    put("ro.png", png);
    ASSERT_EQ(chmod(td.file("ro.png").c_str(), 0444), 0);
    for (const char* ext : {"png", "PNG", "jpg", "JPG", "jpeg", "JPEG", "webp", "WEBP", "Png", "pNG", "Jpg", "jpe", "gif",
                            "png.bak"})
      put(std::string("junk.") + ext, junk(64));
    put("junk", junk(64));
    put("png", junk(64));
    put("conflicts/a.png", png);
    put("conflicts/sub/photo.jpg", jpeg);
    put("tree/a/b/deep.png", junk(64));
    fs::create_directories(td.file("empty"));
    fs::create_directories(td.file("withdir/x.png"));
    fs::create_directories(td.file("fifo"));
    ASSERT_EQ(mkfifo(td.file("fifo/p.png").c_str(), 0644), 0);
    fs::create_directories(td.file("links"));
    fs::create_directory_symlink("../tree", td.file("links/into"));
    // Sparse: 2 GiB costs no disk.
    put("big.png", padded({0x89, 'P', 'N', 'G'}, 64));
    ASSERT_EQ(truncate(td.file("big.png").c_str(), off_t(1) << 31), 0);
  }

  std::map<std::string, bytes> snapshot() {
    std::map<std::string, bytes> m;
    for (auto& e : fs::recursive_directory_iterator(td.path)) {
      if (!e.is_regular_file() || e.path().filename() == "big.png") continue;
      m[e.path().string()] = tarno_test::read_file(e.path().string());
    }
    return m;
  }
};

struct row {
  const char* args;
  int code;
};

const row kCommandLine[] = {
    {"", 0},
    {"-h", 0},
    {"-help", 0},
    {"-q=0 -h", 0},  // help is reached before the bad number is judged
    {"missing.png -help", 0},
    {"-x -h", 2},  // an unknown option ends the run first
    {"-", 2},
    {"--lossless notes.txt", 2},
    {"-Lossless notes.txt", 2},
    {"-png-s5 notes.txt", 2},
    {"-preview- notes.txt", 2},
    {"-q= notes.txt", 2},
    {"-q=0 notes.txt", 2},
    {"-q=101 notes.txt", 2},
    {"-q=1 notes.txt", 0},
    {"-q=100 notes.txt", 0},
    {"-q=65537 notes.txt", 0},
    {"-q=80x notes.txt", 0},
    {"-resize=23 notes.txt", 2},
    {"-resize=4097 notes.txt", 2},
    {"-resize=24 notes.txt", 0},
    {"-resize=4096 notes.txt", 0},
    {"-process=5 notes.txt", 2},
    {"-process=-1 notes.txt", 2},
    {"-process=0 notes.txt", 0},
    {"-process=3 notes.txt", 0},
    {"-process=4 notes.txt", 0},
    {"-q=0 -resize=100 notes.txt", 2},  // a later valid number does not hide an earlier bad one
    {"-q=50 -resize=23 notes.txt", 2},
    {"-l -q=90 notes.txt", 2},
    {"-lossless -q=90 notes.txt", 2},
    {"-q -lossless notes.txt", 0},  // "-q" alone is quiet
    {"-png-s0 -jpg-s4 -strip -nostrip -rotate -notime -no-apng -no-webp -preview-check notes.txt", 0},
};

const row kPaths[] = {
    {"missing.png", 1},
    {"-quiet missing.png", 1},
    {"''", 1},  // an empty argument is a path, and a missing one
    {"notes.txt missing.png", 1},
    {"-lossless", 1},  // options and no path
    {"-lossless -quiet", 0},
    {"empty", 0},
    {"-quiet empty", 0},
    {"empty notes.txt", 0},
    {"-quiet tiny.png notes.txt", 1},
};

const row kAdmission[] = {
    {"tiny.png", 1},                 // 37 bytes
    {"-lossless -srgb just.png", 2},  // 38 bytes: examined, then skipped for the conflict
    {"junk.png", 1},                 // accepted spelling, unknown content
    {"junk.PNG", 1},
    {"junk.jpg", 1},
    {"junk.JPG", 1},
    {"junk.jpeg", 1},
    {"junk.JPEG", 1},
    {"junk.webp", 1},
    {"junk.WEBP", 1},
    {"junk.Png", 0},  // other spellings are not looked at
    {"junk.pNG", 0},
    {"junk.Jpg", 0},
    {"junk.jpe", 0},
    {"junk.gif", 0},
    {"junk.png.bak", 0},
    {"junk", 0},
    {"png", 1},                       // no dot: the whole name is compared
    {"-lossless -srgb ro.png", 1},    // read-only, also for root
    {"-lossless -srgb big.png", 1},   // 2 GiB
    {"withdir", 0},                   // a folder named x.png in the list is no file
    {"fifo", 0},                      // nor is a FIFO named p.png, and it is never opened
    {"tree", 1},                      // walked down to a/b/deep.png
    {"links", 0},                     // a link to a folder is listed, not entered
    // Content decides the road: a JPEG named .png goes the JPEG way, a PNG named .jpg the PNG way.
    {"-no-jpeg -lossless -srgb jpeg_as.png", 0},
    {"-no-png -lossless -srgb jpeg_as.png", 2},
    {"-no-png -lossless -srgb png_as.jpg", 0},
    {"-no-jpeg -lossless -srgb png_as.jpg", 2},
    // WebP is recognised and left alone, whatever the options.
    {"x.webp", 0},
    {"-lossless -srgb x.webp", 0},
    {"-lossless -srgb riff.png", 0},
    // Conflicting options: 2 for the only file, 0 in a batch or when quiet.
    {"-lossless -srgb a.png", 2},
    {"-quiet -lossless -srgb a.png", 0},
    {"-noalpha -resize=100 a.png", 2},
    {"-lossless -resize=100 a.png", 2},
    {"-lossless -resize=100 photo.jpg", 2},
    {"-lossless -srgb photo.jpg", 2},
    {"-lossless -srgb a.png notes.txt", 0},
    {"-lossless -srgb conflicts", 0},
    {"-lossless -srgb a.png a.png", 0},
    {"-no-png -lossless -srgb a.png", 0},
    {"-no-png -preview a.png", 0},
    {"-no-jpeg photo.jpg", 0},
    {"-no-png -no-jpeg conflicts", 0},
};

void run_table(Cli* t, const row* rows, size_t n) {
  auto before = t->snapshot();
  for (size_t i = 0; i < n; ++i) {
    std::string out, err;
    std::string cmd = "cd '" + t->td.path + "' && timeout 60 '" + t->exe + "' " + rows[i].args;
    int code = tarno_test::run_command(cmd, &out, &err);
    EXPECT_EQ(code, rows[i].code) << "tarno " << rows[i].args;
    EXPECT_EQ(out, "") << "tarno " << rows[i].args;
    EXPECT_EQ(err, "") << "tarno " << rows[i].args;
  }
  EXPECT_TRUE(t->snapshot() == before) << "a file was changed";
}

TEST_F(Cli, CommandLineExitCodes) { run_table(this, kCommandLine, std::size(kCommandLine)); }
TEST_F(Cli, PathsAndRunResult) { run_table(this, kPaths, std::size(kPaths)); }
TEST_F(Cli, AdmissionAndConflicts) { run_table(this, kAdmission, std::size(kAdmission)); }

// On a terminal the title is set once, unless quiet or a path was missing; `script` gives tarno a
// pseudo-terminal as standard output.
TEST_F(Cli, ConsoleTitleOnlyOnATerminal) {
  if (tarno_test::run_command("command -v script") != 0) GTEST_SKIP() << "script(1) not installed";
  const std::string title = "\033]0;(0%) - tarno\007";
  struct {
    const char* args;
    bool titled;
  } rows[] = {{"notes.txt", true}, {"-quiet notes.txt", false}, {"notes.txt missing.png", false}, {"-h", false}};
  for (const auto& r : rows) {
    std::string out;
    std::string cmd = "cd '" + td.path + "' && script -qec \"timeout 60 '" + exe + "' " + r.args + "\" /dev/null";
    tarno_test::run_command(cmd, &out);
    EXPECT_EQ(out, r.titled ? title : "") << "tarno " << r.args;
  }
}

// A rewrite that hits the file-size limit fails the file instead of killing the process midway:
// the source stays byte-identical and no temporary file is left behind.
TEST_F(Cli, FileSizeLimitFailsTheFileNotTheRun) {
  fs::create_directories(td.file("limited"));
  const std::string jpg = td.file("limited/photo.jpg");
  fs::copy_file(td.file("photo.jpg"), jpg);
  const bytes before = tarno_test::read_file(jpg);
  std::string out, err;
  int code = tarno_test::run_command("ulimit -f 0 && timeout 60 '" + exe + "' -lossless '" + jpg + "'", &out, &err);
  EXPECT_EQ(code, 2) << "the only file failed";
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(tarno_test::read_file(jpg), before);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(td.file("limited"))) entries += e.path() != jpg;
  EXPECT_EQ(entries, 0u) << "temporary file left behind";
  // Without the limit the same run rewrites it, so the row above did reach the write.
  EXPECT_EQ(tarno_test::run_command("timeout 60 '" + exe + "' -lossless '" + jpg + "'"), 0);
  EXPECT_LT(tarno_test::read_file(jpg).size(), before.size());
}

// A folder is never a failed file, whatever its name; nor is a FIFO, a socket, a device or a link
// to nothing met in the walk (named on the command line, such a link fails). The images inside such folders are optimised and the run succeeds.
TEST_F(Cli, FoldersAndOtherEntriesAreNotFiles) {
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/pil_sample_rgb_444.jpg"));
  const std::vector<std::string> images = {"sorted/png/a.png", "sorted/jpeg/b.jpg", "sorted/photos.jpg/c.jpg",
                                           "sorted/a.png/d.png", "elsewhere/e.png"};
  auto source_of = [&](const std::string& f) -> const bytes& { return f.ends_with(".png") ? png : jpg; };
  for (const std::string& f : images) put(f, source_of(f));
  ASSERT_EQ(mkfifo(td.file("sorted/p.png").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = td.file("sorted/s.jpg");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", td.file("sorted/null.png"));        // a device
  fs::create_directory_symlink("png", td.file("sorted/folder.png"));  // a link to a folder
  fs::create_symlink("../elsewhere/e.png", td.file("sorted/e.png"));  // a link to a file is a file
  fs::create_symlink("gone.png", td.file("sorted/dangling.png"));      // links to nothing are nothing
  fs::create_symlink("loop.jpg", td.file("sorted/loop.jpg"));

  struct {
    const char* args;
    int code;
  } rows[] = {{"sorted", 0}, {"-quiet sorted", 0}, {"-lossless sorted", 0}, {"sorted/png", 0},
              {"sorted missing.png", 1}, {"sorted/dangling.png", 1}, {"sorted/loop.jpg", 1}};
  for (const auto& r : rows) {
    std::string out, err;
    EXPECT_EQ(tarno_test::run_command("cd '" + td.path + "' && timeout 60 '" + exe + "' " + r.args, &out, &err), r.code)
        << "tarno " << r.args;
    EXPECT_EQ(out + err, "") << "tarno " << r.args;
  }
  for (const std::string& f : images)
    EXPECT_LT(tarno_test::read_file(td.file(f)).size(), source_of(f).size()) << f << " not optimised";
  close(sock);
  struct stat st;
  ASSERT_EQ(lstat(td.file("sorted/e.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  ASSERT_EQ(stat(td.file("sorted/p.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(td.file("sorted/a.png")));
}

// Run by root over a sticky, world-writable folder: a link a user planted there to someone else's
// file outside it (root's) fails, on every road, and leaves that file byte-identical. The user's
// link to their own picture and root's own link are followed, and stay links.
TEST_F(Cli, LinksOfOtherOwnersAreNotFollowedInAWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links other owners";
  constexpr unsigned kUser = 61001;
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/pil_sample_rgb_444.jpg"));
  const bytes anim = tarno_test::read_file(tarno_test::fixture("apng/blend_op_over.png"));
  fs::create_directories(td.file("shared"));
  ASSERT_EQ(chmod(td.file("shared").c_str(), 01777), 0);
  const struct {
    const char* link;
    const char* target;  // in "outside"
    const bytes& content;
    unsigned link_owner, target_owner;
    bool followed;
  } rows[] = {
      {"planted.png", "root.png", png, kUser, 0, false},
      {"planted.jpg", "root.jpg", jpg, kUser, 0, false},
      {"planted_anim.png", "root_anim.png", anim, kUser, 0, false},
      {"mine.png", "users.png", png, kUser, kUser, true},
      {"roots.jpg", "root2.jpg", jpg, 0, kUser, true},
  };
  for (const auto& r : rows) {
    const std::string target = "outside/" + std::string(r.target), link = "shared/" + std::string(r.link);
    put(target, r.content);
    ASSERT_EQ(chown(td.file(target).c_str(), r.target_owner, r.target_owner), 0);
    fs::create_symlink("../" + target, td.file(link));
    ASSERT_EQ(lchown(td.file(link).c_str(), r.link_owner, r.link_owner), 0);
  }
  std::string out, err;
  EXPECT_EQ(tarno_test::run_command("cd '" + td.path + "' && timeout 120 '" + exe + "' shared", &out, &err), 1);
  EXPECT_EQ(out + err, "");
  for (const auto& r : rows) {
    const std::string target = td.file("outside/" + std::string(r.target));
    const bytes now = tarno_test::read_file(target);
    if (r.followed) {
      EXPECT_LT(now.size(), r.content.size()) << r.link << " not optimised";
    } else {
      EXPECT_EQ(now, r.content) << r.link << ": someone else's file rewritten through a link";
    }
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.target_owner) << r.target;
    EXPECT_TRUE(fs::is_symlink(td.file("shared/" + std::string(r.link)))) << r.link << ": the link stays a link";
  }
}

// Run by root over a folder of t.png (a user's picture), that user's link to l2, and l2, another
// user's link to t.png. The link is not followed (another's link on the way): it fails, and it must
// not stand for t.png in the work list, so t.png is still met, and optimised, by its own name,
// whichever of the two the walk meets first. The walk meets a folder's entries in the order the
// folder lists them: the order they were made in on some file systems, an order of their names'
// hashes on others (ext4). Folders are made with both orders of making and a new name for the link
// each time until the listing has put the link once before t.png and once after it.
TEST_F(Cli, ARefusedLinkNeverKeepsItsTargetFromTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links other owners";
  constexpr unsigned kUser = 61002, kOther = 61001;
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  // The folder for each order the listing showed: link first, t.png first.
  std::map<bool, std::string> folders;
  for (int i = 0; i < 64 && folders.size() < 2; ++i) {
    const std::string n = std::to_string(i), dir = td.file("chain" + n), link = "a" + n + ".png";
    fs::create_directories(dir);
    auto make_picture = [&] {
      ASSERT_TRUE(tarno_test::write_file(dir + "/t.png", png));
      ASSERT_EQ(chown((dir + "/t.png").c_str(), kUser, kUser), 0);
    };
    auto make_links = [&] {
      ASSERT_EQ(symlink("t.png", (dir + "/l2").c_str()), 0);
      ASSERT_EQ(lchown((dir + "/l2").c_str(), kOther, kOther), 0);
      ASSERT_EQ(symlink("l2", (dir + "/" + link).c_str()), 0);
      ASSERT_EQ(lchown((dir + "/" + link).c_str(), kUser, kUser), 0);
    };
    if (i % 2 == 0) {
      make_picture();
      make_links();
    } else {
      make_links();
      make_picture();
    }
    std::vector<std::string> listed;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) listed.emplace_back(e->d_name);
    closedir(d);
    const auto at = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name); };
    const bool link_first = at(link) < at("t.png");
    if (!folders.count(link_first)) folders[link_first] = dir;
  }
  ASSERT_EQ(folders.size(), 2u) << "the listing never showed one of the two orders";
  for (const auto& [link_first, dir] : folders) {
    const std::string what = link_first ? "link met first" : "t.png met first";
    std::string out, err;
    EXPECT_EQ(tarno_test::run_command("timeout 120 '" + exe + "' '" + dir + "'", &out, &err), 1) << what;
    EXPECT_EQ(out + err, "") << what;
    EXPECT_LT(tarno_test::read_file(dir + "/t.png").size(), png.size()) << what << ": t.png not optimised";
    struct stat st;
    ASSERT_EQ(stat((dir + "/t.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << what;
    EXPECT_TRUE(fs::is_symlink(dir + "/l2")) << what;
  }
}

// How many bytes the process has read so far, from any file.
uint64_t bytes_read_by(pid_t pid) {
  const bytes io = tarno_test::read_file("/proc/" + std::to_string(pid) + "/io");
  const std::string text(io.begin(), io.end());
  const size_t at = text.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 7));
}

// The user saves a new picture over a large PNG once tarno has read it, while it still works on
// it: tarno must not write its result of the old content over it. The other file of the run is
// optimised as usual. The change waits for tarno's read (a read of the file once the process has
// read at least its size), not for a clock, so it lands in the run however fast or slow the
// machine is.
TEST_F(Cli, FileChangedDuringItsRunIsNotOverwritten) {
  const bytes big = noisy_png(1024), small = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes users = tiny_png();
  put("busy/big.png", big);
  put("busy/small.png", small);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, td.file("busy").c_str(), IN_ACCESS), 0);

  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, td.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&io, 2, td.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string busy = td.file("busy");
  const char* argv[] = {exe.c_str(), "-png-s4", busy.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &io, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&io);

  bool read_it = false;
  while (!read_it) {
    pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0 && std::string(ev->name) == "big.png" && bytes_read_by(pid) >= big.size()) read_it = true;
      at += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
  close(watch);
  if (read_it) {
    put("busy/big.png.saving", users);
    EXPECT_EQ(rename(td.file("busy/big.png.saving").c_str(), td.file("busy/big.png").c_str()), 0);
  } else {
    kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(read_it) << "tarno never read the file";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the changed file counts as not optimised";
  EXPECT_EQ(tarno_test::read_file(td.file("busy/big.png")), users) << "the user's picture was overwritten";
  EXPECT_LT(tarno_test::read_file(td.file("busy/small.png")).size(), small.size());
  EXPECT_EQ(tarno_test::read_file(td.file("out")).size() + tarno_test::read_file(td.file("err")).size(), 0u);
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(td.file("busy")), fs::directory_iterator())), 2u)
      << "temporary file left behind";
}

// Every preview file, on every road, is written whole beside its name and renamed over it: a link
// by that name is replaced and its target left alone; a folder too full for it keeps the old
// file and no partial one, and the file fails.
TEST_F(Cli, PreviewsAreWrittenWholeAndNeverThroughALink) {
  put("src/a.png", tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png")));
  put("src/b.jpg", tarno_test::read_file(tarno_test::fixture("jpeg/hopper.jpg")));
  const std::map<std::string, bytes> sources = {{"a.png", tarno_test::read_file(td.file("src/a.png"))},
                                                {"b.jpg", tarno_test::read_file(td.file("src/b.jpg"))}};
  struct {
    const char* args;
    std::vector<std::string> writes;
  } rows[] = {
      {"-preview src/a.png", {"temp-result-png.png", "temp-view.png"}},
      {"-preview-original src/a.png", {"temp-view.png"}},
      {"-preview src/b.jpg", {"temp-result-jpg.jpg", "temp-view.png"}},
      {"-preview -lossless src/b.jpg", {"temp-result-jpg.jpg", "temp-view.png"}},
      {"-preview-original src/b.jpg", {"temp-view.png"}},
  };
  const std::vector<std::string> names = {"temp-view.png", "temp-result-png.png", "temp-result-jpg.jpg"};
  auto tarno_in = [&](const std::string& app, const std::string& prefix, const char* args) {
    std::string out, err;
    const int code = tarno_test::run_command(
        prefix + "cd '" + td.path + "' && LOCALAPPDATA='" + app + "' timeout 60 '" + exe + "' " + args, &out, &err);
    EXPECT_EQ(out + err, "") << args;
    return code;
  };
  auto sources_intact = [&](const char* args) {
    for (const auto& s : sources) EXPECT_EQ(tarno_test::read_file(td.file("src/" + s.first)), s.second) << args;
  };

  const bytes keep = junk(50);
  for (const auto& r : rows) {
    fs::remove_all(td.file("links"));
    put("links/.keep", {});
    for (const std::string& n : names) {
      put("targets/" + n, keep);
      fs::create_symlink("../targets/" + n, td.file("links/" + n));
    }
    EXPECT_EQ(tarno_in(td.file("links"), "", r.args), 0) << r.args;
    for (const std::string& n : names) {
      EXPECT_EQ(tarno_test::read_file(td.file("targets/" + n)), keep) << r.args << ": wrote through the link " << n;
      const bool written = std::find(r.writes.begin(), r.writes.end(), n) != r.writes.end();
      EXPECT_EQ(fs::is_symlink(td.file("links/" + n)), !written) << r.args << ": " << n;
    }
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(td.file("links")), fs::directory_iterator())),
              names.size() + 1)
        << r.args << ": temporary file left behind";
    sources_intact(r.args);
  }

  // A file system with room for no preview: a small tmpfs where one can be mounted, else a
  // file-size limit, which fails the same writes.
  fs::create_directories(td.file("full"));
  const bool mounted = geteuid() == 0 && tarno_test::run_command("mount -t tmpfs -o size=8k tmpfs '" +
                                                                 td.file("full") + "'") == 0;
  const std::string limit = mounted ? "" : "ulimit -f 4 && ";
  const bytes old = junk(100);
  put("full/temp-view.png", old);
  for (const auto& r : rows) {
    EXPECT_EQ(tarno_in(td.file("full"), limit, r.args), 2) << r.args << ": the only file of the run failed";
    EXPECT_EQ(tarno_test::read_file(td.file("full/temp-view.png")), old) << r.args;
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(td.file("full")), fs::directory_iterator())), 1u)
        << r.args << ": a partial file was left";
    sources_intact(r.args);
  }
  if (mounted) {
    EXPECT_EQ(tarno_test::run_command("umount '" + td.file("full") + "'"), 0);
  }
}

// A preview whose file would be its own source (the source is itself a preview file in the
// application-data folder, by name or by a hard link) is not made: the source stays
// byte-identical, nothing is written, and the file fails.
TEST_F(Cli, APreviewNeverWritesOverItsOwnSource) {
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/hopper.jpg"));
  struct {
    const char* args;
    const char* source;  // in the application-data folder, or "src/..." linked there as "link"
    const bytes* content;
    const char* link;
    int code;
  } rows[] = {
      {"-preview", "temp-view.png", &png, nullptr, 2},
      {"-preview", "temp-result-png.png", &png, nullptr, 2},
      {"-preview-original", "temp-view.png", &png, nullptr, 2},
      {"-preview", "temp-result-jpg.jpg", &jpg, nullptr, 2},
      {"-preview -lossless", "temp-result-jpg.jpg", &jpg, nullptr, 2},
      {"-preview", "temp-view.png", &jpg, nullptr, 2},  // a JPEG by its content
      {"-preview -lossless", "temp-view.png", &jpg, nullptr, 2},
      {"-preview-original", "temp-view.png", &jpg, nullptr, 2},
      {"-preview", "src/a.png", &png, "temp-view.png", 2},
      {"-preview", "src/b.jpg", &jpg, "temp-result-jpg.jpg", 2},
      // Names that no file of that preview has: the preview is made.
      {"-preview-original", "temp-result-png.png", &png, nullptr, 0},
      {"-preview-original", "temp-result-jpg.jpg", &jpg, nullptr, 0},
  };
  for (const auto& r : rows) {
    const std::string what = std::string(r.args) + " " + r.source + (r.link ? std::string(" as ") + r.link : "");
    fs::remove_all(td.file("app"));
    fs::remove_all(td.file("src"));
    fs::create_directories(td.file("app"));
    const bool in_app = !r.link;
    const std::string source = in_app ? td.file("app/") + r.source : td.file(r.source);
    put(in_app ? std::string("app/") + r.source : r.source, *r.content);
    if (r.link) {
      ASSERT_EQ(link(source.c_str(), td.file("app/" + std::string(r.link)).c_str()), 0);
    }
    std::string out, err;
    const int code = tarno_test::run_command("LOCALAPPDATA='" + td.file("app") + "' timeout 60 '" + exe + "' " +
                                                 r.args + " '" + source + "'",
                                             &out, &err);
    EXPECT_EQ(code, r.code) << what;
    EXPECT_EQ(out + err, "") << what;
    EXPECT_EQ(tarno_test::read_file(source), *r.content) << what;
    const size_t made = size_t(std::distance(fs::directory_iterator(td.file("app")), fs::directory_iterator()));
    EXPECT_EQ(made, size_t(r.code == 0 ? 2 : in_app || r.link ? 1 : 0)) << what << ": a preview file was made";
  }
}

// Nor over any other source of the run: with the application-data folder walked, a file named as
// one of another file's previews is a source like the others. The file whose preview would write
// over it fails, and every source stays byte-identical.
TEST_F(Cli, APreviewNeverWritesOverAnotherSourceOfTheRun) {
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/hopper.jpg"));
  struct {
    const char* args;
    const char* file;  // beside a source named as one of its previews
    const bytes* content;
    const char* other;
  } rows[] = {
      {"-preview", "a.png", &png, "temp-result-png.png"},
      {"-preview", "a.png", &png, "temp-view.png"},
      {"-preview-original", "a.png", &png, "temp-view.png"},
      {"-preview", "b.jpg", &jpg, "temp-result-jpg.jpg"},
      {"-preview", "b.jpg", &jpg, "temp-view.png"},
      {"-preview -lossless", "b.jpg", &jpg, "temp-result-jpg.jpg"},
      {"-preview -lossless", "b.jpg", &jpg, "temp-view.png"},
      {"-preview-original", "b.jpg", &jpg, "temp-view.png"},
  };
  for (const auto& r : rows) {
    const std::string what = std::string(r.args) + " " + r.file + " beside " + r.other;
    fs::remove_all(td.file("app"));
    put(std::string("app/") + r.file, *r.content);
    put(std::string("app/") + r.other, *r.content);
    std::string out, err;
    const int code = tarno_test::run_command(
        "LOCALAPPDATA='" + td.file("app") + "' timeout 60 '" + exe + "' " + r.args + " '" + td.file("app") + "'", &out,
        &err);
    EXPECT_EQ(code, 1) << what;
    EXPECT_EQ(out + err, "") << what;
    EXPECT_EQ(tarno_test::read_file(td.file(std::string("app/") + r.file)), *r.content) << what;
    EXPECT_EQ(tarno_test::read_file(td.file(std::string("app/") + r.other)), *r.content) << what << ": written over";
  }
}

// A preview is never more readable than its source and the umask allow: 0666 less both.
TEST_F(Cli, PreviewsAreNoMoreReadableThanTheirSource) {
  put("src/a.png", tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png")));
  put("src/b.jpg", tarno_test::read_file(tarno_test::fixture("jpeg/hopper.jpg")));
  struct {
    const char* args;
    std::vector<std::string> writes;
  } roads[] = {
      {"-preview src/a.png", {"temp-result-png.png", "temp-view.png"}},
      {"-preview-original src/a.png", {"temp-view.png"}},
      {"-preview src/b.jpg", {"temp-result-jpg.jpg", "temp-view.png"}},
      {"-preview -lossless src/b.jpg", {"temp-result-jpg.jpg", "temp-view.png"}},
      {"-preview-original src/b.jpg", {"temp-view.png"}},
  };
  struct {
    mode_t umask_bits, source_mode, made;
  } modes[] = {{077, 0644, 0600}, {022, 0600, 0600}, {022, 0640, 0640}, {022, 0666, 0644}, {002, 0664, 0664}};
  for (const auto& m : modes) {
    for (const char* src : {"src/a.png", "src/b.jpg"}) ASSERT_EQ(chmod(td.file(src).c_str(), m.source_mode), 0);
    for (const auto& r : roads) {
      fs::remove_all(td.file("app"));
      fs::create_directories(td.file("app"));
      char mask[8];
      snprintf(mask, sizeof mask, "%03o", unsigned(m.umask_bits));
      std::string out, err;
      EXPECT_EQ(tarno_test::run_command("cd '" + td.path + "' && umask " + mask + " && LOCALAPPDATA='" +
                                            td.file("app") + "' timeout 60 '" + exe + "' " + r.args,
                                        &out, &err),
                0)
          << r.args;
      EXPECT_EQ(out + err, "") << r.args;
      for (const std::string& name : r.writes) {
        struct stat st;
        ASSERT_EQ(stat(td.file("app/" + name).c_str(), &st), 0) << r.args << ": " << name;
        EXPECT_EQ(st.st_mode & 07777, m.made)
            << std::oct << r.args << ": " << name << ", umask " << m.umask_bits << ", source " << m.source_mode;
      }
    }
  }
}

// A user who may write a file but not give it away (another member's file of a shared group, or
// their own file of a group they are not in) gets no rewrite on any road: it would hand the
// picture to them and their group. The file fails, byte-identical and still its owners'.
TEST_F(Cli, RewritesKeepOwnerAndGroupOrFail) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run tarno as other users";
  constexpr unsigned kOwner = 61001, kRunner = 61002, kShared = 61001, kRunnersGroup = 61002, kOthersGroup = 61003;
  ASSERT_EQ(chmod(td.path.c_str(), 0711), 0);
  fs::create_directories(td.file("app"));
  ASSERT_EQ(chown(td.file("app").c_str(), kRunner, kRunnersGroup), 0);
  // The runner must reach the executable and the scratch folder, wherever the clone lives (a
  // private folder only root may enter, among others): it runs a copy kept in the scratch folder.
  const std::string runner_exe = td.file("bin/tarno");
  fs::create_directories(td.file("bin"));
  ASSERT_EQ(chmod(td.file("bin").c_str(), 0755), 0);
  fs::copy_file(exe, runner_exe);
  ASSERT_EQ(chmod(runner_exe.c_str(), 0755), 0);
  const std::string as_runner = "setpriv --reuid=" + std::to_string(kRunner) + " --regid=" +
                                std::to_string(kRunnersGroup) + " --groups=" + std::to_string(kShared) + " ";
  if (tarno_test::run_command(as_runner + "test -x '" + runner_exe + "'") != 0)
    GTEST_SKIP() << "user " << kRunner << " cannot reach " << td.path
                 << " (a folder above it lets only its owner in), so tarno cannot run as that user";
  const bytes png = tarno_test::read_file(tarno_test::fixture("png/pil_hopper.png"));
  const bytes apng = tarno_test::read_file(tarno_test::fixture("apng/maneki-neko.png"));
  const bytes jpg = tarno_test::read_file(tarno_test::fixture("jpeg/pil_sample_rgb_444.jpg"));
  struct {
    const char* road;
    const char* name;
    const bytes* content;
  } roads[] = {{"", "a.png", &png}, {"", "anim.png", &apng}, {"-lossless", "b.jpg", &jpg}, {"", "c.jpg", &jpg}};
  struct {
    const char* what;
    unsigned folder_owner, folder_group, folder_mode, file_owner, file_group, file_mode;
    bool rewritten;
  } cases[] = {
      {"another user's file", 0, kShared, 0770, kOwner, kShared, 0660, false},
      {"a group the runner is not in", kRunner, kRunnersGroup, 0755, kRunner, kOthersGroup, 0640, false},
      {"the runner's own file", kRunner, kRunnersGroup, 0755, kRunner, kRunnersGroup, 0640, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& r : roads) {
      const std::string what = std::string(c.what) + ", " + r.name + " " + r.road;
      const std::string dir = td.file("own") + std::to_string(n++), p = dir + "/" + r.name;
      fs::create_directories(dir);
      ASSERT_TRUE(tarno_test::write_file(p, *r.content));
      ASSERT_EQ(chown(dir.c_str(), c.folder_owner, c.folder_group), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
      ASSERT_EQ(chown(p.c_str(), c.file_owner, c.file_group), 0);
      ASSERT_EQ(chmod(p.c_str(), c.file_mode), 0);
      std::string out, err;
      const int code = tarno_test::run_command(
          "LOCALAPPDATA='" + td.file("app") + "' " + as_runner + "timeout 60 '" + runner_exe + "' " + r.road +
              " '" + p + "'",
          &out, &err);
      EXPECT_EQ(code, c.rewritten ? 0 : 2) << what;
      EXPECT_EQ(out + err, "") << what;
      const bytes now = tarno_test::read_file(p);
      if (c.rewritten) {
        EXPECT_LT(now.size(), r.content->size()) << what << ": not rewritten";
      } else {
        EXPECT_EQ(now, *r.content) << what;
      }
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.file_owner) << what;
      EXPECT_EQ(st.st_gid, c.file_group) << what;
      EXPECT_EQ(st.st_mode & 07777, c.file_mode) << what;
      EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), 1u)
          << what << ": temporary file left behind";
    }
  }
}

// A walk reaches every file through the descriptor of its folder, so no path is too long for it:
// images in folders deeper than any path the system takes are optimised like the others. Deep
// folders are made and read relative to each other, as only a relative path reaches them.
TEST_F(Cli, FoldersDeeperThanAnyPathAreWalked) {
  const std::string png = tarno_test::fixture("png/pil_hopper.png");
  const uintmax_t before = fs::file_size(png);
  // 20 levels of 201 bytes: the folder's path fits, the file's (a 244-byte name) does not; two
  // levels more and the folder's path does not fit either.
  for (int levels : {20, 22}) {
    SCOPED_TRACE(levels);
    const std::string root = td.file("deep" + std::to_string(levels));
    fs::create_directories(root);
    // Python's chdir takes one relative step at a time, where a shell's cd would reckon the whole.
    auto in_deepest = [&](const std::string& then) {
      return std::string(tarno_test::system_python()) + " -c \"import os, sys, shutil\nos.chdir('" + root +
             "')\nfor i in range(" + std::to_string(levels) + "):\n  d = 'd' * 200\n  os.makedirs(d, exist_ok=True)\n  " +
             "os.chdir(d)\nf = 'f' * 240 + '.png'\n" + then + "\"";
    };
    ASSERT_EQ(tarno_test::run_command(in_deepest("shutil.copy('" + png + "', f)")), 0);
    std::string out, err;
    EXPECT_EQ(tarno_test::run_command("timeout 60 '" + exe + "' -lossless '" + root + "'", &out, &err), 0);
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(tarno_test::run_command(in_deepest("sys.exit(0 if 0 < os.path.getsize(f) < " + std::to_string(before) +
                                                 " and os.listdir('.') == [f] else 1)")),
              0)
        << "the deepest file was not optimised, or a temporary file was left beside it";
    // Folders this deep are beyond the scratch folder's own clean-up.
    EXPECT_EQ(tarno_test::run_command("rm -rf '" + root + "'"), 0);
  }
}

// A tree of more folders than the process may hold descriptors: folders no one uses are closed
// and reopened from their parents when their files' turn comes, and every image is optimised.
TEST_F(Cli, MoreFoldersThanDescriptors) {
  const bytes png = noisy_png(24);
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      files.push_back("many/" + std::to_string(i) + "/" + std::to_string(j) + "/x.png");
      put(files.back(), png);
    }
  }
  std::string out, err;
  EXPECT_EQ(tarno_test::run_command("ulimit -n 64 && timeout 120 '" + exe + "' -process=2 -lossless '" +
                                        td.file("many") + "'",
                                    &out, &err),
            0);
  EXPECT_EQ(out + err, "");
  for (const std::string& f : files) EXPECT_LT(tarno_test::read_file(td.file(f)).size(), png.size()) << f;
}

// Temporary files of a killed run go once they are clearly stale: tarno's exact name patterns,
// regular files, untouched for over a day. The ".tarno-tmp-" files beside the images go when the
// folder is walked, whoever owns them (root's rewrite gives its temporary file the picture's
// owner before the rename); the application-data folder is tidied of this user's on every run.
// A user's file that only looks like one stays, and so do the shorter names of earlier versions.
TEST_F(Cli, StaleTemporaryFilesAreRemoved) {
  const time_t now = time(nullptr);
  auto aged = [&](const std::string& name, time_t age) {
    struct timespec t[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, td.file(name).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  constexpr time_t kOld = 2 * 86400, kRecent = 86400 - 600;
  struct {
    const char* name;
    time_t age;
    bool removed;
  } files[] = {
      {"walked/.tarno-tmp-0123456789abcdef", kOld, true},
      {"walked/deep/er/.tarno-tmp-fedcba9876543210", kOld, true},
      {"walked/.tarno-tmp-00000000000000aa", kRecent, false},  // a concurrent run's may be in use
      {"walked/.tarno-tmp-00000000000000bb", 0, false},
      {"walked/.tarno-backup", 3 * 86400, false},  // the user's own
      {"walked/.tarno-Ab3xYz", kOld, false},       // an earlier version's: no longer taken
      {"walked/.tarno-tmp-0123456789abcde", kOld, false},
      {"walked/.tarno-tmp-0123456789ABCDEF", kOld, false},
      {"walked/x.tarno-tmp-0123456789abcdef", kOld, false},
      {"walked/.tarno-apng-0123456789abcdef", kOld, false},  // application-data names only there
      {"walked/notes.txt", kOld, false},
      {"other/.tarno-tmp-0123456789abcdef", kOld, false},  // not walked
      {"appdata/.tarno-apng-0123456789abcdef", kOld, true},
      {"appdata/.tarno-apng-00000000000000cc", kRecent, false},
      {"appdata/.tarno-tmp-0123456789abcdef", kOld, true},
      {"appdata/.tarno-backup", 3 * 86400, false},
      {"appdata/apng-abc123", kOld, false},  // earlier versions'
      {"appdata/tarno-turn-abc123", kOld, false},
      {"appdata/.tarno-abc123", kOld, false},
      {"appdata/temp-view.png", kOld, false},
      {"appdata/temp-result-png.png", kOld, false},
      {"appdata/.tarno-apng-0123456789abcdef.png", kOld, false},
      {"appdata/notes.txt", kOld, false},
  };
  for (const auto& f : files) {
    put(f.name, junk(100));
    aged(f.name, f.age);
  }
  // Not regular files, or not this user's: never touched.
  const char* const kDir = "walked/.tarno-tmp-000000000000d123";
  const char* const kLinks[] = {"walked/.tarno-tmp-000000000000e123", "appdata/.tarno-apng-000000000000e123"};
  fs::create_directories(td.file(kDir));
  aged(kDir, kOld);
  for (const char* link : kLinks) {
    fs::create_symlink("notes.txt", td.file(link));
    aged(link, kOld);
  }
  const bool root = geteuid() == 0;
  const char* const kTheirs = "walked/.tarno-tmp-00000000000001d1";
  const char* const kTheirsFresh = "walked/.tarno-tmp-00000000000002d2";
  const char* const kTheirsInAppData = "appdata/.tarno-apng-00000000000003d3";
  if (root) {
    for (const char* theirs : {kTheirs, kTheirsFresh, kTheirsInAppData}) {
      put(theirs, junk(100));
      ASSERT_EQ(chown(td.file(theirs).c_str(), 12345, 12345), 0);
      aged(theirs, theirs == kTheirsFresh ? kRecent : kOld);
    }
  }

  auto tarno_with_appdata = [&](const std::string& appdata, const std::string& args, std::string* out,
                                std::string* err) {
    return tarno_test::run_command(
        "cd '" + td.path + "' && LOCALAPPDATA='" + appdata + "' timeout 60 '" + exe + "' " + args, out, err);
  };
  std::string out, err;
  EXPECT_EQ(tarno_with_appdata(td.file("appdata"), "walked", &out, &err), 0);
  EXPECT_EQ(out + err, "");
  for (const auto& f : files) EXPECT_EQ(!fs::exists(td.file(f.name)), f.removed) << f.name;
  for (const char* kept : {kDir, kLinks[0], kLinks[1]}) EXPECT_TRUE(fs::exists(fs::symlink_status(td.file(kept)))) << kept;
  if (root) {
    EXPECT_FALSE(fs::exists(td.file(kTheirs))) << "another user's leftover beside the images";
    EXPECT_TRUE(fs::exists(td.file(kTheirsFresh))) << "another user's fresh one";
    EXPECT_TRUE(fs::exists(td.file(kTheirsInAppData))) << "another user's file in the application-data folder";
  }

  // The tidy never makes the folder it would tidy.
  EXPECT_EQ(tarno_with_appdata(td.file("nowhere"), "notes.txt", nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(td.file("nowhere")));
}

}  // namespace
