/*
 * Splits a byte range into deflate blocks by working on its LZ77 items. split_blocks parses the
 * range or takes a given item store, then keeps picking the longest piece not marked unsplittable
 * and asks find_split_point for its cheapest cut. find_split_point narrows a window of probe
 * positions, and split_cost prices each probe as the estimated bits of the two pieces it would
 * leave. split_context holds histograms of the whole piece and of its first half, and
 * split_context_init must fill them before any split_cost call. The item cuts are finally turned
 * into byte positions and returned with per-piece symbol statistics.
 */
#include "libs/data/deflate/optimal/internal/block_split.h"

#include <cstring>

#include "libs/data/deflate/optimal/internal/block_writer.h"
#include "libs/data/deflate/optimal/internal/code_lengths.h"
#include "libs/data/deflate/optimal/internal/optimal_assert.h"

namespace optimal {

namespace {

// Data bits + header bits + 3 of one piece under codes built from its shaped counts.
double piece_cost(const uint64_t* ll, const uint64_t* d, int header_mode) {
  // The copies are shaped only to choose the lengths, while data_bits still prices the true
  // counts.
  uint64_t shaped_ll[288], shaped_d[32];
  std::memcpy(shaped_ll, ll, sizeof shaped_ll);
  std::memcpy(shaped_d, d, sizeof shaped_d);
  optimize_counts_for_rle_288(shaped_ll);
  optimize_counts_for_rle_32(shaped_d);
  unsigned ll_lengths[288], d_lengths[32];
  length_limited_code_lengths(shaped_ll, 288, 15, ll_lengths);
  length_limited_code_lengths(shaped_d, 32, 15, d_lengths);
  const uint64_t data = data_bits(ll, d, ll_lengths, d_lengths);
  int flags = 0;
  const uint64_t header = header_cost(ll_lengths, d_lengths, header_mode, &flags);
  return static_cast<double>(data) + static_cast<double>(header) + 3.0;
}

void range_stats(const lz77_store* s, size_t first, size_t end, symbol_stats* out) {
  // Fills both the symbol counts and their entropy-based costs for items [first, end).
  store_histogram(s->litlens, store_dists(s), first, end, out->ll_counts, out->d_counts, s->symbol_form);
  entropy_costs(out->ll_counts, 288, out->ll_costs);
  entropy_costs(out->d_counts, 32, out->d_costs);
}

void insert_point(size_t** points, size_t* npoints, size_t value) {
  const size_t n = *npoints;
  // The array grows whenever the count is 0 or a power of two, so it holds 1, 2, 4, 8 and so on
  // entries. Insertion keeps the points ascending, and an equal value lands after the existing
  // ones.
  if (n == 0 || (n & (n - 1)) == 0) {
    *points = static_cast<size_t*>(xrealloc(*points, (n ? 2 * n : 1) * sizeof(size_t)));
  }
  size_t i = n;
  while (i > 0 && (*points)[i - 1] > value) {
    (*points)[i] = (*points)[i - 1];
    --i;
  }
  (*points)[i] = value;
  *npoints = n + 1;
}

}  // namespace

void append_cut(uint64_t** cuts, size_t* ncuts, uint64_t position) {
  const size_t n = *ncuts;
  // Uses the same growth rule as insert_point, but positions are appended unsorted, in call order.
  if (n == 0 || (n & (n - 1)) == 0) {
    *cuts = static_cast<uint64_t*>(xrealloc(*cuts, (n ? 2 * n : 1) * sizeof(uint64_t)));
  }
  (*cuts)[n] = position;
  *ncuts = n + 1;
}

void split_context_init(split_context* ctx, const lz77_store* store, size_t lstart, size_t lend) {
  ctx->litlens = store->litlens;
  ctx->dists = store_dists(store);
  ctx->form = store->symbol_form;
  ctx->lstart = lstart;
  ctx->lend = lend;
  // mid rounds toward lend: lstart 0 and lend 1001 give mid 501. whole_* count [lstart, lend) and
  // mid_* count [lstart, mid).
  ctx->mid = lend - (lend - lstart) / 2;
  store_histogram(ctx->litlens, ctx->dists, lstart, lend, ctx->whole_ll, ctx->whole_d, ctx->form);
  store_histogram(ctx->litlens, ctx->dists, lstart, ctx->mid, ctx->mid_ll, ctx->mid_d, ctx->form);
}

double split_cost(size_t a, const split_context* ctx, int header_mode) {
  // A cut at or past lend means no split, priced as one piece.
  if (a >= ctx->lend) return piece_cost(ctx->whole_ll, ctx->whole_d, header_mode);

  uint64_t left_ll[288], left_d[32], right_ll[288], right_d[32];
  const size_t to_left = a - ctx->lstart;
  const size_t to_right = ctx->lend - a;
  // The whole and mid counts let one side be found by subtraction, so only about a quarter of the
  // piece or less is counted. With lstart 0, lend 1000 and mid 500, a = 100 counts [0,100), a =
  // 900 counts [900,1000), and a = 450 starts from the mid counts.
  const size_t to_mid = a > ctx->mid ? a - ctx->mid : ctx->mid - a;
  // Count whichever stretch of items is shortest.
  if (to_left <= to_mid && to_left <= to_right) {
    store_histogram(ctx->litlens, ctx->dists, ctx->lstart, a, left_ll, left_d, ctx->form);
    for (unsigned i = 0; i < 288; ++i) right_ll[i] = ctx->whole_ll[i] - left_ll[i];
    for (unsigned i = 0; i < 32; ++i) right_d[i] = ctx->whole_d[i] - left_d[i];
  } else if (to_right < to_mid) {
    store_histogram(ctx->litlens, ctx->dists, a, ctx->lend, right_ll, right_d, ctx->form);
    for (unsigned i = 0; i < 288; ++i) left_ll[i] = ctx->whole_ll[i] - right_ll[i];
    for (unsigned i = 0; i < 32; ++i) left_d[i] = ctx->whole_d[i] - right_d[i];
  } else {
    std::memcpy(left_ll, ctx->mid_ll, sizeof left_ll);
    std::memcpy(left_d, ctx->mid_d, sizeof left_d);
    // Past mid, the items [mid, a) are added to the mid counts. Below mid, the flag marks that [a,
    // mid) lies inside them and must come off.
    if (a > ctx->mid) {
      store_histogram_add(ctx->litlens, ctx->dists, ctx->mid, a, left_ll, left_d, ctx->form, false);
    } else if (a < ctx->mid) {
      store_histogram_add(ctx->litlens, ctx->dists, a, ctx->mid, left_ll, left_d, ctx->form, true);
    }
    for (unsigned i = 0; i < 288; ++i) right_ll[i] = ctx->whole_ll[i] - left_ll[i];
    for (unsigned i = 0; i < 32; ++i) right_d[i] = ctx->whole_d[i] - left_d[i];
  }
  // Each piece carries one end-of-block symbol, so its code always gets a length.
  left_ll[256] = 1;
  right_ll[256] = 1;
  return piece_cost(left_ll, left_d, header_mode) + piece_cost(right_ll, right_d, header_mode);
}

size_t find_split_point(const split_context* ctx, size_t first, size_t last,
                        const OptimalOptions* options) {
  // The 2 bit of tree_search selects the searched header pricing (mode 2); otherwise all run codes
  // are assumed (mode 0).
  const int header_mode = (options->tree_search & 2) ? 2 : 0;
  const size_t probes = options->split_probes ? options->split_probes : 1;
  constexpr size_t max_probes = 64;
  // Zero probes means one, and more than 64 are capped to fit the pos and cost arrays.
  const size_t np = probes < max_probes ? probes : max_probes;

  size_t h = first;
  size_t n = last > first ? last - first : 0;
  size_t r = first;
  // 1e30 stands for no cost yet, so any real probe beats it.
  double t = 1e30;
  double carried = t;
  // A window no wider than the probe count skips the narrowing and goes straight to the final
  // scan.
  bool final_step = n <= np;

  if (!final_step) {
    const size_t start_n = n;
    bool stepped = false;
    size_t pos[max_probes];
    double cost[max_probes];
    for (;;) {
      // Each round places np evenly spaced probes in [h, h+n). With n = 1000 and np = 3 the step
      // is 250, and the probes sit at h+250, h+500 and h+750.
      const size_t step = n / (np + 1);
      size_t win = 0;
      for (size_t i = 0; i < np; ++i) {
        pos[i] = h + step * (i + 1);
        // A probe on the current best r reuses its cost t. With three probes after a narrowing,
        // the middle one lands at or next to r, so it also takes t without pricing.
        if (pos[i] == r || (np == 3 && i == 1 && stepped)) {
          cost[i] = t;
        } else {
          cost[i] = split_cost(pos[i], ctx, header_mode);
        }
        // Ties keep the earliest probe.
        if (cost[i] < cost[win]) win = i;
      }
      // Stops as soon as no probe beats the best cost found so far.
      if (cost[win] > t) {
        carried = cost[win];
        break;
      }
      // The next window spans the winner's neighbouring probes, or the window edge, so it is about
      // two steps wide around the winner.
      const size_t new_h = win == 0 ? h : pos[win - 1];
      const size_t new_end = win == np - 1 ? h + n : pos[win + 1];
      r = pos[win];
      t = cost[win];
      carried = t;
      h = new_h;
      n = new_end - new_h;
      stepped = true;
      if (n <= np) {
        final_step = true;
        break;
      }
      // With three probes on a window of over 600 items, the search stops once the window is down
      // to 1% of its starting size, skipping the exhaustive scan.
      if (np == 3 && start_n > 600 && n * 100 <= start_n) break;
    }
  }
  if (final_step) {
    // The item-by-item scan of the last window runs only with more than 50 iterations; otherwise
    // the narrowed winner stands.
    if (options->iterations > 50) {
      for (size_t a = h; a < h + n; ++a) {
        const double c = split_cost(a, ctx, header_mode);
        if (c < t) {
          t = c;
          r = a;
        }
      }
    }
    carried = t;
  }
  const double whole = split_cost(ctx->lend, ctx, header_mode);
  // Returning first tells the caller the piece is not worth splitting.
  return carried < whole ? r : first;
}

void split_blocks(const OptimalOptions* options, const unsigned char* in, size_t start, size_t end,
                  uint64_t** cuts, size_t* npoints, symbol_stats** stats, int mode, lz77_store* store) {
  lz77_store s;
  if (mode & 2) {
    // The 2 bit of mode means the caller's store is used as is; otherwise the range is greedily
    // parsed into a fresh store.
    s = *store;
  } else {
    store_init(&s);
    greedy_parse(options, in, start, end, &s);
  }
  const size_t prevpoints = *npoints;

  // When the range is too short in bytes or items, one stats entry for the whole store is appended
  // and no cut is added.
  if (end - start < options->split_min_length || s.size < options->split_min_items) {
    *stats = static_cast<symbol_stats*>(xrealloc(*stats, (prevpoints + 1) * sizeof(symbol_stats)));
    range_stats(&s, 0, s.size, &(*stats)[prevpoints]);
    store_free(&s);
    return;
  }

  // done[i] marks the piece starting at item i as unsplittable.
  unsigned char* done = static_cast<unsigned char*>(xcalloc(s.size, 1));
  size_t* splitpoints = nullptr;
  size_t nlz77points = 0;
  size_t lstart = 0, lend = s.size;
  split_context* ctx = static_cast<split_context*>(xmalloc(sizeof(split_context)));
  for (;;) {
    OPTIMAL_ASSERT(lstart < lend, "block_split");
    split_context_init(ctx, &s, lstart, lend);
    // The search starts at lstart + 1, so no piece is left empty; a result of lstart + 1 means no
    // cheaper split was found.
    const size_t llpos = find_split_point(ctx, lstart + 1, lend, options);
    OPTIMAL_ASSERT(llpos > lstart || !llpos, "block_split");
    OPTIMAL_ASSERT(llpos < lend, "block_split");
    if (llpos == lstart + 1 || llpos == lend) {
      done[lstart] = 1;
    } else {
      insert_point(&splitpoints, &nlz77points, llpos);
    }
    // Go on with the largest piece not yet known to be unsplittable.
    size_t longest = 0;
    bool found = false;
    for (size_t i = 0; i <= nlz77points; ++i) {
      const size_t ps = i == 0 ? 0 : splitpoints[i - 1];
      const size_t pe = i == nlz77points ? s.size - 1 : splitpoints[i];
      if (!done[ps] && pe > ps && pe - ps > longest) {
        longest = pe - ps;
        lstart = ps;
        lend = pe;
        found = true;
      }
    }
    // Splitting stops when every piece is done or the longest remaining one is shorter than
    // split_min_items.
    if (!found || longest < options->split_min_items) break;
  }
  xfree(ctx);

  *stats = static_cast<symbol_stats*>(xrealloc(*stats, (prevpoints + nlz77points + 1) * sizeof(symbol_stats)));
  const void* dists = store_dists(&s);
  size_t pos = start, item = 0, previous = 0;
  for (size_t i = 0; i < nlz77points; ++i) {
    while (item < splitpoints[i]) pos += store_item_length(s.litlens, dists, item++, s.symbol_form);
    append_cut(cuts, npoints, pos);
    // Stats for piece i go to slot prevpoints + i, and the piece after the last cut goes to slot
    // prevpoints + nlz77points.
    range_stats(&s, previous, splitpoints[i], &(*stats)[prevpoints + i]);
    previous = splitpoints[i];
  }
  range_stats(&s, previous, s.size, &(*stats)[prevpoints + nlz77points]);
  OPTIMAL_ASSERT(*npoints - prevpoints == nlz77points, "block_split");

  xfree(splitpoints);
  xfree(done);
  store_free(&s);
}

}  // namespace optimal
