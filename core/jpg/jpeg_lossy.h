// The lossy road of the JPEG optimiser: the re-encode with tarno's own encoder, the metadata it
// carries over, the views of preview mode and the conversion to sRGB. Internal to core/jpg (it
// needs the libjpeg types); the front end reaches it through optimize_jpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/flags.h"
#include "core/jpg/jpeg_common.h"
#include "platform/platform.h"

namespace jpegenc {
struct EncodingOptions;
class QuantizedImage;
}

// What the re-encode made of the source, and which of the changes asked for it made.
struct reencode_result {
  std::string bytes;  // the new file; empty when the road failed or went lossless
  // Asked for and where the encoder can: its work before the entropy coding, in place of `bytes`.
  std::shared_ptr<jpegenc::QuantizedImage> held;
  bool turned = false;       // "-rotate": the pixels were turned upright
  bool resized = false;      // "-resize=": the image was larger than the limit and was shrunk
  bool srgb_needed = false;  // "-srgb" with a profile that is not sRGB's
  bool converted = false;    // the pixels were converted to sRGB through the profile
  // No change was needed, and the source's layout and quantisation steps are no finer than the
  // finest the re-encode could write: re-encoding would only lose. No bytes then.
  bool source_no_finer = false;
};

// Decodes the source (DCT-scaled for a resize), measures it, resizes and converts it as asked and
// encodes it with tarno's encoder into result->bytes; writes nothing. A source whose pixels cannot
// reach the encoder as RGB (four components without a usable CMYK profile) gives no bytes and
// `mode` 1: the caller takes the lossless road. `hold`: where the encoder can, its quantised blocks
// go to result->held instead of its file to result->bytes (ff->new_size is then not set).
void reencode_jpeg(const platform::source_file& file, file_flags* ff, reencode_result* result, bool hold = false);

// Preview mode: writes `bytes`, the would-be result of the file `source`, as
// "temp-result-jpg.jpg" into the application-data folder (whatever its size), then its view. Its
// result is ff->status.
void write_jpeg_preview_result(const std::string& bytes, const platform::file_identity& source, file_flags* ff);

// Turns a decoded image upright by its Exif orientation (2 to 8; anything else leaves it as it
// is), every pixel kept. `channels` is 3 or 4. Flips work in place; a turn by 90 degrees puts a
// new malloc block with `spare` zeroed bytes after the pixels in *pixels (the old one is freed)
// and swaps *width and *height. False when that block cannot be had (nothing changed then).
bool turn_pixels_upright(unsigned char** pixels, uint32_t* width, uint32_t* height, uint32_t channels,
                         int orientation, size_t spare);

// Writes "temp-view.png" into the application-data folder: the JPEG read from `jpeg` (a view of
// the file `source`, or of its would-be result) decoded, shrunk to the view limits (or to
// resize_target), as RGBA. Its result is ff->status. False only when the view could not be stored
// (no folder, a full disk): that fails even a view of a source. The stream stays the caller's.
bool write_jpeg_view(std::FILE* jpeg, const platform::file_identity& source, file_flags* ff);
// The view of the source itself, read through its descriptor.
bool write_jpeg_preview(const platform::source_file& file, file_flags* ff);
// Whether the source, or another file of the run, is itself one of the files "-preview" writes
// ("temp-result-jpg.jpg" or "temp-view.png" in the application-data folder): that preview would
// write over it.
bool jpeg_preview_names_source(const platform::file_identity& source, const file_flags* ff);

// The ICC profile joined from the saved APP2 parts: a new malloc block, or false (null, 0) when
// the parts are missing or inconsistent.
bool assemble_icc_profile(j_decompress_ptr dinfo, unsigned char** profile, uint32_t* length);

// Converts ff->pixel_count pixels (ff->channels bytes each: RGB, or the decoder's inverted CMYK)
// in place to sRGB through the embedded profile (a grey one for the RGB greys of a one-component
// image); then keep_icc = 0 and channels = 3. Nothing changes without a usable profile of the
// pixels' colour space (false).
bool convert_jpeg_to_srgb(j_decompress_ptr dinfo, unsigned char* pixels, file_flags* ff);

// Whether a four-component image's embedded profile can convert its pixels to sRGB.
bool cmyk_conversion_usable(j_decompress_ptr dinfo);

// Fills the four metadata strings of `options` from the saved APPn (and, under "-nostrip", COM)
// segments, by strip level.
// `three_components`: the new file is colour (its Adobe segment, if carried, must say YCbCr).
void gather_jpeg_metadata(jpeg_saved_marker_ptr markers, jpegenc::EncodingOptions* options, const file_flags* ff,
                          bool three_components);

void reencode_error_exit(j_common_ptr cinfo);
void preview_error_exit(j_common_ptr cinfo);
