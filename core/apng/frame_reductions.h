// Frame passes between the strip and the writer: colours of fully transparent pixels, merging of
// identical consecutive frames, the smallest colour type that holds every frame exactly, and a
// transparent key for grey and RGB animations. The conversions rewrite every frame's pixels in
// place but describe the result in frame 0 only: from here on frame 0's fields hold for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/apng/apng_frames.h"

// One entry of the colour table the conversions build.
struct ColourCount {
  uint32_t count;
  unsigned char red, green, blue, alpha;
};

// Fully transparent pixels of an RGBA or grey + alpha frame get colour 0.
void clear_transparent_colour(ReducedFrame& frame);
// Drops a frame that equals the next one (from first_index on) and adds its delay to that next
// frame, as long as the sum, reduced, fits the 16-bit delay fields; otherwise both stay.
void merge_identical_frames(std::vector<ReducedFrame>& frames, size_t first_index);
// The colour types a kept ICC profile allows: a grey file may carry only a grey profile, a colour
// or palette file only an RGB one.
enum class colour_types : uint8_t {
  any,
  colour,  // 2, 3 or 6: an RGB profile is kept
  grey,    // 0 or 4: a grey profile is kept (the frames are grey)
};
// Whether frame 0's colour type is one of `allowed`.
bool colour_type_allowed(const std::vector<ReducedFrame>& frames, colour_types allowed);
// What the frame passes make of the colours of fully transparent pixels: `as_given` (each counts
// with its own, as the strip gave it), `as_one` (free but kept so far: a palette counts them as one
// colour and holds them as one entry, 0, 0, 0, 0), or `kept` ("-noalpha": a key stands for them
// only where they all share its colour).
enum class transparent_rule : uint8_t { as_given, as_one, kept };
// All frames to the smallest colour type among `allowed` that holds every pixel exactly. With
// colour_types::grey a palette that cannot become grey with a key becomes grey + alpha.
void reduce_frame_colours(std::vector<ReducedFrame>& frames, colour_types allowed = colour_types::any,
                          transparent_rule rule = transparent_rule::as_given);
// A grey or RGB animation without tRNS gets a key no pixel uses (when one exists).
void choose_transparent_key(std::vector<ReducedFrame>& frames);
// qsort order of palette entries: alpha ascending, count descending, then by colour, so that the
// order is total and the same everywhere.
int compare_palette_entries(const void* a, const void* b);

// The sum of two frame delays a/b + c/d as the 16-bit fields hold it (a denominator of 0 counts
// as 100). False when the reduced sum does not fit 16 bits.
bool add_frame_delays(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* num, uint32_t* den);
