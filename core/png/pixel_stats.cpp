#include "core/png/pixel_stats.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/png/palette_quantiser.h"

namespace {

inline bool is_grey_pixel(const unsigned char* p) { return p[0] == p[1] && p[1] == p[2]; }

inline unsigned channel_sum(const unsigned char* p) { return unsigned(p[0]) + p[1] + p[2]; }

inline unsigned abs_diff(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

// count x 100 / pixels, clamped to 100; 0 for an empty image.
uint64_t percent(uint64_t count, uint64_t pixels) {
  if (pixels == 0) return 0;
  const uint64_t p = count * 100 / pixels;
  return p > 100 ? 100 : p;
}

// Open-addressing set of non-zero 32-bit pixel values (0 marks an empty slot, and the value 0 is
// never counted anyway).
class ColourSet {
 public:
  explicit ColourSet(uint64_t max_entries) {
    size_t cap = 64;
    while (cap < max_entries * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
  }
  // True when v was not in the set yet.
  bool insert(uint32_t v) {
    size_t i = size_t((v * 0x9E3779B1u) ^ (v >> 15)) & mask_;
    while (slots_[i] != 0) {
      if (slots_[i] == v) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = v;
    return true;
  }

 private:
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

}  // namespace

void check_greyscale(const unsigned char* pixels, file_flags* ff) {
  const uint64_t n = ff->pixel_count;
  const bool every_pixel = ff->no_alpha != 0;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char* p = pixels + 4 * i;
    // The colour of an invisible pixel does not show, unless the alpha is going to be dropped.
    if (!every_pixel && p[3] == 0) continue;
    if (!is_grey_pixel(p)) {
      ff->is_grey = 0;
      return;
    }
  }
}

void gather_alpha_stats(const unsigned char* pixels, file_flags* ff) {
  const uint64_t n = ff->pixel_count;
  uint64_t non_opaque = 0, faint = 0;
  bool single = true, all_high = true, transparent = false;
  unsigned first_alpha = 256;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char* p = pixels + 4 * i;
    const unsigned a = p[3];
    if (a == 255) continue;
    if (a == 0) transparent = true;
    if (a == 1 && !is_grey_pixel(p)) ++faint;
    ++non_opaque;
    if (a <= 250) all_high = false;
    if (first_alpha == 256)
      first_alpha = a;
    else if (a != first_alpha)
      single = false;
  }
  if (transparent) ff->has_transparent_pixel = 1;
  if (!all_high) ff->alpha_all_high = 0;
  ff->faint_colour_pct += faint;  // a count until gather_pixel_stats turns it into a percentage
  ff->non_opaque_count += non_opaque;
  ff->single_alpha = (ff->non_opaque_count != 0 && single) ? 1 : 0;
}

void count_colours(const unsigned char* pixels, file_flags* ff) {
  const uint64_t n = ff->pixel_count;
  const uint64_t limit = ff->colour_limit;
  const bool skip_invisible = ff->count_ignores_alpha == 0;
  uint64_t count = 0;
  try {
    // Never more distinct values than pixels, nor more than limit + 1 before counting stops.
    ColourSet set(std::min(limit + 1, n));
    uint32_t previous = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned char* p = pixels + 4 * i;
      uint32_t v;
      std::memcpy(&v, p, 4);
      if (v == 0 || v == previous) continue;
      if (skip_invisible && p[3] == 0) continue;
      previous = v;
      if (set.insert(v) && ++count > limit) break;
    }
  } catch (const std::bad_alloc&) {
    // Without room to count, take the image as one with many colours: the safe answer for every
    // decision that reads the count.
    count = limit + 1;
  }
  ff->colour_count = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu));
}

void gather_pixel_stats(const unsigned char* pixels, file_flags* ff) {
  const uint64_t n = ff->pixel_count;
  uint64_t near = 0, diff = 0, same = 0, extreme = 0, near_extreme = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char* p = pixels + 4 * i;
    const unsigned s = channel_sum(p);
    const bool visible = p[3] != 0;
    if (visible) {
      if (s <= 3) {
        ++extreme;
        if (s >= 1) ++near_extreme;
      } else {
        if (s <= 30 || s >= 735) ++extreme;
        if (s <= 14 || (s >= 751 && s <= 764)) ++near_extreme;
      }
    }
    if (i + 1 == n) break;  // the last pixel has no neighbour
    const unsigned char* q = p + 4;
    const bool same_rgb = p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
    if (!same_rgb && p[3] == q[3] && abs_diff(p[0], q[0]) <= 8 && abs_diff(p[1], q[1]) <= 8 &&
        abs_diff(p[2], q[2]) <= 8 && abs_diff(s, channel_sum(q)) <= 7)
      ++near;
    if (visible && q[3] != 0) {
      if (same_rgb)
        ++same;
      else
        ++diff;
    }
  }

  ff->near_pair_pct = percent(near, n);
  ff->diff_pair_pct = percent(diff, n);
  ff->same_pair_pct = percent(same, n);
  ff->extreme_pct = percent(extreme, n);
  ff->near_extreme_pct = percent(near_extreme, n);
  ff->faint_colour_pct = percent(ff->faint_colour_pct, ff->non_opaque_count ? ff->non_opaque_count : 1);
  uint64_t nop = percent(ff->non_opaque_count, n);
  // A single translucent pixel still makes the image translucent.
  if (nop == 0 && ff->non_opaque_count != 0) nop = 1;
  ff->non_opaque_pct = uint8_t(nop);

  // Decision flags.
  bool soft_alpha_test = true;
  if (ff->colour_count <= 16) {
    ff->photo_like = 0;
    ff->few_colours = ff->near_pair_pct <= 97 ? 1 : 0;
  } else if (ff->same_pair_pct < ff->diff_pair_pct && ff->diff_pair_pct > ff->diff_pair_limit &&
             ff->colour_count > (ff->is_grey ? 96u : 256u)) {
    ff->few_colours = 0;
    ff->photo_like = ff->colour_count >= ff->colour_limit ? 1 : 0;
    if (ff->non_opaque_pct > 4)
      ff->photo_like = ff->alpha_all_high;
    else
      soft_alpha_test = false;
  }
  if (soft_alpha_test && ff->diff_pair_pct < ff->near_pair_pct && ff->same_pair_pct < ff->near_pair_pct &&
      ff->non_opaque_pct > 90)
    ff->soft_alpha = 1;
}

void choose_mode(const unsigned char* pixels, file_flags* ff) {
  const uint64_t same = ff->same_pair_pct, diff = ff->diff_pair_pct, ext = ff->extreme_pct;
  const uint64_t near = ff->near_extreme_pct, nop = ff->non_opaque_pct;
  const uint32_t colours = ff->colour_count;
  const bool grey = ff->is_grey != 0;
  const bool flag2 = diff / 2 < same;
  bool flag4 = diff < same;
  unsigned score = 0;

  if (ff->colour_type == 3) score += 1;
  if (colours > 256) {
    if (colours < (ff->animated ? 5120u : 4096u) && !grey) score += 1;
  } else if (!grey) {
    score += 2;
  }

  // Neighbour rules: flat areas (same pairs) and large near-black or near-white areas (extreme)
  // favour a palette.
  bool extreme_block = false;
  if (same >= 40) {
    bool tail = true;
    if (diff <= 8 && same < 60) {
      score += 1;
      if (ext >= 40) score += 1;
      if (ext >= 60) {
        score += 1;
        if (flag2) score += 1;
      }
      tail = false;
    } else if (diff <= 8) {
      score += 2;
    } else if (same >= 60 && diff <= 15) {
      score += 1;
    }
    if (tail && ext >= 40) {
      score += 1;
      if (ext >= 60) extreme_block = true;
    }
  } else if (ext >= 60) {
    extreme_block = true;
  }
  if (extreme_block) {
    if (diff < ext) {
      score += 1;
      if (flag2) score += 1;
    } else if (!flag2) {
      flag4 = false;  // straight on to the near-extreme rules, flag3 off with it
    } else {
      score += 1;
    }
  }
  const bool flag3 = diff < ext && flag4;

  // Near-extreme rules.
  if (flag3) {
    if (uint8_t(ext + same - diff) >= 90) score += 1;
    if (near >= 70)
      score += 2;
    else if (near >= 25)
      score += 1;
  } else if (ext < diff && diff - ext <= 16) {
    if (near >= 70)
      score += 3;
    else if (near >= 50)
      score += 2;
    else if (near >= 25)
      score += 1;
  } else {
    if (near >= 70)
      score += 2;
    else if (near >= 25)
      score += 1;
  }

  if (nop >= 60) {
    if (diff < 15) score += 1;
    if (flag4) {
      if (nop >= 80)
        score += 2;
      else if (nop >= 70)
        score += 1;
    }
  }

  if (ff->pixel_count <= 16384)
    score += 2;
  else if (ff->pixel_count <= 36864)
    score += 1;

  if (ff->animated) {
    if (colours <= 8191) score += 1;
    if ((ff->to_grey || grey) && score > 0) score -= 1;
  }

  // The result: 3 palette, 2 posterise.
  int result = 0;
  if (!ff->to_grey && colours >= 258 && !grey && colours <= 7168 && flag4 && score <= 1) {
    const int t = int8_t(int(std::min<uint64_t>(same + nop, 100)) - int(diff));
    if (t >= 90) {
      score += 2;
      result = 3;
    } else if (t >= 80) {
      score += 1;
      if (score != 1) result = 3;
    }
    if (result == 0) {
      // Few enough colours survive a trial quantisation: the palette loses nothing visible.
      int kept = 256;
      try {
        // The quantiser's index buffer, sized as it would fill it; a trial leaves it untouched.
        std::vector<unsigned char> indices(size_t(uint64_t(ff->width) * ff->height));
        kept = quantize_to_palette(pixels, indices.data(), nullptr, ff->width, ff->height, 256, 90,
                                   ff->animated, 1);
      } catch (const std::bad_alloc&) {
        kept = 256;  // no trial: decide by the plain rule
      }
      if (kept < 256) {
        score = 2;
        result = 3;
      }
    }
    if (result == 3 && ff->smooth_image) score = 2;
  }
  if (result == 0) {
    if (ff->smooth_image) {
      score = 2;
      result = 3;
    } else {
      result = score > 1 ? 3 : 2;
    }
  }

  ff->lossy_score = uint8_t(std::min(score, 255u));
  ff->mode = uint8_t(result);
  if (ff->resize_target == 0) {
    if (ff->few_colours || ff->soft_alpha) ff->mode = 1;
    if (ff->animated && (ff->colour_type == 3 || colours <= 256)) ff->mode = 1;
  }
}
