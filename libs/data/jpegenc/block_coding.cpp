// Quantisation of DCT blocks, the standard Huffman tables, the bit writer and the coding of
// one block and of the whole scan with fixed tables.
#include <cstdlib>
#include <cstring>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

namespace {

// Symbols of the standard AC tables that have codes shorter than 16 bits, in code order; the
// 16-bit codes take every remaining (run, size 1..10) symbol in increasing order.
constexpr uint8_t kAcLumaShort[37] = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31,
                                      0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
                                      0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
                                      0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82};
constexpr uint8_t kAcChromaShort[43] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1};

// Holds the 162 AC symbols of one table in code order, as complete_ac builds them from one of the
// short lists above.
struct AcSymbols {
  uint8_t v[162];
};

// Copies the prefix and marks its symbols used, then appends each (run << 4) | size symbol with
// run 0..15 and size 1..10 that is not yet used, in increasing order. n comes out at exactly 162
// only if the prefix has no duplicates, holds 0x00 and 0xF0, and otherwise holds only symbols from
// that set.
template <size_t N>
constexpr AcSymbols complete_ac(const uint8_t (&prefix)[N]) {
  AcSymbols out{};
  bool used[256] = {};
  size_t n = 0;
  for (size_t i = 0; i < N; ++i) {
    out.v[n++] = prefix[i];
    used[prefix[i]] = true;
  }
  for (int run = 0; run < 16; ++run)
    for (int size = 1; size <= 10; ++size) {
      int s = (run << 4) | size;
      if (!used[s]) out.v[n++] = static_cast<uint8_t>(s);
    }
  return out;
}

// Built at compile time, so the tables below can point at their arrays with no start-up work.
constexpr AcSymbols kAcLuma = complete_ac(kAcLumaShort);
constexpr AcSymbols kAcChroma = complete_ac(kAcChromaShort);
// DC symbols are the size categories 0..11, the bit counts value_code puts in its low 4 bits.
constexpr uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

}  // namespace

// Stored as DC for tables 0 and 1, then AC for tables 0 and 1, the order BuildCodes indexes as
// kind * 2 + table. bits[i] is the number of codes of length i + 1, and the symbol count is the
// length of the symbol array read in that order.
const HuffmanTable kStandardTables[4] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcSymbols, 12},
    {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcSymbols, 12},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kAcLuma.v, 162},
    {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kAcChroma.v, 162},
};

// Fixes each of the 64 entries: raises the step to its floor and to at least 1, then stores an
// inverse step, a rounding bias and the smallest magnitude that quantises to a nonzero level. The
// quantiser computes level = ((|c| + bias) * inv) >> 20, so one step is 16 * m in coefficient
// units.
void PrepareQuantizer(QuantRecord& q, int bias) {
  for (int k = 0; k < 64; ++k) {
    if (q.matrix[k] < q.floor_matrix[k]) q.matrix[k] = q.floor_matrix[k];
    if (q.matrix[k] == 0) q.matrix[k] = 1;
    const uint32_t m = q.matrix[k];
    // A step of 1 would give inv 65536, which does not fit the 16-bit store. These are the values
    // the general path gives with inv 65535: t 17, bias 8 (half of 16) and threshold 9.
    if (m == 1) {
      q.inverse_steps[k] = 65535;
      q.bias[k] = 8;
      q.zero_thresholds[k] = 9;
      continue;
    }
    // Example: m 16 gives inv 65544 / 16 = 4096, so t = ceil(2^20 / 4096) = 256, the smallest sum
    // that yields level 1.
    const uint32_t inv = (65536 + m / 2) / m;
    const int64_t t = (static_cast<int64_t>(inv) + 1048575) / inv;
    // The DC bias is always half a step (8 * m of 16 * m). The AC bias is rounding_bias in 256ths
    // of a step: m 16 and bias 128 give b 128, so the threshold is 256 - 128 = 128.
    int64_t b = k == 0 ? 8 * static_cast<int64_t>(m) : (16 * static_cast<int64_t>(m) * bias + 128) >> 8;
    // A bias of a whole step or more would wrap the threshold; it acts as just under a step,
    // so that a zero coefficient stays zero.
    if (b < 0) b = 0;
    if (b > t - 1) b = t - 1;
    q.inverse_steps[k] = static_cast<uint16_t>(inv);
    q.bias[k] = static_cast<uint16_t>(b);
    q.zero_thresholds[k] = static_cast<uint16_t>(t - b);
  }
}

// Walks only the AC positions whose magnitude reaches the zero threshold, in zigzag order, and
// writes one run/value-code pair per nonzero level into out. It returns the signed quantised DC,
// which the caller turns into a difference.
int QuantizeBlockC(const int16_t* coeffs, int comp, const QuantRecord& q, BlockRecord* rec,
                   RunLevel* out) {
  int prev = 0;
  int count = 0;
  for (uint64_t zz = nonzero_zigzag_mask(coeffs, q); zz; zz &= zz - 1) {
    const int j = __builtin_ctzll(zz);
    const int k = kZigzag[j];
    const int c = coeffs[k];
    const int level = quantize_level(c < 0 ? -c : c, q, k);
    // A position can pass the threshold and still quantise to 0 once the level is capped or
    // rounded. Skipping it keeps prev, so the zero joins the next run.
    if (level == 0) continue;
    // prev starts at 0, the DC position. Levels at zigzag 1 and 5 give runs 0 and 3.
    out[count].run = static_cast<int16_t>(j - prev - 1);
    out[count].code = value_code(c < 0 ? -level : level);
    ++count;
    prev = j;
  }
  // last is the zigzag position of the final nonzero level, or 0 when there is none. EncodeBlock
  // writes an end-of-block code whenever last is below 63.
  rec->last = static_cast<int16_t>(prev);
  rec->coeff_count = static_cast<int16_t>(count);
  rec->idx = static_cast<int8_t>(comp);
  const int c0 = coeffs[0];
  const int dc = quantize_level(c0 < 0 ? -c0 : c0, q, 0);
  return c0 < 0 ? -dc : dc;
}

void Encoder::InitBitWriter(ByteSink* s) {
  sink = s;
  pending_bit_count = 0;
  bit_accumulator = 0;
  len = 0;
  buf = nullptr;
}

// Keeps bits top-aligned in a 32-bit accumulator. It first drains whole bytes, so the bits of this
// call stay pending until a later call or FlushBits. After the drain at most 7 bits are pending,
// so a count up to 25 fits. A count of 0 or less only drains.
void Encoder::PutBits(uint32_t value, int count) {
  while (pending_bit_count >= 8) {
    const uint8_t byte = static_cast<uint8_t>(bit_accumulator >> 24);
    buf[len++] = byte;
    // A 0xFF byte in the entropy data is followed by a stuffed 0x00 byte.
    if (byte == 0xFF) buf[len++] = 0;
    bit_accumulator <<= 8;
    pending_bit_count -= 8;
  }
  if (count <= 0) return;
  pending_bit_count += count;
  bit_accumulator |= (value & ((1u << count) - 1)) << (32 - pending_bit_count);
}

// Pads to a byte boundary with 1 bits, then drains. Example: 13 pending bits need 3 bits of
// padding, which gives two bytes.
void Encoder::FlushBits() {
  if (pending_bit_count & 7) {
    const int pad = 8 - (pending_bit_count & 7);
    PutBits((1u << pad) - 1, pad);
  }
  PutBits(0, 0);
  pending_bit_count = 0;
  bit_accumulator = 0;
}

void Encoder::ResetDCPredictors() {
  dc_predictors[0] = dc_predictors[1] = dc_predictors[2] = 0;
}

// Codes the difference from the component's previous DC and stores the new one. Example: previous
// 10 and dc 7 give -3, and value_code yields size 2 with bits 00.
uint16_t Encoder::DCDifference(int comp, int dc) {
  const int diff = dc - dc_predictors[comp];
  dc_predictors[comp] = dc;
  return value_code(diff);
}

// Turns each needed table's count list into canonical codes, stored per symbol as (code << 16) |
// length. A single-component image builds only table 0. A missing table leaves its array all zero.
void Encoder::BuildCodes(bool ac_only) {
  const int tables = component_count == 3 ? 2 : 1;
  for (int t = 0; t < tables; ++t) {
    for (int kind = ac_only ? 1 : 0; kind < 2; ++kind) {
      const HuffmanTable* h = huffman_tables[kind * 2 + t];
      uint32_t* dst = kind ? ac_codes[t] : dc_codes[t];
      const int entries = kind ? 256 : 12;
      std::memset(dst, 0, sizeof(uint32_t) * static_cast<size_t>(entries));
      if (!h) continue;
      uint32_t code = 0;
      int p = 0;
      // Codes count up within a length and double when the length grows. One code of length 2
      // followed by two of length 3 gives 00, 010 and 011.
      for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < h->bits[length - 1]; ++i, ++p) {
          const uint8_t sym = h->table_symbols[p];
          // Symbols outside the array, such as DC symbols above 11, get no entry.
          if (sym < entries) dst[sym] = (code << 16) | static_cast<uint32_t>(length);
          ++code;
        }
        code <<= 1;
      }
    }
  }
}

void Encoder::SetQuantCodes(int index, const uint32_t* c) { quant[index].codes = c; }

// Writes one block with the Huffman set chosen by the component's quantiser index: the DC category
// code and its value bits, each run/value pair, and end-of-block when the block ends before
// position 63.
void Encoder::EncodeBlock(const BlockRecord& r, const RunLevel* rl) {
  const int t = quant_index[r.idx];
  const uint32_t* dc = dc_codes[t];
  const uint32_t* ac = ac_codes[t];
  const uint32_t category = r.dc_symbol & 15;
  PutBits(dc[category] >> 16, static_cast<int>(dc[category] & 0xFFFF));
  if (category) PutBits(r.dc_symbol >> 4, static_cast<int>(category));
  for (int i = 0; i < r.coeff_count; ++i) {
    int run = rl[i].run;
    // Runs of 16 or more zeros go out as one 0xF0 code per 16 zeros before the symbol. A run of 35
    // becomes two 0xF0 codes and then run 3.
    while (run >= 16) {
      PutBits(ac[0xF0] >> 16, static_cast<int>(ac[0xF0] & 0xFFFF));
      run -= 16;
    }
    const uint32_t size = rl[i].code & 15;
    const uint32_t e = ac[(static_cast<uint32_t>(run) << 4) | size];
    PutBits(e >> 16, static_cast<int>(e & 0xFFFF));
    PutBits(rl[i].code >> 4, static_cast<int>(size));
  }
  if (r.last < 63) PutBits(ac[0] >> 16, static_cast<int>(ac[0] & 0xFFFF));
}

// Passes the len bytes written so far to the sink and asks for kOutputRoom bytes of fresh room,
// which PutBits then writes into from offset 0. On failure the sink is cleared and ok stays false,
// so every later call returns false at once.
bool Encoder::ReserveOutput() {
  if (!ok) return false;
  uint8_t* area = nullptr;
  if (!sink->Reserve(len, kOutputRoom, &area)) {
    sink->Clear();
    ok = false;
    len = 0;
    buf = nullptr;
    return false;
  }
  len = 0;
  buf = area;
  // 384 spare entries cover six blocks of 64 run/level pairs, the most one macroblock can add.
  if (keep_run_levels && run_level_capacity < run_level_count + 384) {
    if (!grow_run_level_store(*this, run_level_count + 384)) return false;
  }
  return true;
}

// Example: capacity 0 and 8576 needed give 8192, then 16384. The old contents are copied, so
// entries already stored keep their order.
bool grow_run_level_store(Encoder& e, size_t needed) {
  if (e.run_level_capacity >= needed) return true;
  // 8192 entries at first, then doubling.
  size_t cap = e.run_level_capacity ? e.run_level_capacity * 2 : 8192;
  while (cap < needed) cap *= 2;
  auto* fresh = static_cast<RunLevel*>(e.memory->Allocate(cap * sizeof(RunLevel)));
  if (!fresh) {
    e.ok = false;
    return false;
  }
  if (e.run_levels) {
    std::memcpy(fresh, e.run_levels, e.run_level_count * sizeof(RunLevel));
    e.memory->Release(e.run_levels);
  }
  e.run_levels = fresh;
  e.run_level_capacity = cap;
  return true;
}

// Uses the trellis path when it is on, and otherwise the quantise kernel, both with the quantiser
// chosen by the component's index.
int Encoder::QuantizeOne(const int16_t* c, int comp, BlockRecord* r, RunLevel* out) {
  const QuantRecord& q = quant[quant_index[comp]];
  return trellis_on ? TrellisQuantize(c, comp, q, r, out) : GetKernels().quantize(c, comp, q, r, out);
}

// Single pass with fixed tables: for each macroblock in raster order, reserves output, loads and
// transforms the blocks unless they are already stored, then quantises and codes each component's
// blocks in order.
void Encoder::EncodeAllBlocks() {
  ResetDCPredictors();
  const Kernels& kernels = GetKernels();
  RunLevel local[64];
  BlockRecord rec{};
  const int16_t* next = block_buffer;
  for (int my = 0; my < mb_rows; ++my) {
    for (int mx = 0; mx < mb_columns; ++mx) {
      if (!ReserveOutput()) return;
      // With all blocks stored, next is never reset and walks the whole buffer across macroblocks.
      // Otherwise each macroblock reuses the start of the buffer.
      if (!blocks_loaded) {
        LoadMacroblock(mx, my, clipped(mx, my), block_buffer);
        kernels.fdct(block_buffer, blocks_per_mcu);
        next = block_buffer;
      }
      for (int comp = 0; comp < component_count; ++comp) {
        for (int b = 0; b < component_blocks[comp]; ++b, next += 64) {
          const int dc = QuantizeOne(next, comp, &rec, local);
          // The difference must be taken in coding order, because each call updates the
          // component's predictor for the next block.
          rec.dc_symbol = DCDifference(comp, dc);
          EncodeBlock(rec, local);
        }
      }
    }
  }
}

}  // namespace jpegenc
