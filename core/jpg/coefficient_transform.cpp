/*
 * Plans and carries out lossless JPEG transforms on quantised DCT coefficient blocks, with a
 * transform_request as the state shared by every step. parse_crop_spec fills its crop fields, and
 * plan_coefficient_transform (before jpeg_read_coefficients) sets iMCU sizes and output size,
 * settles the crop and requests workspace arrays. adjust_transform_destination (after
 * jpeg_copy_critical_parameters) rewrites the compressor's colour space, sampling factors,
 * quantisation tables and Exif size, and picks the arrays to write. execute_coefficient_transform
 * then moves blocks: crop, wipe and drop go through execute_region, and turns and mirrors map each
 * output block to one source block with sign flips. setup_marker_copy and copy_saved_markers carry
 * saved segments across.
 */
#include "core/jpg/coefficient_transform.h"

#include <algorithm>
#include <cstring>

// Indexed by Exif Orientation: 0 and 1 give none, and for example 6 gives transform_rot_90 and 8
// gives transform_rot_270.
const int32_t exif_orientation_transforms[9] = {
    transform_none,      transform_none,   transform_flip_h, transform_rot_180, transform_flip_v,
    transform_transpose, transform_rot_90, transform_transverse, transform_rot_270};

namespace {

// Ceiling division in 64 bits, truncated to 32 on return: (17, 8) gives (17 + 7) / 8 = 3.
uint32_t div_round_up(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// The four codes whose output swaps width and height; callers then also swap iMCU sizes, sampling
// factors and quantisation tables.
bool transposes(int32_t code) {
  return code == transform_transpose || code == transform_transverse ||
         code == transform_rot_90 || code == transform_rot_270;
}

// The library's error_exit is relied on not to return; msg_code is set first so the handler
// reports this code.
[[noreturn]] void raise(j_common_ptr cinfo, int code) {
  cinfo->err->msg_code = code;
  cinfo->err->error_exit(cinfo);
  __builtin_unreachable();
}

// Both start at 1, so zero components give 1×1; an iMCU is DCTSIZE times these factors.
void max_factors(const jpeg_component_info* comps, int n, int* mh, int* mv) {
  *mh = *mv = 1;
  for (int ci = 0; ci < n; ++ci) {
    *mh = std::max(*mh, comps[ci].h_samp_factor);
    *mv = std::max(*mv, comps[ci].v_samp_factor);
  }
}

// Cuts a dimension down to its whole iMCUs when that is the edge the transform cannot move.
void trim_edge(uint32_t* size, uint32_t offset_imcus, uint32_t full, int imcu) {
  // Only trims when the region's last whole iMCU is the image's last whole iMCU. Example: size
  // 100, iMCU 16, offset 0, full 100: whole = 6 and 0 + 6 == 6, so size becomes 96. A size under
  // one iMCU gives whole = 0 and is left alone.
  const uint32_t whole = *size / uint32_t(imcu);
  if (whole >= 1 && offset_imcus + whole == full / uint32_t(imcu)) *size = whole * uint32_t(imcu);
}

// Sign patterns over a source block's (row i, column j) frequencies.
enum sign_rule { keep_signs, odd_i, odd_j, odd_ij };

// dst = src moved as one block, optionally transposed, with the signs the rule names flipped.
void move_block(const JCOEF* src, JCOEF* dst, bool transposed, sign_rule rule) {
  // Built in a temporary so that a transposed in-place move does not read values it has already
  // overwritten.
  JCOEF tmp[DCTSIZE2];
  for (int i = 0; i < DCTSIZE; ++i)
    for (int j = 0; j < DCTSIZE; ++j) {
      JCOEF c = src[8 * i + j];
      bool neg = false;
      // Negating the odd horizontal frequencies (odd j) mirrors a block left to right, odd i
      // mirrors it top to bottom, and odd i+j does both.
      switch (rule) {
        case keep_signs: break;
        case odd_i: neg = i & 1; break;
        case odd_j: neg = j & 1; break;
        case odd_ij: neg = (i + j) & 1; break;
      }
      if (neg) c = JCOEF(-c);
      // When transposed, source position (i, j) lands at (j, i).
      tmp[transposed ? 8 * j + i : 8 * i + j] = c;
    }
  memcpy(dst, tmp, sizeof tmp);  // src and dst may be the same block
}

// Read access to one component's source coefficients, bounds-checked against rows and cols set by
// the caller; an index outside them raises JERR_BAD_VIRTUAL_ACCESS rather than reaching the
// library.
struct source_view {
  j_decompress_ptr cinfo;
  jvirt_barray_ptr array;
  uint32_t rows, cols;
  const JCOEF* block(uint32_t r, uint32_t c) const {
    if (r >= rows || c >= cols) raise(reinterpret_cast<j_common_ptr>(cinfo), JERR_BAD_VIRTUAL_ACCESS);
    JBLOCKARRAY row = cinfo->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(cinfo), array, r, 1, FALSE);
    return row[0][c];
  }
};

// Extension and blanking of blocks outside or inside a crop region.
JCOEF clamp_coef(long v) { return JCOEF(v > 32767 ? 32767 : v < -32767 ? -32767 : v); }

// Blocks a component covers: ceil(pixels × factor / (8 × max factor)). Width 100, factor 1, max 2
// gives ceil(100 / 16) = 7, partial edge block included.
uint32_t comp_blocks(uint32_t pixels, int factor, int max_factor) {
  return div_round_up(uint64_t(pixels) * uint32_t(factor), uint64_t(DCTSIZE) * uint32_t(max_factor));
}

// Euclid's algorithm: (12, 18) → (18, 12) → (12, 6) → (6, 0), giving 6; gcd(x, 0) is x.
unsigned gcd(unsigned a, unsigned b) {
  while (b) {
    const unsigned t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Checks that every source component has one in the dropped image with the same sampling factors,
// and that both have tables with no zero step; any mismatch raises through the destination's
// handler. Without trim, each destination table becomes the element-wise gcd with the dropped
// image's table, so both images' coefficients fit it exactly.
void prepare_drop(j_decompress_ptr src, j_compress_ptr dst, transform_request* r) {
  j_decompress_ptr d = r->drop_source;
  for (int ci = 0; ci < src->num_components; ++ci) {
    const jpeg_component_info& a = src->comp_info[ci];
    const bool have = ci < d->num_components;
    const int dh = have ? d->comp_info[ci].h_samp_factor : 0, dv = have ? d->comp_info[ci].v_samp_factor : 0;
    if (!have || dh != a.h_samp_factor || dv != a.v_samp_factor) {
      auto* e = dst->err;
      e->msg_code = JERR_BAD_DROP_SAMPLING;
      e->msg_parm.i[0] = ci;
      e->msg_parm.i[1] = a.h_samp_factor;
      e->msg_parm.i[2] = a.v_samp_factor;
      e->msg_parm.i[3] = dh;
      e->msg_parm.i[4] = dv;
      // Records the first differing axis; a missing component has dh = 0, so it reports 'h'.
      e->msg_parm.i[5] = dh != a.h_samp_factor ? 'h' : 'v';
      e->error_exit(reinterpret_cast<j_common_ptr>(dst));
    }
    const JQUANT_TBL* qa = a.quant_table;
    const JQUANT_TBL* qb = d->comp_info[ci].quant_table;
    if (!qa || !qb) raise(reinterpret_cast<j_common_ptr>(dst), JERR_NO_QUANT_TABLE);
    // Both tables divide coefficients below: a zero step (which the decoder accepts) is refused.
    for (int k = 0; k < DCTSIZE2; ++k)
      if (qa->quantval[k] == 0 || qb->quantval[k] == 0) raise(reinterpret_cast<j_common_ptr>(dst), JERR_NO_QUANT_TABLE);
  }
  // The destination tables stay as they are, and execute_region rounds the dropped blocks onto
  // them.
  if (r->trim) return;  // the dropped coefficients are requantised to the source's tables
  // Otherwise both images move to the common divisor of their tables.
  for (int ci = 0; ci < src->num_components && ci < dst->num_components; ++ci) {
    // Changed in place: when components share a table number it is reduced against each
    // component's drop table in turn, and the result divides all of them. Example: steps 12 and 18
    // become 6.
    JQUANT_TBL* q = dst->quant_tbl_ptrs[dst->comp_info[ci].quant_tbl_no];
    if (!q) raise(reinterpret_cast<j_common_ptr>(dst), JERR_NO_QUANT_TABLE);
    const JQUANT_TBL* qd = d->comp_info[ci].quant_table;
    for (int k = 0; k < DCTSIZE2; ++k) q->quantval[k] = UINT16(gcd(q->quantval[k], qd->quantval[k]));
  }
}

// Settles the crop region against the (turned) output size: offsets rounded down to whole iMCUs,
// the region keeping its right and bottom edges.
void resolve_crop(j_decompress_ptr src, transform_request* r) {
  // Every rejected crop raises JERR_BAD_CROP_SPEC through the source's handler.
  auto bad = [&] { raise(reinterpret_cast<j_common_ptr>(src), JERR_BAD_CROP_SPEC); };
  // Resolves one axis. A negative offset counts from the far edge: full 100, size 30, offset −10
  // gives pos 60. The start then falls back to an iMCU boundary and the extent grows to keep the
  // far edge: with iMCU 16, imcus = 3 and extent = 90 − 48 = 42. With no size, the length is the
  // rest of the image.
  auto axis = [&](uint32_t full, uint32_t size, crop_kind size_kind, uint32_t off, crop_kind off_kind,
                  int imcu, uint32_t* imcus, uint32_t* extent) {
    uint64_t pos = 0;
    if (off_kind == crop_positive) pos = off;
    uint64_t len = size_kind == crop_unset ? (pos < full ? full - pos : 0) : size;
    if (off_kind == crop_negative) {
      // A negative offset must leave room for the whole length inside the image.
      if (uint64_t(off) + len > full) bad();
      pos = full - len - off;
    }
    // The length may run past the image (extension), but it must not be empty and its start must
    // lie inside.
    if (len == 0 || pos >= full) bad();
    // A plain size stays inside the image unless it asks for more than there is: then the rest
    // is filled (zero, flat or reflected by the kind of the size).
    *imcus = uint32_t(pos / uint64_t(imcu));
    const uint64_t ext = pos + len - uint64_t(*imcus) * uint64_t(imcu);
    // Extents above 65500 pixels are refused.
    if (ext > 65500) bad();
    *extent = uint32_t(ext);
  };
  // Uses the output size, which equals the source size here because a crop combines only with
  // none, wipe and drop.
  axis(r->output_width, r->crop_width, r->crop_width_kind, r->crop_xoffset, r->crop_xoffset_kind, r->iMCU_width,
       &r->crop_x_imcus, &r->region_width);
  axis(r->output_height, r->crop_height, r->crop_height_kind, r->crop_yoffset, r->crop_yoffset_kind,
       r->iMCU_height, &r->crop_y_imcus, &r->region_height);
}

// Crop (code none) builds the workspace from the source and extends past its edges as each size
// kind says. Wipe blanks the region in place in the source arrays, and drop rescales the source
// and pastes the second image into it. Both of those work on the source arrays, which are then
// written.
void execute_region(j_decompress_ptr src, j_compress_ptr dst, jvirt_barray_ptr* src_coefs, transform_request* r) {
  auto mem = src->mem;
  auto common = reinterpret_cast<j_common_ptr>(src);
  int smh, smv;
  max_factors(src->comp_info, src->num_components, &smh, &smv);
  const uint32_t sw = src->image_width, sh = src->image_height;
  for (int ci = 0; ci < dst->num_components; ++ci) {
    const int h = dst->comp_info[ci].h_samp_factor, v = dst->comp_info[ci].v_samp_factor;
    const jpeg_component_info& sc = src->comp_info[ci];
    // The component's real extent in blocks (partial edge blocks included, padding not).
    const uint32_t cols = comp_blocks(sw, sc.h_samp_factor, smh), rows = comp_blocks(sh, sc.v_samp_factor, smv);
    // Padded extent: block counts rounded up to whole multiples of the sampling factor; 7 columns
    // with factor 2 become 8.
    source_view s{src, src_coefs[ci], div_round_up(rows, uint32_t(sc.v_samp_factor)) * uint32_t(sc.v_samp_factor),
                  div_round_up(cols, uint32_t(sc.h_samp_factor)) * uint32_t(sc.h_samp_factor)};
    // Each iMCU spans h × v blocks of this component. Region width 42 with h 2 and iMCU 16 gives
    // ceil(84 / 16) = 6 blocks.
    const uint32_t bx0 = r->crop_x_imcus * uint32_t(h), by0 = r->crop_y_imcus * uint32_t(v);
    const uint32_t bw = div_round_up(uint64_t(r->region_width) * uint32_t(h), uint32_t(r->iMCU_width));
    const uint32_t bh = div_round_up(uint64_t(r->region_height) * uint32_t(v), uint32_t(r->iMCU_height));

    if (r->transform == transform_none) {  // crop into the workspace
      // The workspace covers whole iMCUs of the output, so it can read beyond the region; settle
      // handles those positions.
      const uint32_t dcols = div_round_up(r->output_width, uint32_t(r->iMCU_width)) * uint32_t(h);
      const uint32_t drows = div_round_up(r->output_height, uint32_t(r->iMCU_height)) * uint32_t(v);
      for (uint32_t y = 0; y < drows; ++y) {
        JBLOCKROW drow = mem->access_virt_barray(common, r->workspace[ci], y, 1, TRUE)[0];
        for (uint32_t x = 0; x < dcols; ++x) {
          uint64_t sx = uint64_t(bx0) + x, sy = uint64_t(by0) + y;
          bool zero = false, flat = false, mirror_x = false, mirror_y = false;
          // Handles a coordinate past the component's real extent (not its padding). Reflected
          // mirrors it back: n 7, c 9 gives back 2 and c 4. Past twice the extent it pins to 0.
          // Forced repeats the last block as a flat block, and any other kind zeroes the block.
          auto settle = [&](uint64_t* c, uint32_t n, crop_kind kind, bool* mirrored) {
            if (*c < n) return;
            if (kind == crop_reflected) {
              const uint64_t back = *c - n;
              *c = back < n ? n - 1 - back : 0;
              *mirrored = true;
            } else if (kind == crop_forced) {
              *c = n - 1;
              flat = true;
            } else {
              zero = true;
            }
          };
          settle(&sx, cols, r->crop_width_kind, &mirror_x);
          settle(&sy, rows, r->crop_height_kind, &mirror_y);
          // A zero on either axis wins over flat or mirrored, and flat wins over mirrored.
          if (zero) {
            memset(drow[x], 0, sizeof(JBLOCK));
            continue;
          }
          const JCOEF* b = s.block(uint32_t(sy), uint32_t(sx));
          if (flat) {
            const JCOEF dc = b[0];
            memset(drow[x], 0, sizeof(JBLOCK));
            drow[x][0] = dc;
            continue;
          }
          // Mirrored on both axes negates odd i+j, the product of the two single-axis sign
          // patterns.
          move_block(b, drow[x], false, mirror_x && mirror_y ? odd_ij : mirror_x ? odd_j : mirror_y ? odd_i : keep_signs);
        }
      }
      continue;
    }

    if (r->transform == transform_wipe) {
      // Wiping stops at the component's real extent, so a region that runs past it only clears
      // what exists.
      const uint32_t x1 = std::min<uint64_t>(cols, uint64_t(bx0) + bw), y1 = std::min<uint64_t>(rows, uint64_t(by0) + bh);
      for (uint32_t y = by0; y < y1; ++y) {
        JBLOCKROW row = mem->access_virt_barray(common, src_coefs[ci], y, 1, TRUE)[0];
        for (uint32_t x = bx0; x < x1; ++x) {
          // The width kind alone picks the fill for the whole region.
          if (r->crop_width_kind == crop_forced) {  // each block keeps its own average
            const JCOEF dc = row[x][0];
            memset(row[x], 0, sizeof(JBLOCK));
            row[x][0] = dc;
          } else if (r->crop_width_kind == crop_reflected) {
            // Mirror what lies left of the region (or right of it at the left edge).
            const uint64_t d = x - bx0;
            // d is the distance into the region. Near the left it mirrors across the left edge
            // (bx0 4, x 5: from 2); otherwise across the right edge (bx0 2, x1 10, x 7: from 12).
            // Sources inside the region or past cols fall through to zero.
            uint64_t from = bx0 > d ? bx0 - 1 - d : uint64_t(x1) + (uint64_t(x1) - 1 - x);
            if (from < bx0 || from >= x1) {
              if (from < cols) {
                move_block(row[from], row[x], false, odd_j);
                continue;
              }
            }
            memset(row[x], 0, sizeof(JBLOCK));
          } else {
            memset(row[x], 0, sizeof(JBLOCK));
          }
        }
      }
      continue;
    }

    // Drop: rescale the source where its table moved, then paste the second image.
    j_decompress_ptr d = r->drop_source;
    // Both tables passed prepare_drop's check for no zero steps; qo is the destination table,
    // perhaps already reduced to the gcd.
    const jpeg_component_info& dc = d->comp_info[ci];
    const JQUANT_TBL* qs = sc.quant_table;
    const JQUANT_TBL* qd = dc.quant_table;
    const JQUANT_TBL* qo = dst->quant_tbl_ptrs[dst->comp_info[ci].quant_tbl_no];
    bool rescale = false;
    // Any step that differs means every source coefficient is re-expressed in the output table.
    for (int k = 0; k < DCTSIZE2; ++k) rescale |= qs->quantval[k] != qo->quantval[k];
    if (rescale)
      for (uint32_t y = 0; y < s.rows; ++y) {
        JBLOCKROW row = mem->access_virt_barray(common, src_coefs[ci], y, 1, TRUE)[0];
        for (uint32_t x = 0; x < s.cols; ++x)
          for (int k = 0; k < DCTSIZE2; ++k)
            row[x][k] = clamp_coef(long(row[x][k]) * qs->quantval[k] / qo->quantval[k]);
      }
    int dmh, dmv;
    max_factors(d->comp_info, d->num_components, &dmh, &dmv);
    // The dropped image's real extent in blocks, pasted at the region's corner and clipped to the
    // source component.
    const uint32_t dcols = comp_blocks(d->image_width, dc.h_samp_factor, dmh);
    const uint32_t drows = comp_blocks(d->image_height, dc.v_samp_factor, dmv);
    const uint32_t x1 = std::min<uint64_t>(cols, uint64_t(bx0) + dcols), y1 = std::min<uint64_t>(rows, uint64_t(by0) + drows);
    for (uint32_t y = by0; y < y1; ++y) {
      JBLOCKROW row = mem->access_virt_barray(common, src_coefs[ci], y, 1, TRUE)[0];
      const JBLOCKROW from = d->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(d), r->drop_coefficients[ci],
                                                        y - by0, 1, FALSE)[0];
      for (uint32_t x = bx0; x < x1; ++x)
        for (int k = 0; k < DCTSIZE2; ++k) {
          // Exact in the common-divisor case; rounded half away from zero when requantising.
          const long num = long(from[x - bx0][k]) * qd->quantval[k];
          const long den = qo->quantval[k];
          // num 30 (coefficient 3, step 10) over den 4 gives (30 + 2) / 4 = 8, the 7.5 rounded up;
          // −30 gives −8.
          row[x][k] = clamp_coef(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den));
        }
    }
  }
}

}  // namespace

// The test uses the source's untransposed iMCU sizes, as the planner calls it before swapping
// them. Width 100 with iMCU 16 leaves 4 pixels, so flip_h and rot_270 fail while transpose always
// passes.
bool is_perfect_transform(uint32_t width, uint32_t height, int imcu_width, int imcu_height,
                          int32_t code) {
  const bool w_ok = width % uint32_t(imcu_width) == 0;
  const bool h_ok = height % uint32_t(imcu_height) == 0;
  switch (code) {
    case transform_flip_h:
    case transform_rot_270: return w_ok;
    case transform_flip_v:
    case transform_rot_90: return h_ok;
    case transform_transverse:
    case transform_rot_180: return w_ok && h_ok;
    default: return true;
  }
}

bool plan_coefficient_transform(j_decompress_ptr src, transform_request* r) {
  const uint32_t w = src->image_width, h = src->image_height;
  // Forced grey on three-component YCbCr keeps only the first component, so the iMCU becomes one
  // 8×8 block.
  r->num_components = (r->force_grey && src->jpeg_color_space == JCS_YCbCr && src->num_components == 3)
                          ? 1
                          : src->num_components;
  if (r->num_components == 1) {
    r->iMCU_width = r->iMCU_height = DCTSIZE;
  } else {
    int mh, mv;
    max_factors(src->comp_info, src->num_components, &mh, &mv);
    r->iMCU_width = DCTSIZE * mh;
    r->iMCU_height = DCTSIZE * mv;
  }
  if (r->perfect && !is_perfect_transform(w, h, r->iMCU_width, r->iMCU_height, r->transform))
    return false;
  const bool tr = transposes(r->transform);
  r->output_width = tr ? h : w;
  r->output_height = tr ? w : h;
  // From here on, iMCU sizes describe the output.
  if (tr) std::swap(r->iMCU_width, r->iMCU_height);
  r->crop_x_imcus = r->crop_y_imcus = 0;
  r->region_width = r->output_width;
  r->region_height = r->output_height;
  r->workspace = nullptr;

  const int iw = r->iMCU_width, ih = r->iMCU_height;
  // A crop is allowed only with none, wipe or drop, and wipe and drop both need a crop.
  if (r->crop) {
    if (r->transform != transform_none && r->transform != transform_wipe && r->transform != transform_drop)
      raise(reinterpret_cast<j_common_ptr>(src), JERR_BAD_CROP_SPEC);
    resolve_crop(src, r);
  } else if (r->transform == transform_wipe || r->transform == transform_drop) {
    raise(reinterpret_cast<j_common_ptr>(src), JERR_BAD_CROP_SPEC);  // both need a position
  }
  // Codes that move blocks between positions write to a separate array. flip_h can work in place
  // unless asked otherwise; none without a crop, drop and unknown codes need none.
  bool need_workspace = true;
  switch (r->transform) {
    case transform_none:
      need_workspace = r->crop;
      if (r->crop) {
        r->output_width = r->region_width;
        r->output_height = r->region_height;
      }
      break;
    case transform_flip_h:
      if (r->trim) trim_edge(&r->output_width, r->crop_x_imcus, w, iw);
      need_workspace = r->flip_via_workspace;
      break;
    case transform_flip_v:
      if (r->trim) trim_edge(&r->output_height, r->crop_y_imcus, h, ih);
      break;
    case transform_transpose:
      break;
    case transform_transverse:
      if (r->trim) {
        // The output width comes from the source height here, so the trim is measured against h.
        trim_edge(&r->output_width, r->crop_x_imcus, h, iw);
        trim_edge(&r->output_height, r->crop_y_imcus, w, ih);
      }
      break;
    case transform_rot_90:
      if (r->trim) trim_edge(&r->output_width, r->crop_x_imcus, h, iw);
      break;
    case transform_rot_180:
      if (r->trim) {
        trim_edge(&r->output_width, r->crop_x_imcus, w, iw);
        trim_edge(&r->output_height, r->crop_y_imcus, h, ih);
      }
      break;
    case transform_rot_270:
      if (r->trim) trim_edge(&r->output_height, r->crop_y_imcus, w, ih);
      break;
    case transform_drop: {
      j_decompress_ptr d = r->drop_source;
      if (!d || !r->drop_coefficients) raise(reinterpret_cast<j_common_ptr>(src), JERR_BAD_CROP_SPEC);
      // Dropped image size in whole output iMCUs: 50 pixels with iMCU 16 gives 4.
      r->drop_width = div_round_up(d->image_width, uint32_t(iw));
      r->drop_height = div_round_up(d->image_height, uint32_t(ih));
      need_workspace = false;
      break;
    }
    default:
      need_workspace = false;
      break;
  }
  if (need_workspace) {
    const uint32_t xi = div_round_up(r->output_width, uint32_t(iw));
    const uint32_t yi = div_round_up(r->output_height, uint32_t(ih));
    // Virtual arrays must be requested before the library realises them, hence planning comes
    // before jpeg_read_coefficients. Each array is whole output iMCUs in size, with sampling
    // factors swapped when transposing.
    r->workspace = static_cast<jvirt_barray_ptr*>(src->mem->alloc_small(
        reinterpret_cast<j_common_ptr>(src), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * size_t(r->num_components)));
    for (int ci = 0; ci < r->num_components; ++ci) {
      int hs = 1, vs = 1;
      if (r->num_components > 1) {
        hs = src->comp_info[ci].h_samp_factor;
        vs = src->comp_info[ci].v_samp_factor;
        if (tr) std::swap(hs, vs);
      }
      r->workspace[ci] = src->mem->request_virt_barray(reinterpret_cast<j_common_ptr>(src), JPOOL_IMAGE,
                                                       FALSE, xi * uint32_t(hs), yi * uint32_t(vs),
                                                       uint32_t(vs));
    }
  }
  return true;
}

jvirt_barray_ptr* adjust_transform_destination(j_decompress_ptr src, j_compress_ptr dst,
                                               jvirt_barray_ptr* src_coefs, transform_request* r) {
  // Only the first component is kept, and it must use the largest sampling factors so its blocks
  // already form the output iMCUs. jpeg_set_colorspace resets its table number, so the number is
  // saved and restored.
  if (r->force_grey) {
    int mh, mv;
    max_factors(src->comp_info, src->num_components, &mh, &mv);
    const bool convertible = ((dst->jpeg_color_space == JCS_YCbCr && dst->num_components == 3) ||
                              (dst->jpeg_color_space == JCS_GRAYSCALE && dst->num_components == 1)) &&
                             src->comp_info[0].h_samp_factor == mh && src->comp_info[0].v_samp_factor == mv;
    if (!convertible) raise(reinterpret_cast<j_common_ptr>(dst), JERR_CONVERSION_NOTIMPL);
    const int table = dst->comp_info[0].quant_tbl_no;
    jpeg_set_colorspace(dst, JCS_GRAYSCALE);
    dst->comp_info[0].quant_tbl_no = table;
  } else if (r->num_components == 1) {
    // A single-component output gets 1×1 sampling, so its iMCU is one block, matching the planner.
    dst->comp_info[0].h_samp_factor = dst->comp_info[0].v_samp_factor = 1;
  }

  if (r->transform == transform_drop) prepare_drop(src, dst, r);

  dst->image_width = r->output_width;
  dst->image_height = r->output_height;
  // Transposed blocks need transposed tables: each stored table swaps its entries across the
  // diagonal, and sampling factors swap axes.
  if (transposes(r->transform)) {
    for (int ci = 0; ci < dst->num_components; ++ci)
      std::swap(dst->comp_info[ci].h_samp_factor, dst->comp_info[ci].v_samp_factor);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
      JQUANT_TBL* q = dst->quant_tbl_ptrs[t];
      if (!q) continue;
      for (int i = 0; i < DCTSIZE; ++i)
        for (int j = i + 1; j < DCTSIZE; ++j) std::swap(q->quantval[8 * i + j], q->quantval[8 * j + i]);
    }
  }

  // Keep the Exif image size right when the first saved APPn segment is Exif and the size changed.
  jpeg_saved_marker_ptr first = src->marker_list;
  while (first && first->marker == JPEG_COM) first = first->next;
  // Only the first saved segment that is not a comment counts. With a leading Exif segment, the
  // destination writes no JFIF header, and the Exif pixel size is rewritten in the saved data that
  // copy_saved_markers later writes.
  if (first && first->marker == JPEG_APP0 + 1 && is_exif_segment(first->data, first->data_length)) {
    dst->write_JFIF_header = FALSE;
    if (dst->image_width != src->image_width || dst->image_height != src->image_height)
      exif_set_pixel_size(first->data, first->data_length, dst->image_width, dst->image_height);
  }
  // Without a workspace the source arrays themselves are written: uncropped none, in-place flip_h,
  // wipe and drop.
  return r->workspace ? r->workspace : src_coefs;
}

void execute_coefficient_transform(j_decompress_ptr src, j_compress_ptr dst,
                                   jvirt_barray_ptr* src_coefs, transform_request* r) {
  const int32_t code = r->transform;
  // Region operations take their own path; none without a crop leaves the source arrays untouched.
  if ((code == transform_none && r->crop) || code == transform_wipe || code == transform_drop) {
    execute_region(src, dst, src_coefs, r);
    return;
  }
  if (code == transform_none) return;
  int dmh, dmv;  // the destination's largest sampling factors
  // Destination factors are already swapped for transposing codes, so the mirrored extents below
  // follow the result's axes.
  max_factors(dst->comp_info, dst->num_components, &dmh, &dmv);
  int smh, smv;
  max_factors(src->comp_info, src->num_components, &smh, &smv);
  const bool tr = transposes(code);
  const uint32_t sw = src->image_width, sh = src->image_height;
  const uint32_t xi = div_round_up(r->output_width, uint32_t(r->iMCU_width));
  const uint32_t yi = div_round_up(r->output_height, uint32_t(r->iMCU_height));
  auto mem = src->mem;
  auto common = reinterpret_cast<j_common_ptr>(src);

  for (int ci = 0; ci < dst->num_components; ++ci) {
    const uint32_t h = uint32_t(dst->comp_info[ci].h_samp_factor);
    const uint32_t v = uint32_t(dst->comp_info[ci].v_samp_factor);
    const jpeg_component_info& sc = src->comp_info[ci];
    source_view s{src, src_coefs[ci], 0, 0};
    // Extent of the source arrays: whole iMCUs of the source's own layout.
    s.cols = div_round_up(uint64_t(sw) * uint32_t(sc.h_samp_factor), uint64_t(DCTSIZE) * uint32_t(smh));
    s.rows = div_round_up(uint64_t(sh) * uint32_t(sc.v_samp_factor), uint64_t(DCTSIZE) * uint32_t(smv));
    s.cols = div_round_up(s.cols, uint32_t(sc.h_samp_factor)) * uint32_t(sc.h_samp_factor);
    s.rows = div_round_up(s.rows, uint32_t(sc.v_samp_factor)) * uint32_t(sc.v_samp_factor);

    const uint32_t dcols = xi * h, drows = yi * v;
    // Mirrored extents in whole iMCUs, measured along the direction each takes in the result.
    const uint32_t wc_src_w = sw / (uint32_t(DCTSIZE) * uint32_t(dmh)) * h;
    const uint32_t wc_src_h = sh / (uint32_t(DCTSIZE) * uint32_t(dmh)) * h;
    const uint32_t hc_src_h = sh / (uint32_t(DCTSIZE) * uint32_t(dmv)) * v;
    const uint32_t hc_src_w = sw / (uint32_t(DCTSIZE) * uint32_t(dmv)) * v;

    // Swaps blocks x and wc−1−x in each row, negating odd columns of both; the middle block of an
    // odd count is flipped in place.
    if (code == transform_flip_h && !r->workspace) {
      const uint32_t wc = wc_src_w;
      for (uint32_t y = 0; y < drows; ++y) {
        JBLOCKROW row = mem->access_virt_barray(common, src_coefs[ci], y, 1, TRUE)[0];
        if (wc > s.cols) raise(common, JERR_BAD_VIRTUAL_ACCESS);
        for (uint32_t x = 0; x < wc / 2; ++x) {
          JCOEF* a = row[x];
          JCOEF* b = row[wc - 1 - x];
          JCOEF ta[DCTSIZE2];
          move_block(a, ta, false, odd_j);
          move_block(b, a, false, odd_j);
          memcpy(b, ta, sizeof ta);
        }
        if (wc & 1) move_block(row[wc / 2], row[wc / 2], false, odd_j);
      }
      continue;
    }

    jvirt_barray_ptr out = r->workspace[ci];
    // Each output block reads one source block. For transposing codes, output column x picks the
    // source row and output row y picks the source column, and the sign rule names source
    // frequencies before move_block transposes them. Example for flip_v with hc 12: y 0 reads row
    // 11 with odd_i, while y 13 reads row 13 unchanged.
    for (uint32_t y = 0; y < drows; ++y) {
      JBLOCKROW drow = mem->access_virt_barray(common, out, y, 1, TRUE)[0];
      for (uint32_t x = 0; x < dcols; ++x) {
        uint32_t sr = 0, scol = 0;
        sign_rule rule = keep_signs;
        switch (code) {
          case transform_flip_h: {  // through the workspace
            const uint32_t wc = wc_src_w;
            sr = y;
            scol = x < wc ? wc - 1 - x : x;
            rule = x < wc ? odd_j : keep_signs;
            break;
          }
          case transform_flip_v: {
            const uint32_t hc = hc_src_h;
            sr = y < hc ? hc - 1 - y : y;
            scol = x;
            rule = y < hc ? odd_i : keep_signs;
            break;
          }
          case transform_transpose:
            sr = x;
            scol = y;
            break;
          case transform_transverse: {
            const uint32_t wc = wc_src_h, hc = hc_src_w;
            const bool mx = x < wc, my = y < hc;
            sr = mx ? wc - 1 - x : x;
            scol = my ? hc - 1 - y : y;
            rule = mx && my ? odd_ij : my ? odd_j : mx ? odd_i : keep_signs;
            break;
          }
          case transform_rot_90: {
            const uint32_t wc = wc_src_h;
            sr = x < wc ? wc - 1 - x : x;
            scol = y;
            rule = x < wc ? odd_i : keep_signs;
            break;
          }
          case transform_rot_180: {
            const uint32_t wc = wc_src_w, hc = hc_src_h;
            const bool mx = x < wc, my = y < hc;
            sr = my ? hc - 1 - y : y;
            scol = mx ? wc - 1 - x : x;
            rule = mx && my ? odd_ij : my ? odd_i : mx ? odd_j : keep_signs;
            break;
          }
          case transform_rot_270: {
            const uint32_t hc = hc_src_w;
            sr = x;
            scol = y < hc ? hc - 1 - y : y;
            rule = y < hc ? odd_j : keep_signs;
            break;
          }
          default:
            raise(common, JERR_NOT_COMPILED);
        }
        move_block(s.block(sr, scol), drow[x], tr, rule);
      }
    }
  }
}

bool parse_crop_spec(transform_request* r, const char* spec) {
  // Reads at least one digit and refuses values above 2^32−1 as soon as they are reached.
  auto number = [](const char** p, uint32_t* out) {
    if (**p < '0' || **p > '9') return false;
    uint64_t v = 0;
    while (**p >= '0' && **p <= '9') {
      v = v * 10 + uint64_t(**p - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++*p;
    }
    *out = uint32_t(v);
    return true;
  };
  auto size_kind = [](const char** p) {
    if (**p == 'f' || **p == 'F') {
      ++*p;
      return crop_forced;
    }
    if (**p == 'r' || **p == 'R') {
      ++*p;
      return crop_reflected;
    }
    // A plain size is recorded as crop_positive.
    return crop_positive;
  };
  // Every crop field is reset first, so a failed parse leaves crop false. Example: "100x50+8-16"
  // gives width 100, height 50, x offset 8 from the left and y offset 16 from the bottom.
  r->crop = false;
  r->crop_width_kind = r->crop_height_kind = r->crop_xoffset_kind = r->crop_yoffset_kind = crop_unset;
  r->crop_width = r->crop_height = r->crop_xoffset = r->crop_yoffset = 0;
  const char* p = spec;
  if (*p >= '0' && *p <= '9') {
    if (!number(&p, &r->crop_width)) return false;
    r->crop_width_kind = size_kind(&p);
  }
  if (*p == 'x' || *p == 'X') {
    ++p;
    if (!number(&p, &r->crop_height)) return false;
    r->crop_height_kind = size_kind(&p);
  }
  if (*p == '+' || *p == '-') {
    r->crop_xoffset_kind = *p++ == '-' ? crop_negative : crop_positive;
    if (!number(&p, &r->crop_xoffset)) return false;
    if (*p == '+' || *p == '-') {
      r->crop_yoffset_kind = *p++ == '-' ? crop_negative : crop_positive;
      if (!number(&p, &r->crop_yoffset)) return false;
    }
  }
  // Refuses trailing text and the empty string; a y offset is read only after an x offset.
  if (*p != '\0' || p == spec) return false;
  r->crop = true;
  return true;
}

void setup_marker_copy(j_decompress_ptr src, marker_copy_option option) {
  // Comments are kept by all options except none and ICC-only; 0xFFFF keeps whole segments.
  if (option != copy_none && option != copy_icc_only) jpeg_save_markers(src, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) {
    // All keeps every APPn, all-but-ICC skips APP2, and ICC-only keeps only APP2.
    const bool keep = option == copy_all || (option == copy_all_but_icc && m != 2) || (option == copy_icc_only && m == 2);
    if (keep) jpeg_save_markers(src, JPEG_APP0 + m, 0xFFFF);
  }
}

// Writes in saved order, skipping a JFIF APP0 or Adobe APP14 when the destination writes its own,
// so neither appears twice.
void copy_saved_markers(j_decompress_ptr src, j_compress_ptr dst) {
  for (jpeg_saved_marker_ptr m = src->marker_list; m; m = m->next) {
    if (dst->write_JFIF_header && m->marker == JPEG_APP0 && m->data_length >= 5 && memcmp(m->data, "JFIF", 5) == 0)
      continue;
    if (dst->write_Adobe_marker && m->marker == JPEG_APP0 + 14 && m->data_length >= 5 &&
        memcmp(m->data, "Adobe", 5) == 0)
      continue;
    jpeg_write_marker(dst, m->marker, m->data, m->data_length);
  }
}
