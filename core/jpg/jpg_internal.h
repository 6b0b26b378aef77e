// The JPEG optimiser's stages, shared by its sources and its tests; the front end sees only
// optimize_jpeg.h. Brings in libjpeg through jpeg_common.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags.h"
#include "core/jpg/jpeg_common.h"
#include "core/jpg/optimize_jpeg.h"
#include "core/png/colour_transforms.h"
#include "platform/platform.h"

namespace jpegenc {
class QuantizedImage;
}

// Reconciles the options with what inspect_jpeg found (`profile`: its judgement of the embedded
// profile); may set status 2.
void normalize_jpeg_flags(file_flags* ff, const profile_judgement& profile = {});
// Profile, Huffman optimisation, scan plan and marker switches from ff->jpeg_effort.
void apply_jpeg_effort(j_compress_ptr cinfo, const file_flags* ff);
// Limits the quality handed to the lossy encoder.
void clamp_jpeg_quality(file_flags* ff);
// The same limits for a quality and a judgement of the pixels.
uint8_t clamped_jpeg_quality(uint8_t quality, bool photo_like);
// Decoder scale for a resize; may clear resize_target when no resize is needed.
void choose_dct_scale(file_flags* ff);

// Whether the source must stay as it is because data follows its image (a motion photo's
// video, a gain map): offsets elsewhere in the file point into that data, so any rewrite of the
// image breaks it, even with the data copied. Under "-strip" the user asked for the image alone.
// Every road that rewrites a source asks this first, on the source's bytes.
bool keep_trailing_data(const unsigned char* data, size_t size, const file_flags* ff);

// The steps of the road that read a whole image: the inspection's grey test, the lossless
// transcode and the lossy re-encode.
enum class jpeg_step { inspect, lossless, lossy };
// Peak bytes the step needs for the image whose header `dinfo` has read (jpeg_read_header done,
// nothing decoded yet), with the settings in ff as they stand at that point: coefficient arrays
// for the lossless road; the decoded pixels and the encoder's buffers for the lossy road (at
// ff->dct_scale, resized to ff->resize_target). `input_size`: the bytes of the JPEG being read.
uint64_t jpeg_memory_estimate(j_decompress_ptr dinfo, uint64_t input_size, const file_flags* ff, jpeg_step step);
// One to four components with distinct ids: what both roads carry exactly.
bool jpeg_components_carried(j_decompress_ptr dinfo);
// False when the image declared cannot fit the file: a sequential Huffman-coded scan spends at
// least two bits on every block.
bool jpeg_header_can_be_honest(j_decompress_ptr dinfo, uint64_t input_size);
// Refuses (false) a header that fails either test above; otherwise draws the step's estimate from
// the run's memory budget, waiting until it fits. Called after jpeg_read_header, before the
// library or the road allocates anything the size of the image. With `deferred` given it does not
// wait: when the estimate does not fit at once, it answers false with the estimate in *deferred,
// so that the caller can give back what it holds before it waits (budget::reserve) and start again.
// `held`: bytes the caller keeps meanwhile besides the input, counted with the estimate.
bool admit_jpeg(j_decompress_ptr dinfo, uint64_t input_size, file_flags* ff, jpeg_step step,
                uint64_t* deferred = nullptr, uint64_t held = 0);

// A byte count as the flags keep it: 32 bits, the largest standing for anything larger.
inline uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : uint32_t(n); }

// Reads orientation, ICC presence, size, component count and grey content into ff. With
// `profile`, the embedded profile of a one- or three-component file is judged there.
void inspect_jpeg(const platform::source_file& file, file_flags* ff, profile_judgement* profile = nullptr);
// The inspection's grey test of a file in memory: whether it has three components and every pixel
// decodes grey. Then `profile` gets the judgement of the ICC profile it carries, if any. False
// also on a library error.
bool jpeg_decodes_grey(const unsigned char* data, size_t size, file_flags* ff, profile_judgement* profile);

// Rewrites the file from its coefficients when smaller than it (or always with force_write).
// With `preview` given, the result goes there whatever its size and nothing is written (a
// preview never writes its source: without it, a preview option fails the file). Sets status 1
// when the file cannot be read or the library fails.
void transcode_jpeg(platform::source_file& file, file_flags* ff, std::string* preview = nullptr);
// The transcode of `data` (its greyscale second pass included) as transcode_jpeg would write it,
// kept in `out`; the flags change as there, except that nothing is written. 0, or 1 on a library
// error. `turned`: the coefficients were moved by the Exif orientation. `held`: bytes the caller
// keeps meanwhile besides `data`, drawn from the budget with the transcode's own need. With `wait`
// given, a need that does not fit the budget at once is not waited for: the answer is then
// transcode_would_wait, with the need (`held` included) in *wait.
constexpr int transcode_would_wait = 2;
int transcode_jpeg_in_memory(const unsigned char* data, size_t size, file_flags* ff, std::string* out, bool* turned,
                             uint64_t held = 0, uint64_t* wait = nullptr);
// The same for the file `image` would write (jpegenc::QuantizedImage::WriteFile), taken from its
// quantised blocks without writing or reading that file: the same bytes, the same flags (with
// original_size that file's size). 1 where this way cannot be taken (a library error, a
// coefficient transform the options ask for): the file's own way then still stands. The image's
// blocks are read once, whatever the answer; its file_size() is known after an answer of 0.
int transcode_quantized_image(jpegenc::QuantizedImage* image, file_flags* ff, std::string* out, bool* turned);

// Whether the transcode of the source whose header `src` has read keeps its luma alone (grey
// content coded in colour), with ff as the inspection and the reconciliation left it (channels:
// the source's components); and whether it also turns that grey plane upright by the Exif
// orientation, an exact turn of its 8x8 blocks, as it does, "-rotate" or not.
bool transcode_keeps_luma_alone(j_decompress_ptr src, const file_flags* ff);
bool transcode_turns_grey_upright(j_decompress_ptr src, const file_flags* ff);

// The source with nothing but what its strip level drops removed: the segments the transcode
// would not copy (and under "-strip" whatever follows the image) go, every other byte, the
// entropy-coded data included, stays as it is; an orientation the pixels lack stays under
// "-strip" as the transcode keeps it, and the colours read as the source's, as for every result
// (read back here). False, with nothing in `out`, when nothing goes or the file cannot be walked.
// Throws what allocation throws.
bool strip_jpeg_source(const unsigned char* data, size_t size, const file_flags* ff, std::string* out);

// The error handlers of the drivers; each jumps back to its driver's trap.
void inspect_error_exit(j_common_ptr cinfo);
void transcode_error_exit(j_common_ptr cinfo);
void transcode_memory_error_exit(j_common_ptr cinfo);
