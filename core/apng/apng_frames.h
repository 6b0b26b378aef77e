// The two frame records of the animated PNG optimiser: FrameImage, a composed full-canvas RGBA
// picture as the loader delivers it, and ReducedFrame, one frame in its reduced colour form as
// the frame passes and the writer see it. Both own their pixel block and row table and can only
// be moved, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Largest canvas side the loader accepts.
inline constexpr uint32_t apng_max_side = 16384;
// Largest number of pixels of all frames together (the strip): the still-image limit of 16383
// squared, which also keeps the strip's height and pixel count far inside 32 bits and its RGBA
// bytes at about 1 GiB.
inline constexpr uint64_t apng_max_strip_pixels = 0xFFF8001;

// Owner of one block of rows: `height` rows of `row_bytes` bytes, each directly after the one before.
class PixelRows {
 public:
  PixelRows() = default;
  PixelRows(PixelRows&&) noexcept = default;
  PixelRows& operator=(PixelRows&&) noexcept = default;
  PixelRows(const PixelRows&) = delete;
  PixelRows& operator=(const PixelRows&) = delete;

  // Fresh buffers for height rows of row_bytes (cleared to zero when asked: the system hands out
  // zeroed pages, so a large cleared block costs nothing until it is written); the old ones are
  // freed first. False when the size does not fit or memory is short; the record is then empty.
  bool allocate(size_t row_bytes, uint32_t height, bool cleared = false);
  void release();
  // Re-points the rows at a narrower packing of the same block (after an in-place conversion to
  // fewer bytes a pixel); row_bytes must not exceed the allocated one.
  void repack(size_t row_bytes);

  unsigned char* data() const { return pixels_.get(); }
  unsigned char** rows() const { return rows_.get(); }
  bool empty() const { return !pixels_; }

 private:
  struct free_block {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char[], free_block> pixels_;
  std::unique_ptr<unsigned char*[]> rows_;
  size_t row_bytes_ = 0;
  uint32_t height_ = 0;
};

struct FrameImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t delay_num = 1;
  uint32_t delay_den = 10;
  PixelRows buffer;

  // Stores the size and allocates buffers (old ones freed), cleared to 0 when asked. False when
  // they cannot be had.
  bool init(uint32_t w, uint32_t h, uint32_t bpp, bool cleared = false);
  void release() { buffer.release(); }
  unsigned char* pixels() const { return buffer.data(); }
  unsigned char** rows() const { return buffer.rows(); }
  size_t row_bytes() const { return size_t(width) * bytes_per_pixel; }
  size_t byte_size() const { return row_bytes() * height; }
};

struct ReducedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t colour_type = 0;
  int32_t palette_count = 0;
  int32_t trns_count = 0;
  unsigned char palette[768];
  unsigned char trns[256];
  uint32_t delay_num = 1;
  uint32_t delay_den = 10;
  PixelRows buffer;

  ReducedFrame();
  ReducedFrame(ReducedFrame&&) noexcept = default;
  ReducedFrame& operator=(ReducedFrame&&) noexcept = default;

  // New uncleared buffers of width x bpp x height bytes (old ones freed); sizes stored. False when
  // they cannot be had.
  bool allocate(uint32_t w, uint32_t h, uint32_t bpp);
  unsigned char* pixels() const { return buffer.data(); }
  unsigned char** rows() const { return buffer.rows(); }
  size_t row_bytes() const { return size_t(width) * bytes_per_pixel; }
  size_t byte_size() const { return row_bytes() * height; }
};
