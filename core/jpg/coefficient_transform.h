// Lossless turns, mirrors, transposition, crop, wipe and drop of a JPEG image at the level of its
// quantised DCT coefficient blocks, between jpeg_read_coefficients and the writing of a new file.
#pragma once

#include <cstdint>

#include "core/jpg/jpeg_common.h"

enum transform_code : int32_t {
  transform_none = 0,
  transform_flip_h = 1,
  transform_flip_v = 2,
  transform_transpose = 3,
  transform_transverse = 4,
  transform_rot_90 = 5,
  transform_rot_180 = 6,
  transform_rot_270 = 7,
  transform_wipe = 8,
  transform_drop = 9,
};

// How a crop size or offset was given.
enum crop_kind : uint8_t {
  crop_unset = 0,
  crop_positive,   // plain value (offset from the left/top)
  crop_negative,   // offset from the right/bottom
  crop_forced,     // size may extend the image ("f"): new area is zero-filled
  crop_reflected,  // size may extend the image ("r"): new area mirrors the edge
};

struct transform_request {
  // Filled by the caller.
  int32_t transform;
  bool perfect;
  bool trim;
  bool force_grey;
  bool crop;
  bool flip_via_workspace;
  uint32_t crop_width, crop_height, crop_xoffset, crop_yoffset;
  crop_kind crop_width_kind, crop_height_kind, crop_xoffset_kind, crop_yoffset_kind;
  j_decompress_ptr drop_source;        // code 9 only
  jvirt_barray_ptr* drop_coefficients;  // code 9 only
  // Completed by the planner.
  int32_t num_components;
  jvirt_barray_ptr* workspace;
  uint32_t output_width, output_height;
  uint32_t crop_x_imcus, crop_y_imcus;
  uint32_t region_width, region_height;  // crop region in pixels from its iMCU-aligned corner
  uint32_t drop_width, drop_height;  // in iMCUs, code 9
  int32_t iMCU_width, iMCU_height;
};

// Transform codes indexed by the Exif Orientation (0 and out-of-range mean none).
extern const int32_t exif_orientation_transforms[9];

bool is_perfect_transform(uint32_t width, uint32_t height, int imcu_width, int imcu_height,
                          int32_t code);
// After jpeg_read_header, before jpeg_read_coefficients. False only when a perfect transform was
// asked for and is impossible.
bool plan_coefficient_transform(j_decompress_ptr src, transform_request* r);
// After jpeg_copy_critical_parameters. Returns the arrays to hand to jpeg_write_coefficients.
jvirt_barray_ptr* adjust_transform_destination(j_decompress_ptr src, j_compress_ptr dst,
                                               jvirt_barray_ptr* src_coefs, transform_request* r);
// Raises JERR_BAD_CROP_SPEC for an invalid crop region (a crop combines only with codes 0, 8
// and 9 here) and JERR_BAD_DROP_SAMPLING when a dropped image's sampling differs.
// Moves the coefficients into the arrays being written. Runs once, any time after
// adjust_transform_destination and before the compressor reads the arrays.
void execute_coefficient_transform(j_decompress_ptr src, j_compress_ptr dst,
                                   jvirt_barray_ptr* src_coefs, transform_request* r);

// "WxH+X+Y": sizes may end in 'f' (extend with flat blocks) or 'r' (reflect); a plain size
// larger than the image extends with zero blocks; offsets take '+' (from the left or top) or
// '-' (from the right or bottom). Every part may be left out, but what is there must be whole.
// False on any other text.
bool parse_crop_spec(transform_request* r, const char* spec);

enum marker_copy_option { copy_none, copy_comments, copy_all, copy_all_but_icc, copy_icc_only };
// Asks the decompress object (before jpeg_read_header) to keep the segments of the option.
void setup_marker_copy(j_decompress_ptr src, marker_copy_option option);
// Writes the kept segments (after jpeg_write_coefficients), leaving out a JFIF or Adobe segment
// that the destination writes itself.
void copy_saved_markers(j_decompress_ptr src, j_compress_ptr dst);
