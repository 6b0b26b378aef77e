/*
 * Backs the APNG frame records with one malloc'd or calloc'd block plus a table of row pointers
 * into it. PixelRows::allocate frees the old buffers first and releases both on any failure, and
 * repack re-points the table at narrower rows in the same block. The frame records store their
 * sizes first, then ask for rows of width times bytes per pixel.
 */
#include "core/apng/apng_frames.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

void PixelRows::free_block::operator()(unsigned char* p) const { free(p); }

bool PixelRows::allocate(size_t row_bytes, uint32_t height, bool cleared) {
  release();
  if (height == 0 || row_bytes == 0) return false;
  // Refuses a product of row_bytes and height that would wrap size_t.
  if (row_bytes > std::numeric_limits<size_t>::max() / height) return false;
  const size_t total = row_bytes * height;
  pixels_.reset(static_cast<unsigned char*>(cleared ? calloc(total, 1) : malloc(total)));
  rows_.reset(new (std::nothrow) unsigned char*[height]);
  if (!pixels_ || !rows_) {
    release();
    return false;
  }
  row_bytes_ = row_bytes;
  height_ = height;
  repack(row_bytes);
  return true;
}

void PixelRows::repack(size_t row_bytes) {
  if (!rows_ || row_bytes > row_bytes_) return;
  for (uint32_t i = 0; i < height_; ++i) rows_[i] = pixels_.get() + size_t(i) * row_bytes;
}

void PixelRows::release() {
  pixels_.reset();
  rows_.reset();
  row_bytes_ = 0;
  height_ = 0;
}

bool FrameImage::init(uint32_t w, uint32_t h, uint32_t bpp, bool cleared) {
  width = w;
  height = h;
  bytes_per_pixel = bpp;
  return buffer.allocate(size_t(w) * bpp, h, cleared);
}

ReducedFrame::ReducedFrame() {
  memset(palette, 0xFF, sizeof palette);
  memset(trns, 0xFF, sizeof trns);
}

bool ReducedFrame::allocate(uint32_t w, uint32_t h, uint32_t bpp) {
  width = w;
  height = h;
  bytes_per_pixel = bpp;
  return buffer.allocate(size_t(w) * bpp, h);
}
