#include "core/png/resize_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/png/image_resizer.h"
#include "core/png/pixel_stats.h"

namespace {

constexpr uint32_t kViewTallTarget = 850;
constexpr uint32_t kViewWideTarget = 1536;
constexpr uint32_t kSmallestTarget = 24;
constexpr uint32_t kLargestTarget = 4096;

constexpr uint32_t kProbeSide = 768;
constexpr uint32_t kProbePixels = kProbeSide * kProbeSide;  // 589,824
constexpr int kProbeResult = 64;

inline unsigned rgb_sum(const unsigned char* p) { return unsigned(p[0]) + p[1] + p[2]; }

inline void copy_rgb(unsigned char* to, const unsigned char* from) {
  to[0] = from[0];
  to[1] = from[1];
  to[2] = from[2];
}

inline bool all_zero(const unsigned char* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

// Gives fully transparent pixels the colours of their visible neighbours, so that scaling does
// not bleed arbitrary invisible colours into visible pixels.
void prepare_transparent(unsigned char* px, size_t w, size_t h) {
  const size_t n = w * h;
  size_t transparent = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char* p = px + 4 * i;
    if (p[3] == 0) {
      p[0] = p[1] = p[2] = 0;
      ++transparent;
    }
  }
  if (transparent == 0) return;  // every later step changes transparent pixels only
  // Along the rows: from the left (the first pixel from the previous row's first pixel), then
  // from the right.
  unsigned char carried[3] = {0, 0, 0};
  for (size_t y = 0; y < h; ++y) {
    unsigned char* row = px + 4 * w * y;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* p = row + 4 * x;
      if (all_zero(p)) copy_rgb(p, x == 0 ? carried : p - 4);
    }
    if (w > 1) {
      for (size_t x = w - 1; x-- > 0;) {
        unsigned char* p = row + 4 * x;
        if (all_zero(p)) copy_rgb(p, p + 4);
      }
    }
    copy_rgb(carried, row);
  }
  if (h < 2) return;
  // Along the columns, towards the brighter neighbour: downwards, then upwards. Each column is
  // independent, so the rows are walked whole.
  const size_t stride = 4 * w;
  for (size_t y = 1; y < h; ++y) {
    unsigned char* row = px + stride * y;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* p = row + 4 * x;
      const unsigned char* above = p - stride;
      if (p[3] == 0 && rgb_sum(above) >= rgb_sum(p)) copy_rgb(p, above);
    }
  }
  for (size_t y = h - 1; y-- > 0;) {
    unsigned char* row = px + stride * y;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* p = row + 4 * x;
      const unsigned char* below = p + stride;
      if (p[3] == 0 && rgb_sum(below) >= rgb_sum(p)) copy_rgb(p, below);
    }
  }
}

// Single precision, halves away from zero. The long side (each frame's height in a strip of
// `frames`) becomes the target; the other side scales with it but never below one pixel, so a side
// that is one pixel already (or rounds back to its own size) stays as it is.
void new_size(uint32_t w, uint32_t h, uint32_t target, uint32_t frames, bool tall, uint64_t* new_w, uint64_t* new_h) {
  if (w > h && frames <= 1 && !tall) {
    *new_w = target;
    *new_h = uint64_t(std::max(1L, std::lround(float(h) / float(w) * float(target))));
  } else {
    *new_h = uint64_t(target) * frames;
    *new_w = uint64_t(std::max(1L, std::lround(float(w) / float(h) * float(*new_h))));
  }
}

}  // namespace

void resized_size(uint32_t width, uint32_t height, uint32_t target, uint32_t* new_width, uint32_t* new_height) {
  uint64_t w = 0, h = 0;
  if (width != 0 && height != 0) new_size(width, height, target, 1, false, &w, &h);
  *new_width = uint32_t(std::min<uint64_t>(w, UINT32_MAX));
  *new_height = uint32_t(std::min<uint64_t>(h, UINT32_MAX));
}

unsigned char* prepare_transparent_for_resize(unsigned char* pixels, file_flags* ff) {
  if (pixels && (ff->channels == 4 || ff->channels == 0)) prepare_transparent(pixels, ff->width, ff->height);
  return pixels;
}

void resize_image(unsigned char* pixels, file_flags* ff) { resize_image_as(pixels, ff, ff->width, ff->height); }

void resize_image_as(unsigned char* pixels, file_flags* ff, uint32_t shape_width, uint32_t shape_height) {
  uint32_t target = ff->resize_target;
  if (ff->view_tall) {
    target = kViewTallTarget;
    ff->resize_target = uint16_t(target);
  } else if (ff->view_wide) {
    target = kViewWideTarget;
    ff->resize_target = uint16_t(target);
  }
  const uint32_t w = ff->width, h = ff->height;
  const unsigned channels = ff->channels;
  const uint32_t frames = ff->frame_count == 0 ? 1 : ff->frame_count;
  auto refuse = [ff] { ff->resize_target = 0; };
  if (!pixels || w == 0 || h == 0 || w > uint32_t(INT_MAX) || h > uint32_t(INT_MAX) || channels < 1 ||
      channels > 4 || shape_width == 0 || shape_height == 0) {
    refuse();
    return;
  }

  uint64_t new_w, new_h;
  new_size(shape_width, shape_height, target, frames, ff->view_tall, &new_w, &new_h);
  if (target >= std::max(shape_width, shape_height) || target < kSmallestTarget || target > kLargestTarget ||
      new_w > w || new_h > h || (new_w == w && new_h == h)) {
    refuse();
    return;
  }

  // The frames of a strip are separate pictures: each is scaled on its own, so that no frame's
  // edge takes colour from its neighbour. Frame f's result ends where frame f + 1 starts at the
  // latest, so working through them in order is safe in place.
  const bool by_frame = frames > 1 && h % frames == 0;
  const uint32_t piece_h = by_frame ? h / frames : h;
  const uint32_t piece_new_h = by_frame ? uint32_t(new_h / frames) : uint32_t(new_h);
  const uint32_t pieces = by_frame ? frames : 1;
  const bool clean = ff->clean_transparent && channels == 4;
  const size_t piece_bytes = size_t(w) * piece_h * channels;
  const size_t new_piece_bytes = size_t(new_w) * piece_new_h * channels;

  try {
    ImageResizer resizer;
    // Everything is allocated before the first pixel changes: a failure leaves the image as it was.
    resizer.prepare(int(w), int(piece_h), 0, int(new_w), int(piece_new_h), int(channels));
    if (clean)
      for (uint32_t f = 0; f < pieces; ++f) prepare_transparent(pixels + f * piece_bytes, w, piece_h);
    for (uint32_t f = 0; f < pieces; ++f)
      resizer.resize(pixels + f * piece_bytes, int(w), int(piece_h), 0, pixels + f * new_piece_bytes,
                     int(new_w), int(piece_new_h), 0, int(channels));
  } catch (const std::bad_alloc&) {
    refuse();
    ff->status = 1;
    return;
  }

  ff->width = uint32_t(new_w);
  ff->height = uint32_t(new_h);
  ff->pixel_count = uint32_t(new_w * new_h);
  if (clean) {
    const size_t n = size_t(new_w) * size_t(new_h);
    for (size_t i = 0; i < n; ++i) {
      unsigned char* a = pixels + 4 * i + 3;
      if (*a <= 5) *a = 0;
    }
  }
}

void probe_smoothness(unsigned char* pixels, file_flags* ff) {
  if (ff->pixel_count <= kProbePixels - 1 || !pixels) return;
  if (ff->channels != 0 && ff->channels != 4) return;  // RGBA only
  try {
    // The first 589,824 pixels as one run, re-wrapped as a 768 x 768 opaque image.
    std::vector<unsigned char> probe(size_t(kProbePixels) * 4);
    for (size_t i = 0; i < kProbePixels; ++i) {
      copy_rgb(&probe[4 * i], pixels + 4 * i);
      probe[4 * i + 3] = 255;
    }
    {
      ImageResizer resizer;
      resizer.resize(probe.data(), int(kProbeSide), int(kProbeSide), 0, probe.data(), kProbeResult,
                     kProbeResult, 0, 4);
    }
    uint16_t close_pairs = 0;
    for (size_t i = 1; i < size_t(kProbeResult) * kProbeResult; ++i) {
      const int d = int(rgb_sum(&probe[4 * i])) - int(rgb_sum(&probe[4 * (i - 1)]));
      if (std::abs(d) <= 3) ++close_pairs;
    }
    ff->colour_limit = 150000;
    count_colours(pixels, ff);
    if (ff->colour_count <= 149998 && close_pairs > 3199) ff->smooth_image = 1;
  } catch (const std::bad_alloc&) {
    ff->status = 1;
  }
}
