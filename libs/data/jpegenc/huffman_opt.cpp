// Two-pass coding with Huffman tables built from the image's own symbol statistics.
#include <algorithm>
#include <cstring>

#include "libs/data/jpegenc/block_coding_internal.h"
#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

void Encoder::CountBlockSymbols(const BlockRecord& r, const RunLevel* rl) {
  const int t = quant_index[r.idx];
  uint32_t* ac = ac_histograms[t];
  for (int i = 0; i < r.coeff_count; ++i) {
    const int run = rl[i].run;
    if (run >= 16) ac[0xF0] += static_cast<uint32_t>(run >> 4);
    ++ac[((run & 15) << 4) | (rl[i].code & 15)];
  }
  if (r.last <= 62) ++ac[0x00];
  ++dc_histograms[t][r.dc_symbol & 15];
}

void Encoder::BuildHuffmanLengths(HuffmanTable* out, uint8_t* symbols_out, const uint32_t* counts,
                                  int n) {
  // Entries of the merge list: the key orders them, the chain links the symbols of a subtree.
  constexpr int kMax = 258;
  uint64_t key[kMax];
  int head[kMax], tail[kMax];
  int next[kMax];
  int size[kMax];
  int entries = 0;
  for (int s = 0; s < n && s < kMax - 1; ++s) {
    if (counts[s]) key[entries++] = (static_cast<uint64_t>(counts[s]) << 9) | static_cast<uint64_t>(s);
  }
  const int real = entries;
  std::sort(key, key + entries, [](uint64_t a, uint64_t b) { return a > b; });
  // The reserved pseudo-symbol keeps every code from being all one-bits.
  key[entries++] = (uint64_t{1} << 9) | static_cast<uint64_t>(n);
  for (int s = 0; s <= n && s < kMax; ++s) {
    size[s] = 0;
    next[s] = -1;
  }
  for (int i = 0; i < entries; ++i) {
    const int s = static_cast<int>(key[i] & 511);
    head[i] = tail[i] = s;
  }

  while (entries >= 2) {
    const int li = entries - 1, mi = entries - 2;
    // M's chain, then L's.
    next[tail[mi]] = head[li];
    const int chain_head = head[mi], chain_tail = tail[li];
    for (int s = chain_head; s >= 0; s = next[s]) ++size[s];
    const uint64_t merged =
        (((key[mi] >> 9) + (key[li] >> 9)) << 9) | (key[mi] & 511);
    entries -= 2;
    int pos = 0;
    while (pos < entries && key[pos] >= merged) ++pos;
    for (int i = entries; i > pos; --i) {
      key[i] = key[i - 1];
      head[i] = head[i - 1];
      tail[i] = tail[i - 1];
    }
    key[pos] = merged;
    head[pos] = chain_head;
    tail[pos] = chain_tail;
    ++entries;
  }

  // Codes per length. The tree can be deeper than 32 for very skewed counts, so no length is
  // cut before the adjustment below, which needs a complete tree.
  int per_length[kMax + 1] = {};
  int longest = 0;
  for (int s = 0; s <= n && s < kMax; ++s) {
    if (size[s]) {
      ++per_length[size[s]];
      longest = std::max(longest, size[s]);
    }
  }

  // Symbols in code order: by length, then by value.
  int p = 0;
  for (int length = 1; length <= longest; ++length)
    for (int s = 0; s < n; ++s)
      if (size[s] == length && counts[s]) symbols_out[p++] = static_cast<uint8_t>(s);

  for (int i = longest; i > 16; --i) {
    while (per_length[i] > 0) {
      int j = i - 2;
      while (j > 0 && per_length[j] == 0) --j;
      per_length[i] -= 2;
      per_length[i - 1] += 1;
      per_length[j + 1] += 2;
      per_length[j] -= 1;
    }
  }
  for (int i = std::min(longest, 16); i > 0; --i) {
    if (per_length[i] > 0) {
      --per_length[i];
      break;
    }
  }
  for (int i = 0; i < 16; ++i) out->bits[i] = static_cast<uint8_t>(per_length[i + 1]);
  out->table_symbols = symbols_out;
  out->table_symbol_count = static_cast<uint8_t>(real);
}

void Encoder::BuildOptimalTables() {
  const int tables = component_count == 3 ? 2 : 1;
  for (int t = 0; t < tables; ++t) {
    BuildHuffmanLengths(&opt_tables[t], opt_dc_symbols[t], dc_histograms[t], 12);
    BuildHuffmanLengths(&opt_tables[2 + t], opt_ac_symbols[t], ac_histograms[t], 256);
    huffman_tables[t] = &opt_tables[t];
    huffman_tables[2 + t] = &opt_tables[2 + t];
  }
}

void Encoder::WriteStoredBlocks(size_t block_count, const BlockRecord* recs) {
  // The coefficients are no longer needed.
  ReleaseBlockBuffer();
  if (!ReserveOutput()) return;
  const RunLevel* rl = run_levels;
  for (size_t i = 0; i < block_count; ++i) {
    // One reservation serves several blocks; a block never needs more than kMaxBlockBytes.
    if (len + kMaxBlockBytes > kOutputRoom && !ReserveOutput()) return;
    EncodeBlock(recs[i], rl);
    rl += recs[i].coeff_count;
  }
}

void Encoder::RebuildTablesFromStore(size_t block_count, const BlockRecord* recs) {
  std::memset(ac_histograms, 0, sizeof(ac_histograms));
  std::memset(dc_histograms, 0, sizeof(dc_histograms));
  const RunLevel* rl = run_levels;
  for (size_t i = 0; i < block_count; ++i) {
    CountBlockSymbols(recs[i], rl);
    rl += recs[i].coeff_count;
  }
  BuildOptimalTables();
}

void Encoder::OptimizedEncode() {
  if (!ok) return;
  const size_t total_blocks = static_cast<size_t>(mb_columns) * static_cast<size_t>(mb_rows) *
                              static_cast<size_t>(blocks_per_mcu);
  const size_t record_count = keep_run_levels ? total_blocks : 1;
  auto* recs = static_cast<BlockRecord*>(memory->Allocate(record_count * sizeof(BlockRecord)));
  if (!recs) {
    ok = false;
    return;
  }

  // The trellis prices its choices with the standard AC codes; should a writing pass quantise
  // again, it then picks exactly the symbols the optimised tables were built for.
  uint32_t trellis_codes[2][256];
  if (trellis_on) {
    BuildCodes(true);
    std::memcpy(trellis_codes, ac_codes, sizeof(trellis_codes));
    quant[0].codes = trellis_codes[0];
    quant[1].codes = trellis_codes[1];
  }

  std::memset(ac_histograms, 0, sizeof(ac_histograms));
  std::memset(dc_histograms, 0, sizeof(dc_histograms));
  ResetDCPredictors();
  run_level_count = 0;

  const Kernels& kernels = GetKernels();
  RunLevel local[64];
  size_t rec_i = 0;
  const int16_t* next = block_buffer;
  bool stopped = false;
  for (int my = 0; my < mb_rows && !stopped; ++my) {
    for (int mx = 0; mx < mb_columns; ++mx) {
      if (!blocks_loaded) {
        LoadMacroblock(mx, my, clipped(mx, my), block_buffer);
        kernels.fdct(block_buffer, blocks_per_mcu);
        next = block_buffer;
      }
      if (!ReserveOutput()) {
        stopped = true;
        break;
      }
      for (int comp = 0; comp < component_count; ++comp) {
        for (int b = 0; b < component_blocks[comp]; ++b, next += 64) {
          BlockRecord* rec = &recs[keep_run_levels ? rec_i : 0];
          RunLevel* out = keep_run_levels ? run_levels + run_level_count : local;
          const int dc = QuantizeOne(next, comp, rec, out);
          rec->dc_symbol = DCDifference(comp, dc);
          CountBlockSymbols(*rec, out);
          if (keep_run_levels) {
            run_level_count += static_cast<size_t>(rec->coeff_count);
            ++rec_i;
          }
        }
      }
    }
  }

  if (!stopped) {
    BuildOptimalTables();
    WriteDHT();
    WriteSOS();
    if (hold_blocks) {
      // The caller codes the blocks, or has them written later (FinishHeldImage).
      if (ok) {
        held_records = recs;
        held_block_count = total_blocks;
        recs = nullptr;
      }
    } else if (keep_run_levels)
      WriteStoredBlocks(total_blocks, recs);
    else
      EncodeAllBlocks();
  }
  if (trellis_on) {
    quant[0].codes = ac_codes[0];
    quant[1].codes = ac_codes[1];
  }
  if (recs) memory->Release(recs);
}

}  // namespace jpegenc
