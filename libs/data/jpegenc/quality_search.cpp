// Search for the quality whose output meets a size or distortion target, measured on trial
// quantisations of the whole image without writing it.
#include <cmath>
#include <cstring>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

// The tolerance arrives in percent, so 5 becomes 0.05. quality_max is capped at 100 and never
// falls below quality_min. The starting q is guessed from the first matrix and clamped into that
// range.
bool SearchHook::Init(const EncodingOptions& options) {
  target = options.search_target;
  tolerance = options.tolerance / 100.0f;
  for_size = options.search_target_kind == 1;
  quality_min = options.quality_min > 0.0f ? options.quality_min : 0.0f;
  if (options.quality_max > 100.0f)
    quality_max = 100.0f;
  else
    quality_max = options.quality_max > options.quality_min ? options.quality_max : options.quality_min;
  value = 0.0f;
  q = GuessQuality(options.quant_matrices[0], 0);
  if (q < quality_min) q = quality_min;
  if (q > quality_max) q = quality_max;
  return true;
}

void SearchHook::BuildMatrix(int index, uint8_t* matrix) {
  ScaleQuantMatrix(kBaseMatrices[index], QualityToFactor(q), matrix);
}

// Bisects the range, assuming the result grows with q. A result above target lowers the upper
// bound to q; otherwise q becomes the lower bound. For example, bounds 0..100 with q = 50 and a
// result too large give max 50 and q 25. Returns true within tolerance·target, or once the step
// falls below 0.15.
bool SearchHook::Feedback(float result) {
  value = result;
  if (std::fabs(result - target) < tolerance * target) return true;
  const float old = q;
  if (result > target) {
    quality_max = q;
    q = (quality_min + q) / 2.0f;
  } else {
    quality_min = q;
    q = (q + quality_max) / 2.0f;
  }
  return std::fabs(q - old) < 0.15f;
}

// Quantises the loaded blocks in macroblock and component order, which is the layout of
// block_buffer. The DC predictors are reset because each pass codes DC differences from the first
// block.
void Encoder::QuantizeAllStored(size_t block_count, BlockRecord* recs) {
  ResetDCPredictors();
  run_level_count = 0;
  const int16_t* block = block_buffer;
  size_t i = 0;
  for (int my = 0; my < mb_rows; ++my) {
    for (int mx = 0; mx < mb_columns; ++mx) {
      // A block can yield up to 64 entries, so room is ensured for a whole macroblock before any
      // of it is quantised.
      if (!grow_run_level_store(*this, run_level_count + 64 * static_cast<size_t>(blocks_per_mcu)))
        return;
      for (int comp = 0; comp < component_count; ++comp) {
        for (int b = 0; b < component_blocks[comp] && i < block_count; ++b, ++i, block += 64) {
          const int dc = QuantizeOne(block, comp, &recs[i], run_levels + run_level_count);
          recs[i].dc_symbol = DCDifference(comp, dc);
          run_level_count += static_cast<size_t>(recs[i].coeff_count);
        }
      }
    }
  }
}

namespace {

// Counts the bits the scan would take, with the stuffing byte after every 0xFF.
struct BitCounter {
  uint64_t bits = 0;
  uint32_t acc = 0;  // pending bits, right-aligned
  int pending = 0;
  void put(uint32_t value, int count) {
    if (count <= 0) return;
    bits += static_cast<uint64_t>(count);
    acc = (acc << count) | (value & ((1u << count) - 1));
    pending += count;
    // Each completed byte is checked; a 0xFF byte adds 8 bits for the zero byte stuffed after it.
    while (pending >= 8) {
      pending -= 8;
      if (((acc >> pending) & 0xFF) == 0xFF) bits += 8;
    }
    // Only bits not yet forming a byte are kept, so acc holds fewer than 8 bits between calls.
    acc &= (1u << pending) - 1;
  }
  // A code entry holds the code in its upper 16 bits and the code length in its lower 16.
  void code(uint32_t entry) { put(entry >> 16, static_cast<int>(entry & 0xFFFF)); }
};

// Bits of the scan that EncodeBlock would write for the stored blocks.
uint64_t scan_bits(Encoder& e, size_t block_count, const BlockRecord* recs) {
  // Codes are rebuilt from the current huffman_tables, which may have just been optimised.
  e.BuildCodes(false);
  BitCounter bc;
  const RunLevel* rl = e.run_levels;
  for (size_t i = 0; i < block_count; ++i) {
    const BlockRecord& r = recs[i];
    const int t = e.quant_index[r.idx];
    const uint32_t* dc = e.dc_codes[t];
    const uint32_t* ac = e.ac_codes[t];
    // The low nibble of dc_symbol is the category; the upper bits are the extra bits written after
    // the code.
    const uint32_t category = r.dc_symbol & 15;
    bc.code(dc[category]);
    bc.put(r.dc_symbol >> 4, static_cast<int>(category));
    for (int k = 0; k < r.coeff_count; ++k, ++rl) {
      int run = rl->run;
      // Each 16 zeros costs one 0xF0 code; for example, run 35 emits two and leaves run 3.
      for (; run >= 16; run -= 16) bc.code(ac[0xF0]);
      const uint32_t size = rl->code & 15;
      bc.code(ac[(static_cast<uint32_t>(run) << 4) | size]);
      bc.put(rl->code >> 4, static_cast<int>(size));
    }
    // An end-of-block code is counted only when the last coefficient is not at position 63.
    if (r.last < 63) bc.code(ac[0]);
  }
  return bc.bits;
}

}  // namespace

// The header part of the size estimate: every segment but the scan.
double Encoder::EstimateSizeBytes() {
  const size_t n = static_cast<size_t>(component_count);
  double header = static_cast<double>(extra_segments.size());
  // The ICC, SOF, SOS and XMP terms match the sizes their writers reserve, for example 18 bytes
  // per ICC piece.
  header += exif.empty() ? 20.0 : static_cast<double>(exif.size() + 28);
  if (!icc_data.empty()) {
    const size_t pieces = (icc_data.size() + 65518) / 65519;
    header += static_cast<double>(icc_data.size() + 18 * pieces);
  }
  header += static_cast<double>(3 * n + 10) + static_cast<double>(2 * n + 8);
  if (!xmp.empty()) header += static_cast<double>(xmp.size() + 33);
  header += 136.0;
  const int tables = component_count == 3 ? 2 : 1;
  // Each DHT segment takes 21 bytes plus its symbols, so a DC and AC pair adds 42.
  for (int t = 0; t < tables; ++t) {
    header += static_cast<double>(huffman_tables[t]->table_symbol_count) +
              static_cast<double>(huffman_tables[2 + t]->table_symbol_count) + 42.0;
  }

  return header;
}

// Peak signal-to-noise over 64·block_count samples with a peak of 255. If the sums total
// 64·block_count, the result is 10·log10(65025) ≈ 48.1. Returns 99 when there is no error or no
// block.
double Encoder::EstimateDistortionDb(size_t block_count) {
  const Kernels& kernels = GetKernels();
  double sum = 0.0;
  const int16_t* block = block_buffer;
  size_t i = 0;
  for (int my = 0; my < mb_rows; ++my)
    for (int mx = 0; mx < mb_columns; ++mx)
      for (int comp = 0; comp < component_count; ++comp)
        for (int b = 0; b < component_blocks[comp] && i < block_count; ++b, ++i, block += 64)
          sum += kernels.distortion(block, quant[quant_index[comp]]);
  if (sum == 0.0 || block_count == 0) return 99.0;
  return 10.0 * std::log10(64.0 * static_cast<double>(block_count) * 255.0 * 255.0 / sum);
}

bool Encoder::QualitySearch() {
  if (!ok) return false;
  SearchHook* hook = search_hook ? search_hook : &default_hook;
  const Kernels& kernels = GetKernels();
  const size_t block_count =
      static_cast<size_t>(mb_columns) * static_cast<size_t>(mb_rows) * static_cast<size_t>(blocks_per_mcu);
  // The search needs every block in memory; a method chosen after the options may not have
  // asked for that.
  if (!keep_all_blocks) {
    keep_all_blocks = true;
    if (!AllocateBlockBuffer(block_count)) return false;
  }

  // Every coefficient block of the image stays in the block buffer for all passes.
  if (adaptive_quant) {
    GatherHistograms();
  } else {
    int16_t* next = block_buffer;
    for (int my = 0; my < mb_rows; ++my)
      for (int mx = 0; mx < mb_columns; ++mx, next += 64 * blocks_per_mcu) {
        LoadMacroblock(mx, my, clipped(mx, my), next);
        kernels.fdct(next, blocks_per_mcu);
      }
  }
  // Later encoding sees this flag and reuses the stored coefficients instead of reloading
  // macroblocks.
  blocks_loaded = true;

  auto* recs = static_cast<BlockRecord*>(memory->Allocate(block_count * sizeof(BlockRecord)));
  if (!recs) {
    ok = false;
    return false;
  }
  // The trellis and the estimate need code tables from the first pass on.
  BuildCodes(false);

  uint8_t best_matrices[2][64];
  float best_q = hook->q, best_value = 0.0f, best_diff = 0.0f;
  int best_pass = -1, last_pass = -1;
  for (int i = 0; i < passes && ok; ++i) {
    hook->pass = i;
    // Both matrices come from the hook's current q, so the q that Feedback chooses takes effect on
    // the next pass.
    hook->BuildMatrix(0, quant[0].matrix);
    PrepareQuantizer(quant[0], rounding_bias);
    hook->BuildMatrix(1, quant[1].matrix);
    PrepareQuantizer(quant[1], rounding_bias);
    if (adaptive_quant) AdaptQuantization();
    quant[0].codes = ac_codes[0];
    quant[1].codes = ac_codes[1];

    float result;
    if (hook->for_size) {
      QuantizeAllStored(block_count, recs);
      if (!ok) break;
      if (optimise_tables) {
        RebuildTablesFromStore(block_count, recs);
        if (trellis_on) BuildCodes(true);
      }
      const double bits = static_cast<double>(scan_bits(*this, block_count, recs));
      // The size is header bytes plus scan bits divided by 8, which may be fractional.
      result = static_cast<float>(EstimateSizeBytes() + bits / 8.0);
    } else {
      result = static_cast<float>(EstimateDistortionDb(block_count));
    }
    last_pass = i;
    const float diff = std::fabs(result - hook->target);
    // Keeps the pass closest to the target; on a tie the earlier pass stays.
    if (best_pass < 0 || diff < best_diff) {
      std::memcpy(best_matrices[0], quant[0].matrix, 64);
      std::memcpy(best_matrices[1], quant[1].matrix, 64);
      best_q = hook->q;
      best_value = result;
      best_diff = diff;
      best_pass = i;
    }
    if (hook->Feedback(result)) break;
  }
  if (!ok || best_pass < 0) {
    memory->Release(recs);
    ok = false;
    return false;
  }

  // The best matrices are restored and their quantisers prepared again, because later passes may
  // have used others.
  std::memcpy(quant[0].matrix, best_matrices[0], 64);
  std::memcpy(quant[1].matrix, best_matrices[1], 64);
  PrepareQuantizer(quant[0], rounding_bias);
  PrepareQuantizer(quant[1], rounding_bias);
  quant[0].codes = ac_codes[0];
  quant[1].codes = ac_codes[1];
  hook->q = best_q;
  hook->value = best_value;

  // The stored run/levels only match these matrices when the best pass was the last size pass.
  if (!(hook->for_size && best_pass == last_pass)) {
    QuantizeAllStored(block_count, recs);
    // A failed store allocation leaves records unwritten.
    if (ok && optimise_tables) RebuildTablesFromStore(block_count, recs);
  }

  // The segments follow in file order, and the scan is coded from records that now match the
  // chosen matrices.
  WriteDQT();
  WriteSOF();
  WriteDHT();
  WriteSOS();
  if (ok) WriteStoredBlocks(block_count, recs);
  memory->Release(recs);
  return ok;
}

}  // namespace jpegenc
