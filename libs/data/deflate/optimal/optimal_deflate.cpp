#include "libs/data/deflate/optimal/optimal_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/data/deflate/optimal/internal/block_split.h"
#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/lz77.h"
#include "libs/data/deflate/optimal/internal/master_block.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"
#include "libs/data/deflate/optimal/internal/optimal_parse.h"
#include "libs/data/deflate/optimal/optimal_testing.h"

namespace optimal {

namespace {

std::atomic<int> thread_start_limit{-1};

// Parses one block [s, e): iterated when long enough, else for the fixed code; a short
// iterated parse is also tried with the fixed code and the cheaper one kept (ties: fixed).
void parse_block(const OptimalOptions* o, const unsigned char* in, size_t s, size_t e,
                 lz77_store* store, int* btype, unsigned char* first, const symbol_stats* stats,
                 int position_code) {
  const bool iterated = e - s > o->min_iterated_length;
  if (iterated) {
    optimal_parse_iterated(o, in, s, e, store, *first, stats, position_code);
    *btype = 2;
  } else {
    parse_fixed(o, in, s, e, store, position_code);
    *btype = 1;
  }
  *first = 0;
  if (iterated && store->size < o->fixed_retry_items) {
    lz77_store second;
    store_init(&second);
    parse_fixed(o, in, s, e, &second, 0);
    const double dynamic_cost =
        store_cost_dynamic(store->litlens, store->dists, 0, store->size, 2, o->tree_search, 0);
    const double fixed_cost = store_cost_fixed(second.litlens, second.dists, second.size);
    if (!(dynamic_cost < fixed_cost)) {
      store_free(store);
      *store = second;
      *btype = 1;
    } else {
      store_free(&second);
    }
  }
}

void write_block(const OptimalOptions* o, int btype, int final, lz77_store* store, const unsigned char* in,
                 size_t s, size_t e, unsigned char* bp, unsigned char** out, size_t* outsize) {
  write_deflate_block(btype, final, store, e - s, bp, out, outsize, o->tree_search, in, s, o->tree_tries,
                      o->writer_full_cost);
  if (o->tree_tries == 0) store_clear(store);
}

void put_bit(unsigned bit, unsigned char* bp, unsigned char* out, size_t* outsize) {
  if (*bp == 0) out[(*outsize)++] = 0;
  out[*outsize - 1] = static_cast<unsigned char>(out[*outsize - 1] | (bit << *bp));
  *bp = static_cast<unsigned char>((*bp + 1) & 7);
}

// Appends a block encoded on its own (from a byte boundary) at the output's bit position.
void splice_bits(const unsigned char* src, size_t src_size, unsigned char src_bp, unsigned char* bp,
                 unsigned char** out, size_t* outsize) {
  if (src_size == 0) return;
  const uint64_t nbits = src_bp ? (src_size - 1) * 8 + src_bp : src_size * 8;
  *out = static_cast<unsigned char*>(grow_plain(*out, *outsize + src_size + 1));
  unsigned char* o = *out;
  if (*bp == 0) {
    std::memcpy(o + *outsize, src, src_size);
    *outsize += src_size;
  } else {
    const unsigned shift = *bp;
    unsigned char* at = o + *outsize - 1;  // the partly filled byte
    at[0] = static_cast<unsigned char>(at[0] & ((1u << shift) - 1));  // bits past bp are ours
    for (size_t i = 0; i < src_size; ++i) {
      at[i] = static_cast<unsigned char>(at[i] | (src[i] << shift));
      at[i + 1] = static_cast<unsigned char>(src[i] >> (8 - shift));
    }
    const uint64_t used = (*outsize - 1) * 8 + shift + nbits;
    *outsize = static_cast<size_t>((used + 7) / 8);
  }
  *bp = static_cast<unsigned char>(((*bp) + nbits) & 7);
}

size_t master_block_size(const OptimalOptions* o) {
  if (o->tuned) return 5000000;
  return o->iterations == 1 ? 2000000 : 5000000;
}

// Threads a step may start: `wanted`, or fewer under the caller's cap on running threads.
size_t running_cap(const OptimalOptions* o, size_t wanted) {
  return o->max_running != 0 && wanted > o->max_running ? o->max_running : wanted;
}

// Runs `work` on up to `count` threads started for it, listing their allocations with the calling
// thread's call; the calling thread works too when a thread cannot be started. An allocation that
// fails on any of them (std::bad_alloc, which no thread lets escape) calls `stop` so that the
// others finish soon, and is thrown again here once every thread has been joined.
template <typename Work, typename Stop>
void run_on_threads(size_t count, Work work, Stop stop) {
  call_memory* const memory = current_call();
  std::atomic<bool> failed{false};
  auto guarded = [&] {
    call_scope scope(memory);
    try {
      work();
    } catch (const std::bad_alloc&) {
      failed.store(true);
      stop();
    }
  };
  std::vector<std::thread> threads;
  const int limit = thread_start_limit.load(std::memory_order_relaxed);
  try {
    threads.reserve(count);  // no reallocation while threads run
    for (size_t i = 0; count > 1 && i < count; ++i) {
      if (limit >= 0 && i >= static_cast<size_t>(limit)) break;
      threads.emplace_back(guarded);
    }
  } catch (...) {
    // A thread that cannot be started (no thread, no memory for it): fewer of them work.
  }
  if (threads.size() < count || count <= 1) guarded();
  for (std::thread& t : threads) t.join();
  if (failed.load()) throw std::bad_alloc();
}

// Starts up to `count` workers over the records; every record is parsed whatever happens.
void run_workers(const OptimalOptions* o, const unsigned char* in, BlockData* records, size_t nrecords,
                 size_t count) {
  BlockData* cursor = records;
  BlockData* const end = records + nrecords;
  std::mutex mutex;
  run_on_threads(
      running_cap(o, count), [&] { block_worker(o, in, &cursor, end, mutex); },
      [&] {
        // Hands out no more records.
        std::lock_guard<std::mutex> lock(mutex);
        cursor = end;
      });
}

// Runs fn(0) .. fn(count - 1) on up to `threads` threads.
template <typename Fn>
void for_each_parallel(size_t count, size_t threads, Fn fn) {
  std::atomic<size_t> next{0};
  run_on_threads(
      threads < count ? threads : count,
      [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) fn(i);
      },
      [&] { next.store(count); });
}

// Output encoded apart from the caller's buffer, a plain malloc block; spliced into it at the end
// so that a failed call leaves the caller's output as it was.
struct plain_output {
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char bp = 0;
  plain_output() = default;
  plain_output(const plain_output&) = delete;
  plain_output& operator=(const plain_output&) = delete;
  ~plain_output() { std::free(data); }
};

// The blocks' own outputs of a pass, plain blocks too, freed however the pass ends.
struct block_outputs {
  BlockData* records = nullptr;
  size_t n = 0;
  block_outputs() = default;
  block_outputs(const block_outputs&) = delete;
  block_outputs& operator=(const block_outputs&) = delete;
  ~block_outputs() {
    for (size_t i = 0; i < n; ++i) std::free(records[i].out);
  }
};

struct split_part {
  uint64_t* cuts = nullptr;
  size_t ncuts = 0;
  symbol_stats* stats = nullptr;
};

void deflate_sequential(const OptimalOptions* o, int final, const unsigned char* in, size_t insize,
                        unsigned char* bp, unsigned char** out, size_t* outsize) {
  const size_t m = master_block_size(o);
  unsigned char first = 1;
  for (size_t i = 0; i < insize; i += m) {
    const size_t e = insize - i > m ? i + m : insize;
    const int last = final && e == insize;
    lz77_store store;
    store_init(&store);
    if (o->passes == 0) {
      deflate_master_block(o, last, in, i, e, bp, out, outsize, &first, 0, &store);
    } else {
      const unsigned char remembered = first;
      deflate_master_block(o, last, in, i, e, bp, out, outsize, &first, 1, &store);
      for (uint32_t p = 1; p <= o->passes; ++p) {
        first = remembered;
        deflate_master_block(o, last, in, i, e, bp, out, outsize, &first, p < o->passes ? 3 : 2, &store);
      }
    }
    store_clear(&store);
  }
  release_parse_buffers();
}

void deflate_threaded(const OptimalOptions* o, int final, const unsigned char* in, size_t insize,
                      unsigned char* bp, unsigned char** out, size_t* outsize) {
  const size_t m = master_block_size(o);
  const size_t nmasters = (insize + m - 1) / m;
  lz77_store* masters = nullptr;
  if (o->passes) {
    masters = static_cast<lz77_store*>(xcalloc(nmasters, sizeof(lz77_store)));
    for (size_t j = 0; j < nmasters; ++j) store_init(&masters[j]);
  }
  for (uint32_t pass = 0; pass <= o->passes; ++pass) {
    // Master blocks split independently (in parallel when there are several); their cuts and
    // statistics are then joined in order, each master block's end a cut of its own so that
    // no block spans two master blocks.
    std::vector<split_part> parts(nmasters);
    for_each_parallel(nmasters, running_cap(o, o->threads), [&](size_t j) {
      const size_t s = j * m;
      const size_t e = insize - s > m ? s + m : insize;
      split_part& part = parts[j];
      if (pass == 0) {
        lz77_store none;
        store_init(&none);
        if (masters) store_clear(&masters[j]);
        split_blocks(o, in, s, e, &part.cuts, &part.ncuts, &part.stats, 1, &none);
      } else {
        lz77_store handed = masters[j];  // the splitter frees its arrays
        store_init(&masters[j]);
        split_blocks(o, in, s, e, &part.cuts, &part.ncuts, &part.stats, 2, &handed);
      }
    });
    uint64_t* cuts = nullptr;
    size_t ncuts = 0;
    size_t total_cuts = nmasters - 1;
    for (const split_part& part : parts) total_cuts += part.ncuts;
    symbol_stats* stats = static_cast<symbol_stats*>(xmalloc((total_cuts + 1) * sizeof(symbol_stats)));
    for (size_t j = 0; j < nmasters; ++j) {
      split_part& part = parts[j];
      std::memcpy(stats + ncuts, part.stats, (part.ncuts + 1) * sizeof(symbol_stats));
      for (size_t c = 0; c < part.ncuts; ++c) append_cut(&cuts, &ncuts, part.cuts[c]);
      if (j + 1 < nmasters) append_cut(&cuts, &ncuts, insize - j * m > m ? (j + 1) * m : insize);
      xfree(part.cuts);
      xfree(part.stats);
    }

    // Records are handed out longest block first, which keeps the threads evenly busy; every
    // block is parsed the same way whichever thread takes it, so the output does not change.
    const size_t nblocks = ncuts + 1;
    const bool last_pass = pass == o->passes;
    std::vector<size_t> order(nblocks);
    for (size_t k = 0; k < nblocks; ++k) order[k] = k;
    auto block_start = [&](size_t k) -> uint64_t { return k == 0 ? 0 : cuts[k - 1]; };
    auto block_end = [&](size_t k) -> uint64_t { return k == ncuts ? insize : cuts[k]; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return block_end(a) - block_start(a) > block_end(b) - block_start(b);
    });
    std::vector<size_t> record_of(nblocks);
    BlockData* records = static_cast<BlockData*>(xcalloc(nblocks, sizeof(BlockData)));
    block_outputs outputs;
    outputs.records = records;
    outputs.n = nblocks;
    for (size_t i = 0; i < nblocks; ++i) {
      const size_t k = order[i];
      record_of[k] = i;
      records[i].start = block_start(k);
      records[i].end = block_end(k);
      records[i].stats = &stats[k];
      records[i].encode = last_pass;
      records[i].final = final && k == ncuts;
      store_init(&records[i].store);
    }
    run_workers(o, in, records, nblocks, o->threads < nblocks ? o->threads : nblocks);

    if (!last_pass) {
      size_t k = 0;
      for (size_t j = 0; j < nmasters; ++j) {
        const size_t e = insize - j * m > m ? (j + 1) * m : insize;
        store_clear(&masters[j]);
        for (; k < nblocks && block_end(k) <= e; ++k) {
          BlockData& r = records[record_of[k]];
          store_append_store(&r.store, &masters[j]);
          store_clear(&r.store);
        }
      }
    } else {
      for (size_t k = 0; k < nblocks; ++k) {
        BlockData& r = records[record_of[k]];
        splice_bits(r.out, r.outsize, r.bp, bp, out, outsize);
      }
    }
    for (size_t i = 0; i < nblocks; ++i) {
      store_clear(&records[i].store);
      std::free(records[i].out);
      records[i].out = nullptr;
    }
    outputs.n = 0;
    xfree(records);
    xfree(cuts);
    xfree(stats);
  }
  if (masters) {
    for (size_t j = 0; j < nmasters; ++j) store_clear(&masters[j]);
    xfree(masters);
  }
}

}  // namespace

void deflate_master_block(const OptimalOptions* o, int final, const unsigned char* in, size_t start,
                          size_t end, unsigned char* bp, unsigned char** out, size_t* outsize,
                          unsigned char* first_flag, int mode, lz77_store* store) {
  uint64_t* cuts = nullptr;
  size_t ncuts = 0;
  symbol_stats* stats = nullptr;
  lz77_store handed = *store;
  split_blocks(o, in, start, end, &cuts, &ncuts, &stats, mode, &handed);
  if (mode & 2) store_init(store);  // its arrays went with the splitter

  const size_t nblocks = ncuts + 1;
  lz77_store* collected = nullptr;
  if (mode & 1) collected = static_cast<lz77_store*>(xcalloc(nblocks, sizeof(lz77_store)));
  for (size_t k = 0; k < nblocks; ++k) {
    const size_t s = k == 0 ? start : cuts[k - 1];
    const size_t e = k == ncuts ? end : cuts[k];
    const int position_code = nblocks == 1 ? 0 : (k == 0 ? block_followed : (k == ncuts ? block_preceded : block_preceded | block_followed));
    lz77_store block;
    store_init(&block);
    int btype = 2;
    parse_block(o, in, s, e, &block, &btype, first_flag, &stats[k], position_code);
    if (mode & 1) {
      collected[k] = block;
    } else {
      write_block(o, btype, final && k == ncuts, &block, in, s, e, bp, out, outsize);
      store_clear(&block);
    }
  }
  if (mode & 1) {
    store_clear(store);
    for (size_t k = 0; k < nblocks; ++k) {
      store_append_store(&collected[k], store);
      store_clear(&collected[k]);
    }
    xfree(collected);
  }
  xfree(cuts);
  xfree(stats);
}

void block_worker(const OptimalOptions* o, const unsigned char* in, BlockData** cursor, BlockData* end,
                  std::mutex& mutex) {
  for (;;) {
    BlockData* record;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (*cursor == end) break;
      record = (*cursor)++;
    }
    // Every block of the threaded form seeds from its own statistics, so the result does
    // not depend on which thread parsed it.
    record->btype = 2;
    store_clear(&record->store);
    unsigned char first = 1;
    parse_block(o, in, record->start, record->end, &record->store, &record->btype, &first, record->stats, 0);
    if (record->encode) {
      write_block(o, record->btype, record->final, &record->store, in, record->start, record->end, &record->bp,
                  &record->out, &record->outsize);
    }
  }
  release_parse_buffers();
}

void set_thread_start_limit(int limit) { thread_start_limit.store(limit, std::memory_order_relaxed); }

bool optimal_deflate(const OptimalOptions* options, int final, const unsigned char* in, size_t insize,
                     unsigned char* bp, unsigned char** out, size_t* outsize) {
  const bool outermost = current_call() == nullptr;
  call_memory memory;
  call_scope scope(&memory);
  try {
    if (insize == 0) {
      // One fixed-code block holding only its end-of-block code.
      *out = static_cast<unsigned char*>(grow_plain(*out, *outsize + 10));
      if (*bp) (*out)[*outsize - 1] = static_cast<unsigned char>((*out)[*outsize - 1] & ((1u << *bp) - 1));
      put_bit(final ? 1 : 0, bp, *out, outsize);
      put_bit(1, bp, *out, outsize);
      for (int i = 0; i < 8; ++i) put_bit(0, bp, *out, outsize);
      return true;
    }
    plain_output own;
    if (options->threads < 2 || insize < options->split_min_length) {
      deflate_sequential(options, final, in, insize, &own.bp, &own.data, &own.size);
    } else {
      deflate_threaded(options, final, in, insize, &own.bp, &own.data, &own.size);
    }
    if (*outsize == 0) {
      // Nothing to append to: the caller takes the buffer as it is.
      std::free(*out);
      *out = own.data;
      *outsize = own.size;
      *bp = own.bp;
      own.data = nullptr;
    } else {
      splice_bits(own.data, own.size, own.bp, bp, out, outsize);
    }
  } catch (const std::bad_alloc&) {
    // Everything the call took goes back; so does this thread's scratch, unless an outer call
    // on this thread is still using it.
    memory.free_all();
    if (outermost) {
      release_parse_buffers();
      forget_saved_finder();
    }
    return false;
  }
  return true;
}

}  // namespace optimal
