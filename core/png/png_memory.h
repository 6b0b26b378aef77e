// Peak-memory estimates of the PNG roads, for the run's memory budget (core/budget), as functions
// of the threads a file runs. The figures were measured as peak resident sizes on large
// photographs, screenshots, grey, palette and RGBA files; they err on the high side, never below.
#pragma once

#include <cstdint>

#include "core/flags.h"

namespace pngmem {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// What any file holds whatever its size: codec states, the compressors' tables, thread stacks.
constexpr uint64_t kFileBase = 24 * kMiB;

// Threads the file runs at once: its grant from the budget, never more than its thread count.
unsigned running(const file_flags* ff);

// The optimal deflate engine on `input` bytes with `threads` threads running (palette rows leave
// fewer matches to remember; a source of `source_size` bytes tells how many symbols the parse
// keeps), and what each running thread adds.
uint64_t optimal_engine(uint64_t input, unsigned threads, bool palette_rows, uint64_t source_size);
uint64_t engine_thread(uint64_t input, bool palette_rows);

// The encode stage of the still-PNG road from the reductions on, for the record's mode (1: the
// lossless road; the others: the automatic mode's), colour type, pixel count and effort: the RGBA
// pixels included, the source bytes not.
uint64_t encode_stage(const file_flags* ff);
// The automatic mode's stage whichever mode it chose: its own candidate beside the lossless one.
uint64_t automatic_stage(const file_flags* ff);

}  // namespace pngmem
