// The encoder's work held before its entropy coding: the quantised blocks for a caller's own
// writer, the size the encoder's file would have, and that file itself on demand.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

struct QuantizedImage::State {
  // The header comes first in this string, and header() points into it; that pointer lasts only
  // until WriteFile swaps the string away or Release frees the state.
  std::string bytes;  // the encoder's file as far as it is written
  // The sink holds the address of bytes, so State must stay where it was allocated; it lives on
  // the heap behind state_.
  Sink sink{&bytes};
  std::unique_ptr<Encoder> encoder;
  size_t header_size = 0;
  // Reading cursor.
  int next_row = 0;
  // Index of the next BlockRecord to read; it advances by one per block across all ReadMcuRow
  // calls.
  size_t record = 0;
  // Each block takes its coeff_count entries from here, in record order.
  const RunLevel* run_level = nullptr;
  // The running DC value of each component, rebuilt by adding each block's coded difference.
  int dc[3] = {0, 0, 0};
  // The encoder's bit writer, counted rather than stored: bytes out, each 0xFF byte counted twice
  // for the zero stuffed after it. Whole 32-bit words are counted at once.
  uint64_t bits = 0;
  // Bits in `bits` not yet counted into coded; this is below 32 whenever Put returns.
  int pending = 0;
  size_t coded = 0;
  size_t file_size = 0;
  // The edge writer's symbols and DC predictions; each component's blocks inside the edge.
  uint32_t edge_dc[3][17] = {};
  uint32_t edge_ac[3][256] = {};
  int edge_pred[3] = {0, 0, 0};
  // The number of block columns and rows per component that cover real pixels; blocks at or beyond
  // these counts are padding.
  int inside_columns[3] = {0, 0, 0};
  int inside_rows[3] = {0, 0, 0};

  // Counts the output bytes of the low n bytes of word, taken from the top down: 2 for each 0xFF
  // byte and 1 for any other.
  static int CountBytes(uint32_t word, int n) {
    int c = 0;
    for (int i = n - 1; i >= 0; --i) c += ((word >> (8 * i)) & 0xFF) == 0xFF ? 2 : 1;
    return c;
  }
  // `count` at most 27: a code and its value bits.
  void Put(uint32_t value, int count) {
    // With pending below 32 on entry and count at most 27, at most 58 bits are live, so the 64-bit
    // accumulator never loses bits that have not been counted.
    bits = (bits << count) | value;
    pending += count;
    if (pending >= 32) {
      pending -= 32;
      // The oldest 32 pending bits form the word. The cheap test below sends only words that
      // contain a 0xFF byte to the exact byte-by-byte count.
      const uint32_t word = static_cast<uint32_t>(bits >> pending);
      // No byte of the word is 0xFF unless some byte of its complement is zero.
      coded += ((~word - 0x01010101u) & word & 0x80808080u) ? CountBytes(word, 4) : 4;
    }
  }
  void Finish() {
    // Pads the final partial byte with one bits: 3 pending bits get 5 ones.
    if (pending & 7) {
      const int pad = 8 - (pending & 7);
      bits = (bits << pad) | ((1u << pad) - 1);
      pending += pad;
    }
    // After padding, pending is a multiple of 8 and at most 32, so the mask and pending / 8 cover
    // whole bytes only.
    coded += CountBytes(static_cast<uint32_t>(bits & ((uint64_t{1} << pending) - 1)), pending / 8);
    pending = 0;
  }
  // A code (code << 16 | length) followed by `size` value bits.
  void PutCode(uint32_t entry, uint32_t value = 0, int size = 0) {
    // The code bits are shifted above the value bits: a 3-bit code 101 with the 2 value bits 10
    // becomes 10110, 5 bits long.
    Put(((entry >> 16) << size) | value, static_cast<int>(entry & 0xFFFF) + size);
  }
};

namespace {

// The value a JPEG value code stands for (value bits << 4 | bit count).
inline int code_value(uint32_t code) {
  // With n = 3, value bits 101 give 5. Bits 010 give 2 - 8 + 1 = -5: a clear top bit marks a
  // negative value.
  const int n = static_cast<int>(code & 15);
  if (n == 0) return 0;
  const int bits = static_cast<int>(code >> 4) & ((1 << n) - 1);
  return bits >> (n - 1) ? bits : bits - (1 << n) + 1;
}

}  // namespace

QuantizedImage::QuantizedImage() = default;
QuantizedImage::~QuantizedImage() { Release(); }

// Deleting null does nothing, so Release can be called repeatedly.
void QuantizedImage::Release() {
  delete state_;
  state_ = nullptr;
}

// These accessors dereference state_, so they hold only between a successful QuantizeRGB and the
// next WriteFile or Release.
const uint8_t* QuantizedImage::header() const { return reinterpret_cast<const uint8_t*>(state_->bytes.data()); }
size_t QuantizedImage::header_size() const { return state_->header_size; }
int QuantizedImage::component_count() const { return state_->encoder->component_count; }
int QuantizedImage::mcu_columns() const { return state_->encoder->mb_columns; }
int QuantizedImage::mcu_rows() const { return state_->encoder->mb_rows; }
int QuantizedImage::h_sampling(int c) const { return state_->encoder->sampling[c] >> 4; }
int QuantizedImage::v_sampling(int c) const { return state_->encoder->sampling[c] & 15; }
const uint32_t* QuantizedImage::edge_dc_counts(int c) const { return state_->edge_dc[c]; }
const uint32_t* QuantizedImage::edge_ac_counts(int c) const { return state_->edge_ac[c]; }

size_t QuantizedImage::held_bytes() const {
  const Encoder& e = *state_->encoder;
  // The memory the held image keeps: header bytes, plus one record per block, plus every run-level
  // entry.
  return state_->header_size + e.held_block_count * sizeof(BlockRecord) + e.run_level_count * sizeof(RunLevel);
}
// Unlike the other accessors, this one returns 0 once the state is gone.
size_t QuantizedImage::file_size() const { return state_ ? state_->file_size : 0; }

// Rows must be read strictly as 0, 1, 2 and so on; any other row number, or one past the last,
// returns without writing. rows[comp][r] receives block row r of the component within this MCU
// row, 64 coefficients per block in natural order.
void QuantizedImage::ReadMcuRow(int my, int16_t* const* const* rows) {
  State& s = *state_;
  const Encoder& e = *s.encoder;
  if (my != s.next_row || my >= e.mb_rows) return;
  ++s.next_row;
  const BlockRecord* recs = e.held_records;
  for (int mx = 0; mx < e.mb_columns; ++mx) {
    for (int comp = 0; comp < e.component_count; ++comp) {
      const int h = e.sampling[comp] >> 4, v = e.sampling[comp] & 15;
      const int t = e.quant_index[comp];
      const uint32_t* dc_codes = e.dc_codes[t];
      const uint32_t* ac_codes = e.ac_codes[t];
      // A macroblock's blocks of one component come in raster order.
      for (int b = 0; b < h * v; ++b) {
        const BlockRecord& r = recs[s.record++];
        // Block b sits at block row b / h and block column mx * h + b % h: with h = v = 2, block 3
        // at mx = 5 lands in row 1, column 11.
        int16_t* out = rows[comp][b / h] + 64 * (static_cast<size_t>(mx) * h + b % h);
        std::memset(out, 0, 64 * sizeof(int16_t));
        // dc_symbol carries the difference from the previous block of the same component, so the
        // running sum gives the absolute DC.
        s.dc[comp] += code_value(r.dc_symbol);
        out[0] = static_cast<int16_t>(s.dc[comp]);
        const uint32_t category = r.dc_symbol & 15;
        // Every symbol is also fed to the bit counter with the DC and AC codes of the component's
        // table, which builds up coded for file_size.
        s.PutCode(dc_codes[category], r.dc_symbol >> 4, static_cast<int>(category));
        const bool inside = static_cast<int>(mx) * h + b % h < s.inside_columns[comp] &&
                            my * v + b / h < s.inside_rows[comp];
        uint32_t* edge_ac = s.edge_ac[comp];
        if (inside) {
          const int diff = s.dc[comp] - s.edge_pred[comp];
          s.edge_pred[comp] = s.dc[comp];
          // Inside blocks predict their DC only from earlier inside blocks, so padding blocks
          // never shift the edge prediction.
          ++s.edge_dc[comp][value_code(diff) & 15];
        } else {
          // A padding block is counted as a zero DC difference followed at once by an end of
          // block.
          ++s.edge_dc[comp][0];
          ++edge_ac[0];
        }
        int j = 0;
        for (int i = 0; i < r.coeff_count; ++i) {
          const RunLevel& rl = s.run_level[i];
          // j is the zigzag position: a run of r zeros then a coefficient moves it by r + 1, so
          // the first AC with run 0 lands at position 1.
          j += rl.run + 1;
          out[kZigzag[j]] = static_cast<int16_t>(code_value(rl.code));
          int run = rl.run;
          // Runs of 16 or more are split into 0xF0 codes first. For example, run 37 emits two 0xF0
          // codes and then symbol 5 << 4 | size, and the edge count adds the same 37 >> 4 = 2.
          for (; run >= 16; run -= 16) s.PutCode(ac_codes[0xF0]);
          const uint32_t size = rl.code & 15;
          const uint32_t symbol = (static_cast<uint32_t>(run) << 4) | size;
          s.PutCode(ac_codes[symbol], rl.code >> 4, static_cast<int>(size));
          if (inside) {
            edge_ac[0xF0] += static_cast<uint32_t>(rl.run >> 4);
            ++edge_ac[symbol];
          }
        }
        // No end-of-block code is written when the block's last coefficient sits at position 63.
        if (r.last < 63) {
          s.PutCode(ac_codes[0]);
          if (inside) ++edge_ac[0];
        }
        s.run_level += r.coeff_count;
      }
    }
  }
  // After the last row, the leftover bits are flushed and the size is fixed: header plus counted
  // scan bytes plus two bytes.
  if (s.next_row == e.mb_rows) {
    s.Finish();
    s.file_size = s.header_size + s.coded + 2;
  }
}

// Whether it succeeds or fails, the state is released, so the object holds nothing afterwards.
// *out receives the bytes only on success and is left untouched otherwise.
bool QuantizedImage::WriteFile(std::string* out) noexcept {
  if (!state_ || !out) return false;
  bool ok = false;
  try {
    ok = state_->encoder->FinishHeldImage();
    if (ok) out->swap(state_->bytes);
  } catch (...) {
    ok = false;
  }
  Release();
  return ok;
}

// Only options with optimize_huffman set and at most one pass can be held this way.
bool QuantizeRGBTakes(const EncodingOptions& options) { return options.optimize_huffman && options.passes <= 1; }

bool QuantizeRGB(const uint8_t* pixels, int width, int height, int stride, const EncodingOptions& options,
                 QuantizedImage* out) noexcept {
  if (!out) return false;
  // Any earlier image is released first, so a failed call leaves out empty.
  out->Release();
  if (!QuantizeRGBTakes(options) || !pixels || width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
      stride < 3 * width)
    return false;
  try {
    // The state stays owned here until the end, so an early return or an exception frees it, and
    // out never gets a partial state.
    std::unique_ptr<QuantizedImage::State> s(new QuantizedImage::State);
    s->encoder.reset(CreateEncoder(pixels, width, height, stride, options.chroma_mode, &s->sink));
    if (!s->encoder || !s->encoder->ApplyOptions(options) || !s->encoder->HoldImage()) return false;
    // The bytes committed to the sink by the time HoldImage returns are what header() exposes.
    s->header_size = s->sink.committed();
    s->run_level = s->encoder->run_levels;
    const Encoder& e = *s->encoder;
    int h_max = 1, v_max = 1;
    for (int c = 0; c < e.component_count; ++c) {
      h_max = std::max(h_max, e.sampling[c] >> 4);
      v_max = std::max(v_max, e.sampling[c] & 15);
    }
    for (int c = 0; c < e.component_count; ++c) {
      const int64_t h = e.sampling[c] >> 4, v = e.sampling[c] & 15;
      // This is the ceiling of width * h / (8 * h_max): width 100 with h_max = 2 gives 13 luma
      // blocks at h = 2 and 7 chroma blocks at h = 1.
      s->inside_columns[c] = static_cast<int>((int64_t{width} * h + 8 * h_max - 1) / (8 * h_max));
      s->inside_rows[c] = static_cast<int>((int64_t{height} * v + 8 * v_max - 1) / (8 * v_max));
    }
    out->state_ = s.release();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace jpegenc
