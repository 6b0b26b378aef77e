#include "core/jpg/jpeg_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

uint16_t rd16(const exif_view& v, size_t p) {
  const unsigned char* t = v.tiff + p;
  return v.big_endian ? uint16_t(t[0] << 8 | t[1]) : uint16_t(t[1] << 8 | t[0]);
}

uint32_t rd32(const exif_view& v, size_t p) {
  const unsigned char* t = v.tiff + p;
  return v.big_endian ? uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]
                      : uint32_t(t[3]) << 24 | uint32_t(t[2]) << 16 | uint32_t(t[1]) << 8 | t[0];
}

void wr16(const exif_view& v, size_t p, uint16_t x) {
  unsigned char* t = v.tiff + p;
  if (v.big_endian) {
    t[0] = uint8_t(x >> 8);
    t[1] = uint8_t(x);
  } else {
    t[0] = uint8_t(x);
    t[1] = uint8_t(x >> 8);
  }
}

void wr32(const exif_view& v, size_t p, uint32_t x) {
  unsigned char* t = v.tiff + p;
  for (int i = 0; i < 4; ++i) t[v.big_endian ? 3 - i : i] = uint8_t(x >> (8 * i));
}

// A 32-bit offset whose two high-order bytes must be zero; returns false otherwise.
bool rd_offset(const exif_view& v, size_t p, size_t* out) {
  const unsigned char* t = v.tiff + p;
  if (v.big_endian) {
    if (t[0] || t[1]) return false;
    *out = size_t(t[2]) << 8 | t[3];
  } else {
    if (t[2] || t[3]) return false;
    *out = size_t(t[1]) << 8 | t[0];
  }
  return true;
}

}  // namespace

namespace {

// Nothing is printed. An unknown JFIF revision or Adobe transform code says nothing about the
// coefficients; every other warning of the decoder means data it had to skip or make up.
void trap_emit_message(j_common_ptr cinfo, int level) {
  auto* trap = reinterpret_cast<jpeg_error_trap*>(cinfo->err);
  const int code = trap->mgr.msg_code;
  if (level < 0 && code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM && code != JWRN_TOO_MUCH_DATA)
    ++trap->corrupt_warnings;
}

// The library's own printer, in case any path of it calls the output routine directly.
void trap_output_message(j_common_ptr) {}

}  // namespace

void init_jpeg_error_trap(jpeg_error_trap* trap, void (*handler)(j_common_ptr)) {
  jpeg_std_error(&trap->mgr);
  trap->mgr.error_exit = handler;
  trap->mgr.emit_message = trap_emit_message;
  trap->mgr.output_message = trap_output_message;
  trap->corrupt_warnings = 0;
}

void jpeg_trap_jump(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<jpeg_error_trap*>(cinfo->err)->jump, 1);
}

namespace {

struct colour_reader {
  jpeg_error_trap trap;
  jpeg_decompress_struct d;
};

// Here the warnings about unusual headers count too, but for an unknown JFIF revision: a copied
// JFIF segment draws it from the source alike, and it says nothing about colours.
void count_header_warnings(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code != JWRN_JFIF_MAJOR) ++reinterpret_cast<jpeg_error_trap*>(cinfo->err)->corrupt_warnings;
}

// The colour space the header reads as, and its Adobe segments (*adobe); false when the header
// cannot be read.
bool read_colour(colour_reader* r, const unsigned char* data, size_t size, J_COLOR_SPACE* space, int* adobe) {
  if (setjmp(r->trap.jump)) return false;
  jpeg_create_decompress(&r->d);
  jpeg_mem_src(&r->d, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&r->d, JPEG_APP0 + 14, 0xFFFF);
  if (jpeg_read_header(&r->d, TRUE) != JPEG_HEADER_OK) return false;
  *adobe = 0;
  for (jpeg_saved_marker_ptr m = r->d.marker_list; m; m = m->next) *adobe += is_adobe_segment(m) ? 1 : 0;
  *space = r->d.jpeg_color_space;
  return true;
}

// The same through a reader of its own; `warnings`: those the header drew.
bool read_header_colour(const unsigned char* data, size_t size, J_COLOR_SPACE* space, int* adobe, long* warnings) {
  colour_reader r;
  memset(&r, 0, sizeof r);
  init_jpeg_error_trap(&r.trap, jpeg_trap_jump);
  r.trap.mgr.emit_message = count_header_warnings;
  r.d.err = &r.trap.mgr;
  const bool ok = read_colour(&r, data, size, space, adobe);
  *warnings = r.trap.corrupt_warnings;
  jpeg_destroy_decompress(&r.d);
  return ok;
}

}  // namespace

bool jpeg_reads_as(const unsigned char* data, size_t size, J_COLOR_SPACE expected) {
  J_COLOR_SPACE space = JCS_UNKNOWN;
  int adobe = 0;
  long warnings = 0;
  return read_header_colour(data, size, &space, &adobe, &warnings) && warnings == 0 && adobe <= 1 &&
         space == expected;
}

bool jpeg_colour_space(const unsigned char* data, size_t size, J_COLOR_SPACE* space) {
  int adobe = 0;
  long warnings = 0;
  return read_header_colour(data, size, space, &adobe, &warnings);
}

void cap_jpeg_memory(j_common_ptr cinfo) {
  if (!cinfo->mem || cinfo->mem->max_memory_to_use != 0) return;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return;
  const uint64_t half = uint64_t(pages) * uint64_t(page) / 2;
  cinfo->mem->max_memory_to_use = long(std::min<uint64_t>(half, uint64_t(4) << 30));
}

namespace {

void mem_init(j_compress_ptr cinfo) {
  auto* out = reinterpret_cast<jpeg_memory_out*>(cinfo->dest);
  if (!out->buffer) {
    const size_t first = 65536;
    out->buffer = static_cast<unsigned char*>(malloc(first));
    if (!out->buffer) {
      cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
      cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    out->capacity = first;
  }
  out->size = 0;
  out->pub.next_output_byte = out->buffer;
  out->pub.free_in_buffer = out->capacity;
}

boolean mem_empty(j_compress_ptr cinfo) {
  auto* out = reinterpret_cast<jpeg_memory_out*>(cinfo->dest);
  const size_t old = out->capacity;
  auto* grown = static_cast<unsigned char*>(realloc(out->buffer, old * 2));
  if (!grown) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  out->buffer = grown;
  out->capacity = old * 2;
  out->pub.next_output_byte = grown + old;
  out->pub.free_in_buffer = old;
  return TRUE;
}

void mem_term(j_compress_ptr cinfo) {
  auto* out = reinterpret_cast<jpeg_memory_out*>(cinfo->dest);
  out->size = out->capacity - out->pub.free_in_buffer;
}

}  // namespace

void attach_memory_out(j_compress_ptr cinfo, jpeg_memory_out* out) {
  out->pub.init_destination = mem_init;
  out->pub.empty_output_buffer = mem_empty;
  out->pub.term_destination = mem_term;
  cinfo->dest = &out->pub;
}

namespace {

void checked_init(j_decompress_ptr) {}

boolean checked_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<jpeg_checked_source*>(cinfo->src);
  const unsigned char* next = src->buffer;
  size_t n;
  if (src->file) {
    n = fread(src->buffer, 1, sizeof src->buffer, src->file);
  } else {
    n = std::min(sizeof src->buffer, src->size - src->offset);
    next = src->data + src->offset;
    src->offset += n;
  }
  if (n == 0) {
    // The file ends early: the library's own sources insert an end marker and warn.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    next = src->buffer;
    n = 2;
  }
  src->pub.next_input_byte = next;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void checked_skip(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* pub = cinfo->src;
  if (count <= 0) return;
  while (size_t(count) > pub->bytes_in_buffer) {
    count -= long(pub->bytes_in_buffer);
    checked_fill(cinfo);
  }
  pub->next_input_byte += count;
  pub->bytes_in_buffer -= size_t(count);
}

void checked_term(j_decompress_ptr) {}

void attach_checked(j_decompress_ptr cinfo, jpeg_checked_source* src) {
  src->pub.init_source = checked_init;
  src->pub.fill_input_buffer = checked_fill;
  src->pub.skip_input_data = checked_skip;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = checked_term;
  src->pub.next_input_byte = nullptr;
  src->pub.bytes_in_buffer = 0;
  src->offset = 0;
  cinfo->src = &src->pub;
}

}  // namespace

void attach_checked_source(j_decompress_ptr cinfo, jpeg_checked_source* src, const unsigned char* data,
                           size_t size) {
  src->data = data;
  src->size = size;
  src->file = nullptr;
  attach_checked(cinfo, src);
}

void attach_checked_source(j_decompress_ptr cinfo, jpeg_checked_source* src, FILE* file) {
  src->data = nullptr;
  src->size = 0;
  src->file = file;
  attach_checked(cinfo, src);
}

bool is_exif_segment(const unsigned char* data, size_t length) {
  return length >= 6 && memcmp(data, "Exif\0\0", 6) == 0;
}

bool open_exif(unsigned char* data, size_t length, exif_view* v) {
  if (!is_exif_segment(data, length)) return false;
  v->tiff = data + 6;
  v->length = length - 6;
  if (v->length < 12) return false;
  const unsigned char* t = v->tiff;
  if (t[0] == 'I' && t[1] == 'I' && t[2] == 0x2A && t[3] == 0)
    v->big_endian = false;
  else if (t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 0x2A)
    v->big_endian = true;
  else
    return false;
  if (!rd_offset(*v, 4, &v->ifd0)) return false;
  return v->ifd0 <= v->length - 2;
}

size_t find_exif_entry(const exif_view& v, size_t dir, uint16_t tag) {
  if (dir > v.length - 2) return 0;
  unsigned n = rd16(v, dir);
  size_t p = dir + 2;
  while (n > 0 && p <= v.length - 12) {
    if (rd16(v, p) == tag) return p;
    p += 12;
    --n;
  }
  return 0;
}

namespace {

// The IFD0 Orientation entry and its value (1..8), or 0. Viewers read it only as one SHORT: an
// entry of another type or count shows nothing, whatever its value field happens to hold.
size_t orientation_entry(const exif_view& v, int* value) {
  const size_t p = find_exif_entry(v, v.ifd0, 0x0112);
  if (!p || rd16(v, p + 2) != 3 || rd32(v, p + 4) != 1) return 0;
  // The whole 16-bit value: one whose high byte is set is no orientation to a viewer.
  *value = rd16(v, p + 8);
  return *value >= 1 && *value <= 8 ? p : 0;
}

}  // namespace

int exif_orientation(const unsigned char* data, size_t length) {
  exif_view v;
  int value = 0;
  if (!open_exif(const_cast<unsigned char*>(data), length, &v) || !orientation_entry(v, &value)) return 0;
  return value;
}

bool exif_reset_orientation(unsigned char* data, size_t length) {
  exif_view v;
  int value = 0;
  if (!open_exif(data, length, &v)) return false;
  const size_t p = orientation_entry(v, &value);
  if (!p) return false;
  wr16(v, p + 8, 1);
  return true;
}

size_t orientation_only_exif(int orientation, unsigned char out[orientation_exif_size]) {
  static const unsigned char kSegment[orientation_exif_size] = {
      'E', 'x', 'i', 'f', 0, 0,                          // identifier
      'M', 'M', 0, 42, 0, 0, 0, 8,                       // big-endian TIFF header, IFD0 at 8
      0, 1,                                              // one entry
      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0,          // Orientation, SHORT, count 1
      0, 0, 0, 0};                                       // no next directory
  memcpy(out, kSegment, orientation_exif_size);
  out[25] = uint8_t(orientation);
  return orientation_exif_size;
}

jpeg_saved_marker_ptr find_exif_segment(jpeg_saved_marker_ptr list) {
  for (jpeg_saved_marker_ptr m = list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && is_exif_segment(m->data, m->data_length)) return m;
  return nullptr;
}

namespace {

// Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

}  // namespace

size_t jpeg_image_end(const unsigned char* d, size_t n) {
  return walk_jpeg_image(d, n, [](unsigned char, const unsigned char*, size_t) {});
}

bool jpeg_scans_cover_components(const unsigned char* d, size_t n) {
  bool have_frame = false;
  unsigned char ids[256];
  bool coded[256] = {};
  size_t count = 0;
  const size_t end = walk_jpeg_image(d, n, [&](unsigned char m, const unsigned char* s, size_t len) {
    if (is_frame_marker(m) && !have_frame && len >= 6) {
      have_frame = true;
      const size_t nf = s[5];
      for (size_t i = 0; i < nf && 6 + 3 * i < len; ++i) ids[count++] = s[6 + 3 * i];
    } else if (m == 0xDA && len >= 1) {
      const size_t ns = s[0];
      for (size_t i = 0; i < ns && 1 + 2 * i < len; ++i) coded[s[1 + 2 * i]] = true;
    }
  });
  // A file without an end or a frame is the library's to judge.
  if (end == 0 || !have_frame) return true;
  for (size_t i = 0; i < count; ++i)
    if (!coded[ids[i]]) return false;
  return true;
}

bool has_trailing_data(const unsigned char* data, size_t size) {
  const size_t end = jpeg_image_end(data, size);
  if (end == 0) return false;
  for (size_t i = end; i < size; ++i)
    if (data[i] != 0x00 && data[i] != 0xFF) return true;
  return false;
}

void exif_set_pixel_size(unsigned char* data, size_t length, uint32_t width, uint32_t height) {
  if (length < 18) return;
  exif_view v;
  if (!open_exif(data, length, &v)) return;
  const size_t ptr = find_exif_entry(v, v.ifd0, 0x8769);
  if (!ptr) return;
  size_t dir;
  if (!rd_offset(v, ptr + 8, &dir) || dir > v.length - 2) return;
  unsigned n = rd16(v, dir);
  if (n < 2) return;
  for (size_t p = dir + 2; n > 0 && p <= v.length - 12; p += 12, --n) {
    const uint16_t tag = rd16(v, p);
    if (tag != 0xA002 && tag != 0xA003) continue;
    wr16(v, p + 2, 4);
    wr32(v, p + 4, 1);
    // Only the low 16 bits are kept, as the dimensions of a JPEG never exceed them.
    wr32(v, p + 8, (tag == 0xA002 ? width : height) & 0xFFFF);
  }
}

namespace {

// One step of the walk over a file: the segment or entropy-coded run at `p`. Returns its end,
// or 0 when the file cannot be walked.
size_t next_part(const unsigned char* d, size_t n, size_t p, unsigned char* marker) {
  if (p + 2 > n || d[p] != 0xFF) return 0;
  *marker = d[p + 1];
  if (*marker == 0xD8 || *marker == 0xD9 || (*marker >= 0xD0 && *marker <= 0xD7)) return p + 2;
  if (p + 4 > n) return 0;
  const size_t end = p + 2 + (size_t(d[p + 2]) << 8 | d[p + 3]);
  if (end < p + 4 || end > n) return 0;
  if (*marker != 0xDA) return end;
  // Entropy-coded data runs to the next marker that is not a restart or a stuffed 0; only an 0xFF
  // byte can start one.
  for (size_t q = end; q + 1 < n; ++q) {
    const void* found = memchr(d + q, 0xFF, n - 1 - q);
    if (!found) break;
    q = size_t(static_cast<const unsigned char*>(found) - d);
    const unsigned char c = d[q + 1];
    if (c != 0 && c != 0xFF && (c < 0xD0 || c > 0xD7)) return q;
  }
  return n;
}

}  // namespace

size_t merge_table_segments(unsigned char* d, size_t n) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return n;
  for (size_t p = 2; p < n;) {  // a dry walk first: the rewrite below must not stop halfway
    unsigned char m = 0;
    const size_t e = next_part(d, n, p, &m);
    if (!e) return n;
    if (m == 0xD9) break;
    p = e;
  }
  size_t w = 2, open = 0;  // `open`: start of the last written DQT/DHT segment, 0 = none
  for (size_t p = 2; p < n;) {
    unsigned char m = 0;
    const size_t e = next_part(d, n, p, &m);
    const bool table = m == 0xDB || m == 0xC4;
    if (table && open && d[open + 1] == m) {
      const size_t body = e - p - 4;
      const size_t len = (size_t(d[open + 2]) << 8 | d[open + 3]) + body;
      if (len <= 0xFFFF) {
        memmove(d + w, d + p + 4, body);
        w += body;
        d[open + 2] = uint8_t(len >> 8);
        d[open + 3] = uint8_t(len);
        p = e;
        continue;
      }
    }
    memmove(d + w, d + p, e - p);
    open = table ? w : 0;
    w += e - p;
    p = e;
    if (m == 0xD9) break;
  }
  return w;
}
