// Views of preview mode (a JPEG decoded, shrunk and written as "temp-view.png"), and the
// conversion of decoded pixels to sRGB through the JPEG's embedded ICC profile.
#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/jpg/jpeg_lossy.h"
#include "core/jpg/jpg_internal.h"
#include "core/png/resize_image.h"
#include "core/quiet/quiet.h"
#include "libs/data/png/mirnpng.h"
#include "platform/platform.h"

void preview_error_exit(j_common_ptr cinfo) { jpeg_trap_jump(cinfo); }

namespace {

constexpr char kIccId[] = "ICC_PROFILE";  // 12 bytes with its zero

bool is_icc_part(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 2 && m->data_length >= 14 && memcmp(m->data, kIccId, sizeof kIccId) == 0;
}

// Everything the trapped part of a view touches; nothing here has a destructor.
struct view_state {
  jpeg_error_trap trap;
  jpeg_decompress_struct src;
  FILE* file;
  unsigned char* pixels;
  unsigned char* row;
  uint32_t source_width, source_height;  // the picture's size before the decoder's scaling
};

int decode_view(view_state* st, file_flags* ff) {
  if (setjmp(st->trap.jump)) return 1;
  jpeg_create_decompress(&st->src);
  cap_jpeg_memory(reinterpret_cast<j_common_ptr>(&st->src));
  jpeg_stdio_src(&st->src, st->file);
  jpeg_read_header(&st->src, TRUE);
  ff->width = st->source_width = st->src.image_width;
  ff->height = st->source_height = st->src.image_height;
  ff->dct_scale = 1;  // a scale left by an earlier decode of another file must not shrink this one
  if (ff->resize_target) choose_dct_scale(ff);
  st->src.scale_num = 1;
  st->src.scale_denom = ff->dct_scale;
  if (st->src.num_components == 1) st->src.out_color_space = JCS_RGB;
  jpeg_start_decompress(&st->src);
  const uint32_t w = ff->width / ff->dct_scale, h = ff->height / ff->dct_scale;
  const uint32_t c = uint32_t(st->src.output_components);
  if (c < 3 || st->src.output_width < w || st->src.output_height < h) return 1;
  const uint64_t pixels = uint64_t(w) * h;
  if (pixels == 0 || pixels > UINT32_MAX) return 1;
  ff->width = w;
  ff->height = h;
  ff->pixel_count = uint32_t(pixels);
  ff->channels = uint8_t(c);
  st->pixels = static_cast<unsigned char*>(malloc(pixels * c + 2048));
  st->row = static_cast<unsigned char*>(malloc(size_t(st->src.output_width) * c));
  if (!st->pixels || !st->row) return 1;
  memset(st->pixels + pixels * c, 0, 2048);
  const size_t kept = size_t(w) * c;
  while (st->src.output_scanline < h) {
    const size_t y = st->src.output_scanline;
    JSAMPROW rows[1] = {st->row};
    if (jpeg_read_scanlines(&st->src, rows, 1) != 1) return 1;
    memcpy(st->pixels + y * kept, st->row, kept);
  }
  return 0;
}

// The colour-management work of a conversion: a context of its own with the silent log handler,
// so that no other thread's use of the library is touched.
struct srgb_transform {
  cmsContext context = nullptr;
  cmsHPROFILE source = nullptr;
  cmsHPROFILE srgb = nullptr;
  cmsHTRANSFORM transform = nullptr;
  ~srgb_transform() {
    if (transform) cmsDeleteTransform(transform);
    if (source) cmsCloseProfile(source);
    if (srgb) cmsCloseProfile(srgb);
    if (context) cmsDeleteContext(context);
  }
};

// True when `profile` describes pixels of `channels` bytes (RGB, or inverted CMYK for four; with
// `grey`, the RGB pixels of a one-component image, whose profile is a grey one) and Little CMS
// can build the transform to sRGB.
bool open_transform(srgb_transform* t, const unsigned char* profile, uint32_t length, int channels, bool grey) {
  if (channels != 3 && channels != 4) return false;
  t->context = cmsCreateContext(nullptr, nullptr);
  if (!t->context) return false;
  cmsSetLogErrorHandlerTHR(t->context, quiet::lcms_log_drop);
  t->source = cmsOpenProfileFromMemTHR(t->context, profile, length);
  t->srgb = cmsCreate_sRGBProfileTHR(t->context);
  if (!t->source || !t->srgb) return false;
  if (cmsGetColorSpace(t->source) != (channels == 4 ? cmsSigCmykData : grey ? cmsSigGrayData : cmsSigRgbData))
    return false;
  // A device link, abstract or named-colour profile does not describe the pixels' colours.
  const cmsProfileClassSignature kind = cmsGetDeviceClass(t->source);
  if (kind != cmsSigInputClass && kind != cmsSigDisplayClass && kind != cmsSigOutputClass &&
      kind != cmsSigColorSpaceClass)
    return false;
  // A grey pixel decoded as RGB: its first byte is the level, the other two are skipped.
  constexpr cmsUInt32Number kGreyOfRgb = COLORSPACE_SH(PT_GRAY) | EXTRA_SH(2) | CHANNELS_SH(1) | BYTES_SH(1);
  const cmsUInt32Number input = channels == 4 ? TYPE_CMYK_8_REV : grey ? kGreyOfRgb : TYPE_RGB_8;
  t->transform = cmsCreateTransformTHR(t->context, t->source, input, t->srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  return t->transform != nullptr;
}

bool profile_transform(j_decompress_ptr dinfo, int channels, srgb_transform* t) {
  unsigned char* profile = nullptr;
  uint32_t length = 0;
  if (!assemble_icc_profile(dinfo, &profile, &length)) return false;
  const bool ok = open_transform(t, profile, length, channels, dinfo->num_components == 1 && channels == 3);
  free(profile);
  return ok;
}

}  // namespace

bool assemble_icc_profile(j_decompress_ptr dinfo, unsigned char** profile, uint32_t* length) {
  *profile = nullptr;
  *length = 0;
  bool present[256] = {};
  uint32_t part_length[256] = {};
  int count = 0;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next) {
    if (!is_icc_part(m)) continue;
    const int seq = m->data[12], n = m->data[13];
    if (count == 0) count = n;
    if (n != count || seq < 1 || seq > count || present[seq]) return false;
    present[seq] = true;
    part_length[seq] = m->data_length - 14;
  }
  if (count == 0) return false;
  uint32_t offset[256] = {};
  uint64_t total = 0;
  for (int s = 1; s <= count; ++s) {
    if (!present[s]) return false;
    offset[s] = uint32_t(total);
    total += part_length[s];
  }
  if (total == 0) return false;
  unsigned char* joined = static_cast<unsigned char*>(malloc(total));
  if (!joined) return false;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next)
    if (is_icc_part(m)) memcpy(joined + offset[m->data[12]], m->data + 14, m->data_length - 14);
  *profile = joined;
  *length = uint32_t(total);
  return true;
}

bool cmyk_conversion_usable(j_decompress_ptr dinfo) {
  srgb_transform t;
  return profile_transform(dinfo, 4, &t);
}

bool convert_jpeg_to_srgb(j_decompress_ptr dinfo, unsigned char* pixels, file_flags* ff) {
  const int c = ff->channels;
  srgb_transform t;
  if (!pixels || ff->pixel_count == 0 || !profile_transform(dinfo, c, &t)) return false;
  const size_t n = ff->pixel_count;
  if (c == 3 && dinfo->num_components != 1) {
    cmsDoTransform(t.transform, pixels, pixels, cmsUInt32Number(n));
  } else {
    // Other input formats go through runs converted aside and copied down: the copy never
    // reaches input not yet read (3 (i + k) <= c (i + k)).
    constexpr size_t kRun = 4096;
    unsigned char out[3 * kRun];
    for (size_t i = 0; i < n; i += kRun) {
      const size_t k = n - i < kRun ? n - i : kRun;
      cmsDoTransform(t.transform, pixels + size_t(c) * i, out, cmsUInt32Number(k));
      memcpy(pixels + 3 * i, out, 3 * k);
    }
  }
  ff->keep_icc = 0;
  ff->channels = 3;
  return true;
}

bool write_jpeg_view(std::FILE* jpeg, const platform::file_identity& source, file_flags* ff) {
  view_state st;
  memset(&st, 0, sizeof st);
  init_jpeg_error_trap(&st.trap, preview_error_exit);
  st.src.err = &st.trap.mgr;
  st.file = jpeg;
  if (!st.file) {
    ff->status = 1;
    return true;
  }
  const int rc = decode_view(&st, ff);
  // Not finished: rows a scaled decode left unread raise no error this way.
  jpeg_destroy_decompress(&st.src);
  free(st.row);
  if (rc != 0) {
    free(st.pixels);
    ff->status = 1;
    return true;
  }
  try {
    const std::string folder = platform::app_data_dir();
    if (folder.empty()) {
      free(st.pixels);
      ff->status = 1;
      return false;
    }
    ff->view_tall = ff->height > 1024 ? 1 : 0;
    ff->view_wide = ff->width > 1536 ? 1 : 0;
    if (ff->view_tall || ff->view_wide || ff->resize_target)
      resize_image_as(st.pixels, ff, st.source_width, st.source_height);
    if (ff->status != 0) {
      free(st.pixels);
      return true;
    }
    const size_t n = ff->pixel_count, c = ff->channels;
    std::vector<unsigned char> rgba(n * 4);
    for (size_t i = 0; i < n; ++i) {
      memcpy(&rgba[4 * i], st.pixels + c * i, 3);
      rgba[4 * i + 3] = 255;
    }
    free(st.pixels);
    st.pixels = nullptr;
    mirnpng::State state;
    state.encoder.compression.btype = 0;  // stored blocks: a view is not worth compressing
    state.encoder.auto_colour_mode = 0;
    state.png_info.colour.colour_type = 6;
    state.png_info.colour.bit_depth = 8;
    std::vector<unsigned char> png;
    const uint32_t err = mirnpng::encode(png, rgba, ff->width, ff->height, state);
    ff->status = uint8_t(err > 255 ? 1 : err);
    if (err == 0 &&
        platform::replace_own_file(platform::join_path(folder, "temp-view.png"), png, source, ff->run_files) != 0) {
      ff->status = 1;
      return false;
    }
  } catch (...) {
    free(st.pixels);
    ff->status = 1;
  }
  return true;
}

bool write_jpeg_preview(const platform::source_file& file, file_flags* ff) {
  std::FILE* stream = platform::source_stream(file);
  const bool stored = write_jpeg_view(stream, file.identity, ff);
  if (stream) fclose(stream);
  return stored;
}

bool jpeg_preview_names_source(const platform::file_identity& source, const file_flags* ff) {
  const std::string folder = platform::app_data_dir_name();
  if (folder.empty()) return false;
  for (const char* name : {"temp-result-jpg.jpg", "temp-view.png"})
    if (names_a_source(platform::join_path(folder, name), source, ff)) return true;
  return false;
}
