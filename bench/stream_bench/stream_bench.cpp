// The stream deflater against the system zlib on the same inputs, raw streams with
// a 32 KiB window, memory level 8 and the default strategy: throughput (MB/s of
// input) and the ratio output / input side by side. Also the row-filter trial
// pattern (state copy + measure-only finish) that the PNG encoder leans on.
//   stream_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "libs/data/deflate/stream/stream_deflate.h"
#include "tests/support/test_support.h"

namespace {

using tarno_test::bytes;

struct named {
  const char* name;
  bytes data;
};

// The inputs are built once, on first use: the inflated IDAT data of three corpus PNGs and
// 2,000,000 bytes of text. A missing corpus file only leaves that input empty and prints a
// warning. Indices 0 to 3 follow this order.
const std::vector<named>& inputs() {
  static const std::vector<named> v = [] {
    std::vector<named> t;
    t.push_back({"photo_rows", tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/kodim23.png"))});
    t.push_back({"screenshot_rows", tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/lorem_ipsum_screenshot.png"))});
    t.push_back({"palette_rows", tarno_test::png_idat_inflated(tarno_test::corpus_dir("png/paletted_photo_2048.png"))});
    t.push_back({"text", tarno_test::text_bytes(2000000)});
    for (const auto& n : t) {
      if (n.data.empty()) std::fprintf(stderr, "stream_bench: input %s missing (corpus not found?)\n", n.name);
    }
    return t;
  }();
  return v;
}

// Compresses in a single Z_FINISH call into room of the engine's own bound; the returned total_out
// feeds the ratio.
size_t ours(const bytes& in, int level, bytes& out) {
  sdefl::z_stream z;
  sdefl::deflate_init2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  out.resize(sdefl::deflateBound(&z, static_cast<uint32_t>(in.size())));
  z.next_in = in.data();
  z.avail_in = static_cast<uint32_t>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uint32_t>(out.size());
  sdefl::deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  sdefl::deflateEnd(&z);
  return n;
}

// This uses the same call pattern on the system zlib, so the two benchmarks differ only in the
// engine.
size_t system_zlib(const bytes& in, int level, bytes& out) {
  ::z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  ::deflateEnd(&z);
  return n;
}

// Because Engine is a template argument, each engine gets its own benchmark function. range(0) is
// the level and range(1) the index into inputs().
template <size_t (*Engine)(const bytes&, int, bytes&)>
void run(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const named& in = inputs()[static_cast<size_t>(state.range(1))];
  state.SetLabel(in.name);
  bytes out;
  size_t n = 0;
  for (auto _ : state) {
    n = Engine(in.data, level, out);
    benchmark::DoNotOptimize(n);
  }
  // Throughput counts input bytes. The ratio is the last iteration's output over input, e.g.
  // 300000 of 1000000 gives 0.3, and it is 0 for an empty input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
  state.counters["ratio"] = in.data.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(in.data.size());
}

// Twelve cases per engine: levels 1, 6 and 9, each over the four inputs.
void levels_and_inputs(benchmark::internal::Benchmark* b) {
  for (int level : {1, 6, 9}) {
    for (int i = 0; i < 4; ++i) b->Args({level, i});
  }
}

BENCHMARK(run<ours>)->Name("stream")->Apply(levels_and_inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(run<system_zlib>)->Name("zlib")->Apply(levels_and_inputs)->Unit(benchmark::kMillisecond);

// One row-filter trial as the PNG encoder runs it: copy the running stream into a
// scratch stream (buffers reused) and finish a 4 KiB row measure-only.
void row_trial(benchmark::State& state) {
  const bytes& rows = inputs()[0].data;
  const size_t row = 3073;
  sdefl::z_stream master, scratch;
  // The master stream is set up at level 9, memory level 9 and Z_FILTERED with custom tuning. It
  // is then fed up to 200000 bytes from the first half of the rows with Z_NO_FLUSH, measuring
  // only.
  sdefl::deflate_init2(&master, 9, Z_DEFLATED, -15, 9, Z_FILTERED);
  sdefl::deflateTune(&master, 4, 32, 32, 25);
  unsigned char dummy = 0;
  master.next_in = rows.data();
  master.avail_in = static_cast<uint32_t>(std::min<size_t>(rows.size() / 2, 200000));
  master.next_out = &dummy;
  master.avail_out = 0xFFFFFFFFu;
  sdefl::deflate_measure(&master, Z_NO_FLUSH);
  // The copy before the loop passes 1 and the copies inside pass 0, so the loop's copies reuse the
  // scratch stream set up here.
  sdefl::deflateCopy(&scratch, &master, 1);
  // Trials read from the second half of the rows, past everything the master was fed.
  const unsigned char* next = rows.data() + rows.size() / 2;
  for (auto _ : state) {
    // Each iteration restores the scratch stream from the master, so every trial starts from the
    // same state and the timing covers both copy and finish.
    sdefl::deflateCopy(&scratch, &master, 0);
    scratch.next_in = next;
    scratch.avail_in = static_cast<uint32_t>(row);
    scratch.next_out = &dummy;
    scratch.avail_out = 0xFFFFFFFFu;
    sdefl::deflate_measure(&scratch, Z_FINISH);
    benchmark::DoNotOptimize(scratch.total_out);
  }
  // Throughput is per row byte, so the copy's cost counts against the row.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row));
  sdefl::deflateEnd(&scratch);
  sdefl::deflateEnd(&master);
}
BENCHMARK(row_trial)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
