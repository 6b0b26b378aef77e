/*
 * Turns a list of equal-size RGBA frames into one tall PNG strip through libpng, and turns such a
 * strip back into ReducedFrames. On the write side, strip_frames_fit checks the frames,
 * write_strip_png writes them top to bottom, and note_strip_size records the strip's size in
 * file_flags. On the read side, read_png_stream decodes the file to one byte a sample with its
 * PLTE and tRNS, rows_per_frame_of checks that the strip divides evenly, and cut_frames copies
 * each block of rows with its delay. split_rgba_strip makes the same cut from pixels in memory.
 */
#include "core/apng/frame_strip.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/apng/frame_strip_testing.h"
#include "core/quiet/quiet.h"

namespace {

// The strip is far taller than libpng's default limit of a million rows.
constexpr png_uint_32 strip_limit = 0x7FFFFFFF;

// Writes the strip into an open file. 0, or 1 when the library refuses or a write fails.
int write_strip_png(FILE* file, const std::vector<FrameImage>& frames, uint32_t width, uint32_t strip_height) {
  png_structp png;
  png_infop info;
  if (!quiet::png_writer_with_info(&png, &info)) return 1;
  // Any libpng error, including the png_error calls made here, jumps back to this point, which
  // frees the structures and returns 1.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  // Without this, a strip of many frames would be refused once it passed libpng's default row
  // limit.
  png_set_user_limits(png, strip_limit, strip_limit);
  png_init_io(png, file);
  // A low compression level and no row filtering make the strip quick to write, at the cost of
  // file size.
  png_set_compression_level(png, 2);
  png_set_compression_strategy(png, 3);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, strip_height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Frame 0 comes first, then each frame's rows in turn; strip_frames_fit has already checked that
  // every frame has frame 0's size at 4 bytes a pixel, which matches the RGBA 8-bit header.
  for (size_t f = 0; f < frames.size(); ++f)
    for (uint32_t y = 0; y < frames[f].height; ++y) png_write_row(png, frames[f].rows()[y]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// Reads an open 8-bit (or lower) PNG into `frame`: one byte a sample, palette indices unpacked,
// lower grey depths scaled to 8 bits, PLTE and tRNS kept. 0, or 1 when the library refuses the
// file (16-bit files included).
int read_png_stream(FILE* file, ReducedFrame& frame) {
  png_structp png;
  png_infop info;
  if (!quiet::png_reader_with_info(&png, &info)) return 1;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_user_limits(png, strip_limit, strip_limit);
  png_init_io(png, file);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  // One byte a sample is what the frames hold; a strip is never 16-bit.
  if (depth > 8) png_error(png, "16-bit");
  // Only files below 8 bits get a transform, so 8-bit files keep their colour type and their
  // stored palette indices.
  if (depth < 8) {
    if (type == PNG_COLOR_TYPE_PALETTE)
      png_set_packing(png);
    else
      png_set_expand(png);
  }
  // With interlace handling on, png_read_image returns fully deinterlaced rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const uint32_t channels = png_get_channels(png, info);
  // This holds only at one byte a sample, so the buffer from allocate(width, height, channels)
  // matches what png_read_image fills; for example, width 10 RGBA needs 40 bytes a row.
  if (png_get_rowbytes(png, info) != size_t(width) * channels) png_error(png, "row size");
  if (!frame.allocate(width, height, channels)) png_error(png, "memory");
  // The type is read after png_read_update_info, so it describes the rows as transformed, not the
  // file's header.
  frame.colour_type = png_get_color_type(png, info);
  frame.palette_count = 0;
  frame.trns_count = 0;
  png_colorp palette = nullptr;
  int palette_count = 0;
  // Palettes of 0 or more than 256 entries are ignored, and palette_count stays 0.
  if (png_get_PLTE(png, info, &palette, &palette_count) && palette_count > 0 && palette_count <= 256) {
    frame.palette_count = palette_count;
    for (int i = 0; i < palette_count; ++i) {
      frame.palette[3 * i] = palette[i].red;
      frame.palette[3 * i + 1] = palette[i].green;
      frame.palette[3 * i + 2] = palette[i].blue;
    }
  }
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_colour = nullptr;
  if (png_get_tRNS(png, info, &trans_alpha, &trans_count, &trans_colour) && trans_count > 0) {
    // Grey and RGB keys are stored as the tRNS chunk lays them out: 16-bit samples, high byte 0
    // and low byte the 8-bit value. A grey key of 200 becomes {0, 200}.
    if (frame.colour_type == PNG_COLOR_TYPE_GRAY && trans_colour) {
      frame.trns[0] = 0;
      frame.trns[1] = (unsigned char)trans_colour->gray;
      frame.trns_count = 2;
    } else if (frame.colour_type == PNG_COLOR_TYPE_RGB && trans_colour) {
      const unsigned char key[6] = {0, (unsigned char)trans_colour->red, 0, (unsigned char)trans_colour->green,
                                    0, (unsigned char)trans_colour->blue};
      memcpy(frame.trns, key, 6);
      frame.trns_count = 6;
    } else if (frame.colour_type == PNG_COLOR_TYPE_PALETTE && trans_alpha && trans_count <= 256) {
      memcpy(frame.trns, trans_alpha, size_t(trans_count));
      frame.trns_count = trans_count;
    }
  }
  png_read_image(png, frame.rows());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

}  // namespace

bool strip_size_fits(uint32_t width, uint32_t height, uint64_t frames) {
  // Capping frames first keeps height * frames below 2^63, and a strip height of at most 2^31 - 1
  // keeps width * strip_height in 64 bits too. For example, width 100, height 100 and 3 frames
  // give 300 rows and 30000 pixels.
  if (frames == 0 || frames > strip_limit) return false;
  const uint64_t strip_height = uint64_t(height) * frames;
  return strip_height <= strip_limit && uint64_t(width) * strip_height <= apng_max_strip_pixels;
}

namespace {

// The strip's frames are all of frame 0's size, RGBA, and fit one strip.
bool strip_frames_fit(const std::vector<FrameImage>& frames) {
  // An empty list, or any frame without pixels, is refused here before frames[0] is used.
  if (frames.empty()) return false;
  for (const FrameImage& f : frames)
    if (f.width != frames[0].width || f.height != frames[0].height || f.bytes_per_pixel != 4 || !f.pixels())
      return false;
  return strip_size_fits(frames[0].width, frames[0].height, frames.size());
}

void note_strip_size(const std::vector<FrameImage>& frames, file_flags* ff) {
  // Called only after strip_frames_fit, so the height fits 32 bits.
  const uint64_t strip_height = uint64_t(frames[0].height) * frames.size();
  ff->width = frames[0].width;
  ff->height = uint32_t(strip_height);
  ff->pixel_count = uint32_t(uint64_t(frames[0].width) * strip_height);
}

}  // namespace

uint8_t write_frame_strip(const std::string& file_name, const std::vector<FrameImage>& frames, file_flags* ff) {
  if (!strip_frames_fit(frames)) return 1;
  FILE* file = fopen(file_name.c_str(), "wb");
  if (!file) return 1;
  uint8_t failed = write_frame_strip(file, frames, ff);
  // A failed close turns success into failure, since buffered data may be lost only at that point.
  if (fclose(file) != 0) failed = 1;
  return failed;
}

uint8_t write_frame_strip(FILE* file, const std::vector<FrameImage>& frames, file_flags* ff) {
  if (!file || !strip_frames_fit(frames)) return 1;
  const uint32_t strip_height = uint32_t(uint64_t(frames[0].height) * frames.size());
  // The flush brings buffered write errors to light before the sizes are recorded.
  if (write_strip_png(file, frames, frames[0].width, strip_height) != 0 || fflush(file) != 0) return 1;
  note_strip_size(frames, ff);
  return 0;
}

namespace {

// Frames cut off rows that lie one after another from `data`, rows_per_frame each, with `like`'s
// size and colour description and the delays of `frames`. False when memory is short.
bool cut_frames(const unsigned char* data, const ReducedFrame& like, uint32_t rows_per_frame,
                const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out) {
  // Frame j starts j * frame_bytes into the data; for example, 40-byte rows at 5 rows a frame put
  // frame 2 at byte 400.
  const size_t frame_bytes = like.row_bytes() * rows_per_frame;
  for (size_t j = 0; j < out.size(); ++j) {
    ReducedFrame& f = out[j];
    // Each frame gets its own copy of the palette and tRNS, so later passes can change one frame
    // without touching the others.
    if (!f.allocate(like.width, rows_per_frame, like.bytes_per_pixel)) return false;
    f.colour_type = like.colour_type;
    f.palette_count = like.palette_count;
    memcpy(f.palette, like.palette, size_t(like.palette_count) * 3);
    f.trns_count = like.trns_count;
    memcpy(f.trns, like.trns, size_t(like.trns_count));
    f.delay_num = frames[j].delay_num;
    f.delay_den = frames[j].delay_den;
    memcpy(f.pixels(), data + j * frame_bytes, frame_bytes);
  }
  return true;
}

// The rows of each frame of a strip `height` rows high that stacks `frame_count` frames, at most
// canvas_height; 0 when the strip does not divide so or there are fewer delays than frames.
uint32_t rows_per_frame_of(uint32_t height, uint32_t frame_count, const std::vector<FrameImage>& frames,
                           uint32_t canvas_height) {
  // Requiring frame_count <= frames.size() makes sure frames[j] has a delay for every frame cut.
  // For example, height 300 and 3 frames give 100 rows, capped at canvas_height.
  if (frame_count < 1 || frame_count > frames.size() || height % frame_count != 0) return 0;
  return std::min(height / frame_count, canvas_height);
}

uint8_t split_read_strip(const ReducedFrame& strip, uint32_t frame_count, uint32_t canvas_height,
                         const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out, uint8_t* colour_type) {
  const uint32_t rows_per_frame = rows_per_frame_of(strip.height, frame_count, frames, canvas_height);
  if (rows_per_frame == 0) return 1;
  // The frames are built in a temporary, so `out` and `colour_type` are changed only when the cut
  // succeeds.
  std::vector<ReducedFrame> split(frame_count);
  if (!split_strip_into_frames(strip, rows_per_frame, frames, split)) return 1;
  if (colour_type) *colour_type = uint8_t(strip.colour_type);
  out = std::move(split);
  return 0;
}

}  // namespace

bool split_strip_into_frames(const ReducedFrame& strip, uint32_t rows_per_frame, const std::vector<FrameImage>& frames,
                             std::vector<ReducedFrame>& out) {
  return cut_frames(strip.pixels(), strip, rows_per_frame, frames, out);
}

uint8_t split_rgba_strip(const std::vector<unsigned char>& pixels, uint32_t width, uint32_t height,
                         uint32_t frame_count, uint32_t canvas_height, const std::vector<FrameImage>& frames,
                         std::vector<ReducedFrame>& out) {
  const uint32_t rows_per_frame = rows_per_frame_of(height, frame_count, frames, canvas_height);
  ReducedFrame like;
  like.width = width;
  like.bytes_per_pixel = 4;
  like.colour_type = 6;
  // `pixels` must hold every one of the frame_count blocks before any copy reads from it.
  if (rows_per_frame == 0 || pixels.size() < like.row_bytes() * rows_per_frame * frame_count) return 1;
  std::vector<ReducedFrame> split(frame_count);
  if (!cut_frames(pixels.data(), like, rows_per_frame, frames, split)) return 1;
  out = std::move(split);
  return 0;
}

uint8_t read_frame_strip(const std::string& file_name, uint32_t frame_count, uint32_t canvas_height,
                         const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out, uint8_t* colour_type) {
  // The unique_ptr closes the file on return; a failed fopen leaves it null, and the stream
  // overload then returns 1.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(file_name.c_str(), "rb"), fclose);
  return read_frame_strip(file.get(), frame_count, canvas_height, frames, out, colour_type);
}

uint8_t read_frame_strip(FILE* file, uint32_t frame_count, uint32_t canvas_height,
                         const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out, uint8_t* colour_type) {
  ReducedFrame strip;
  if (!file || read_png_stream(file, strip) != 0) return 1;
  return split_read_strip(strip, frame_count, canvas_height, frames, out, colour_type);
}
