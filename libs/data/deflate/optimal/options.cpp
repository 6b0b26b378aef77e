/*
 * Fills an options record from a level number. The ten-thousands give the pass count. The rest,
 * clamped to 2..9, picks a row of settings, and if it is 10 or more it is also the iteration
 * count.
 */
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace optimal {

namespace {

struct level_row {
  uint32_t iterations, tree_search, split_min_length, fixed_retry_items, min_iterated_length,
      split_min_items;
};

// Rows for effective levels 2 to 9.
constexpr level_row level_rows[8] = {
    {1, 0, 800, 0, 80, 100},      {1, 1, 2000, 0, 180, 512},    {2, 1, 2000, 0, 180, 512},
    {8, 1, 1300, 800, 80, 200},   {8, 1, 1300, 800, 80, 200},   {13, 1, 1000, 1800, 80, 200},
    {60, 1, 800, 2000, 80, 120},  {60, 2, 800, 3000, 80, 100},
};

}  // namespace

OptimalOptions* init_options_for_level(OptimalOptions* o, uint32_t level, uint32_t threads,
                                       int32_t tuned, int32_t iteration_override,
                                       unsigned char no_seed) {
  // For example, level 30012 gives 3 passes, a=12 and row 9, with 12 iterations. Level 0 or 1 uses
  // row 2.
  const uint32_t a = level % 10000;
  const uint32_t g = a < 2 ? 2 : (a < 9 ? a : 9);
  const level_row& row = level_rows[g - 2];

  o->passes = level / 10000;
  if (a >= 10) {
    o->iterations = a;
  } else if (iteration_override != -1) {
    // Zero iterations would parse nothing and write empty blocks.
    o->iterations = iteration_override < 1 ? 1u : static_cast<uint32_t>(iteration_override);
  } else {
    o->iterations = row.iterations;
  }
  o->tree_search = row.tree_search;
  o->split_min_length = row.split_min_length;
  o->fixed_retry_items = row.fixed_retry_items;
  o->min_iterated_length = row.min_iterated_length;
  o->split_min_items = row.split_min_items;
  o->split_probes = g > 5 ? 9 : 3;
  // Row 2 tries one tree and every other row tries 1001.
  o->tree_tries = g == 2 ? 1 : 1001;
  o->writer_full_cost = a > 4 ? 1 : 0;
  o->threads = threads;
  o->tuned = tuned ? 1u : 0u;
  o->no_seed = no_seed;
  o->max_running = 0;
  o->cache_matches = 1;
  o->refine_mode = 0;
  o->mark_near_splits = 0;
  // Costs are carried only with at most one thread, and then only untuned or above 6.
  o->carry_costs = (threads <= 1 && (tuned == 0 || a > 6)) ? 1 : 0;
  o->greedy_max_length = (tuned && g == 3) ? 50 : 258;
  return o;
}

}  // namespace optimal
