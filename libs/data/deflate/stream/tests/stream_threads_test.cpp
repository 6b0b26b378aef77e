// Streams on different threads share nothing: concurrent compressions, copies and
// measurements give the same results as on one thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "libs/data/deflate/stream/tests/stream_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace stream_test;

// Emits the input, then measures it again through a copied stream; returns both sizes.
std::pair<uint32_t, uint32_t> work(const bytes& in, int level) {
  // Odd levels use Z_FILTERED and even ones strategy 0, all as raw streams (-15) at memory level
  // 9.
  params p{level, -15, 9, level % 2 ? Z_FILTERED : 0};
  uint32_t emitted = 0;
  bytes stream = one_shot(in, p, false, &emitted);
  // {0, 0} marks a failure; the test requires a non-zero emitted size.
  if (!inflates_to(stream, in, false)) return {0, 0};
  stream_guard master(p);
  sdefl::z_stream copy;
  unsigned char dummy = 0;
  master.z.next_in = in.data();
  master.z.avail_in = static_cast<uint32_t>(in.size() / 2);
  master.z.next_out = &dummy;
  master.z.avail_out = 0xFFFFFFFFu;
  sdefl::deflate_measure(&master.z, Z_NO_FLUSH);
  if (sdefl::deflateCopy(&copy, &master.z, 1) != Z_OK) return {0, 0};
  // next_in is not set again: the copy takes master's, which the measuring call has moved past the
  // first half, so avail_in gives the remaining bytes; an 80,001-byte input splits into 40,000 and
  // 40,001.
  copy.avail_in = static_cast<uint32_t>(in.size() - in.size() / 2);
  copy.next_out = &dummy;
  copy.avail_out = 0xFFFFFFFFu;
  sdefl::deflate_measure(&copy, Z_FINISH);
  const uint32_t measured = copy.total_out;
  sdefl::deflateEnd(&copy);
  return {emitted, measured};
}

// Each thread builds its own streams, only reads the shared input and writes its own slot of
// parallel, which is sized to eight beforehand so no thread resizes it.
TEST(StreamThreads, ConcurrentStreamsAgreeWithSerialOnes) {
  bytes in = tarno_test::text_bytes(40000);
  bytes rows = tarno_test::png_idat_inflated(tarno_test::fixture("png/pil_hopper.png"));
  in.insert(in.end(), rows.begin(), rows.begin() + static_cast<long>(std::min<size_t>(rows.size(), 40000)));
  const int levels[] = {0, 1, 2, 3, 5, 6, 8, 9};
  std::vector<std::pair<uint32_t, uint32_t>> serial, parallel(8);
  for (int level : levels) serial.push_back(work(in, level));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { parallel[static_cast<size_t>(i)] = work(in, levels[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(serial[static_cast<size_t>(i)].first, 0u);
    // Finishing a mid-stream copy must count exactly the bytes the one-shot stream wrote.
    EXPECT_EQ(serial[static_cast<size_t>(i)].first, serial[static_cast<size_t>(i)].second) << "level " << levels[i];
    EXPECT_EQ(parallel[static_cast<size_t>(i)], serial[static_cast<size_t>(i)]) << "level " << levels[i];
  }
}

}  // namespace
