// Inspection: Exif orientation, ICC presence, frame facts and, for three components, grey content;
// and the same grey test of a new file in memory.
#include <cstdlib>
#include <cstring>

#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpg_internal.h"

void inspect_error_exit(j_common_ptr cinfo) { jpeg_trap_jump(cinfo); }

namespace {

enum grey_answer { grey_pixels, colour_pixels, grey_unknown };

// Decodes the image whose header `src` has read as libjpeg's RGB, row by row, up to the first
// pixel that is not grey; the rest of a colour image need not be read. Data the library had to
// make up (it reports corrupt data and pads with grey) says nothing about the image: not grey.
// `*row` gets the row buffer, which the caller frees (also after a library error).
grey_answer decode_grey(j_decompress_ptr src, const jpeg_error_trap* trap, JSAMPLE** row) {
  src->out_color_space = JCS_RGB;
  jpeg_start_decompress(src);
  if (src->output_components != 3) return grey_unknown;
  const size_t w = src->output_width;
  *row = static_cast<JSAMPLE*>(malloc(3 * w));
  if (!*row) return grey_unknown;
  while (src->output_scanline < src->output_height) {
    JSAMPROW rows[1] = {*row};
    if (jpeg_read_scanlines(src, rows, 1) != 1) return grey_unknown;
    if (trap->corrupt_warnings > 0) {
      jpeg_abort_decompress(src);
      return colour_pixels;
    }
    const JSAMPLE* p = *row;
    for (size_t x = 0; x < w; ++x, p += 3)
      if (p[0] != p[1] || p[0] != p[2]) {
        jpeg_abort_decompress(src);
        return colour_pixels;
      }
  }
  jpeg_finish_decompress(src);
  return grey_pixels;
}

struct inspect_state {
  jpeg_error_trap trap;
  jpeg_decompress_struct src;
  FILE* file;
  int64_t file_size;  // the source's, as it was opened
  JSAMPLE* row;
  unsigned char* profile;  // the embedded profile, joined (the decode discards the segments)
  uint32_t profile_length;
};

int run_inspect(inspect_state* st, file_flags* ff, bool want_profile) {
  if (setjmp(st->trap.jump)) return 1;
  jpeg_create_decompress(&st->src);
  cap_jpeg_memory(reinterpret_cast<j_common_ptr>(&st->src));
  jpeg_stdio_src(&st->src, st->file);
  jpeg_save_markers(&st->src, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&st->src, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&st->src, FALSE) != JPEG_HEADER_OK) return 1;  // tables only, no image
  if (st->file_size < 0 || !admit_jpeg(&st->src, uint64_t(st->file_size), ff, jpeg_step::inspect)) return 1;

  jpeg_saved_marker_ptr app2 = nullptr;
  for (jpeg_saved_marker_ptr m = st->src.marker_list; m && !app2; m = m->next)
    if (m->marker == JPEG_APP0 + 2) app2 = m;
  // The Exif segment wherever it stands: taken as 1, an orientation behind an XMP segment would
  // be lost together with the Exif segment.
  const jpeg_saved_marker_ptr exif = find_exif_segment(st->src.marker_list);
  const int orientation = exif ? exif_orientation(exif->data, exif->data_length) : 0;
  ff->orientation = uint8_t(orientation ? orientation : 1);
  if (ff->orientation == 1) ff->rotate = 0;
  const int components = st->src.num_components;
  if ((ff->preview || ff->preview_original || ff->preview_check) && components > 3) ff->preview_impossible = 1;

  if (app2 && is_icc_segment(app2)) ff->has_icc = 1;
  ff->width = st->src.image_width;
  ff->height = st->src.image_height;
  const uint64_t pixels = uint64_t(ff->width) * ff->height;
  if (pixels > UINT32_MAX) return 1;
  ff->pixel_count = uint32_t(pixels);
  ff->channels = uint8_t(components);
  // Judged here for every file it can describe: whether grey pixels may leave it behind, and
  // whether "-srgb" has a conversion to make.
  if (want_profile && ff->has_icc && (components == 1 || components == 3))
    assemble_icc_profile(&st->src, &st->profile, &st->profile_length);

  if (components == 3) {
    const grey_answer grey = decode_grey(&st->src, &st->trap, &st->row);
    if (grey == grey_unknown) return 1;
    if (grey == colour_pixels) ff->is_grey = 0;
  }
  return 0;
}

// The grey test of a file in memory; nothing here has a destructor.
struct grey_test_state {
  jpeg_error_trap trap;
  jpeg_checked_source source;
  jpeg_decompress_struct src;
  bool created;
  JSAMPLE* row;
  unsigned char* profile;
  uint32_t profile_length;
};

grey_answer run_grey_test(grey_test_state* st, const unsigned char* data, size_t size, file_flags* ff) {
  if (setjmp(st->trap.jump)) return grey_unknown;
  jpeg_create_decompress(&st->src);
  st->created = true;
  cap_jpeg_memory(reinterpret_cast<j_common_ptr>(&st->src));
  attach_checked_source(&st->src, &st->source, data, size);
  jpeg_save_markers(&st->src, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&st->src, TRUE);
  if (st->src.num_components != 3) return colour_pixels;
  if (!admit_jpeg(&st->src, size, ff, jpeg_step::inspect)) return grey_unknown;
  // Joined before the decode, which discards the segments.
  assemble_icc_profile(&st->src, &st->profile, &st->profile_length);
  return decode_grey(&st->src, &st->trap, &st->row);
}

}  // namespace

bool jpeg_decodes_grey(const unsigned char* data, size_t size, file_flags* ff, profile_judgement* profile) {
  grey_test_state st;
  memset(&st, 0, sizeof st);
  init_jpeg_error_trap(&st.trap, inspect_error_exit);
  st.src.err = &st.trap.mgr;
  const grey_answer grey = run_grey_test(&st, data, size, ff);
  if (st.created) jpeg_destroy_decompress(&st.src);
  free(st.row);
  if (grey == grey_pixels && st.profile) *profile = judge_profile(st.profile, st.profile_length);
  free(st.profile);
  return grey == grey_pixels;
}

void inspect_jpeg(const platform::source_file& file, file_flags* ff, profile_judgement* profile) {
  inspect_state st;
  memset(&st, 0, sizeof st);
  init_jpeg_error_trap(&st.trap, inspect_error_exit);
  st.src.err = &st.trap.mgr;
  st.file = platform::source_stream(file);
  st.file_size = platform::source_size(file);
  if (!st.file) {
    ff->status = 1;
    return;
  }
  if (run_inspect(&st, ff, profile != nullptr) != 0) ff->status = 1;
  jpeg_destroy_decompress(&st.src);
  free(st.row);
  fclose(st.file);
  // Judging a large profile is slow: a colour file needs the verdict only for "-srgb".
  if (profile && ff->status == 0 && st.profile && (ff->is_grey || ff->channels == 1 || ff->to_srgb))
    *profile = judge_profile(st.profile, st.profile_length);
  free(st.profile);
}
