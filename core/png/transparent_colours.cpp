#include "core/png/transparent_colours.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

// Pixels of the working RGBA image; 64-bit so that the byte offsets derived from it cannot wrap.
inline size_t image_pixels(const file_flags* ff) { return size_t(ff->width) * size_t(ff->height); }

inline void copy_rgb(unsigned char* dst, const unsigned char* src) {
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
}

// The set of RGB colours that opaque pixels use: one bit per 24-bit colour (2 MiB), so a
// candidate costs one lookup instead of a pass over the image.
class OpaqueColours {
 public:
  OpaqueColours(const unsigned char* pixels, size_t n) : bits_(size_t(1) << 18, 0) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* p = pixels + 4 * i;
      if (p[3] != 255) continue;
      uint32_t k = key(p[0], p[1], p[2]);
      bits_[k >> 6] |= uint64_t(1) << (k & 63);
    }
  }
  bool taken(unsigned r, unsigned g, unsigned b) const {
    uint32_t k = key(r, g, b);
    return (bits_[k >> 6] >> (k & 63)) & 1;
  }

 private:
  static uint32_t key(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }
  std::vector<uint64_t> bits_;
};

}  // namespace

void fade_transparent_rgb(unsigned char* pixels, file_flags* ff) {
  const size_t w = ff->width, h = ff->height;
  if (!pixels || w == 0 || h == 0) return;
  const size_t stride = w * 4;
  for (size_t y = 0; y < h; ++y) {
    unsigned char* row = pixels + y * stride;
    const unsigned char* up = y ? row - stride : nullptr;
    // The carried colour is always the left neighbour's RGB as it now stands (0 at the row start).
    unsigned r = 0, g = 0, b = 0;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* p = row + 4 * x;
      if (p[3] != 0) {
        r = p[0];
        g = p[1];
        b = p[2];
        continue;
      }
      if (up) {
        const unsigned char* u = up + 4 * x;
        r = (u[0] + r) >> 1;
        g = (u[1] + g) >> 1;
        b = (u[2] + b) >> 1;
      } else {
        r >>= 1;
        g >>= 1;
        b >>= 1;
      }
      p[0] = (unsigned char)r;
      p[1] = (unsigned char)g;
      p[2] = (unsigned char)b;
    }
  }
}

void set_transparent_rgb(unsigned char* pixels, unsigned char r, unsigned char g, unsigned char b, file_flags* ff) {
  if (!pixels) return;
  // A record whose bytes per pixel were never filled in describes the RGBA working image;
  // fewer than 4 bytes per pixel means there is no alpha, so nothing is transparent.
  const size_t step = ff->channels == 0 ? 4 : ff->channels;
  if (step < 4) return;
  const size_t n = ff->pixel_count;
  for (size_t i = 0; i < n; ++i) {
    unsigned char* p = pixels + i * step;
    if (p[3] != 0) continue;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
}

void fill_transparent_from_neighbours(unsigned char* pixels, file_flags* ff) {
  const size_t w = ff->width, h = ff->height;
  if (!pixels || w == 0 || h == 0) return;
  // Carried across rows on purpose: a row without visible pixels takes the colour its
  // predecessor's first pixel ended with.
  unsigned char carried[3] = {0, 0, 0};
  for (size_t y = 0; y < h; ++y) {
    unsigned char* row = pixels + y * w * 4;
    for (size_t x = 0; x < w; ++x) {
      unsigned char* p = row + 4 * x;
      if (p[3] != 0)
        copy_rgb(carried, p);
      else
        copy_rgb(p, carried);
    }
    if (w < 2) continue;
    for (size_t x = w - 1; x-- > 0;) {
      unsigned char* p = row + 4 * x;
      if (p[3] != 0)
        copy_rgb(carried, p);
      else
        copy_rgb(p, carried);
    }
  }
}

bool pick_transparent_colour(const unsigned char* pixels, const file_flags* ff, unsigned char rgb[3]) {
  const size_t n = image_pixels(ff);
  if (!pixels || n == 0) return false;
  rgb[0] = rgb[1] = rgb[2] = 0;
  if (ff->is_grey) return true;

  size_t first_visible = n;
  bool any_transparent = false;
  for (size_t i = 0; i < n && (first_visible == n || !any_transparent); ++i) {
    if (pixels[4 * i + 3] != 0) {
      if (first_visible == n) first_visible = i;
    } else {
      any_transparent = true;
    }
  }
  // Without a transparent pixel there is nothing to write, whatever colour would be chosen.
  if (!any_transparent) return false;
  // Without a visible pixel no colour is taken; black serves.
  if (first_visible == n) return true;

  const OpaqueColours opaque(pixels, n);
  const unsigned char* c = pixels + 4 * first_visible;
  unsigned r = c[0], g = c[1], b = c[2];
  bool found = !opaque.taken(r, g, b);

  // Step one channel at a time away from the first visible colour, so the chosen colour
  // stays close to what the visible edge holds.
  if (!found && r >= 1 && r <= 254) {
    for (unsigned v = r + 1; v <= 254 && !found; ++v)
      if (!opaque.taken(v, g, b)) {
        r = v;
        found = true;
      }
  }
  if (!found && g >= 1 && g <= 254) {
    for (unsigned v = g + 1; v <= 254 && !found; ++v)
      if (!opaque.taken(r, v, b)) {
        g = v;
        found = true;
      }
    if (!found) g = 254;
  }
  if (!found && b >= 1 && b <= 254) {
    for (unsigned v = b + 1; v <= 254 && !found; ++v)
      if (!opaque.taken(r, g, v)) {
        b = v;
        found = true;
      }
  }
  if (!found) {
    // A generator of our own with a fixed seed: the colour depends only on this image, never
    // on what other files or threads drew before.
    std::mt19937 gen(5489u);
    for (int i = 0; i < 65535 && !found; ++i) {
      unsigned rr = gen() % 255, gg = gen() % 255, bb = gen() % 255;
      if (!opaque.taken(rr, gg, bb)) {
        r = rr;
        g = gg;
        b = bb;
        found = true;
      }
    }
  }
  if (!found) return false;
  rgb[0] = (unsigned char)r;
  rgb[1] = (unsigned char)g;
  rgb[2] = (unsigned char)b;
  return true;
}

void choose_transparent_colour(unsigned char* pixels, file_flags* ff) {
  unsigned char rgb[3];
  if (pick_transparent_colour(pixels, ff, rgb)) set_transparent_rgb(pixels, rgb[0], rgb[1], rgb[2], ff);
}

bool transparent_colours_differ(const unsigned char* pixels, const file_flags* ff) {
  const size_t n = image_pixels(ff);
  const unsigned char* first = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = pixels + 4 * i;
    if (p[3] != 0) continue;
    if (!first)
      first = p;
    else if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2])
      return true;
  }
  return false;
}

uint32_t roundtrip_encode_decode(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out,
                                 mirnpng::State& state, encode_preset preset, file_flags* ff) {
  state.encoder.auto_colour_mode = 0;
  state.encoder.compression.btype = 0;
  // RGBA 8-bit without a key: png_info may still carry the source file's depth (1 to 4 bits
  // would make the encode fail) or its colour key (which would turn off the transparent-pixel
  // prediction this pass exists for).
  state.png_info.colour.colour_type = 6;
  state.png_info.colour.bit_depth = 8;
  state.png_info.colour.key_present = 0;

  out.clear();
  uint32_t code = mirnpng::encode(out, pixels, ff->width, ff->height, state, preset);
  ff->status = (uint8_t)code;
  if (code == 0) {
    // Decoded aside, so that a failure leaves the caller's pixels and size as they were.
    std::vector<unsigned char> decoded;
    uint32_t w = 0, h = 0;
    code = mirnpng::decode(decoded, w, h, state, out);
    ff->status = (uint8_t)code;
    if (code == 0) {
      pixels.swap(decoded);
      ff->width = w;
      ff->height = h;
    }
  }

  state.encoder.auto_colour_mode = 1;
  state.encoder.compression.btype = 2;
  return code;
}

namespace {

// Young and van Vliet's recursive Gaussian (sigma about 2): feedback b1, b2, b3 over b0, and
// the input weight B = 1 - (b1 + b2 + b3) / b0.
constexpr float kInvB0 = 0.14150904f;
constexpr float kB1 = 8.560311f * kInvB0;
constexpr float kB2 = -3.8422005f * kInvB0;
constexpr float kB3 = 0.77031237f * kInvB0;
constexpr float kInputWeight = 0.22333848f;

// One causal and one anti-causal pass over n values spaced `step` apart. The histories start
// at the edge value, so a flat signal stays flat.
void blur_line(float* v, size_t n, size_t step) {
  if (n == 0) return;
  float h1 = v[0], h2 = v[0], h3 = v[0];
  for (size_t i = 0; i < n; ++i) {
    float o = kInputWeight * v[i * step] + (kB1 * h1 + kB2 * h2 + kB3 * h3);
    h3 = h2;
    h2 = h1;
    h1 = o;
    v[i * step] = o;
  }
  h1 = h2 = h3 = v[(n - 1) * step];
  for (size_t i = n; i-- > 0;) {
    float o = kInputWeight * v[i * step] + (kB1 * h1 + kB2 * h2 + kB3 * h3);
    h3 = h2;
    h2 = h1;
    h1 = o;
    v[i * step] = o;
  }
}

// The same passes down the columns, a whole row at a time so the plane is read in order.
void blur_columns(float* plane, size_t w, size_t h, std::vector<float>& hist) {
  hist.resize(3 * w);
  float* h1 = hist.data();
  float* h2 = h1 + w;
  float* h3 = h2 + w;
  for (int dir = 0; dir < 2; ++dir) {
    const float* edge = plane + (dir == 0 ? 0 : (h - 1) * w);
    std::copy(edge, edge + w, h1);
    std::copy(edge, edge + w, h2);
    std::copy(edge, edge + w, h3);
    for (size_t k = 0; k < h; ++k) {
      float* row = plane + (dir == 0 ? k : h - 1 - k) * w;
      for (size_t x = 0; x < w; ++x) row[x] = kInputWeight * row[x] + (kB1 * h1[x] + kB2 * h2[x] + kB3 * h3[x]);
      // The oldest history row takes the new values; rotate the three pointers.
      std::copy(row, row + w, h3);
      float* t = h3;
      h3 = h2;
      h2 = h1;
      h1 = t;
    }
  }
}

inline unsigned char to_byte(float v) {
  v = std::min(255.0f, std::max(0.0f, v));
  return (unsigned char)(v + 0.5f);
}

}  // namespace

void soften_transparent_edges(unsigned char* pixels, file_flags* ff) {
  const size_t w = ff->width, h = ff->height, n = image_pixels(ff);
  if (!pixels || n == 0) return;
  if (ff->faint_colour_pct > 1) {
    for (size_t i = 0; i < n; ++i)
      if (pixels[4 * i + 3] < 2) std::memset(pixels + 4 * i, 0, 4);
  }
  fill_transparent_from_neighbours(pixels, ff);

  bool any_faint = false;
  for (size_t i = 0; i < n && !any_faint; ++i) any_faint = pixels[4 * i + 3] <= 24;
  if (any_faint) {
    // One channel at a time: the blur of channel c reads only channel c, so writing its
    // result back before the next channel changes nothing.
    std::vector<float> plane(n);
    std::vector<float> hist;
    for (int c = 0; c < 3; ++c) {
      for (size_t i = 0; i < n; ++i) plane[i] = pixels[4 * i + c];
      for (size_t y = 0; y < h; ++y) blur_line(plane.data() + y * w, w, 1);
      blur_columns(plane.data(), w, h, hist);
      for (size_t i = 0; i < n; ++i)
        if (pixels[4 * i + 3] <= 24) pixels[4 * i + c] = to_byte(plane[i]);
    }
  }

  // Partial alpha becomes the Average-filter prediction plus the nearest multiple of 3, kept
  // within 1..254 so that no pixel changes between transparent, translucent and opaque.
  for (size_t y = 0; y < h; ++y) {
    unsigned char* row = pixels + y * w * 4;
    const unsigned char* up = y ? row - w * 4 : nullptr;
    for (size_t x = 0; x < w; ++x) {
      int a = row[4 * x + 3];
      if (a == 0 || a == 255) continue;
      int p = ((up ? up[4 * x + 3] : 0) + (x ? row[4 * x - 1] : 0)) >> 1;
      int d = a - p;
      int q = d >= 0 ? (d + 1) / 3 : -((1 - d) / 3);
      int v = p + 3 * q;
      if (v < 1) v += 3;
      if (v > 254) v -= 3;
      row[4 * x + 3] = (unsigned char)v;
    }
  }
}

bool same_visible(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, const file_flags* ff) {
  if (a.size() != b.size()) return false;
  if (ff->clean_transparent == 0) return a == b;
  for (size_t i = 0; i + 4 <= a.size(); i += 4)
    if (std::memcmp(&a[i], &b[i], 4) != 0 && !(a[i + 3] == 0 && b[i + 3] == 0)) return false;
  return true;
}
