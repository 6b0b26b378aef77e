// Pieces every JPEG driver shares: the error trap, a growable memory destination, Exif helpers.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

// The library finds this through cinfo->err, so the error manager must come first.
struct jpeg_error_trap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  long corrupt_warnings;  // warnings about damaged data (not those about unusual headers)
};

// Fills the trap with the library's defaults, then points error_exit at `handler`
// (jpeg_std_error resets error_exit, so the order matters). Every message of the library, trace,
// warning or error, is swallowed: tarno prints nothing. Warnings about damaged data are counted.
void init_jpeg_error_trap(jpeg_error_trap* trap, void (*handler)(j_common_ptr));
[[noreturn]] void jpeg_trap_jump(j_common_ptr cinfo);

// Unless JPEGMEM set a limit, lets the library's memory manager refuse (with an error) an image
// whose coefficients would need more than half the physical memory or 4 GiB (some 700 million
// pixels): a few hundred bytes can declare an image of gigabytes.
void cap_jpeg_memory(j_common_ptr cinfo);

// A source that hands the library at most 256 bytes at a time, from memory or from a file. With
// more at hand the library decodes Huffman data through a fast path that takes a bad code for a
// zero without a word; with less it checks every code, so no damaged scan goes unreported.
struct jpeg_checked_source {
  jpeg_source_mgr pub;
  const unsigned char* data;  // the whole file in memory, or null
  size_t size;
  size_t offset;
  FILE* file;  // else the file, read through `buffer`
  unsigned char buffer[256];
};
void attach_checked_source(j_decompress_ptr cinfo, jpeg_checked_source* src, const unsigned char* data,
                           size_t size);
void attach_checked_source(j_decompress_ptr cinfo, jpeg_checked_source* src, FILE* file);

// Compressed output into one malloc block that grows by doubling. The block outlives a
// finished compression and may be reused for the next one; the owner frees `buffer`.
struct jpeg_memory_out {
  jpeg_destination_mgr pub;
  unsigned char* buffer;
  size_t capacity;
  size_t size;  // bytes written by the last finished compression
};
void attach_memory_out(j_compress_ptr cinfo, jpeg_memory_out* out);

// Joins runs of adjacent DQT segments, and of adjacent DHT segments, into one segment each (the
// library writes one table per segment; every joined segment saves 4 bytes). Works in place on
// a finished file and returns its new size; a file it cannot walk is left as it is.
size_t merge_table_segments(unsigned char* data, size_t size);

// An APP1 segment's TIFF structure, when it is an Exif segment with a readable header.
struct exif_view {
  unsigned char* tiff;  // data after the 6-byte "Exif\0\0" identifier
  size_t length;
  bool big_endian;
  size_t ifd0;  // offset of IFD0 within tiff
};
bool open_exif(unsigned char* data, size_t length, exif_view* out);
bool is_exif_segment(const unsigned char* data, size_t length);
// Offset (within tiff) of the first entry with `tag` in the directory at `dir`, or 0 if absent.
size_t find_exif_entry(const exif_view& v, size_t dir, uint16_t tag);
// The IFD0 Orientation (1..8) of an APP1 segment's data, or 0 when it has none or is malformed
// (an entry that is not one SHORT counts as none).
int exif_orientation(const unsigned char* data, size_t length);
// Rewrites a present, valid Orientation entry's value as 1. False when nothing was changed.
bool exif_reset_orientation(unsigned char* data, size_t length);
// Rewrites PixelXDimension / PixelYDimension of the Exif directory as LONG values.
void exif_set_pixel_size(unsigned char* data, size_t length, uint32_t width, uint32_t height);

// The smallest Exif segment data that still says how to show the picture: the identifier and
// a TIFF structure whose IFD0 holds the Orientation alone. Fills `out`, returns its length.
constexpr size_t orientation_exif_size = 32;
size_t orientation_only_exif(int orientation, unsigned char out[orientation_exif_size]);

// The first APP1 segment of a saved-marker list that is an Exif segment, wherever it stands
// among the APP1 segments (editors often write XMP first), or null.
jpeg_saved_marker_ptr find_exif_segment(jpeg_saved_marker_ptr list);

// Walks the primary image's segments and entropy-coded data the way the library reads them,
// handing each segment with a length field to `segment(marker, payload, payload_length)` (the
// segment's marker starts 4 bytes before its payload). Returns the offset just past the
// end-of-image marker, or 0 when there is none.
template <typename Segment>
size_t walk_jpeg_image(const unsigned char* d, size_t n, Segment&& segment) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  size_t p = 2;
  for (;;) {
    // Like the library, skip bytes that are no marker (it warns about them) and fill bytes.
    while (p < n && d[p] != 0xFF) ++p;
    while (p + 1 < n && d[p + 1] == 0xFF) ++p;
    if (p + 1 >= n) return 0;
    const unsigned char m = d[p + 1];
    p += 2;
    if (m == 0xD9) return p;
    if (m == 0xD8) return 0;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length field
    if (n - p < 2) return 0;
    const size_t len = size_t(d[p]) << 8 | d[p + 1];
    if (len < 2 || len > n - p) return 0;
    segment(m, d + p + 2, len - 2);
    p += len;
    if (m != 0xDA) continue;
    // Entropy-coded data runs to the first marker that is neither a restart marker nor a
    // stuffed zero.
    while (p + 1 < n) {
      const void* ff = memchr(d + p, 0xFF, n - p - 1);
      if (!ff) {
        p = n;
        break;
      }
      p = size_t(static_cast<const unsigned char*>(ff) - d);
      const unsigned char b = d[p + 1];
      if (b == 0x00 || (b >= 0xD0 && b <= 0xD7))
        p += 2;
      else if (b == 0xFF)
        ++p;
      else
        break;
    }
  }
}

// Offset just past the end-of-image marker of the file's primary image, found by walking its
// segments and entropy-coded data the way the library reads them; 0 when there is none (a
// truncated or unreadable file).
size_t jpeg_image_end(const unsigned char* data, size_t size);
// Whether every component of the frame is coded in at least one scan before the end of the
// image. A file whose later scans were lost but whose end marker stayed reads without a word
// from the library, which makes up the missing components as flat grey.
bool jpeg_scans_cover_components(const unsigned char* data, size_t size);
// Whether bytes after the primary image hold data (a motion photo's video, a gain map, a second
// image). A tail of 0x00 and 0xFF bytes alone is padding, not data.
bool has_trailing_data(const unsigned char* data, size_t size);

// The segments from which decoders take a colour file's colour space.
inline bool is_jfif_segment(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 && m->data_length >= 14 && memcmp(m->data, "JFIF", 5) == 0;
}
inline bool is_adobe_segment(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 14 && m->data_length >= 12 && memcmp(m->data, "Adobe", 5) == 0;
}

// Whether libjpeg reads a finished file as `expected`, without a warning (an unknown JFIF revision
// aside), and the file holds at most one Adobe segment: the last look at a result before it is
// written.
bool jpeg_reads_as(const unsigned char* data, size_t size, J_COLOR_SPACE expected);
// The colour space libjpeg reads a file's header as; false when it cannot read the header.
bool jpeg_colour_space(const unsigned char* data, size_t size, J_COLOR_SPACE* space);

// Whether the lossless transcode can keep a three-component file's luma alone without touching a
// pixel: YCbCr, its luma at full resolution (no chroma sampled more densely).
inline bool luma_stands_alone(j_decompress_ptr d) {
  if (d->num_components != 3 || d->jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = d->comp_info;
  return c[0].h_samp_factor >= c[1].h_samp_factor && c[0].h_samp_factor >= c[2].h_samp_factor &&
         c[0].v_samp_factor >= c[1].v_samp_factor && c[0].v_samp_factor >= c[2].v_samp_factor;
}

inline bool is_icc_segment(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 2 && m->data_length >= 13 && m->data[0] == 'I' &&
         m->data[1] == 'C' && m->data[2] == 'C';
}

