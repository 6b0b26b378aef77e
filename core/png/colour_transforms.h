// In-place pixel transforms: greyscale, sharpening, flattening on white, near black and white
// snapping, and conversion to sRGB through the file's ICC profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags.h"
#include "platform/platform.h"

// Steps `channels` bytes a pixel; R, G, B start at first_colour_byte. Clears keep_icc.
void to_greyscale(unsigned char* pixels, file_flags* ff, int first_colour_byte);
// layout 0: RGBA; 1: RGB, 3 bytes a pixel.
void sharpen(unsigned char* pixels, file_flags* ff, int layout);
void flatten_on_white(unsigned char* pixels, file_flags* ff);
// True when some pixel changed.
bool snap_near_black_white(unsigned char* pixels, file_flags* ff);
// What convert_to_srgb did.
enum class srgb_conversion {
  none,       // no profile Little CMS reads as an RGB or grey profile of the pixels: nothing to convert
  same,       // converted, but the profile shows colours as sRGB does: the image did not need it
  converted,  // converted from a profile that is not sRGB
  failed,     // a profile that needs converting, but no transform could be built
};
// Converts the RGBA pixels from the profile embedded in the PNG file `file` (read through its
// descriptor) to sRGB and clears keep_icc; a grey profile converts grey pixels as
// convert_grey_to_srgb does. Without a usable RGB or grey profile, or on any library error, the
// pixels and keep_icc stay as they were; nothing is ever printed.
srgb_conversion convert_to_srgb(const platform::source_file& file, unsigned char* pixels, file_flags* ff);
// Converts grey RGBA pixels from a grey `profile` (size bytes) to sRGB, each channel through the
// conversion of its level, and clears keep_icc. Any other profile, or a library error, leaves the
// pixels and keep_icc as they were.
srgb_conversion convert_grey_to_srgb(const unsigned char* profile, size_t size, unsigned char* pixels,
                                     file_flags* ff);

// The colours an embedded profile describes.
enum class profile_space : uint8_t {
  unusable,  // Little CMS cannot read it, or it describes no pixels (device link, abstract, named)
  rgb,
  grey,
  other,  // CMYK, Lab and the rest
};
// The one judgement of an embedded profile that every road and search uses. `shows_as_srgb`: the
// pixels look as they would untagged: converted to sRGB as "-srgb" converts them, every grey level
// and every colour of a coarse cube (RGB profiles; greys only for grey profiles) stays within one
// level of itself. Such a profile may give way where the written colour type cannot carry it;
// any other is kept with a colour type that can, or converted under "-srgb".
struct profile_judgement {
  profile_space space = profile_space::unusable;
  bool shows_as_srgb = false;
};
profile_judgement judge_profile(const unsigned char* profile, size_t size);

// The image (width x height pixels of `elements` bytes) blurred by a recursive Gaussian filter
// of the given sigma, as width x height x elements floats in a new malloc block the caller
// frees. Below sigma 0.5 the samples come back unblurred. Null when the size does not fit or
// the allocation fails.
float* blur_to_float(uint32_t width, uint32_t height, uint32_t elements, const unsigned char* pixels,
                     double sigma);
