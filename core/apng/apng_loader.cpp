#include "core/apng/apng_loader.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/apng/frame_strip.h"
#include "core/quiet/quiet.h"
#include "libs/data/png/mirnpng.h"

namespace {

constexpr uint32_t max_chunk_length = 8000000;
constexpr unsigned char png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char iend_chunk[12] = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t get16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }

bool is_type(const unsigned char* type, const char* name) { return memcmp(type, name, 4) == 0; }

bool letters_only(const unsigned char* type) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// One whole chunk as stored in the file: length, type, data, CRC.
struct RawChunk {
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;  // data length + 12
  uint32_t length() const { return get32(bytes.get()); }
  unsigned char* type() const { return bytes.get() + 4; }
  unsigned char* data() const { return bytes.get() + 8; }
};

// The chunk's CRC over type and data, as written behind them.
uint32_t chunk_crc(const unsigned char* type, uint32_t length) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), type, length + 4));
}
void store_crc(RawChunk& c) {
  png_save_uint_32(c.data() + c.length(), chunk_crc(c.type(), c.length()));
}

// Where the progressive reader puts a frame's rows, and whether the frame arrived whole.
struct frame_sink {
  unsigned char** rows = nullptr;  // the decode buffer's rows (canvas height)
  uint32_t width = 0;              // the frame's size, as its IHDR says
  uint32_t height = 0;
  int final_pass = 0;
  int info_seen = 0;
  int complete = 0;  // the last row of the last pass has been delivered
};

void apng_info_callback(png_structp png, png_infop info) {
  frame_sink* sink = static_cast<frame_sink*>(png_get_progressive_ptr(png));
  if (png_get_image_width(png, info) != sink->width || png_get_image_height(png, info) != sink->height)
    png_error(png, "frame size");
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Every row lands in a canvas-wide row of 4 bytes a pixel: anything else is refused.
  if (png_get_rowbytes(png, info) != size_t(sink->width) * 4) png_error(png, "row size");
  sink->final_pass = passes > 1 ? 6 : 0;
  sink->info_seen = 1;
}

void apng_row_callback(png_structp png, png_bytep new_row, png_uint_32 row_number, int pass) {
  frame_sink* sink = static_cast<frame_sink*>(png_get_progressive_ptr(png));
  if (!sink->info_seen || row_number >= sink->height) png_error(png, "row");
  png_progressive_combine_row(png, sink->rows[row_number], new_row);
  sink->complete = pass == sink->final_pass && row_number == sink->height - 1;
}

// The three functions that drive the library each recover from its errors on their own.
// 0 on success, 1 when the structures cannot be made or the library refused the stream.
int start_frame_decoder(png_structp* png_out, png_infop* info_out, frame_sink* sink, const RawChunk& ihdr,
                        const RawChunk* kept, size_t kept_count) {
  png_structp png;
  png_infop info;
  if (!quiet::png_reader_with_info(&png, &info)) return 1;
  *png_out = png;  // the caller destroys them from here on
  *info_out = info;
  if (setjmp(png_jmpbuf(png))) return 1;
  // CRCs were checked while reading the file; the rewritten chunks carry fresh ones anyway.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_progressive_read_fn(png, sink, apng_info_callback, apng_row_callback, nullptr);
  unsigned char signature[8];
  memcpy(signature, png_signature, sizeof signature);
  png_process_data(png, info, signature, sizeof signature);
  png_process_data(png, info, ihdr.bytes.get(), ihdr.size);
  for (size_t i = 0; i < kept_count; ++i) png_process_data(png, info, kept[i].bytes.get(), kept[i].size);
  return 0;
}

int feed_frame_decoder(png_structp png, png_infop info, unsigned char* bytes, size_t count) {
  if (!png || !info) return 1;
  if (setjmp(png_jmpbuf(png))) return 1;
  png_process_data(png, info, bytes, count);
  return 0;
}

// Feeds IEND and destroys both structures.
int finish_frame_decoder(png_structp* png, png_infop* info) {
  if (!*png || !*info) return 1;
  unsigned char iend[12];
  memcpy(iend, iend_chunk, sizeof iend);
  const int result = feed_frame_decoder(*png, *info, iend, sizeof iend);
  png_destroy_read_struct(png, info, nullptr);
  *png = nullptr;
  *info = nullptr;
  return result;
}

struct frame_control {
  uint32_t width, height, x_offset, y_offset, delay_num, delay_den;
  uint8_t dispose_op, blend_op;
};

class apng_loader {
 public:
  ~apng_loader() {
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
  }
  int32_t run(FILE* file, std::vector<FrameImage>& frames, uint32_t* play_count, uint8_t* bit_depth,
              apng_source_chunks* chunks);

 private:
  // Reads the next whole chunk; false at a short read or an oversized chunk.
  bool read_chunk(RawChunk& c);
  bool take_fctl(const RawChunk& c);
  // Keeps a copy of a chunk the optimiser may carry over.
  void note_carried(const RawChunk& c);
  // Adds a chunk to the source as every strip level keeps it.
  void keep_image_chunk(const RawChunk& c);
  bool complete_frame();
  bool start_reader(bool with_kept);

  FILE* file_ = nullptr;  // the caller's
  uint32_t canvas_width_ = 0, canvas_height_ = 0;
  RawChunk ihdr_;
  std::vector<RawChunk> kept_;
  FrameImage decode_;  // a frame's rectangle lands in its top-left corner
  FrameImage canvas_;
  frame_sink sink_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  frame_control control_{};
  std::vector<FrameImage> out_;
  apng_source_chunks carried_;
  bool carry_ = false;    // the caller wants carried_
  size_t trns_at_ = 0;    // the tRNS taken, in carried_.image
  size_t trns_size_ = 0;
  mirnpng_chunk_rules rules_{};  // what a reader takes of the chunks carried over

  bool actl_seen_ = false;
  bool image_data_seen_ = false;  // the first IDAT has been fed
  bool image_data_ended_ = false;  // a chunk other than IDAT followed the IDATs
  bool default_hidden_ = false;
  bool default_fctl_seen_ = false;
  bool plte_seen_ = false;
  bool frame_open_ = false;       // a frame's fcTL (or the default image) awaits its data
  bool frame_has_data_ = false;
  bool in_fdat_frames_ = false;   // the frame in progress takes fdAT, not IDAT
  uint32_t num_frames_ = 0;
  uint32_t fctl_count_ = 0;
  uint32_t next_sequence_ = 0;
};

bool apng_loader::read_chunk(RawChunk& c) {
  unsigned char length_bytes[4];
  if (fread(length_bytes, 1, 4, file_) != 4) return false;
  const uint32_t length = get32(length_bytes);
  if (length > max_chunk_length) return false;
  c.size = size_t(length) + 12;
  c.bytes.reset(new (std::nothrow) unsigned char[c.size]);
  if (!c.bytes) return false;
  memcpy(c.bytes.get(), length_bytes, 4);
  if (fread(c.bytes.get() + 4, 1, size_t(length) + 8, file_) != size_t(length) + 8) return false;
  return get32(c.data() + length) == chunk_crc(c.type(), length);
}

void apng_loader::note_carried(const RawChunk& c) {
  const unsigned char* type = c.type();
  const auto whole = [&] { return std::vector<unsigned char>(c.bytes.get(), c.bytes.get() + c.size); };
  // Only what a reader takes: a profile out of its place, or a second one, shows nothing.
  uint32_t withdraws_trns = 0;
  const bool taken = mirnpng_chunk_judge(&rules_, c.bytes.get(), &withdraws_trns) == mirnpng_chunk_taken;
  if (withdraws_trns && trns_size_ != 0) {
    // A suggested palette after a colour key takes the key back: it never counted.
    std::vector<unsigned char>& image = carried_.image;
    image.erase(image.begin() + ptrdiff_t(trns_at_), image.begin() + ptrdiff_t(trns_at_ + trns_size_));
    for (apng_source_chunks::carried_chunk& k : carried_.carried)
      if (k.at > trns_at_) k.at -= trns_size_;
    trns_size_ = 0;
  }
  if (!taken) return;
  using carried = apng_source_chunks::carried_chunk;
  const auto carry = [&](carried::kind_t kind) {
    carried_.carried.push_back({kind, image_data_seen_ ? 2 : plte_seen_ ? 1 : 0, whole(), carried_.image.size()});
  };
  if (is_type(type, "tEXt") || is_type(type, "zTXt") || is_type(type, "iTXt")) {
    carry(carried::text);
  } else if (is_type(type, "iCCP")) {
    carry(carried::profile);
  } else if (is_type(type, "cICP")) {
    carry(carried::coding_points);
  } else if (is_type(type, "tRNS")) {
    trns_at_ = carried_.image.size();
    trns_size_ = c.size;
    keep_image_chunk(c);
  }
}

void apng_loader::keep_image_chunk(const RawChunk& c) {
  if (carry_) carried_.image.insert(carried_.image.end(), c.bytes.get(), c.bytes.get() + c.size);
}

bool apng_loader::start_reader(bool with_kept) {
  sink_ = frame_sink{};
  sink_.rows = decode_.rows();
  sink_.width = get32(ihdr_.data());
  sink_.height = get32(ihdr_.data() + 4);
  return start_frame_decoder(&png_, &info_, &sink_, ihdr_, with_kept ? kept_.data() : nullptr,
                             with_kept ? kept_.size() : 0) == 0;
}

void clear_rect(FrameImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  for (uint32_t i = 0; i < h; ++i) memset(image.rows()[y + i] + size_t(x) * 4, 0, size_t(w) * 4);
}

bool apng_loader::complete_frame() {
  if (finish_frame_decoder(&png_, &info_) != 0 || !sink_.complete) return false;
  frame_open_ = false;
  if (!strip_size_fits(canvas_width_, canvas_height_, uint64_t(out_.size()) + 1)) return false;
  FrameImage spare;
  if (!spare.init(canvas_width_, canvas_height_, 4)) return false;
  if (control_.dispose_op == 2) memcpy(spare.pixels(), canvas_.pixels(), canvas_.byte_size());
  compose_frame_rect(canvas_.rows(), decode_.rows(), control_.blend_op, control_.x_offset, control_.y_offset,
                     control_.width, control_.height);
  canvas_.delay_num = control_.delay_num;
  canvas_.delay_den = control_.delay_den;
  out_.push_back(std::move(canvas_));
  const FrameImage& shown = out_.back();
  if (control_.dispose_op != 2) {
    memcpy(spare.pixels(), shown.pixels(), shown.byte_size());
    if (control_.dispose_op == 1)
      clear_rect(spare, control_.x_offset, control_.y_offset, control_.width, control_.height);
  }
  canvas_ = std::move(spare);
  // A default image outside the animation is not part of its canvas: the animation starts clear.
  if (default_hidden_ && out_.size() == 1 && !canvas_.init(canvas_width_, canvas_height_, 4, true)) return false;
  return true;
}

bool apng_loader::take_fctl(const RawChunk& c) {
  if (c.length() != 26) return false;
  const unsigned char* d = c.data();
  if (get32(d) != next_sequence_++) return false;
  if (!image_data_seen_) {
    // Only one control chunk may describe the default image.
    if (default_fctl_seen_) return false;
    default_fctl_seen_ = true;
  } else {
    // A frame whose control chunk came without any data.
    if (frame_open_ && !frame_has_data_) return false;
    if (!complete_frame()) return false;
  }

  frame_control k;
  k.width = get32(d + 4);
  k.height = get32(d + 8);
  k.x_offset = get32(d + 12);
  k.y_offset = get32(d + 16);
  k.delay_num = get16(d + 20);
  k.delay_den = get16(d + 22);
  k.dispose_op = d[24];
  k.blend_op = d[25];
  if (k.width < 1 || k.width > apng_max_side || k.height < 1 || k.height > apng_max_side) return false;
  if (uint64_t(k.x_offset) + k.width > canvas_width_ || uint64_t(k.y_offset) + k.height > canvas_height_) return false;
  if (k.dispose_op > 2 || k.blend_op > 1) return false;

  if (image_data_seen_) {
    png_save_uint_32(ihdr_.data(), k.width);
    png_save_uint_32(ihdr_.data() + 4, k.height);
    store_crc(ihdr_);
    if (!start_reader(true)) return false;
    in_fdat_frames_ = true;
  } else {
    // The default image's control: it is decoded at the canvas size, so it must cover the canvas.
    if (k.x_offset != 0 || k.y_offset != 0 || k.width != canvas_width_ || k.height != canvas_height_) return false;
    default_hidden_ = false;
  }
  if (out_.size() == (default_hidden_ ? 1u : 0u)) {
    // The first frame of the animation starts from a cleared canvas: both blends are the same,
    // and there is no earlier picture to go back to.
    k.blend_op = 0;
    if (k.dispose_op == 2) k.dispose_op = 1;
  }
  control_ = k;
  ++fctl_count_;
  frame_open_ = true;
  frame_has_data_ = false;
  return true;
}

int32_t apng_loader::run(FILE* file, std::vector<FrameImage>& frames, uint32_t* play_count, uint8_t* bit_depth,
                         apng_source_chunks* chunks) {
  file_ = file;
  if (!file_) return apng_load_failed;
  unsigned char signature[8];
  if (fread(signature, 1, 8, file_) != 8 || png_sig_cmp(signature, 0, 8) != 0) return apng_load_failed;
  if (!read_chunk(ihdr_) || !is_type(ihdr_.type(), "IHDR") || ihdr_.length() != 13) return apng_load_failed;
  canvas_width_ = get32(ihdr_.data());
  canvas_height_ = get32(ihdr_.data() + 4);
  if (canvas_width_ < 1 || canvas_width_ > apng_max_side || canvas_height_ < 1 || canvas_height_ > apng_max_side)
    return apng_load_failed;
  if (bit_depth) *bit_depth = ihdr_.data()[8];
  carry_ = chunks != nullptr;
  if (carry_) {
    carried_.image.assign(signature, signature + 8);
    keep_image_chunk(ihdr_);
  }
  mirnpng_chunk_rules_start(&rules_, ihdr_.bytes.get(), 0);  // read_chunk has tested every CRC
  if (!decode_.init(canvas_width_, canvas_height_, 4) || !start_reader(false)) return apng_load_failed;
  if (!canvas_.init(canvas_width_, canvas_height_, 4, true)) return apng_load_failed;
  control_ = frame_control{canvas_width_, canvas_height_, 0, 0, 1, 10, 0, 0};
  frame_open_ = true;  // the default image

  uint32_t plays = 0;
  for (;;) {
    RawChunk c;
    // A file that ends before IEND has lost data: nothing of it is taken.
    if (!read_chunk(c)) return apng_load_failed;
    const unsigned char* type = c.type();
    if (!letters_only(type)) return apng_load_failed;
    if (image_data_seen_ && !is_type(type, "IDAT")) image_data_ended_ = true;
    if (chunks) note_carried(c);

    if (is_type(type, "acTL")) {
      if (image_data_seen_) continue;  // not an animation's control any more: ignored
      if (actl_seen_ || c.length() != 8) return apng_load_failed;
      num_frames_ = get32(c.data());
      plays = get32(c.data() + 4);
      if (num_frames_ == 0 || num_frames_ > 0x7FFFFFFF) return apng_load_failed;
      actl_seen_ = true;
      keep_image_chunk(c);
      // Hidden unless a control chunk for the default image came first (acTL may follow it).
      default_hidden_ = !default_fctl_seen_;
    } else if (is_type(type, "fcTL") && (!image_data_seen_ || actl_seen_)) {
      if (!take_fctl(c)) return apng_load_failed;
      keep_image_chunk(c);
    } else if (is_type(type, "IDAT")) {
      if (image_data_ended_ || in_fdat_frames_) return apng_load_failed;
      keep_image_chunk(c);
      if (feed_frame_decoder(png_, info_, c.bytes.get(), c.size) != 0) return apng_load_failed;
      image_data_seen_ = true;
      frame_has_data_ = true;
    } else if (is_type(type, "fdAT") && actl_seen_) {
      if (!in_fdat_frames_ || c.length() < 4 || get32(c.data()) != next_sequence_++) return apng_load_failed;
      keep_image_chunk(c);
      // The frame data becomes an IDAT chunk 4 bytes further on, with its own CRC.
      unsigned char* start = c.bytes.get() + 4;
      const uint32_t length = c.length() - 4;
      png_save_uint_32(start, length);
      memcpy(start + 4, "IDAT", 4);
      png_save_uint_32(start + 8 + length, chunk_crc(start + 4, length));
      if (feed_frame_decoder(png_, info_, start, size_t(length) + 12) != 0) return apng_load_failed;
      frame_has_data_ = true;
    } else if (is_type(type, "IEND")) {
      if (!image_data_seen_ || (frame_open_ && !frame_has_data_)) return apng_load_failed;
      if (!complete_frame()) return apng_load_failed;
      if (actl_seen_ && fctl_count_ != num_frames_) return apng_load_failed;
      keep_image_chunk(c);
      break;
    } else if (!(type[0] & 0x20)) {
      // A critical chunk here (a second IHDR, a late PLTE, an unknown one) is not understood.
      if (!is_type(type, "PLTE") || image_data_seen_) return apng_load_failed;
      plte_seen_ = true;
      keep_image_chunk(c);
      if (feed_frame_decoder(png_, info_, c.bytes.get(), c.size) != 0) return apng_load_failed;
      kept_.push_back(std::move(c));
    } else if (!image_data_seen_) {
      // Ancillary chunks before the image data reach the reader of every frame.
      if (feed_frame_decoder(png_, info_, c.bytes.get(), c.size) != 0) return apng_load_failed;
      kept_.push_back(std::move(c));
    }
  }
  if (out_.empty()) return apng_load_failed;
  if (actl_seen_ && play_count) *play_count = plays;
  if (chunks) *chunks = std::move(carried_);
  const int32_t result = default_hidden_ ? apng_load_default_hidden : apng_load_ok;
  frames.reserve(frames.size() + out_.size());
  for (FrameImage& f : out_) frames.push_back(std::move(f));
  return result;
}

}  // namespace

int32_t load_apng_frames(FILE* file, std::vector<FrameImage>& frames, uint32_t* play_count, uint8_t* bit_depth,
                         apng_source_chunks* chunks) {
  apng_loader loader;
  return loader.run(file, frames, play_count, bit_depth, chunks);
}

void compose_frame_rect(unsigned char* const* canvas_rows, const unsigned char* const* frame_rows, uint8_t blend_op,
                        uint32_t x_offset, uint32_t y_offset, uint32_t width, uint32_t height) {
  for (uint32_t i = 0; i < height; ++i) {
    unsigned char* d = canvas_rows[y_offset + i] + size_t(x_offset) * 4;
    const unsigned char* s = frame_rows[i];
    if (blend_op == 0) {
      memcpy(d, s, size_t(width) * 4);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 4) {
      const uint32_t sa = s[3];
      if (sa == 255 || d[3] == 0) {
        memcpy(d, s, 4);
      } else if (sa != 0) {
        const uint32_t u = sa * 255;
        const uint32_t v = (255 - sa) * d[3];
        const uint32_t w = u + v;
        for (int c = 0; c < 3; ++c) d[c] = (unsigned char)((s[c] * u + d[c] * v) / w);
        d[3] = (unsigned char)(w / 255);
      }
    }
  }
}

const std::vector<unsigned char>& apng_source_chunks::profile() const {
  static const std::vector<unsigned char> none;
  for (const carried_chunk& k : carried)
    if (k.kind == carried_chunk::profile) return k.bytes;
  return none;
}

bool apng_kept_kinds::keeps(apng_source_chunks::carried_chunk::kind_t kind) const {
  using k = apng_source_chunks::carried_chunk;
  return kind == k::text ? text : kind == k::profile ? profile : coding_points;
}

std::vector<unsigned char> stripped_animation(const apng_source_chunks& chunks, const apng_kept_kinds& kinds) {
  const std::vector<unsigned char>& image = chunks.image;
  std::vector<unsigned char> out;
  size_t from = 0;
  for (const apng_source_chunks::carried_chunk& k : chunks.carried) {
    if (!kinds.keeps(k.kind)) continue;
    out.insert(out.end(), image.begin() + ptrdiff_t(from), image.begin() + ptrdiff_t(k.at));
    out.insert(out.end(), k.bytes.begin(), k.bytes.end());
    from = k.at;
  }
  out.insert(out.end(), image.begin() + ptrdiff_t(from), image.end());
  return out;
}
