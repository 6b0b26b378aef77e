/*
 * Checks the output sinks' reserve and commit protocol. Reserve(commit, extra, &p) first accepts
 * commit bytes written into the previous reservation, then hands back room for extra more, or null
 * when extra is 0. Finish trims the output to the committed bytes. The tests cover the string and
 * vector sinks, MemorySink's growth and buffer release, and the single DefaultMemory instance.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "libs/data/jpegenc/encoder.h"

using namespace jpegenc;

TEST(Sinks, StringSinkProtocol) {
  std::string s = "abc";
  // Writing starts after the 3 bytes already in s, so the first reservation grows s to 3 + 10 =
  // 13.
  Sink sink(&s, 3);
  uint8_t* p = nullptr;
  ASSERT_TRUE(sink.Reserve(0, 10, &p));
  EXPECT_EQ(s.size(), 13u);
  std::memcpy(p, "de", 2);
  // Commits "de", then reserves 10 more: 3 + 2 + 10 = 15, with p at offset 5.
  ASSERT_TRUE(sink.Reserve(2, 10, &p));
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(p, reinterpret_cast<uint8_t*>(s.data()) + 5);
  ASSERT_TRUE(sink.Reserve(0, 0, &p));
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(sink.Reserve(0, SIZE_MAX - 1, &p));  // would wrap to a smaller string
  ASSERT_TRUE(sink.Finish());
  EXPECT_EQ(s, "abcde");
  sink.Clear();
  EXPECT_TRUE(s.empty());

  std::vector<unsigned char> v;
  VectorSink vs(&v);
  ASSERT_TRUE(vs.Reserve(0, 4, &p));
  std::memcpy(p, "wxyz", 4);
  // Commits only 3 of the 4 bytes written, so Finish keeps "wxy".
  ASSERT_TRUE(vs.Reserve(3, 0, &p));
  ASSERT_TRUE(vs.Finish());
  EXPECT_EQ(std::string(v.begin(), v.end()), "wxy");
  auto shared = MakeStringSink(&s);
  ASSERT_TRUE(shared->Reserve(0, 1, &p));
  EXPECT_EQ(s.size(), 1u);
}

TEST(Sinks, MemorySinkGrowth) {
  struct Case { size_t extra, capacity; };
  // 100 + 2000 = 2100 exceeds twice 1000, and 2356 is 2100 + 256. 1300 fits in the doubled 2000.
  // 400 fits in the current 1000.
  const Case cases[] = {{2000, 2356}, {1200, 2000}, {300, 1000}};
  for (const Case& c : cases) {
    MemorySink m(744);  // 744 + 256 = 1000
    ASSERT_EQ(m.capacity(), 1000u);
    uint8_t* p = nullptr;
    ASSERT_TRUE(m.Reserve(0, 100, &p));
    std::memset(p, 0x5A, 100);
    ASSERT_TRUE(m.Reserve(100, c.extra, &p));
    EXPECT_EQ(m.capacity(), c.capacity) << c.extra;
    EXPECT_EQ(m.committed(), 100u);
    size_t size = 0;
    // Release hands the buffer and its size to the caller, who frees it with ReleaseBuffer, and
    // leaves the sink empty.
    uint8_t* b = m.Release(&size);
    ASSERT_EQ(size, 100u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0x5A);  // survived the copy
    ReleaseBuffer(b);
    EXPECT_EQ(m.capacity(), 0u);
  }
  MemorySink empty;
  uint8_t* p = nullptr;
  EXPECT_FALSE(empty.Reserve(5, 1, &p));  // commits bytes it never handed out
  ASSERT_TRUE(empty.Reserve(0, 0, &p));
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(empty.Reserve(0, SIZE_MAX - 100, &p));  // the new size would wrap
  empty.Clear();
  EXPECT_EQ(empty.capacity(), 0u);
}

TEST(Sinks, DefaultMemory) {
  DefaultMemory* m = DefaultMemory::Instance();
  // Instance returns the same object on every call.
  EXPECT_EQ(m, DefaultMemory::Instance());
  void* p = m->Allocate(64);
  ASSERT_NE(p, nullptr);
  m->Release(p);
}
