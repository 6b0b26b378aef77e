/*
 * Reduces the colour type of a whole animation at once: every frame is scanned, one layout is
 * chosen for all of them (grey with a transparent key, palette, grey + alpha, or RGB with a key),
 * and the pixels are rewritten in place. Frame 0 holds the palette and tRNS, and
 * share_colour_description then copies them to every other frame. colour_table counts the distinct
 * values across all frames, and palette_finish turns them into a sorted palette. The `allowed`
 * profile keeps results grey or colour, and the transparent rule decides whether fully transparent
 * pixels keep their own colour, count as one value, or count separately. Alongside this sit
 * helpers that merge identical neighbouring frames by adding their delays, blank the colour of
 * transparent pixels, and pick an unused key colour.
 */
#include "core/apng/frame_reductions.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Red goes in the top byte and alpha in the bottom byte, so unsigned comparison orders keys by
// red, then green, then blue, then alpha.
uint32_t pack(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | a;
}

// Up to 256 distinct values with their counts, in order of first appearance; a 257th value marks
// the table full and ends the counting. Values are found through a small open-addressed index.
class colour_table {
 public:
  // Every entry starts as count 0, opaque, with grey value i & 0xFF, so palette_finish can take
  // entries[count] as a ready-made spare entry. All slot indices are set to -1 (bytes 0xFF), which
  // marks them empty.
  colour_table() {
    for (int i = 0; i < 257; ++i) {
      const auto v = (unsigned char)(i & 0xFF);
      entries[i] = ColourCount{0, v, v, v, 255};
    }
    memset(slot_, 0xFF, sizeof slot_);
  }

  void add(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    if (full) return;
    const uint32_t key = pack(r, g, b, a);
    // This repeats the last value looked up, which is common on runs of equal pixels. `count > 0`
    // is needed because last_key_ starts at 0 before any entry exists.
    if (count > 0 && key == last_key_) {
      ++entries[last_index_].count;
      return;
    }
    uint32_t s = hash(key);
    // This is linear probing. At most 256 keys sit in 1024 slots, so an empty slot is always
    // reached.
    while (slot_[s] >= 0) {
      if (keys_[s] == key) {
        last_key_ = key;
        last_index_ = slot_[s];
        ++entries[last_index_].count;
        return;
      }
      s = (s + 1) & (slots - 1);
    }
    // The 257th distinct value is not stored. It sets `full`, and every later add returns at once,
    // which leaves the counts partial.
    if (count == 256) {
      full = true;
      return;
    }
    entries[count] = ColourCount{1, r, g, b, a};
    keys_[s] = key;
    slot_[s] = int16_t(count);
    last_key_ = key;
    last_index_ = count;
    ++count;
  }

  // Index of a value among the entries (after they were reordered, rebuild() first); -1 if absent.
  int find(uint32_t key) const {
    // After rebuild, last_index_ is -1, so a stale cached key from before the reorder cannot
    // return an old index.
    if (key == last_key_ && last_index_ >= 0) return last_index_;
    uint32_t s = hash(key);
    while (slot_[s] >= 0) {
      if (keys_[s] == key) {
        last_key_ = key;
        last_index_ = slot_[s];
        return last_index_;
      }
      s = (s + 1) & (slots - 1);
    }
    return -1;
  }

  // qsort moves entries, so the slot indices point at the wrong places afterwards. The index is
  // rebuilt from the new order. Keys are unique, so no equality check is needed while probing.
  void rebuild() {
    memset(slot_, 0xFF, sizeof slot_);
    last_index_ = -1;
    for (int i = 0; i < count; ++i) {
      const ColourCount& e = entries[i];
      const uint32_t key = pack(e.red, e.green, e.blue, e.alpha);
      uint32_t s = hash(key);
      while (slot_[s] >= 0) s = (s + 1) & (slots - 1);
      keys_[s] = key;
      slot_[s] = int16_t(i);
    }
  }

  ColourCount entries[257];
  int count = 0;
  bool full = false;

 private:
  static constexpr uint32_t slots = 1024;
  // This is multiplicative hashing. The top 10 bits of the 32-bit product give a slot in 0..1023,
  // which matches `slots`.
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  uint32_t keys_[slots];
  int16_t slot_[slots];
  // These are mutable so that the const find can update the cache of the last lookup.
  mutable uint32_t last_key_ = 0;
  mutable int last_index_ = -1;
};

// The first value 0..255 not marked, or -1.
int first_unmarked(const bool* marks, int n) {
  // Callers pass 256 for grey marks and 4096 for grid marks. -1 means every value is in use.
  for (int i = 0; i < n; ++i)
    if (!marks[i]) return i;
  return -1;
}

// New pixel layout for every frame: colour type and bytes a pixel, rows re-pointed.
void set_layout(std::vector<ReducedFrame>& frames, uint32_t colour_type, uint32_t bpp) {
  for (ReducedFrame& f : frames) {
    f.colour_type = colour_type;
    f.bytes_per_pixel = bpp;
    f.buffer.repack(f.row_bytes());
  }
}

// Frame 0's palette and transparency are those of every frame.
void share_colour_description(std::vector<ReducedFrame>& frames) {
  // All other frames get frame 0's palette and transparency, so frame 0 must already be set.
  const ReducedFrame& first = frames[0];
  for (size_t i = 1; i < frames.size(); ++i) {
    ReducedFrame& f = frames[i];
    f.palette_count = first.palette_count;
    f.trns_count = first.trns_count;
    memcpy(f.palette, first.palette, sizeof f.palette);
    memcpy(f.trns, first.trns, sizeof f.trns);
  }
}

// This drops any palette and tRNS. A key of -1 leaves no transparency. Otherwise tRNS is the
// 16-bit big-endian grey sample, with a high byte of 0.
void set_grey_key(ReducedFrame& first, int key) {
  first.palette_count = 0;
  first.trns_count = 0;
  if (key >= 0) {
    first.trns[0] = 0;
    first.trns[1] = (unsigned char)key;
    first.trns_count = 2;
  }
}

// These are three 16-bit big-endian samples, with every high byte 0.
void set_rgb_key_colour(ReducedFrame& first, unsigned char r, unsigned char g, unsigned char b) {
  first.trns[0] = 0;
  first.trns[1] = r;
  first.trns[2] = 0;
  first.trns[3] = g;
  first.trns[4] = 0;
  first.trns[5] = b;
  first.trns_count = 6;
}

// This is the inverse of grid_index. For example, grid 291 gives r = (291 / 256) × 16 = 16, g =
// (291 / 16 % 16) × 16 = 32 and b = (291 % 16) × 16 = 48. grid_index(16, 32, 48) = 256 + 32 + 3 =
// 291.
void set_rgb_key(ReducedFrame& first, int grid_index) {
  set_rgb_key_colour(first, (unsigned char)((grid_index / 256) * 16), (unsigned char)(((grid_index / 16) % 16) * 16),
                     (unsigned char)((grid_index % 16) * 16));
}

int grid_index(unsigned char r, unsigned char g, unsigned char b) { return (r / 16) * 256 + (g / 16) * 16 + b / 16; }
// A colour is on the grid only when every channel is a multiple of 16. That gives 4096 grid
// colours, one per grid_index.
bool on_grid(unsigned char r, unsigned char g, unsigned char b) { return ((r | g | b) & 15) == 0; }

// The colours of the fully transparent pixels, where they are kept ("-noalpha"): a key may stand
// for them only where they all share one colour, and that colour is then the key.
struct clear_colours {
  bool any = false, one = true, grey = true;
  unsigned char r = 0, g = 0, b = 0;

  void add(unsigned char pr, unsigned char pg, unsigned char pb) {
    if (!any) {
      any = true;
      r = pr, g = pg, b = pb;
    } else if (pr != r || pg != g || pb != b) {
      one = false;
    }
    if (pr != pg || pg != pb) grey = false;
  }
  // Whether a grey key can stand for them, given the greys visible pixels use.
  bool grey_key(const bool* grey_marks) const { return !any || (one && grey && !grey_marks[r]); }
};

// Rewrites every pixel in place through `convert` (source bytes -> destination bytes), then sets
// the new layout. The destination is never wider than the source, so a forward pass is safe.
template <typename Convert>
void convert_pixels(std::vector<ReducedFrame>& frames, uint32_t src_bpp, uint32_t dst_bpp, uint32_t colour_type,
                    Convert convert) {
  for (ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    unsigned char* p = f.pixels();
    // At i = 0 the source and destination overlap exactly, so each `convert` must read the bytes
    // it needs before it writes.
    for (size_t i = 0; i < pixels; ++i) convert(p + i * src_bpp, p + i * dst_bpp);
  }
  set_layout(frames, colour_type, dst_bpp);
}

// The palette conversion shared by the RGBA, RGB and grey + alpha reductions. key_of gives a
// pixel's counted value.
template <typename KeyOf>
void palette_finish(std::vector<ReducedFrame>& frames, colour_table& table, bool any_transparent, uint32_t src_bpp,
                    KeyOf key_of) {
  // With no transparent pixel and room left, a zero-count, fully transparent entry is added.
  // Sorting by alpha places it at index 0.
  if (!any_transparent && table.count < 256) {
    table.entries[table.count].count = 0;
    table.entries[table.count].alpha = 0;
    ++table.count;
  }
  // The order is alpha ascending, then count descending. Every partly transparent entry therefore
  // comes before the opaque ones, and tRNS only needs to reach the last of them.
  qsort(table.entries, size_t(table.count), sizeof(ColourCount), compare_palette_entries);
  table.rebuild();
  convert_pixels(frames, src_bpp, 1, 3, [&](const unsigned char* s, unsigned char* d) {
    // A value missing from the table becomes index 0.
    const int index = table.find(key_of(s));
    *d = (unsigned char)(index < 0 ? 0 : index);
  });
  ReducedFrame& first = frames[0];
  first.palette_count = table.count;
  first.trns_count = 0;
  for (int i = 0; i < table.count; ++i) {
    const ColourCount& e = table.entries[i];
    first.palette[3 * i] = e.red;
    first.palette[3 * i + 1] = e.green;
    first.palette[3 * i + 2] = e.blue;
    first.trns[i] = e.alpha;
    // trns_count ends one past the last entry that is not opaque, so a palette with no
    // transparency writes no tRNS.
    if (e.alpha != 255) first.trns_count = i + 1;
  }
  share_colour_description(frames);
}

// Whether any pixel that is not fully transparent has the colour r, g, b.
bool visible_colour(const std::vector<ReducedFrame>& frames, unsigned char r, unsigned char g, unsigned char b) {
  for (const ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i, p += 4)
      if (p[3] != 0 && p[0] == r && p[1] == g && p[2] == b) return true;
  }
  return false;
}

void reduce_rgba_frames(std::vector<ReducedFrame>& frames, colour_types allowed, transparent_rule rule) {
  const bool keep_clear = rule == transparent_rule::kept, one_transparent = rule == transparent_rule::as_one;
  // Frame 0's tRNS starts out all opaque before any layout fills it.
  memset(frames[0].trns, 255, sizeof frames[0].trns);
  colour_table table;
  bool grey_marks[256] = {};
  bool grid_marks[4096] = {};
  bool any_transparent = false, two_level = true, all_grey = true;
  clear_colours clear;
  for (ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      const unsigned char r = p[0], g = p[1], b = p[2], a = p[3];
      if (a == 0) {
        any_transparent = true;
        if (keep_clear) clear.add(r, g, b);
        // With `as_one`, every fully transparent pixel counts as the single value 0, 0, 0, 0. It
        // also adds nothing to the grey and grid marks.
        if (one_transparent) {
          table.add(0, 0, 0, 0);
          continue;
        }
      } else {
        if (a == 255) {
          // Grid marks come only from fully opaque pixels. Each grid colour left unmarked can
          // serve as an RGB key.
          if (on_grid(r, g, b)) grid_marks[grid_index(r, g, b)] = true;
        } else {
          two_level = false;
        }
        if (r == g && g == b)
          grey_marks[r] = true;
        else
          all_grey = false;
      }
      table.add(r, g, b, a);
    }
  }
  const bool grey_ok = allowed != colour_types::colour;
  // A grey profile stays with grey frames: one level of alpha takes a key, more take grey + alpha.
  const bool grey_only = allowed == colour_types::grey && all_grey;
  const bool grey_key = clear.grey_key(grey_marks);
  // The grey-key and palette branch applies when the values fit in 256. The exception is a grey
  // profile with grey frames whose alpha a key cannot carry; those go to grey + alpha below.
  if (!table.full && !(grey_only && !(two_level && grey_key))) {
    // A grey key is chosen over a palette only when more than 128 values are counted or the
    // profile is grey.
    if (grey_ok && all_grey && two_level && grey_key && (table.count > 128 || grey_only)) {
      // A key of -1 means all 256 greys are visible and opaque, which is 256 values. Any
      // transparent pixel would have made the table full, so in that case no pixel takes the key.
      const int key = clear.any ? int(clear.r) : first_unmarked(grey_marks, 256);
      set_grey_key(frames[0], key);
      const unsigned char k = (unsigned char)(key < 0 ? 0 : key);
      convert_pixels(frames, 4, 1, 0, [&](const unsigned char* s, unsigned char* d) { *d = s[3] == 0 ? k : s[0]; });
      share_colour_description(frames);
    } else {
      palette_finish(frames, table, any_transparent, 4, [one_transparent](const unsigned char* s) {
        return one_transparent && s[3] == 0 ? 0u : pack(s[0], s[1], s[2], s[3]);
      });
    }
    return;
  }
  if (all_grey && grey_ok && clear.grey) {
    convert_pixels(frames, 4, 2, 4, [](const unsigned char* s, unsigned char* d) {
      // Blue stands for the grey, which matches red and green on visible pixels. It is read along
      // with alpha before d is written, because d[0] overlaps s[0].
      const unsigned char b = s[2], a = s[3];
      d[0] = b;
      d[1] = a;
    });
    return;
  }
  if (clear.any) {
    // When transparent colours are kept, an RGB key is possible only if they all share one colour
    // that no visible pixel shows. Otherwise the frames stay RGBA.
    if (two_level && clear.one && !visible_colour(frames, clear.r, clear.g, clear.b)) {
      set_rgb_key_colour(frames[0], clear.r, clear.g, clear.b);
      convert_pixels(frames, 4, 3, 2, [](const unsigned char* s, unsigned char* d) { memmove(d, s, 3); });
      frames[0].palette_count = 0;
      share_colour_description(frames);
    }
    return;
  }
  // This is the first grid colour that no opaque pixel uses. Transparent pixels take it, so the
  // key covers exactly them.
  const int grid = first_unmarked(grid_marks, 4096);
  if (two_level && grid >= 0) {
    set_rgb_key(frames[0], grid);
    const unsigned char kr = frames[0].trns[1], kg = frames[0].trns[3], kb = frames[0].trns[5];
    convert_pixels(frames, 4, 3, 2, [&](const unsigned char* s, unsigned char* d) {
      if (s[3] == 0) {
        d[0] = kr, d[1] = kg, d[2] = kb;
      } else {
        const unsigned char r = s[0], g = s[1], b = s[2];
        d[0] = r, d[1] = g, d[2] = b;
      }
    });
    frames[0].palette_count = 0;
    share_colour_description(frames);
  }
}

void reduce_rgb_frames(std::vector<ReducedFrame>& frames, colour_types allowed, transparent_rule rule) {
  const bool keep_clear = rule == transparent_rule::kept;
  const ReducedFrame& first = frames[0];
  // For RGB, tRNS holds a key colour, and its low bytes are the sample values.
  const bool keyed = first.trns_count >= 1;
  const unsigned char kr = first.trns[1], kg = first.trns[3], kb = first.trns[5];
  colour_table table;
  bool grey_marks[256] = {};
  bool any_transparent = false, all_grey = true;
  for (ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i, p += 3) {
      const unsigned char r = p[0], g = p[1], b = p[2];
      // Pixels that match the key count as fully transparent, and their colour is left out of the
      // grey marks.
      if (keyed && r == kr && g == kg && b == kb) {
        any_transparent = true;
        table.add(r, g, b, 0);
        continue;
      }
      if (r == g && g == b)
        grey_marks[r] = true;
      else
        all_grey = false;
      table.add(r, g, b, 255);
    }
  }
  // With more than 256 values, the frames stay RGB unchanged.
  if (table.full) return;
  auto is_key = [=](const unsigned char* s) { return keyed && s[0] == kr && s[1] == kg && s[2] == kb; };
  // A kept key colour stays the key: the grey one it is, where it is grey.
  const bool grey_key = !keep_clear || !any_transparent || (kr == kg && kg == kb);
  if (all_grey && grey_key && allowed != colour_types::colour &&
      (table.count > 128 || allowed == colour_types::grey)) {
    // As in the RGBA case, -1 only occurs when 256 visible greys fill the table, which leaves no
    // key pixel to map.
    const int key = keep_clear && any_transparent ? int(kr) : first_unmarked(grey_marks, 256);
    set_grey_key(frames[0], key);
    const unsigned char k = (unsigned char)(key < 0 ? 0 : key);
    convert_pixels(frames, 3, 1, 0, [&](const unsigned char* s, unsigned char* d) { *d = is_key(s) ? k : s[0]; });
    share_colour_description(frames);
    return;
  }
  palette_finish(frames, table, any_transparent, 3,
                 [&](const unsigned char* s) { return pack(s[0], s[1], s[2], is_key(s) ? 0 : 255); });
}

void reduce_grey_alpha_frames(std::vector<ReducedFrame>& frames, colour_types allowed, transparent_rule rule) {
  const bool keep_clear = rule == transparent_rule::kept, one_transparent = rule == transparent_rule::as_one;
  // Frame 0's tRNS starts out all opaque before any layout fills it.
  memset(frames[0].trns, 255, sizeof frames[0].trns);
  colour_table table;
  bool grey_marks[256] = {};
  bool any_transparent = false, two_level = true;
  clear_colours clear;
  for (ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i, p += 2) {
      const unsigned char v = p[0], a = p[1];
      if (a == 0) {
        any_transparent = true;
        if (keep_clear) clear.add(v, v, v);
      } else if (a == 255)
        grey_marks[v] = true;
      else
        two_level = false;
      if (a == 0 && one_transparent)
        table.add(0, 0, 0, 0);
      else
        table.add(v, v, v, a);
    }
  }
  if (table.full) return;
  if (two_level && clear.grey_key(grey_marks)) {
    const int key = clear.any ? int(clear.r) : first_unmarked(grey_marks, 256);
    set_grey_key(frames[0], key);
    const unsigned char k = (unsigned char)(key < 0 ? 0 : key);
    convert_pixels(frames, 2, 1, 0, [&](const unsigned char* s, unsigned char* d) { *d = s[1] == 0 ? k : s[0]; });
    share_colour_description(frames);
    return;
  }
  // A palette is not a grey type, so a grey profile keeps grey + alpha.
  if (allowed == colour_types::grey) return;
  palette_finish(frames, table, any_transparent, 2, [one_transparent](const unsigned char* s) {
    return one_transparent && s[1] == 0 ? 0u : pack(s[0], s[0], s[0], s[1]);
  });
}

// A palette of grey entries as grey + alpha, two bytes a pixel. Frames unchanged when memory is
// short.
void palette_to_grey_alpha(std::vector<ReducedFrame>& frames, const unsigned char* grey, const unsigned char* alpha) {
  // Every wider buffer is allocated before any frame changes. If allocation fails, all frames stay
  // palette, not just some of them.
  std::vector<PixelRows> wider(frames.size());
  for (size_t k = 0; k < frames.size(); ++k)
    if (!wider[k].allocate(size_t(frames[k].width) * 2, frames[k].height)) return;
  for (size_t k = 0; k < frames.size(); ++k) {
    ReducedFrame& f = frames[k];
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* s = f.pixels();
    unsigned char* d = wider[k].data();
    for (size_t i = 0; i < pixels; ++i) {
      d[2 * i] = grey[s[i]];
      d[2 * i + 1] = alpha[s[i]];
    }
    f.buffer = std::move(wider[k]);
  }
  // Colour type 4 at two bytes a pixel. The palette and tRNS are dropped, and the pixels now carry
  // their own alpha.
  set_layout(frames, 4, 2);
  frames[0].palette_count = 0;
  frames[0].trns_count = 0;
  share_colour_description(frames);
}

void reduce_palette_frames(std::vector<ReducedFrame>& frames, colour_types allowed, transparent_rule rule) {
  const bool keep_clear = rule == transparent_rule::kept;
  if (allowed == colour_types::colour) return;  // grey frames could not carry the RGB profile
  const ReducedFrame& first = frames[0];
  unsigned char colour[256][3], grey[256], alpha[256];
  bool is_grey[256];
  // These per-index tables are local copies, so set_grey_key can later clear frame 0's palette
  // while they are still read. Indices beyond the palette read as grey i, and indices beyond tRNS
  // read as opaque.
  for (int i = 0; i < 256; ++i) {
    unsigned char r = (unsigned char)i, g = r, b = r;
    if (i < first.palette_count) r = first.palette[3 * i], g = first.palette[3 * i + 1], b = first.palette[3 * i + 2];
    colour[i][0] = r, colour[i][1] = g, colour[i][2] = b;
    alpha[i] = i < first.trns_count ? first.trns[i] : 255;
    grey[i] = g;
    is_grey[i] = r == g && g == b;
  }
  bool used[256] = {};
  for (const ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i) used[p[i]] = true;
  }
  bool grey_marks[256] = {};
  bool two_level = true, all_grey = true;
  clear_colours clear;
  // Only indices that some pixel uses count. Transparent entries add just their colour, and only
  // when colours are kept.
  for (int i = 0; i < 256; ++i) {
    if (!used[i]) continue;
    if (alpha[i] == 0) {
      if (keep_clear) clear.add(colour[i][0], colour[i][1], colour[i][2]);
      continue;
    }
    if (alpha[i] != 255) two_level = false;
    if (!is_grey[i]) all_grey = false;
    grey_marks[grey[i]] = true;
  }
  // `grey[i]` is the green channel, which stands for the grey once every used visible entry is
  // grey.
  if (!all_grey || !clear.grey) return;  // colours: stays a palette
  if (!two_level || !clear.grey_key(grey_marks)) {
    // Partly transparent entries stay a palette, unless only grey may carry the profile.
    if (allowed == colour_types::grey) palette_to_grey_alpha(frames, grey, alpha);
    return;
  }
  // A key of -1 needs 256 visible greys, which takes all 256 indices, so no transparent index is
  // used.
  const int key = clear.any ? int(clear.r) : first_unmarked(grey_marks, 256);
  const unsigned char k = (unsigned char)(key < 0 ? 0 : key);
  // In place at one byte a pixel. two_level guarantees that every visible index is opaque, so
  // alpha > 0 picks the visible entries.
  convert_pixels(frames, 1, 1, 0, [&](const unsigned char* s, unsigned char* d) { *d = alpha[*s] > 0 ? grey[*s] : k; });
  set_grey_key(frames[0], key);
  share_colour_description(frames);
}

// Each on-grid colour that an RGB pixel shows is marked. The first free grid colour becomes a key
// that no pixel has, and nothing is set when all 4096 are used.
void choose_rgb_key(std::vector<ReducedFrame>& frames) {
  bool marks[4096] = {};
  for (const ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i, p += 3)
      if (on_grid(p[0], p[1], p[2])) marks[grid_index(p[0], p[1], p[2])] = true;
  }
  const int grid = first_unmarked(marks, 4096);
  if (grid < 0) return;
  set_rgb_key(frames[0], grid);
  share_colour_description(frames);
}

// This reads one byte a pixel. The first grey value that no pixel uses becomes the key, and
// nothing is set when all 256 are used.
void choose_grey_key(std::vector<ReducedFrame>& frames) {
  bool marks[256] = {};
  for (const ReducedFrame& f : frames) {
    const size_t pixels = size_t(f.width) * f.height;
    const unsigned char* p = f.pixels();
    for (size_t i = 0; i < pixels; ++i) marks[p[i]] = true;
  }
  const int key = first_unmarked(marks, 256);
  if (key < 0) return;
  set_grey_key(frames[0], key);
  share_colour_description(frames);
}

// Euclid's algorithm. gcd(n, 0) is n.
uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

int compare_palette_entries(const void* a, const void* b) {
  const ColourCount& x = *static_cast<const ColourCount*>(a);
  const ColourCount& y = *static_cast<const ColourCount*>(b);
  // Lower alpha sorts first, then higher count. Equal colours with equal alpha compare 0.
  if (x.alpha != y.alpha) return x.alpha < y.alpha ? -1 : 1;
  if (x.count != y.count) return x.count > y.count ? -1 : 1;
  // Alpha is left out of these keys because it has already compared equal.
  const uint32_t kx = pack(x.red, x.green, x.blue, 0), ky = pack(y.red, y.green, y.blue, 0);
  return kx < ky ? -1 : (kx > ky ? 1 : 0);
}

// Only RGBA and grey + alpha change: each fully transparent pixel gets colour 0. Other colour
// types are left as they are.
void clear_transparent_colour(ReducedFrame& frame) {
  const size_t pixels = size_t(frame.width) * frame.height;
  unsigned char* p = frame.pixels();
  if (frame.colour_type == 6) {
    for (size_t i = 0; i < pixels; ++i, p += 4)
      if (p[3] == 0) p[0] = p[1] = p[2] = 0;
  } else if (frame.colour_type == 4) {
    for (size_t i = 0; i < pixels; ++i, p += 2)
      if (p[1] == 0) p[0] = 0;
  }
}

bool add_frame_delays(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* num, uint32_t* den) {
  // The format reads a denominator of 0 as 100.
  const uint64_t B = b ? b : 100, D = d ? d : 100;
  uint64_t n, m;
  // With equal denominators, the numerators are added. For example, 3/100 + 4/100 = 7/100, and
  // that is not reduced while it fits.
  if (B == D) {
    n = uint64_t(a) + c;
    m = D;
  } else {
    // Cross-multiplication. For example, 1/10 + 1/20 gives 30/200, which the gcd of 10 reduces to
    // 3/20.
    n = uint64_t(a) * D + uint64_t(c) * B;
    m = B * D;
  }
  // A numerator that is too large is reduced too. For example, 40000/100 + 40000/100 = 80000/100
  // reduces by 100 to 800/1. A sum of 0 reduces to 0/1.
  if (B != D || n > 0xFFFF) {
    const uint64_t g = n == 0 ? m : gcd(n, m);
    n /= g;
    m /= g;
  }
  // This returns false, and leaves num and den untouched, when even the reduced fraction does not
  // fit in 16 bits.
  if (n > 0xFFFF || m > 0xFFFF) return false;
  *num = uint32_t(n);
  *den = uint32_t(m);
  return true;
}

void merge_identical_frames(std::vector<ReducedFrame>& frames, size_t first_index) {
  // Frames before first_index are never compared or merged.
  size_t k = first_index;
  while (k + 1 < frames.size()) {
    const ReducedFrame& a = frames[k];
    const ReducedFrame& b = frames[k + 1];
    uint32_t num, den;
    // Frames count as identical only when their pixel bytes are equal and their sizes match.
    const bool same = a.byte_size() == b.byte_size() && memcmp(a.pixels(), b.pixels(), a.byte_size()) == 0;
    if (same && add_frame_delays(a.delay_num, a.delay_den, b.delay_num, b.delay_den, &num, &den)) {
      // The first of the pair is erased. The survivor, formerly k + 1, takes the summed delay. k
      // stays where it is, so a run of equal frames collapses into one frame.
      frames.erase(frames.begin() + std::ptrdiff_t(k));
      frames[k].delay_num = num;
      frames[k].delay_den = den;
    } else {
      ++k;
    }
  }
}

void reduce_frame_colours(std::vector<ReducedFrame>& frames, colour_types allowed, transparent_rule rule) {
  if (frames.empty()) return;
  // Other colour types are left as they are.
  switch (frames[0].colour_type) {
    case 2: reduce_rgb_frames(frames, allowed, rule); break;
    case 3: reduce_palette_frames(frames, allowed, rule); break;
    case 4: reduce_grey_alpha_frames(frames, allowed, rule); break;
    case 6: reduce_rgba_frames(frames, allowed, rule); break;
    default: break;
  }
}

bool colour_type_allowed(const std::vector<ReducedFrame>& frames, colour_types allowed) {
  if (frames.empty() || allowed == colour_types::any) return true;
  const uint32_t type = frames[0].colour_type;
  // Grey and grey + alpha count as grey. Palette and RGB types count as colour.
  const bool grey = type == 0 || type == 4;
  return allowed == colour_types::grey ? grey : !grey;
}

void choose_transparent_key(std::vector<ReducedFrame>& frames) {
  // A key is chosen only when frame 0 has no tRNS, and only for RGB or grey frames.
  if (frames.empty() || frames[0].trns_count != 0) return;
  if (frames[0].colour_type == 2)
    choose_rgb_key(frames);
  else if (frames[0].colour_type == 0)
    choose_grey_key(frames);
}
