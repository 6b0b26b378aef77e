// The JPEG optimiser's stages, shared by its sources and its tests; the front end sees only
// optimize_jpeg.h. Brings in libjpeg through jpeg_common.h.
#pragma once

#include <cstddef>
#include <string>

#include "core/flags.h"
#include "core/jpg/jpeg_common.h"
#include "core/jpg/optimize_jpeg.h"

// Reconciles the options with what inspect_jpeg found; may set status 2.
void normalize_jpeg_flags(file_flags* ff);
// Profile, Huffman optimisation, scan plan and marker switches from ff->jpeg_effort.
void apply_jpeg_effort(j_compress_ptr cinfo, const file_flags* ff);
// Limits the quality handed to the lossy encoder.
void clamp_jpeg_quality(file_flags* ff);
// Decoder scale for a resize; may clear resize_target when no resize is needed.
void choose_dct_scale(file_flags* ff);

// Whether the source must stay as it is because data follows its image (a motion photo's
// video, a gain map): offsets elsewhere in the file point into that data, so any rewrite of the
// image breaks it, even with the data copied. Under "-strip" the user asked for the image alone.
// Every road that rewrites a source asks this first; a file that cannot be read is left to the
// road, which fails it.
bool keep_trailing_data(const std::string& file_name, const file_flags* ff);

// Reads orientation, ICC presence, size, component count and grey content into ff.
void inspect_jpeg(const std::string& file_name, file_flags* ff);

// Rewrites `source` from its coefficients into `target` when smaller than the source (or
// always with force_write). Sets status 1 when the file cannot be read or the library fails.
void transcode_jpeg(const std::string& source, const std::string& target, file_flags* ff);
// Second pass of a greyscale conversion at the highest efforts: takes ownership of `block`
// (malloc, ff->new_size bytes, the first pass's output). `turned` says the first pass moved the
// coefficients by the Exif orientation.
void transcode_jpeg_from_memory(unsigned char* block, const std::string& target, file_flags* ff,
                                bool turned = false);

// The error handlers of the drivers; each jumps back to its driver's trap.
void inspect_error_exit(j_common_ptr cinfo);
void transcode_error_exit(j_common_ptr cinfo);
void transcode_memory_error_exit(j_common_ptr cinfo);
