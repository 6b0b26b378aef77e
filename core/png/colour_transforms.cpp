#include "core/png/colour_transforms.h"

#include <lcms2.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/quiet/quiet.h"

namespace {

// ---- Embedded profile ---------------------------------------------------------------------

// The iCCP profile of an open PNG file, copied into a malloc block; null when the file has no
// profile libpng accepts or libpng fails on the way to it. Only the chunks before the image data
// are read (the profile must come before them); every other ancillary chunk is skipped unread,
// so a large or broken text chunk costs nothing and cannot stop the read.
// Plain C state only between setjmp and longjmp.
unsigned char* read_embedded_profile(FILE* file, uint32_t* size) {
  png_structp png;
  png_infop info;
  if (!quiet::png_reader_with_info(&png, &info)) return nullptr;
  unsigned char* volatile copy = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    free(copy);
    return nullptr;
  }
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
  static const png_byte iccp_name[] = {'i', 'C', 'C', 'P', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, iccp_name, 1);
#endif
  png_init_io(png, file);
  png_read_info(png, info);

  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) == PNG_INFO_iCCP && profile &&
      length > 0) {
    copy = static_cast<unsigned char*>(malloc(length));
    if (copy) {
      memcpy(copy, profile, length);
      *size = length;
    }
  }
  unsigned char* result = copy;
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

// An RGB profile of the pixels' colours: a device link, abstract or named-colour profile does not
// describe them.
bool describes_rgb_pixels(cmsHPROFILE profile) {
  if (cmsGetColorSpace(profile) != cmsSigRgbData) return false;
  const cmsProfileClassSignature kind = cmsGetDeviceClass(profile);
  return kind == cmsSigInputClass || kind == cmsSigDisplayClass || kind == cmsSigOutputClass ||
         kind == cmsSigColorSpaceClass;
}

// A grey profile of the pixels' levels, by the same classes.
bool describes_grey_pixels(cmsHPROFILE profile) {
  if (cmsGetColorSpace(profile) != cmsSigGrayData) return false;
  const cmsProfileClassSignature kind = cmsGetDeviceClass(profile);
  return kind == cmsSigInputClass || kind == cmsSigDisplayClass || kind == cmsSigOutputClass ||
         kind == cmsSigColorSpaceClass;
}

// Whether a transform to sRGB leaves every colour of a coarse cube and every grey level within one
// level of itself: the profile is sRGB or shows colours as it does.
bool shows_as_srgb(cmsHTRANSFORM transform) {
  constexpr int kSteps = 6, kCube = kSteps * kSteps * kSteps, kProbes = kCube + 256;
  unsigned char probe[kProbes * 4], shown[kProbes * 4];
  for (int i = 0; i < kCube; ++i) {
    probe[4 * i] = (unsigned char)(i % kSteps * 51);
    probe[4 * i + 1] = (unsigned char)(i / kSteps % kSteps * 51);
    probe[4 * i + 2] = (unsigned char)(i / (kSteps * kSteps) * 51);
  }
  for (int v = 0; v < 256; ++v) {
    unsigned char* p = probe + 4 * (kCube + v);
    p[0] = p[1] = p[2] = (unsigned char)v;
  }
  for (int i = 0; i < kProbes; ++i) probe[4 * i + 3] = 255;
  std::memset(shown, 0, sizeof shown);
  cmsDoTransform(transform, probe, shown, kProbes);
  for (int i = 0; i < kProbes * 4; ++i)
    if (i % 4 != 3 && std::abs(int(shown[i]) - int(probe[i])) > 1) return false;  // alpha is not written
  return true;
}

// An embedded profile opened beside sRGB's, in a context of its own whose log handler stays
// silent, so that no other thread's use of the library is touched. `source` is null when Little
// CMS cannot read the profile.
struct opened_profile {
  cmsContext context = nullptr;
  cmsHPROFILE source = nullptr;
  cmsHPROFILE srgb = nullptr;

  opened_profile(const unsigned char* profile, size_t size) {
    context = cmsCreateContext(nullptr, nullptr);
    if (!context) return;
    cmsSetLogErrorHandlerTHR(context, quiet::lcms_log_drop);
    source = cmsOpenProfileFromMemTHR(context, profile, cmsUInt32Number(size));
    srgb = cmsCreate_sRGBProfileTHR(context);
  }
  ~opened_profile() {
    if (source) cmsCloseProfile(source);
    if (srgb) cmsCloseProfile(srgb);
    if (context) cmsDeleteContext(context);
  }
  opened_profile(const opened_profile&) = delete;
  opened_profile& operator=(const opened_profile&) = delete;

  // The perceptual transform to sRGB of pixels laid out as `in`, written as `out`; null when it
  // cannot be built.
  cmsHTRANSFORM to_srgb(cmsUInt32Number in, cmsUInt32Number out) const {
    return source && srgb ? cmsCreateTransformTHR(context, source, in, srgb, out, INTENT_PERCEPTUAL, 0) : nullptr;
  }
};

// The sRGB colour of each of the 256 levels of a grey profile, R, G, B a level; false when the
// transform cannot be built.
bool grey_levels_in_srgb(const opened_profile& p, unsigned char shown[256 * 3]) {
  cmsHTRANSFORM transform = p.to_srgb(TYPE_GRAY_8, TYPE_RGB_8);
  if (!transform) return false;
  unsigned char levels[256];
  for (int v = 0; v < 256; ++v) levels[v] = (unsigned char)v;
  cmsDoTransform(transform, levels, shown, 256);
  cmsDeleteTransform(transform);
  return true;
}

// Whether every level comes out within one level of itself: the grey profile shows greys as
// sRGB does.
bool levels_kept(const unsigned char shown[256 * 3]) {
  for (int i = 0; i < 256 * 3; ++i)
    if (std::abs(int(shown[i]) - i / 3) > 1) return false;
  return true;
}

// The one judgement (see judge_profile) of an opened profile.
profile_judgement judge(const opened_profile& p) {
  profile_judgement verdict;
  if (!p.source || !p.srgb) return verdict;
  if (describes_rgb_pixels(p.source)) {
    verdict.space = profile_space::rgb;
    // The very transform "-srgb" converts with, so that the judgement and the conversion agree.
    cmsHTRANSFORM transform = p.to_srgb(TYPE_RGBA_8, TYPE_RGBA_8);
    if (transform) {
      verdict.shows_as_srgb = shows_as_srgb(transform);
      cmsDeleteTransform(transform);
    }
  } else if (describes_grey_pixels(p.source)) {
    verdict.space = profile_space::grey;
    unsigned char shown[256 * 3];
    if (grey_levels_in_srgb(p, shown)) verdict.shows_as_srgb = levels_kept(shown);
  } else {
    const cmsProfileClassSignature kind = cmsGetDeviceClass(p.source);
    if (kind == cmsSigInputClass || kind == cmsSigDisplayClass || kind == cmsSigOutputClass ||
        kind == cmsSigColorSpaceClass)
      verdict.space = profile_space::other;
  }
  return verdict;
}

// Converts pixel_count RGBA pixels in place from an RGB profile to sRGB (perceptual intent, alpha
// left as it is). Pixels untouched unless the result is `same` or `converted`.
srgb_conversion rgb_to_srgb(const opened_profile& p, unsigned char* pixels, uint32_t pixel_count) {
  if (!p.context) return srgb_conversion::failed;
  if (!p.source || !describes_rgb_pixels(p.source)) return srgb_conversion::none;
  cmsHTRANSFORM transform = p.to_srgb(TYPE_RGBA_8, TYPE_RGBA_8);
  if (!transform) return srgb_conversion::failed;
  const srgb_conversion result = shows_as_srgb(transform) ? srgb_conversion::same : srgb_conversion::converted;
  cmsDoTransform(transform, pixels, pixels, pixel_count);
  cmsDeleteTransform(transform);
  return result;
}

// Converts grey RGBA pixels in place from a grey profile, as convert_grey_to_srgb says.
srgb_conversion grey_to_srgb(const opened_profile& p, unsigned char* pixels, file_flags* ff) {
  if (!p.context) return srgb_conversion::failed;
  if (!p.source || !describes_grey_pixels(p.source)) return srgb_conversion::none;
  // 256 levels convert once; every pixel then takes its level's colour, channel by channel
  // (the same as converting its grey, and no mixing for a transparent pixel's free colour).
  unsigned char shown[256 * 3];
  if (!grey_levels_in_srgb(p, shown)) return srgb_conversion::failed;
  unsigned char* px = pixels;
  for (uint64_t i = 0, n = ff->pixel_count; i < n; ++i, px += 4)
    for (int c = 0; c < 3; ++c) px[c] = shown[3 * px[c] + c];
  ff->keep_icc = 0;
  return levels_kept(shown) ? srgb_conversion::same : srgb_conversion::converted;
}

// ---- Sharpening ---------------------------------------------------------------------------

struct sharpen_weights {
  double side;    // each of the four direct neighbours
  double centre;
};

sharpen_weights weights_for_level(uint8_t level) {
  if (level >= 6) return {-(double)0.0875f, (double)1.35f};
  if (level == 5) return {-(double)0.075f, (double)1.3f};
  static const float strength[5] = {0.1f, 0.1f, 0.15f, 0.2f, 0.25f};
  const float s = strength[level];
  const float side = -s / 4.0f;
  const float centre = 1.0f + s;
  return {(double)side, (double)centre};
}

// One kernel term; the running sum is truncated toward zero after every term.
inline int add_term(int acc, int sample, double weight) {
  return (int)((double)acc + (double)sample * weight);
}

inline int clamp_byte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

}  // namespace

void to_greyscale(unsigned char* pixels, file_flags* ff, int first_colour_byte) {
  const unsigned step = ff->channels;
  // A layout without three colour bytes is grey already; reading on would cross into the next
  // pixel, and past the buffer at the last one.
  if (!pixels || first_colour_byte < 0 || step < (unsigned)first_colour_byte + 3) return;
  unsigned char* p = pixels + first_colour_byte;
  for (uint64_t i = 0, n = ff->pixel_count; i < n; ++i, p += step) {
    long g = std::lround(0.2126 * p[0]) + std::lround(0.7152 * p[1]) + std::lround(0.0722 * p[2]);
    if (g > 255) g = 255;
    p[0] = p[1] = p[2] = (unsigned char)g;
  }
  ff->keep_icc = 0;
}

void sharpen(unsigned char* pixels, file_flags* ff, int layout) {
  const uint64_t width = ff->width, height = ff->height;
  if (!pixels || width < 3 || height < 3) return;
  const sharpen_weights k = weights_for_level(ff->sharpen_level);
  const bool rgba = layout == 0;
  const uint64_t bpp = rgba ? 4 : 3;
  const uint64_t stride = width * bpp;
  for (uint64_t y = 1; y + 1 < height; ++y) {
    unsigned char* row = pixels + y * stride;
    for (uint64_t x = 1; x + 1 < width; ++x) {
      unsigned char* c = row + x * bpp;
      if (rgba && c[3] == 0) continue;
      // Column by column (x-1, x, x+1), row by row within each; the diagonals weigh 0 and so
      // never move the truncated sum.
      const unsigned char* taps[5] = {c - bpp, c - stride, c, c + stride, c + bpp};
      const double weight[5] = {k.side, k.side, k.centre, k.side, k.side};
      int value[3];
      for (int ch = 0; ch < 3; ++ch) {
        int acc = 0;
        for (int t = 0; t < 5; ++t) {
          if (rgba && taps[t][3] == 0) continue;  // a transparent neighbour adds nothing
          acc = add_term(acc, taps[t][ch], weight[t]);
        }
        value[ch] = clamp_byte(acc);
      }
      const int s = value[0] + value[1] + value[2];
      const unsigned char* right = c + bpp;
      const int d = right[0] + right[1] + right[2];
      if (s >= 99 && s <= 468 && std::abs(s - d) > 21) {
        c[0] = (unsigned char)value[0];
        c[1] = (unsigned char)value[1];
        c[2] = (unsigned char)value[2];
      }
    }
  }
}

void flatten_on_white(unsigned char* pixels, file_flags* ff) {
  if (!pixels) return;
  unsigned char* p = pixels;
  for (uint64_t i = 0, n = ff->pixel_count; i < n; ++i, p += 4) {
    const unsigned alpha = p[3];
    if (alpha == 255) continue;
    if (alpha == 0) {
      p[0] = p[1] = p[2] = 255;
    } else {
      // Single precision on purpose: the results are those of float arithmetic.
      const int a = (int)std::lround((float)alpha * 0.3921569f);
      for (int ch = 0; ch < 3; ++ch) {
        const float mixed = (float)(p[ch] * a + (100 - a) * 255) * 0.01f;
        p[ch] = (unsigned char)clamp_byte((int)std::lround(mixed));
      }
    }
    p[3] = 255;
  }
}

bool snap_near_black_white(unsigned char* pixels, file_flags* ff) {
  const unsigned step = ff->channels;
  if (!pixels || step < 3) return false;
  unsigned char* p = pixels;
  bool changed = false;
  for (uint64_t i = 0, n = ff->pixel_count; i < n; ++i, p += step) {
    const int s = p[0] + p[1] + p[2];
    if (s > 755 && s != 765) {
      p[0] = p[1] = p[2] = 255;
      changed = true;
    } else if (s <= 9 && s != 0) {
      p[0] = p[1] = p[2] = 0;
      changed = true;
    }
  }
  return changed;
}

profile_judgement judge_profile(const unsigned char* profile, size_t size) {
  if (!profile || size == 0 || size > UINT32_MAX) return profile_judgement();
  return judge(opened_profile(profile, size));
}

srgb_conversion convert_grey_to_srgb(const unsigned char* profile, size_t size, unsigned char* pixels,
                                     file_flags* ff) {
  if (!pixels || ff->pixel_count == 0 || !profile || size == 0 || size > UINT32_MAX) return srgb_conversion::none;
  return grey_to_srgb(opened_profile(profile, size), pixels, ff);
}

srgb_conversion convert_to_srgb(const platform::source_file& file, unsigned char* pixels, file_flags* ff) {
  if (!pixels || ff->pixel_count == 0) return srgb_conversion::none;
  FILE* stream = platform::source_stream(file);
  if (!stream) return srgb_conversion::none;
  uint32_t size = 0;
  unsigned char* profile = read_embedded_profile(stream, &size);
  fclose(stream);
  if (!profile) return srgb_conversion::none;
  srgb_conversion result;
  {
    const opened_profile opened(profile, size);
    if (opened.srgb && opened.source && describes_grey_pixels(opened.source)) {
      result = grey_to_srgb(opened, pixels, ff);
    } else {
      result = rgb_to_srgb(opened, pixels, ff->pixel_count);
      if (result == srgb_conversion::same || result == srgb_conversion::converted) ff->keep_icc = 0;
    }
  }
  free(profile);
  return result;
}

namespace {

// Young and van Vliet's recursive Gaussian.
struct recursive_gauss {
  double b;              // gain of the new sample
  double a1, a2, a3;     // feedback of the three previous outputs
};

recursive_gauss gauss_for_sigma(double sigma) {
  const double q =
      sigma >= 2.5 ? 0.98711 * sigma - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * sigma);
  const double q2 = q * q, q3 = q2 * q;
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
  const double b1 = 2.44413 * q + 2.85619 * q2 + 1.26661 * q3;
  const double b2 = -(1.4281 * q2 + 1.26661 * q3);
  const double b3 = 0.422205 * q3;
  recursive_gauss g;
  g.a1 = b1 / b0;
  g.a2 = b2 / b0;
  g.a3 = b3 / b0;
  g.b = 1.0 - (g.a1 + g.a2 + g.a3);
  return g;
}

// A causal pass then an anti-causal pass along one line of n samples spaced `step` apart, in
// place. Outside the line the edge sample continues, which is the filter's steady state
// (b + a1 + a2 + a3 = 1): the edge output equals its input and a flat line stays flat.
void blur_line(float* line, uint64_t n, uint64_t step, const recursive_gauss& g) {
  double p1 = line[0], p2 = p1, p3 = p1;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = g.b * line[i * step] + g.a1 * p1 + g.a2 * p2 + g.a3 * p3;
    p3 = p2;
    p2 = p1;
    p1 = v;
    line[i * step] = (float)v;
  }
  p1 = p2 = p3 = line[(n - 1) * step];
  for (uint64_t i = n; i-- > 0;) {
    const double v = g.b * line[i * step] + g.a1 * p1 + g.a2 * p2 + g.a3 * p3;
    p3 = p2;
    p2 = p1;
    p1 = v;
    line[i * step] = (float)v;
  }
}

// The same passes down the columns, a whole row at a time so memory is read in order. The
// edge rows are their own steady state, so each pass starts one row in.
void blur_columns(float* image, uint64_t row_len, uint64_t height, const recursive_gauss& g) {
  auto row = [&](uint64_t y) { return image + y * row_len; };
  for (uint64_t y = 1; y < height; ++y) {
    float* cur = row(y);
    const float* r1 = row(y - 1);
    const float* r2 = row(y >= 2 ? y - 2 : 0);
    const float* r3 = row(y >= 3 ? y - 3 : 0);
    for (uint64_t i = 0; i < row_len; ++i)
      cur[i] = (float)(g.b * cur[i] + g.a1 * r1[i] + g.a2 * r2[i] + g.a3 * r3[i]);
  }
  const uint64_t last = height - 1;
  for (uint64_t y = last; y-- > 0;) {
    float* cur = row(y);
    const float* r1 = row(y + 1);
    const float* r2 = row(y + 2 <= last ? y + 2 : last);
    const float* r3 = row(y + 3 <= last ? y + 3 : last);
    for (uint64_t i = 0; i < row_len; ++i)
      cur[i] = (float)(g.b * cur[i] + g.a1 * r1[i] + g.a2 * r2[i] + g.a3 * r3[i]);
  }
}

}  // namespace

float* blur_to_float(uint32_t width, uint32_t height, uint32_t elements, const unsigned char* pixels,
                     double sigma) {
  if (!pixels || width == 0 || height == 0 || elements == 0) return nullptr;
  uint64_t row_len = 0, count = 0, bytes = 0;
  if (__builtin_mul_overflow((uint64_t)width, (uint64_t)elements, &row_len) ||
      __builtin_mul_overflow(row_len, (uint64_t)height, &count) ||
      __builtin_mul_overflow(count, (uint64_t)sizeof(float), &bytes) || bytes > SIZE_MAX)
    return nullptr;
  float* out = static_cast<float*>(malloc((size_t)bytes));
  if (!out) return nullptr;
  for (uint64_t i = 0; i < count; ++i) out[i] = pixels[i];
  // Below 0.5 the filter's coefficients are not defined; such a blur is no blur.
  if (!(sigma >= 0.5)) return out;
  const recursive_gauss g = gauss_for_sigma(sigma);
  for (uint64_t y = 0; y < height; ++y) {
    float* row = out + y * row_len;
    for (uint32_t e = 0; e < elements; ++e) blur_line(row + e, width, elements, g);
  }
  blur_columns(out, row_len, height, g);
  return out;
}
