// The animated road's temporary file is worked on through the descriptor it was made with: what
// is put at its name afterwards (a link to another file, a file renamed over it) is never
// written or read.
#include "core/apng/held_temp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

std::string only_file_named(const std::string& dir, const std::string& stem) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tarno-" + stem + "-", 0) == 0) found = e.path().string();
  return found;
}

TEST(HeldTempFile, WritesAndReadsThroughItsDescriptorOnly) {
  tarno_test::temp_dir dir;
  const std::string victim = dir.file("victim");
  const bytes untouched = {'k', 'e', 'e', 'p'};
  tarno_test::write_file(victim, untouched);
  std::string name;
  {
    HeldTempFile t;
    ASSERT_TRUE(t.create(dir.path, "apng"));
    name = only_file_named(dir.path, "apng");
    ASSERT_FALSE(name.empty());
    // The name now leads elsewhere: a link to the victim.
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);

    const bytes first(5000, 'a'), second = {'b', 'c'};
    ASSERT_TRUE(t.save(first));
    bytes got;
    ASSERT_TRUE(t.load(got));
    EXPECT_EQ(got, first);
    FILE* w = t.rewrite();  // emptied: shorter content leaves no tail of the old
    ASSERT_TRUE(w);
    ASSERT_EQ(fwrite(second.data(), 1, second.size(), w), second.size());
    ASSERT_EQ(fclose(w), 0);
    EXPECT_EQ(t.size(), 2);
    FILE* r = t.reread();
    ASSERT_TRUE(r);
    unsigned char buf[4] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, r), 2u);
    fclose(r);
    EXPECT_EQ(bytes(buf, buf + 2), second);
    EXPECT_EQ(tarno_test::read_file(victim), untouched);
  }
  EXPECT_EQ(tarno_test::read_file(victim), untouched);
}

TEST(HeldTempFile, AFolderThatCannotHoldItFails) {
  tarno_test::temp_dir dir;
  HeldTempFile t;
  EXPECT_FALSE(t.create(dir.file("missing"), "apng"));
  EXPECT_FALSE(t.is_open());
  EXPECT_EQ(t.size(), -1);
  EXPECT_EQ(t.rewrite(), nullptr);
  bytes got;
  EXPECT_FALSE(t.load(got));
}

}  // namespace
