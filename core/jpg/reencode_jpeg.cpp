// The lossy re-encode: the source decoded to RGB (DCT-scaled for a resize), measured, resized and
// converted as asked, then encoded by tarno's own encoder with its metadata carried over.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpeg_lossy_testing.h"
#include "core/jpg/jpg_internal.h"
#include "core/png/colour_transforms.h"
#include "core/png/resize_image.h"
#include "libs/data/jpegenc/encoder.h"
#include "platform/platform.h"

void reencode_error_exit(j_common_ptr cinfo) { jpeg_trap_jump(cinfo); }

namespace {

bool default_encoder(const uint8_t* pixels, int width, int height, int stride, const jpegenc::EncodingOptions& options,
                     std::string* out) {
  return jpegenc::EncodeRGBToString(pixels, width, height, stride, options, out);
}
lossy_encode_fn lossy_encoder = default_encoder;

// Room after the pixels: the statistics of the last two pixels read past the image.
constexpr size_t kSpareBytes = 2048;

enum decode_result { decoded, failed, not_rgb, luma_first };

// Everything the trapped part touches; it lives in the caller's frame and has no destructor.
struct reencode_state {
  jpeg_error_trap trap;
  jpeg_checked_source source;
  jpeg_decompress_struct src;
  bool created;
  FILE* file;
  int64_t file_size;          // the source's, as it was opened
  const unsigned char* data;  // or the source in memory
  size_t size;
  unsigned char* pixels;
  unsigned char* row;
  int source_components;
};

decode_result decode_source(reencode_state* st, file_flags* ff) {
  if (setjmp(st->trap.jump)) return failed;
  jpeg_create_decompress(&st->src);
  st->created = true;
  cap_jpeg_memory(reinterpret_cast<j_common_ptr>(&st->src));
  if (st->data)
    attach_checked_source(&st->src, &st->source, st->data, st->size);
  else
    attach_checked_source(&st->src, &st->source, st->file);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&st->src, JPEG_APP0 + m, 0xFFFF);
  if (ff->strip_level == 0) jpeg_save_markers(&st->src, JPEG_COM, 0xFFFF);
  jpeg_read_header(&st->src, TRUE);
  const int components = st->src.num_components;
  st->source_components = components;
  // The encoder takes RGB only: four components need their profile's conversion, and anything
  // other than one, three or four components is left to the lossless road.
  if (components != 1 && components != 3 && components != 4) return not_rgb;
  if (components == 4 && !(ff->to_srgb && ff->has_icc && cmyk_conversion_usable(&st->src))) return not_rgb;
  if (!st->data && transcode_turns_grey_upright(&st->src, ff)) return luma_first;

  ff->width = st->src.image_width;
  ff->height = st->src.image_height;
  if (ff->resize_target) choose_dct_scale(ff);
  if (!st->data && st->file_size < 0) return failed;
  if (!admit_jpeg(&st->src, st->data ? st->size : uint64_t(st->file_size), ff, jpeg_step::lossy)) return failed;
  st->src.scale_num = 1;
  st->src.scale_denom = ff->dct_scale;
  if (components == 1) st->src.out_color_space = JCS_RGB;
  jpeg_start_decompress(&st->src);

  const uint32_t w = ff->width / ff->dct_scale, h = ff->height / ff->dct_scale;
  const uint32_t c = uint32_t(st->src.output_components);
  if ((c != 3 && c != 4) || st->src.output_width < w || st->src.output_height < h) return failed;
  const uint64_t pixels = uint64_t(w) * h;
  if (pixels == 0 || pixels > UINT32_MAX) return failed;
  ff->width = w;
  ff->height = h;
  ff->pixel_count = uint32_t(pixels);
  ff->channels = uint8_t(c);
  st->pixels = static_cast<unsigned char*>(malloc(pixels * c + kSpareBytes));
  st->row = static_cast<unsigned char*>(malloc(size_t(st->src.output_width) * c));
  if (!st->pixels || !st->row) return failed;
  memset(st->pixels + pixels * c, 0, kSpareBytes);
  const size_t kept = size_t(w) * c;
  while (st->src.output_scanline < h) {
    const size_t y = st->src.output_scanline;
    JSAMPROW rows[1] = {st->row};
    if (jpeg_read_scanlines(&st->src, rows, 1) != 1) return failed;
    // Data the library had to make up (a truncated or damaged file): encoding it would make the
    // damage permanent.
    if (st->trap.corrupt_warnings > 0) return failed;
    memcpy(st->pixels + y * kept, st->row, kept);
  }
  // Damage after the last row (a second scan, an unknown marker, bytes before the end marker, a
  // missing end) counts too: the rest of the file is read up to its end marker. The decoder stays
  // open, as its saved segments are still needed.
  while (st->src.output_scanline < st->src.output_height) {
    JSAMPROW rows[1] = {st->row};
    if (jpeg_read_scanlines(&st->src, rows, 1) != 1) return failed;
  }
  for (;;) {
    const int rc = jpeg_consume_input(&st->src);
    if (rc == JPEG_REACHED_EOI) break;
    if (rc == JPEG_SUSPENDED) return failed;
  }
  if (st->trap.corrupt_warnings > 0) return failed;
  return decoded;
}

// Grey content whose luma the lossless road turns upright (an exact turn of its blocks, "-rotate"
// or not): that luma, in memory, is what the lossless candidate writes and what a second run
// decodes, its quantisation tables turned with it. The re-encode starts from it, so that both
// candidates are the same upright picture and the bound is judged on what is written; a turn
// "-rotate" asks for is then made already.
bool upright_luma(const platform::source_file& file, file_flags* ff, std::string* out) {
  std::vector<unsigned char> source;
  if (!platform::read_source(file, source)) return false;
  file_flags grey = *ff;
  grey.jpeg_effort = 0;  // only the coefficients count here
  bool turned = false;
  if (transcode_jpeg_in_memory(source.data(), source.size(), &grey, out, &turned) != 0 || !turned || !grey.to_grey)
    return false;
  ff->orientation = 1;
  ff->keep_exif = 0;
  return true;
}

void release(reencode_state* st) {
  if (st->created) jpeg_destroy_decompress(&st->src);
  st->created = false;
  if (st->file) fclose(st->file);
  st->file = nullptr;
  free(st->pixels);
  free(st->row);
  st->pixels = st->row = nullptr;
}

// Whether "-srgb" has something to do: the embedded profile describes the pixels (a grey profile
// for one component, an RGB one for three) and shows them otherwise than an untagged file does.
// A CMYK profile always has to be converted.
bool profile_is_not_srgb(j_decompress_ptr dinfo) {
  const int components = dinfo->num_components;
  if (components == 4) return true;
  unsigned char* profile = nullptr;
  uint32_t length = 0;
  if (!assemble_icc_profile(dinfo, &profile, &length)) return false;
  const profile_judgement judged = judge_profile(profile, length);
  free(profile);
  return judged.space == (components == 1 ? profile_space::grey : profile_space::rgb) && !judged.shows_as_srgb;
}

// Adaptive quantisation moves each step of the matrices the re-encode asks for, but for the DC
// and the two lowest AC steps, by up to this much either way.
constexpr int kAdaptiveReach = 12;

// The finest quality the re-encode could choose for these pixels. The choices that follow the
// statistics shift a little once the pixels are re-encoded, and the road's own result must still
// be judged by the quality it was written at: so the quality before a few strong red edges lower
// it, and the floor of graphics unless the pixels are clearly a photograph (at most a third of
// the neighbour pairs alike; a re-encode takes some of a graphic's alike pairs away).
uint8_t finest_reencode_quality(const file_flags* ff) {
  return clamped_jpeg_quality(ff->quality, ff->photo_like && 2 * ff->same_pair_pct < ff->diff_pair_pct);
}

// Whether the source keeps no more than the re-encode could write in layout `mode` at quality
// `finest_quality`: YCbCr or grey, no chroma denser against the luma than the layout allows, and
// no quantisation step smaller than the finest the encoder may choose for its place. The finest,
// as the steps and the layout follow the pixels (adaptive quantisation; 4:4:4 or 4:2:0 by the
// statistics, where the source does not decide it), and a result differs a little from its
// source: so the road's own results are judged no finer than their own re-encode, and are not
// re-encoded. Grey content is written as its luma alone, which is all the lossless road keeps of
// a YCbCr source: only that is judged.
bool source_no_finer(j_decompress_ptr src, int mode, uint8_t finest_quality) {
  jpegenc::EncodingOptions options;
  options.ApplyQuality(float(finest_quality));
  int components = 0;  // those the re-encode would write
  if (src->num_components == 1 && src->jpeg_color_space == JCS_GRAYSCALE)
    components = 1;
  else if (src->num_components == 3 && src->jpeg_color_space == JCS_YCbCr)
    components = mode == 4 ? 1 : 3;
  if (components == 0 || (components < src->num_components && !luma_stands_alone(src))) return false;
  const jpeg_component_info* c = src->comp_info;
  // Luma samples to one chroma sample, each way: 4:2:0 only where a subsampled source makes it.
  const bool subsampled = c[0].h_samp_factor == 2 || c[0].v_samp_factor == 2;
  const int chroma_step = mode == 1 && subsampled ? 2 : 1;
  for (int ci = 0; ci < components; ++ci) {
    if (ci > 0 && (c[ci].h_samp_factor * chroma_step > c[0].h_samp_factor ||
                   c[ci].v_samp_factor * chroma_step > c[0].v_samp_factor))
      return false;
    const JQUANT_TBL* q = c[ci].quant_table;
    if (!q && c[ci].quant_tbl_no >= 0 && c[ci].quant_tbl_no < NUM_QUANT_TBLS) q = src->quant_tbl_ptrs[c[ci].quant_tbl_no];
    if (!q) return false;
    const uint8_t* asked = options.quant_matrices[ci == 0 ? 0 : 1];
    for (int k = 0; k < DCTSIZE2; ++k) {
      const int finest = k == 0 || k == 1 || k == 8 ? asked[k] : std::max(1, asked[k] - kAdaptiveReach);
      if (q->quantval[k] < finest) return false;
    }
  }
  return true;
}

// Everything after the decode; the decoder is still open for its saved segments. Returns false
// when the pixels cannot go to the encoder as RGB. `turn`: "-rotate" asks for the pixels upright.
bool encode_pixels(reencode_state* st, file_flags* ff, bool turn, bool hold, reencode_result* result) {
  std::string* out = &result->bytes;
  // The picture's size as it is seen once upright: a quarter turn swaps the sides.
  const bool sideways = turn && ff->orientation >= 5 && ff->orientation <= 8;
  const uint32_t shape_w = sideways ? st->src.image_height : st->src.image_width;
  const uint32_t shape_h = sideways ? st->src.image_width : st->src.image_height;
  if (turn) {
    // Turned here rather than as coefficients, so that partial edge blocks are kept; before the
    // statistics, the resize and the layout choice, which all see the upright picture.
    uint32_t w = ff->width, h = ff->height;
    if (!turn_pixels_upright(&st->pixels, &w, &h, ff->channels, ff->orientation, kSpareBytes)) {
      ff->status = 1;
      return true;
    }
    ff->width = w;
    ff->height = h;
    ff->orientation = 1;  // the pixels carry the turn now: no Exif orientation may repeat it
    ff->keep_exif = 0;
    result->turned = true;
  }
  measure_jpeg_pixels(st->pixels, ff);
  const jpeg_component_info* first = &st->src.comp_info[0];
  // One component's sampling factors mean nothing: only colour sources are subsampled.
  ff->source_subsampled =
      st->source_components > 1 && (first->h_samp_factor == 2 || first->v_samp_factor == 2) ? 1 : 0;
  if (ff->resize_target) {
    ff->clean_transparent = 0;  // a fourth channel is plain data here
    const uint32_t target = ff->resize_target;
    // The new size is the source's, not the scaled decode's, whose sides were rounded down.
    resize_image_as(st->pixels, ff, shape_w, shape_h);
    if (ff->status != 0) return true;
    // The resize was needed (the decode checked that): when the decoder's scaling did not reach
    // the target and the resizer refused (a side of one pixel), the change asked for cannot be
    // made, and the file fails.
    if (std::max(ff->width, ff->height) > target) {
      ff->status = 1;
      return true;
    }
    result->resized = true;
  }
  if (ff->has_icc && ff->to_srgb) {
    result->srgb_needed = profile_is_not_srgb(&st->src);
    result->converted = convert_jpeg_to_srgb(&st->src, st->pixels, ff);
  }
  if (ff->channels != 3) return false;
  if (ff->sharpen_level) sharpen(st->pixels, ff, 1);
  if (result->resized || result->converted) {
    // The quality's floor follows the pixels written, which a second run judges: a resize or a
    // conversion changes how alike neighbours are. The layout keeps the source's statistics.
    memset(st->pixels + size_t(ff->pixel_count) * 3, 0, 4);  // the window past the last pixel
    file_flags written = *ff;
    written.same_pair_pct = written.diff_pair_pct = written.red_edge_count = 0;
    measure_jpeg_pixels(st->pixels, &written);
    ff->photo_like = written.photo_like;
  }

  const uint8_t finest_quality = finest_reencode_quality(ff);
  jpegenc::EncodingOptions options;
  options.chroma_mode = choose_jpeg_layout(ff, st->source_components);
  if (ff->strip_level != 2) {
    options.ClearMetadata();
    gather_jpeg_metadata(st->src.marker_list, &options, ff, options.chroma_mode != 4);
  } else if (ff->orientation >= 2 && ff->orientation <= 8) {
    // The orientation is how the picture is seen, not information about it: pixels that are not
    // upright keep it, alone.
    unsigned char exif[orientation_exif_size];
    const size_t n = orientation_only_exif(ff->orientation, exif);
    options.exif.assign(reinterpret_cast<const char*>(exif) + 6, n - 6);
  }
  options.optimize_huffman = ff->jpeg_effort != 0;
  options.adaptive_quant = true;
  options.adapt_bias = true;
  options.trellis_on = true;
  clamp_jpeg_quality(ff);
  options.ApplyQuality(float(ff->quality));
  if (!result->turned && !result->resized && !result->converted &&
      source_no_finer(&st->src, options.chroma_mode, finest_quality)) {
    result->source_no_finer = true;
    return true;
  }
  const J_COLOR_SPACE space = options.chroma_mode == 4 ? JCS_GRAYSCALE : JCS_YCbCr;
  if (hold && lossy_encoder == default_encoder && jpegenc::QuantizeRGBTakes(options)) {
    auto image = std::make_shared<jpegenc::QuantizedImage>();
    // The header decides the colours a decoder takes, as it does for the whole file.
    if (!jpegenc::QuantizeRGB(st->pixels, int(ff->width), int(ff->height), int(3 * ff->width), options, image.get()) ||
        !jpeg_reads_as(image->header(), image->header_size(), space))
      ff->status = 1;
    else
      result->held = std::move(image);
    return true;
  }
  if (!lossy_encoder(st->pixels, int(ff->width), int(ff->height), int(3 * ff->width), options, out)) {
    // Whatever the encoder handed over is unusable: nothing is written.
    out->clear();
    ff->status = 1;
  } else if (!jpeg_reads_as(reinterpret_cast<const unsigned char*>(out->data()), out->size(), space)) {
    // A copied segment would make decoders take other colours than the encoder wrote.
    out->clear();
    ff->status = 1;
  }
  return true;
}

}  // namespace

void set_lossy_encoder(lossy_encode_fn fn) { lossy_encoder = fn ? fn : default_encoder; }

void measure_jpeg_pixels(const unsigned char* px, file_flags* ff) {
  const size_t c = ff->channels, n = ff->pixel_count;
  uint64_t same = 0, diff = 0, red = 0;
  bool grey = true;
  for (size_t i = 0; i < n; ++i) {
    // The window: bytes 1 to 3 of pixel i (for RGB: its green and blue, the next pixel's red)
    // against the same bytes one pixel on.
    const unsigned char* a = px + i * c + 1;
    const unsigned char* b = a + c;
    if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2])
      ++same;
    else
      ++diff;
    if (a[-1] != a[0] || a[-1] != a[1]) grey = false;
    if (a[2] > a[0] && a[2] > a[1] && int(a[2]) - a[0] - a[1] - 50 > 1) {
      if ((b[0] > b[1] && b[0] > b[2]) || (b[1] > b[0] && b[1] > b[2])) ++red;
      if (int(b[0]) + b[1] + b[2] < a[2]) ++red;
    }
  }
  ff->same_pair_pct += same;
  ff->diff_pair_pct += diff;
  ff->red_edge_count += red;
  if (!grey) ff->is_grey = 0;
  // Grey pixels keep an sRGB conversion only under the profile that stays with them.
  if (ff->is_grey && !ff->keep_icc) ff->to_srgb = 0;
  if (n == 0) {
    ff->same_pair_pct = ff->diff_pair_pct = 0;
  } else {
    ff->diff_pair_pct = ff->diff_pair_pct * 100 / n;
    ff->same_pair_pct = ff->same_pair_pct * 100 / n;
    if (ff->diff_pair_pct > 100) ff->diff_pair_pct = 100;
    if (ff->same_pair_pct > 100) ff->same_pair_pct = 100;
  }
  ff->photo_like = ff->same_pair_pct < ff->diff_pair_pct ? 1 : 0;
}

int choose_jpeg_layout(file_flags* ff, int source_components) {
  const uint64_t edges = ff->red_edge_count, same = ff->same_pair_pct;
  int mode;
  if (edges <= 1) {
    mode = same > 69 ? 3 : 1;  // flat graphics keep full chroma, photos take 4:2:0
  } else {
    // Strong red edges against green or blue smear under 4:2:0.
    mode = 3;
    if (edges <= 28 && same <= 68 && ff->quality_is_default) ff->quality = uint8_t(ff->quality - 3);
  }
  // Grey pixels are written grey, as the lossless road stores them, whatever the source's
  // layout; unless an RGB profile that stays with them needs colour. A subsampled colour source
  // stays 4:2:0.
  if ((ff->to_grey || source_components == 1 || ff->is_grey) && !ff->profile_needs_colour) return 4;
  return ff->source_subsampled ? 1 : mode;
}

void reencode_jpeg(const platform::source_file& file, file_flags* ff, reencode_result* result, bool hold) {
  *result = reencode_result();
  // What the turn changes, for a file that goes to the lossless road after all.
  const uint8_t rotate = ff->rotate, orientation = ff->orientation, keep_exif = ff->keep_exif;

  reencode_state st;
  const auto start = [&st] {
    memset(&st, 0, sizeof st);
    init_jpeg_error_trap(&st.trap, reencode_error_exit);
    st.src.err = &st.trap.mgr;
  };
  start();
  std::string luma;
  try {
    st.file = platform::source_stream(file);
    st.file_size = platform::source_size(file);
    decode_result rc = st.file ? decode_source(&st, ff) : failed;
    if (rc == luma_first) {
      release(&st);
      start();
      rc = failed;
      if (upright_luma(file, ff, &luma)) {
        st.data = reinterpret_cast<const unsigned char*>(luma.data());
        st.size = luma.size();
        rc = decode_source(&st, ff);
      }
    }
    // The decoded pixels are turned (the decode reckoned with that): a lossless pass over the
    // result must not turn it again.
    ff->rotate = 0;
    if (rc == failed) {
      ff->status = 1;
    } else if (rc == not_rgb || !encode_pixels(&st, ff, rotate != 0, hold, result)) {
      ff->mode = 1;
    } else if (ff->status == 0 && !result->held) {
      ff->new_size = clamp32(result->bytes.size());
    }
  } catch (...) {
    ff->status = 1;
  }
  release(&st);
  if (ff->status != 0 || ff->mode == 1) {
    result->bytes.clear();
    result->held.reset();
  }
  if (ff->mode == 1) {
    ff->rotate = rotate;
    ff->orientation = orientation;
    ff->keep_exif = keep_exif;
  }
}

void write_jpeg_preview_result(const std::string& bytes, const platform::file_identity& source, file_flags* ff) {
  const std::string folder = platform::app_data_dir();
  const std::string path = folder.empty() ? folder : platform::join_path(folder, "temp-result-jpg.jpg");
  try {
    if (path.empty() ||
        platform::replace_own_file(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), source,
                                   ff->run_files) != 0) {
      ff->status = 1;
      return;
    }
  } catch (...) {
    ff->status = 1;
    return;
  }
  // The view is of the bytes just written, from memory: the file by that name is not read back.
  std::FILE* view = bytes.empty() ? nullptr : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  write_jpeg_view(view, source, ff);
  if (view) fclose(view);
}
