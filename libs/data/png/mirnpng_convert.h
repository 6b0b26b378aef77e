// Colour conversion between pixel layouts, and the colour statistics behind the encoder's
// choice of the smallest exact colour mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/png/mirnpng_state.h"

struct MirnPNGColourStats {
  uint32_t has_colour;  // some pixel has R, G, B not all equal
  uint32_t key;         // all transparency is one fully transparent colour no opaque pixel has
  uint16_t key_r, key_g, key_b;  // that colour in 16-bit scale
  uint32_t alpha;       // transparency a key cannot express
  uint32_t distinct_colours;  // counted up to the limit of the mode (257 at most)
  unsigned char palette[1024];  // first 256 distinct RGBA values in first-seen order
  uint32_t bits;        // bits per sample needed: 1, 2, 4, 8 or 16
};

void mirnpng_colour_stats_init(MirnPNGColourStats* stats);
// Statistics of width x height pixels in `mode`. 0 or 83 (31 or 37 for an invalid mode).
uint32_t mirnpng_colour_stats(MirnPNGColourStats* stats, const unsigned char* pixels, uint32_t width,
                              uint32_t height, const MirnPNGColorMode* mode);
// The same of RGBA 8-bit pixels, each fully transparent one read as `rgb`.
uint32_t mirnpng_colour_stats_one_transparent(MirnPNGColourStats* stats, const unsigned char* pixels,
                                              uint32_t width, uint32_t height, const unsigned char rgb[3]);

// RGBA 8-bit of pixel `index` (16-bit samples give their high byte).
void mirnpng_get_rgba8(unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a,
                       const unsigned char* in, size_t index, const MirnPNGColorMode* mode);
// RGBA 16-bit of pixel `index` of a 16-bit mode.
void mirnpng_get_rgba16(unsigned short* r, unsigned short* g, unsigned short* b, unsigned short* a,
                        const unsigned char* in, size_t index, const MirnPNGColorMode* mode);
// `count` pixels into RGBA 8-bit (with_alpha) or RGB 8-bit.
void mirnpng_convert_to_rgba8(unsigned char* out, size_t count, uint32_t with_alpha, const unsigned char* in,
                              const MirnPNGColorMode* mode);
// Converts width x height pixels from in_mode to out_mode. 0, or 83 when the colour map cannot
// be allocated (31 or 37 when a mode is no valid colour type and depth). Colours missing from an
// output palette get the index with all bits set.
uint32_t mirnpng_convert(unsigned char* out, const unsigned char* in, const MirnPNGColorMode* out_mode,
                         const MirnPNGColorMode* in_mode, uint32_t width, uint32_t height);
// mirnpng_convert of RGBA 8-bit pixels, each fully transparent one read as `rgb`.
uint32_t mirnpng_convert_one_transparent(unsigned char* out, const unsigned char* in,
                                         const MirnPNGColorMode* out_mode, uint32_t width, uint32_t height,
                                         const unsigned char rgb[3]);

// Map from RGBA value to palette index (-1 when absent).
class MirnPNGColourMap {
 public:
  MirnPNGColourMap();
  ~MirnPNGColourMap();
  MirnPNGColourMap(const MirnPNGColourMap&) = delete;
  MirnPNGColourMap& operator=(const MirnPNGColourMap&) = delete;
  // 0, or 83 when it cannot grow. An existing colour gets the new index.
  uint32_t add(unsigned char r, unsigned char g, unsigned char b, unsigned char a, int index);
  int find(unsigned char r, unsigned char g, unsigned char b, unsigned char a) const;
  void clear();

 private:
  uint32_t* keys_ = nullptr;
  int* values_ = nullptr;
  size_t capacity_ = 0;  // power of two
  size_t count_ = 0;
  uint32_t grow();
};
