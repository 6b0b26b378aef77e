// Binary-tree match finder over the last 32 KiB: at each position it reports, for every
// reachable length, the nearest distance that reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace optimal {

// Position numbers start at 32768 so that a zero head or link always lies outside the window.
struct match_finder {
  const unsigned char* position;  // current input byte
  const unsigned char* end;       // one past the last byte the parse may use
  uint32_t counter;               // number of the current position
  uint32_t slot;                  // counter % 32768: the current position's tree node
  uint32_t* heads;                // 32768 heads, per hash the most recent position number
  uint32_t* links;                // 32768 pairs (smaller child, larger child) of position numbers
};

constexpr uint32_t finder_window = 32768;
constexpr size_t finder_table_bytes = 0x60000;  // heads followed by links, one allocation
// Room a caller provides for a match list: 258 (length, distance) pairs.
constexpr size_t match_list_capacity = 2 * 258;

// Allocates zeroed tables, counter 32768, slot 0; the caller sets position and end.
void match_finder_init(match_finder* f);
void match_finder_free(match_finder* f);

// Each searches the current position, inserts it and advances by one. The list receives
// (length, distance) pairs with strictly increasing lengths; returns the number of uint16
// values written (twice the pairs). With 2 or fewer bytes left nothing happens and 0 is returned.
size_t find_matches(match_finder* f, uint16_t* list);
// For a position whose predecessor's best match had distance 1 and length above 3: reports
// (run length, 1) first, then only longer matches.
size_t find_matches_run(match_finder* f, uint16_t* list);
// For a position known to have a 258 match at `distance`: reports (258, distance) only.
size_t find_matches_known(match_finder* f, uint16_t* list, uint32_t distance);

// Inserts n positions without reporting matches.
void match_finder_skip(match_finder* f, size_t n);
// Moves over n positions of a run of one byte value: two table writes per byte.
void match_finder_skip_run(match_finder* f, size_t n);
// Starts the numbering afresh at `at` (the last byte of a very long run): heads cleared,
// counter 32768, then one run step at `at` whose node gets no children (older nodes would be
// stale). The finder then stands at at + 1.
void match_finder_restart(match_finder* f, const unsigned char* at);
// Copies the whole state into `copy`, which gets tables of its own.
void match_finder_save(const match_finder* f, match_finder* copy);

}  // namespace optimal
