// The APNG frame loader: walks an animated PNG's chunks, decodes every frame with libpng's
// progressive reader (each frame fed as an ordinary PNG stream) and composes it onto the canvas,
// so that every delivered picture is what a viewer shows after that frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/apng/apng_frames.h"

// Results of load_apng_frames.
inline constexpr int32_t apng_load_failed = -1;
inline constexpr int32_t apng_load_default_hidden = 0;  // frame 0 is a default image outside the animation
inline constexpr int32_t apng_load_ok = 1;

// Chunks of the source that the optimiser may carry into the new file, each whole (length, type,
// data, CRC) as the source holds it.
struct apng_source_chunks {
  // A chunk a strip level may keep.
  struct carried_chunk {
    enum kind_t : uint8_t { text, profile, coding_points } kind;
    int position;  // 0 before PLTE, 1 after PLTE (before the image data), 2 after the image data began
    std::vector<unsigned char> bytes;
    size_t at;  // where it stood in `image`
  };
  // In file order: every tEXt, zTXt and iTXt a reader takes, and the iCCP and the cICP it takes
  // (the first sound one of each, before PLTE and the image data).
  std::vector<carried_chunk> carried;
  // The source as every strip level keeps it: the signature, IHDR, PLTE, the tRNS a reader takes,
  // the animation's chunks as it takes them (acTL, fcTL, IDAT, fdAT) and IEND, byte for byte and in
  // file order.
  std::vector<unsigned char> image;

  // The iCCP chunk among the carried ones; empty without one.
  const std::vector<unsigned char>& profile() const;
};

// The kinds of carried chunks a strip level keeps.
struct apng_kept_kinds {
  bool text = false;
  bool profile = false;
  bool coding_points = false;
  bool keeps(apng_source_chunks::carried_chunk::kind_t kind) const;
};

// The source less what a strip level drops: `image` with the carried chunks of the kinds kept
// where they stood.
std::vector<unsigned char> stripped_animation(const apng_source_chunks& chunks, const apng_kept_kinds& kinds);

// Appends one full-canvas RGBA picture per frame (with its delay) to `frames`. Any damage
// (a short or oversized chunk, a bad CRC, a chunk out of order, a sequence number out of order, a
// frame without data or outside the canvas, a frame count that disagrees with acTL, a libpng
// error, a frame whose data ends early) or a strip beyond the size limit fails the whole load:
// -1 and `frames` unchanged. `play_count` receives acTL's num_plays when the file has an acTL,
// `bit_depth` (when given) the depth IHDR declares; 16-bit frames are scaled to 8 bits. `chunks`
// (when given) receives the chunks above; it is filled only when the load succeeds.
// The file is read from the stream's position on (its start).
int32_t load_apng_frames(std::FILE* file, std::vector<FrameImage>& frames, uint32_t* play_count,
                         uint8_t* bit_depth = nullptr, apng_source_chunks* chunks = nullptr);

// Puts a width x height RGBA rectangle (frame_rows) onto the canvas at x_offset, y_offset:
// blend_op 0 replaces the pixels, 1 composes them over the canvas.
void compose_frame_rect(unsigned char* const* canvas_rows, const unsigned char* const* frame_rows, uint8_t blend_op,
                        uint32_t x_offset, uint32_t y_offset, uint32_t width, uint32_t height);
