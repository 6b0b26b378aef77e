// No exception leaves the encoder's entry points: a standard-library allocation that fails (the
// output reservation, a string sink's growth, the copy of the metadata) or a caller's sink that
// throws makes the entry return false.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/data/jpegenc/encoder.h"
#include "libs/data/jpegenc/tests/jpeg_judge.h"

// This program's global allocation functions: any request above the limit fails as an exhausted
// heap would. Every form allocates with malloc so that each release pairs with its allocation.
namespace {
std::atomic<size_t> g_new_limit{SIZE_MAX};

void* allocate(size_t n) {
  if (n > g_new_limit.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n ? n : 1);
}
// Out of line: the compiler would otherwise see free() on the result of operator new and warn.
[[gnu::noinline]] void release(void* p) { std::free(p); }
}  // namespace

void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

using namespace jpegenc;

namespace {

// Requests above `limit` bytes fail while it lives.
struct AllocationLimit {
  explicit AllocationLimit(size_t limit) { g_new_limit = limit; }
  ~AllocationLimit() { g_new_limit = SIZE_MAX; }
};

std::vector<uint8_t> grey_card(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7) ^ (i >> 5));
  return px;
}

TEST(EncoderNoThrow, FailedStandardAllocationsAreFalse) {
  const int w = 1024, h = 1024;
  const auto px = grey_card(w, h);
  EncodingOptions o;
  o.chroma_mode = 3;
  std::string full;
  ASSERT_TRUE(EncodeRGBToString(px.data(), w, h, 3 * w, o, &full));
  EXPECT_TRUE(jpeg_judge::decode(full).ok);
  // Room for the encoder object itself, not for the output reservation (256 KiB), nor for the
  // whole output, nor for the metadata below.
  const size_t limit = sizeof(Encoder444) + (4 << 10);
  ASSERT_LT(limit, size_t(w) * h / 4);
  ASSERT_GT(full.size(), 2 * limit);

  std::string out;
  {
    AllocationLimit guard(limit);
    bool ok = true;
    EXPECT_NO_THROW(ok = EncodeRGBToString(px.data(), w, h, 3 * w, o, &out));
    EXPECT_FALSE(ok);
  }
  // A string sink without the reservation grows as the output comes, and that growth fails.
  {
    std::string grown;
    Sink sink(&grown, 0);
    AllocationLimit guard(limit);
    bool ok = true;
    EXPECT_NO_THROW(ok = EncodeRGB(px.data(), w, h, 3 * w, o, &sink));
    EXPECT_FALSE(ok);
  }
  // Metadata that cannot be copied into the encoder.
  EncodingOptions big = o;
  big.icc_data.assign(limit + 1, 'p');
  const auto small = grey_card(16, 16);
  {
    AllocationLimit guard(limit);
    bool ok = true;
    EXPECT_NO_THROW(ok = EncodeRGBToString(small.data(), 16, 16, 3 * 16, big, &out));
    EXPECT_FALSE(ok);
  }
  ASSERT_TRUE(EncodeRGBToString(small.data(), 16, 16, 3 * 16, big, &out));
  EXPECT_TRUE(jpeg_judge::decode(out).ok);
}

TEST(EncoderNoThrow, ThrowingSinkIsFalse) {
  struct ThrowingSink : ByteSink {
    bool Reserve(size_t, size_t, uint8_t**) override { throw std::runtime_error("sink"); }
    bool Finish() override { return true; }
    void Clear() override {}
  };
  const auto px = grey_card(64, 48);
  EncodingOptions o;
  ThrowingSink sink;
  bool ok = true;
  EXPECT_NO_THROW(ok = EncodeRGB(px.data(), 64, 48, 3 * 64, o, &sink));
  EXPECT_FALSE(ok);
}

}  // namespace
