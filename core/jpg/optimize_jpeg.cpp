#include "core/jpg/jpg_internal.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/budget/memory_budget.h"
#include "core/jpg/jpeg_compat.h"
#include "core/jpg/jpeg_lossy.h"
#include "core/png/resize_image.h"
#include "libs/data/jpegenc/encoder.h"
#include "platform/platform.h"

void normalize_jpeg_flags(file_flags* ff, const profile_judgement& profile) {
  const int c = ff->channels;
  if (ff->strip_level == 0) {
    ff->to_srgb = 0;
    ff->rotate = 0;
    if (c == 4) ff->mode = 1;
  } else if (ff->to_srgb) {
    ff->rotate = 0;
    // A colour profile that shows the pixels as sRGB does has nothing to convert: it goes, and the
    // file takes the road it takes without "-srgb".
    if (c == 3 && !ff->is_grey && ff->has_icc && profile.space == profile_space::rgb && profile.shows_as_srgb)
      ff->to_srgb = ff->has_icc = ff->keep_icc = 0;
    // A four-component file with a profile stays on the lossy road for its sRGB conversion.
    if (c == 4 && !ff->has_icc) {
      if (ff->strip_level == 2) {
        ff->status = 2;
        return;
      }
      ff->mode = 1;
    }
  } else if (c == 4) {
    if (ff->strip_level == 2) {
      ff->status = 2;
      return;
    }
    ff->mode = 1;
  }

  // Grey pixels under a profile that shows them otherwise than an untagged file: the profile
  // stays with a layout that carries it (a grey profile with one component, an RGB one with
  // three), or "-srgb" converts it. Any other profile of grey pixels goes with their colour
  // components; under "-strip" every one goes that is not converted.
  const bool profile_stays = ff->has_icc && !profile.shows_as_srgb && (ff->strip_level != 2 || ff->to_srgb) &&
                             ((c == 1 && profile.space == profile_space::grey) ||
                              (c == 3 && profile.space == profile_space::rgb));
  bool settle_icc = true;
  if (c == 4) {
    ff->is_grey = 0;
  } else if (c == 1) {
    ff->to_grey = 0;
    if (!profile_stays) {
      ff->to_srgb = ff->has_icc = ff->keep_icc = 0;
      settle_icc = false;
    }
  } else if (ff->is_grey) {
    if (profile_stays) {
      ff->profile_needs_colour = ff->to_srgb ? 0 : 1;  // converted, the greys may become one component
    } else {
      ff->to_srgb = ff->has_icc = ff->keep_icc = 0;
      settle_icc = false;
    }
  }
  if (settle_icc && (ff->to_grey || !ff->has_icc)) ff->keep_icc = 0;
  // An Exif segment is kept at strip level 1 only while it carries a turn the pixels lack.
  if (ff->orientation == 1) ff->keep_exif = 0;
  if (ff->jpeg_effort == 255) ff->jpeg_effort = ff->mode == 1 ? 1 : 0;
}

void apply_jpeg_effort(j_compress_ptr cinfo, const file_flags* ff) {
  int effort = ff->jpeg_effort;
  if (effort > 4) effort = 1;
  if (effort == 0) compat_set_fastest_profile(cinfo);
  cinfo->optimize_coding = effort >= 1 ? TRUE : FALSE;
  if (effort <= 1) {
    cinfo->num_scans = 0;
    cinfo->scan_info = nullptr;
    compat_fix_sequential_layout(cinfo);
  } else if (effort == 2) {
    compat_disable_scan_optimization(cinfo);
    compat_simple_progression(cinfo);
  } else {
    compat_set_max_compression_profile(cinfo);
  }
  // Only the segments the transcoder copies go into the result.
  cinfo->write_JFIF_header = FALSE;
  cinfo->write_Adobe_marker = FALSE;
}

uint8_t clamped_jpeg_quality(uint8_t quality, bool photo_like) {
  if (quality > 98) return 99;
  const uint8_t floor = photo_like ? 70 : 80;
  return quality < floor ? floor : quality;
}

void clamp_jpeg_quality(file_flags* ff) { ff->quality = clamped_jpeg_quality(ff->quality, ff->photo_like); }

void choose_dct_scale(file_flags* ff) {
  const float w = float(ff->width), h = float(ff->height);
  const long t = ff->resize_target;
  auto above = [&](float d) { return std::lround(w / d) > t || std::lround(h / d) > t; };
  if (above(2.0f)) {
    if (above(4.0f))
      ff->dct_scale = above(8.0f) ? 8 : 4;
    else
      ff->dct_scale = 2;
  }
  const uint32_t longer = ff->width >= ff->height ? ff->width : ff->height;
  if (uint32_t(t) >= longer || t < 24 || t > 4096) {
    ff->dct_scale = 1;
    ff->resize_target = 0;
    return;
  }
  // The scaled sides are rounded down: each must still hold the picture's new size (a thin side
  // may not), which is taken from the source's size.
  uint32_t new_w = 0, new_h = 0;
  resized_size(ff->width, ff->height, uint32_t(t), &new_w, &new_h);
  while (ff->dct_scale > 1 && (ff->width / ff->dct_scale < new_w || ff->height / ff->dct_scale < new_h))
    ff->dct_scale /= 2;
}

namespace {

// The lossless road cannot shrink the picture: a file that has to take it despite "-resize=" is
// left alone and counts as done, as with "-lossless" and "-resize=".
bool resize_conflict(file_flags* ff) {
  if (ff->mode != 1 || ff->resize_target == 0) return false;
  ff->status = 1;
  ff->conflict_skipped = 1;
  return true;
}

// Whether the options ask for a change this picture needs: a resize of a picture larger than the
// target, a turn of one that is not upright, a conversion from a profile that does not show it as
// sRGB does (a CMYK one always).
bool change_needed(const file_flags* ff, const profile_judgement& profile) {
  if (ff->resize_target != 0 && ff->resize_target < std::max(ff->width, ff->height)) return true;
  if (ff->rotate && ff->orientation > 1) return true;
  if (!ff->to_srgb || !ff->has_icc) return false;
  if (ff->channels == 4) return true;
  return profile.space == (ff->channels == 1 ? profile_space::grey : profile_space::rgb) && !profile.shows_as_srgb;
}

// The lossless road in preview mode: the would-be result (whatever its size) and its view go to
// the application-data folder; the source is never written.
void preview_lossless(platform::source_file& file, file_flags* ff) {
  std::string result;
  transcode_jpeg(file, ff, &result);
  if (ff->status == 0) write_jpeg_preview_result(result, file.identity, ff);
}

// The re-encode is written through the lossless transcode at the same effort, as any JPEG is
// (its Huffman tables, all in one segment, and the segments the lossless road keeps), and kept
// when smaller; a second run's lossless candidate then finds nothing smaller. When the pass gives
// up, the re-encode stands.
void shrink_reencoded(std::string* bytes, file_flags* ff) {
  std::string smaller;
  bool turned = false;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes->data());
  if (transcode_jpeg_in_memory(data, bytes->size(), ff, &smaller, &turned) == 0 && smaller.size() < bytes->size())
    bytes->swap(smaller);
  ff->new_size = clamp32(bytes->size());
}

// The encoder's own file from its held blocks, as the re-encode would have written it.
void write_held(reencode_result* r, file_flags* lossy) {
  if (!r->held->WriteFile(&r->bytes)) {
    r->bytes.clear();
    lossy->status = 1;
  } else {
    lossy->new_size = clamp32(r->bytes.size());
  }
  r->held.reset();
}

// A re-encode in three components whose pixels all decode grey (the encoder's loss, a resize or a
// conversion took the last colour away) is written as its luma, as the lossless road writes grey
// content, so that a second run finds nothing to change; unless the RGB profile it carries shows
// its greys otherwise than sRGB does, which takes colour components. The picture stays as it is
// seen, its orientation kept: turned, it would not be the picture its quality was chosen for.
void write_grey_as_luma(std::string* bytes, file_flags* lossy) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes->data());
  profile_judgement profile;
  if (!jpeg_decodes_grey(data, bytes->size(), lossy, &profile) ||
      (profile.space == profile_space::rgb && !profile.shows_as_srgb))
    return;
  file_flags grey = *lossy;
  grey.is_grey = 1;
  grey.profile_needs_colour = 0;
  grey.keep_icc = 0;
  grey.orientation = 1;  // no turn
  std::string luma;
  bool turned = false;
  if (transcode_jpeg_in_memory(data, bytes->size(), &grey, &luma, &turned) != 0 || !grey.to_grey) return;
  bytes->swap(luma);
  lossy->new_size = clamp32(bytes->size());
}

// The re-encode candidate of the default road, with its lossless pass. The encoder's blocks go
// straight to the transcode's writer: the same bytes as writing the encoder's file and
// transcoding that, without coding and decoding it in between. The encoder's file is written
// only where it stands (the transcode not smaller, or not tried as the file is not smaller than
// the source) or where that way cannot be taken.
void encode_candidate(const platform::source_file& file, file_flags* lossy, reencode_result* r,
                      uint32_t source_size) {
  reencode_jpeg(file, lossy, r, true);
  if (lossy->mode == 1 || lossy->status != 0 || r->source_no_finer || (r->srgb_needed && !r->converted)) {
    r->held.reset();
    return;
  }
  const bool forced = r->turned || r->resized || r->srgb_needed;
  if (r->held) {
    file_flags tried = *lossy;
    std::string smaller;
    bool turned = false;
    if (transcode_quantized_image(r->held.get(), &tried, &smaller, &turned) == 0) {
      const size_t file_size = r->held->file_size();
      if (!forced && file_size >= source_size) {
        write_held(r, lossy);  // no lossless pass, as for any re-encode not smaller than its source
        return;
      }
      *lossy = tried;
      if (smaller.size() < file_size) {
        r->held.reset();
        r->bytes.swap(smaller);
        lossy->new_size = clamp32(r->bytes.size());
      } else {
        write_held(r, lossy);
      }
      return;
    }
    write_held(r, lossy);
    if (lossy->status != 0) return;
  }
  if (r->bytes.size() < source_size || forced) shrink_reencoded(&r->bytes, lossy);
}

void reencode_candidate(const platform::source_file& file, file_flags* lossy, reencode_result* r,
                        uint32_t source_size) {
  encode_candidate(file, lossy, r, source_size);
  if (lossy->status == 0 && !r->bytes.empty()) write_grey_as_luma(&r->bytes, lossy);
}

// The default road. The re-encode is one candidate, unless its source is no finer than what it
// would write; the lossless transcode (as "-lossless" would make it) is another wherever it makes
// every change the options ask for: no resize, no sRGB conversion, and a turn only where the
// lossless turn is exact. The smaller is written, a tie going to the lossless one. A change the
// options ask for and the image needs (a resize, a turn, an sRGB conversion) is written even when
// not smaller than the source, or the file fails. False when the file has to take the lossless
// road instead (pixels the encoder cannot take).
bool default_road(platform::source_file& file, file_flags* ff, bool effort_given, bool trailing) {
  // Each candidate's road runs on flags of its own; the one written hands them on. All of them
  // draw on the file's one holding of the memory budget.
  const uint32_t source_size = ff->original_size;
  file_flags lossy = *ff;
  // Without an effort given the lossless candidate is entropy-coded at effort 1; so is the
  // re-encode, which is written through that same transcode.
  if (!effort_given) lossy.jpeg_effort = 1;
  reencode_result r;
  reencode_candidate(file, &lossy, &r, source_size);
  if (lossy.mode == 1 || lossy.status != 0) {
    *ff = lossy;
    return lossy.mode != 1;
  }
  if (r.srgb_needed && !r.converted) {
    *ff = lossy;
    ff->status = 1;
    return true;
  }
  const bool forced = r.turned || r.resized || r.srgb_needed;
  // A source the re-encode would only make coarser is left to the lossless transcode: so the
  // road is a fixed point of its own results.
  std::string* chosen = r.source_no_finer ? nullptr : &r.bytes;
  const size_t reencoded_size = r.bytes.size();
  bool reencode_dropped = false;

  const file_flags* chosen_flags = &lossy;
  file_flags lossless = *ff;
  std::string exact, stripped;
  std::vector<unsigned char> source;
  if (!trailing && !r.resized && !r.converted && ff->channels != 4 && platform::read_source(file, source)) {
    if (!effort_given) lossless.jpeg_effort = 1;  // as "-lossless" without an effort
    bool turned = false;
    uint64_t need = 0;
    // The re-encode's bytes are held meanwhile: they count with the transcode's need.
    int rc = transcode_jpeg_in_memory(source.data(), source.size(), &lossless, &exact, &turned, reencoded_size, &need);
    if (rc == transcode_would_wait) {
      // Nothing is held while waiting: the source is read again afterwards, while it is the file
      // first looked at, and the re-encode is made again should it be the one written.
      const size_t source_bytes = source.size();
      std::vector<unsigned char>().swap(source);
      std::string().swap(r.bytes);
      reencode_dropped = chosen != nullptr;
      rc = 1;
      if (budget::reserve(&lossless, need - reencoded_size) &&
          platform::source_unchanged(file) && platform::read_source(file, source) && source.size() == source_bytes)
        rc = transcode_jpeg_in_memory(source.data(), source.size(), &lossless, &exact, &turned);
    }
    // A turn asked for stays set only when the transcode made it exactly.
    if (rc == 0 && (!ff->rotate || lossless.rotate) && (!chosen || exact.size() <= reencoded_size)) {
      if (turned) {
        lossless.orientation = 1;
        lossless.keep_exif = 0;
      }
      chosen = &exact;
      chosen_flags = &lossless;
    }
    // The source without what the strip level drops, where no turn is asked for, and only when
    // smaller than the others (the re-encode's bytes may be dropped meanwhile: its size stands).
    const size_t chosen_size = chosen == &r.bytes ? reencoded_size : chosen ? chosen->size() : 0;
    if (!ff->rotate && strip_jpeg_source(source.data(), source.size(), ff, &stripped) &&
        (!chosen || stripped.size() < chosen_size)) {
      chosen = &stripped;
      chosen_flags = ff;
    }
    std::vector<unsigned char>().swap(source);
  }
  if (reencode_dropped && chosen == &r.bytes) {
    // The re-encode is written after all: made again, as it was made before.
    std::string().swap(exact);
    lossy = *ff;
    if (!effort_given) lossy.jpeg_effort = 1;
    reencode_candidate(file, &lossy, &r, source_size);
    if (lossy.status == 0 && (lossy.mode == 1 || r.source_no_finer || r.bytes.size() != reencoded_size)) lossy.status = 1;
    if (lossy.status != 0) {
      *ff = lossy;
      return true;
    }
  }
  if (!chosen) {
    // No candidate: the source stands, and a preview shows it as it is.
    if (ff->preview) {
      if (!platform::read_source(file, source)) {
        ff->status = 1;
        return true;
      }
      write_jpeg_preview_result(std::string(source.begin(), source.end()), file.identity, ff);
    }
    return true;
  }
  if (chosen_flags != ff) *ff = *chosen_flags;
  ff->original_size = source_size;
  ff->new_size = clamp32(chosen->size());
  if (ff->preview) {
    write_jpeg_preview_result(*chosen, file.identity, ff);
  } else if (chosen->size() < ff->original_size || forced) {
    if (platform::replace_source(&file, reinterpret_cast<const unsigned char*>(chosen->data()), chosen->size()) != 0)
      ff->status = 1;
  }
  return true;
}

}  // namespace

void optimize_jpeg(platform::source_file& file, file_flags* ff) {
  profile_judgement profile;
  inspect_jpeg(file, ff, &profile);
  if (ff->preview_impossible) return;
  if (ff->preview_check) return;
  const bool effort_given = ff->jpeg_effort != 255;
  normalize_jpeg_flags(ff, profile);
  if (ff->status != 0) return;
  if (ff->preview_original) {
    // A source that gives no view does not fail the file; a view that cannot be stored does.
    ff->status = write_jpeg_preview(file, ff) ? 0 : 1;
    return;
  }
  // A source that is itself one of the preview's files would be written over: no preview.
  if (ff->preview && jpeg_preview_names_source(file.identity, ff)) {
    ff->status = 1;
    return;
  }
  if (resize_conflict(ff)) return;
  bool trailing = false;
  {
    std::vector<unsigned char> data;
    if (!platform::read_source(file, data)) {
      ff->status = 1;
      return;
    }
    // Damage the library does not report: a component that no scan codes.
    if (!jpeg_scans_cover_components(data.data(), data.size())) {
      ff->status = 1;
      return;
    }
    trailing = keep_trailing_data(data.data(), data.size(), ff);
  }
  // Both roads rewrite the source, except in preview mode; the lossless preview shows what the
  // lossless road would do, so it leaves such a file alone as well. A change the options ask for
  // and the picture needs cannot be made then: the file fails rather than pass for done.
  if ((ff->mode == 1 || !ff->preview) && trailing) {
    if (!ff->preview && change_needed(ff, profile)) ff->status = 1;
    return;
  }
  if (ff->mode != 1) {
    if (default_road(file, ff, effort_given, trailing)) return;
    // Pixels that cannot reach the encoder as RGB (four components without a usable profile):
    // the lossless road, as for four-component files without "-srgb".
    if (ff->channels == 4 && ff->strip_level == 2) {
      ff->status = 2;
      return;
    }
    if (resize_conflict(ff)) return;
    if (ff->preview && trailing) return;
    if (!effort_given) ff->jpeg_effort = 1;
  }
  if (ff->preview)
    preview_lossless(file, ff);
  else
    transcode_jpeg(file, ff);
}

bool keep_trailing_data(const unsigned char* data, size_t size, const file_flags* ff) {
  return ff->strip_level != 2 && has_trailing_data(data, size);
}
