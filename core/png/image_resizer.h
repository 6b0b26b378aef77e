// Separable three-lobe Lanczos resampling of 8-bit images with 1 to 4 interleaved elements per
// pixel (grey, grey and alpha, RGB, RGBA). The only scaler of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A zero-initialised float array used from a 16-byte aligned address, with 16 floats of slack
// after the requested count so that four-wide reads past a line's end stay inside it. It only
// grows; growing drops the contents.
class ResizeFloats {
 public:
  float* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  void reserve(size_t count);

 private:
  std::unique_ptr<float[]> storage_;
  float* data_ = nullptr;
  size_t capacity_ = 0;
};

// The filters of one scale and one element count, one per fractional sample position in steps of
// 1/1000, computed on first use and kept until the scale or the element count changes.
struct ResizeFilterBank {
  static constexpr int kSlots = 1001;
  static constexpr int kFiltersPerBlock = 256;

  int tap_count = 0;         // 2 x half_taps
  double inverse_scale = 0;  // 1/k when shrinking, else 1
  double kernel_freq = 0;    // pi/k when shrinking, else pi
  double window_freq = 0;    // pi/(3k) when shrinking, else pi/3
  double radius = 0;         // support in source pixels: 3k when shrinking, else 3
  int half_taps = 0;         // ceil(3k) when shrinking, else 3
  int fraction_steps = 0;    // 1000
  int filter_stride = 0;     // floats per stored filter: tap_count x elements, rounded up to 4
  int elements = 0;
  // Filters live in blocks of at most 256 and never move, so position tables can point at them.
  // A new block holds no more filters than the caller said it may still need: a strong reduction
  // has very long filters and few distinct positions.
  std::vector<ResizeFloats> blocks;
  int block_index = 0;
  int block_fill = 0;
  int block_capacity = 0;  // filters the current block holds (0: none allocated yet)
  int stored_filters = 0;
  int filters_hint = kFiltersPerBlock;
  std::vector<const float*> slot_cache;
  double lobes = 0;
  double scale = 0;
  int scale_elements = 0;
  uint64_t generation = 0;  // bumped by every rebuild; position tables compare it

  // Rebuilds the bank for scale k and the element count unless it is built for them already.
  // `hint` is the most distinct filters the caller expects to ask for. True on a rebuild.
  bool build(double k, int element_count, int hint);
  // The filter for the fractional position slot/1000 (slot 0..1000).
  const float* filter_for_slot(int slot);
  void compute_filter(int slot, float* out) const;
};

struct ResizeEntry {
  int64_t byte_offset;  // first tap in the padded line, in bytes of floats
  const float* filter;
  int first;            // index of the first tap in the padded line
};

// Where each destination index of one axis samples the padded source line, and with which filter.
struct ResizePositions {
  uint32_t pad_before = 0;
  uint32_t pad_after = 0;
  std::vector<ResizeEntry> entries;
  int source_size = 0;  // 0 = invalid
  int dest_size = 0;
  double offset = 0;
  const ResizeFilterBank* bank = nullptr;
  uint64_t bank_generation = 0;

  void update(int source_size, int dest_size, double offset, ResizeFilterBank& bank);
};

class ImageResizer {
 public:
  // Resamples src (sw x sh) into dst (dw x dh), `elements` bytes per pixel (1 to 4). A stride of
  // 0 or less means packed rows. Scale k per axis is source pixels per destination pixel: 0
  // derives it from the sizes and lines up pixel centres, a positive k is used with the offset
  // plus (k - 1)/2, a negative k is used as -k with the offset as given. src and dst may be the
  // same buffer: nothing is written before the whole source has been read. A destination side
  // below 1 writes nothing; a source side below 1 zeroes the destination. Allocation failures
  // throw std::bad_alloc before any destination byte is written.
  void resize(const unsigned char* src, int sw, int sh, int src_stride, unsigned char* dst, int dw,
              int dh, int dst_stride, int elements, double h_scale = 0, double v_scale = 0,
              double h_offset = 0, double v_offset = 0);

  // Builds every table and buffer a resize() of this geometry needs, so that it then allocates
  // nothing. Throws std::bad_alloc on failure. Returns false when such a resize would not
  // resample (a side below 1, an element count outside 1..4, a scale or offset not finite).
  bool prepare(int sw, int sh, int src_stride, int dw, int dh, int elements, double h_scale = 0,
               double v_scale = 0, double h_offset = 0, double v_offset = 0);

  ResizeFloats work_buffer;  // after the vertical pass: dh rows of the padded source width
  ResizeFloats line_buffer;  // a few gathered source columns, or one destination row
  ResizeFilterBank vertical_bank;
  ResizeFilterBank horizontal_bank;
  ResizePositions vertical_positions;
  ResizePositions horizontal_positions;

 private:
  // What prepare() settled for the passes.
  ResizeFilterBank* horizontal_ = nullptr;  // the bank of the horizontal pass
  size_t row_floats_ = 0;                   // padded source width x elements
  size_t line_stride_ = 0;                  // floats between gathered columns
  int band_rows_ = 0;
  std::vector<const unsigned char*> band_sources_;

  void vertical_pass(const unsigned char* src, int sw, int sh, size_t src_stride, int dh, int e);
  void horizontal_pass(unsigned char* dst, int dw, int dh, size_t dst_stride, int e);
};
