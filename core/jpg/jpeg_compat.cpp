/*
 * Adapts libjpeg compression setup to component layouts that cannot share one interleaved scan,
 * and builds the progressive scripts the program searches over. can_interleave decides whether the
 * library's own scripts are usable; otherwise scripts are written into pool-allocated
 * jpeg_scan_info arrays through the script appender. measure_scans splits a finished file into
 * per-scan byte costs so that variants can be compared.
 */
#include "core/jpg/jpeg_compat.h"

namespace {

// Sums h times v over the components; for example, 4:2:0 YCbCr gives 2*2 + 1 + 1 = 6 blocks.
int blocks_in_mcu(j_compress_ptr cinfo) {
  int n = 0;
  for (int ci = 0; ci < cinfo->num_components; ++ci)
    n += cinfo->comp_info[ci].h_samp_factor * cinfo->comp_info[ci].v_samp_factor;
  return n;
}

// The library puts at most 10 blocks and 4 components into one interleaved MCU.
bool can_interleave(j_compress_ptr cinfo) {
  return cinfo->num_components <= MAX_COMPS_IN_SCAN && blocks_in_mcu(cinfo) <= C_MAX_BLOCKS_IN_MCU;
}

// Appends scans to a caller-owned array without a bounds check, so `s` must have room for every
// scan added; `n` counts the scans written.
struct script {
  jpeg_scan_info* s;
  int n;
  void add1(int ci, int ss, int se, int ah, int al) {
    jpeg_scan_info& x = s[n++];
    x.comps_in_scan = 1;
    x.component_index[0] = ci;
    x.Ss = ss;
    x.Se = se;
    x.Ah = ah;
    x.Al = al;
  }
  void dc(j_compress_ptr cinfo, bool interleave, int ah, int al) {
    if (interleave) {
      jpeg_scan_info& x = s[n++];
      x.comps_in_scan = cinfo->num_components;
      for (int ci = 0; ci < cinfo->num_components; ++ci) x.component_index[ci] = ci;
      x.Ss = x.Se = 0;
      x.Ah = ah;
      x.Al = al;
    } else {
      for (int ci = 0; ci < cinfo->num_components; ++ci) add1(ci, 0, 0, ah, al);
    }
  }
};

// One component's AC bands: up to two bands split after `split`, first coded at precision
// loss `al`, then refined one bit at a time.
struct ac_plan {
  int split;
  int al;
};
// Indexed by AC variant; for example, {5, 1} gives bands 1-5 and 6-63 at Al 1, then one refinement
// scan for bit 1.
constexpr ac_plan ac_plans[scan_ac_variants] = {
    {0, 0}, {2, 0}, {5, 0}, {8, 0}, {12, 0}, {0, 1}, {5, 1}, {8, 1}, {2, 1}, {5, 2}, {8, 2},
};

}  // namespace

void compat_set_fastest_profile(j_compress_ptr cinfo) { cinfo->optimize_coding = FALSE; }

void compat_set_max_compression_profile(j_compress_ptr cinfo) {
  cinfo->optimize_coding = TRUE;
  compat_simple_progression(cinfo);
}

void compat_simple_progression(j_compress_ptr cinfo) {
  if (can_interleave(cinfo)) {
    jpeg_simple_progression(cinfo);
    return;
  }
  auto* scans = static_cast<jpeg_scan_info*>(cinfo->mem->alloc_small(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_scan_info) * max_candidate_scans));
  int variants[MAX_COMPONENTS];
  for (int ci = 0; ci < cinfo->num_components; ++ci) variants[ci] = 6;  // 1-5, 6-63 at half precision
  // DC variant 2 gives one DC scan per component, which works whatever the layout.
  cinfo->num_scans = build_progressive_script(cinfo, 2, variants, scans);
  cinfo->scan_info = scans;
}

void compat_disable_scan_optimization(j_compress_ptr) {}

void compat_fix_sequential_layout(j_compress_ptr cinfo) {
  // Interleaving is possible, so the library's default single scan stands.
  if (can_interleave(cinfo)) return;
  auto* scans = static_cast<jpeg_scan_info*>(cinfo->mem->alloc_small(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_scan_info) * MAX_COMPONENTS));
  script sc{scans, 0};
  for (int ci = 0; ci < cinfo->num_components; ++ci) sc.add1(ci, 0, 63, 0, 0);
  cinfo->scan_info = scans;
  cinfo->num_scans = sc.n;
}

int build_progressive_script(j_compress_ptr cinfo, int dc_variant, const int* ac_variants,
                             jpeg_scan_info* scans) {
  const int nc = cinfo->num_components;
  const bool join = can_interleave(cinfo);
  script sc{scans, 0};
  // DC variants: joined at full precision, joined with one refinement, one scan per component.
  const int dc_al = dc_variant == 1 ? 1 : 0;
  // DC variant 2 never joins; variant 1 sends the DC at Al 1 and refines it after every AC scan.
  sc.dc(cinfo, join && dc_variant != 2, 0, dc_al);
  for (int ci = 0; ci < nc; ++ci) {
    const ac_plan& p = ac_plans[ac_variants[ci]];
    if (p.split > 0) {
      sc.add1(ci, 1, p.split, 0, p.al);
      sc.add1(ci, p.split + 1, 63, 0, p.al);
    } else {
      sc.add1(ci, 1, 63, 0, p.al);
    }
  }
  if (dc_al) sc.dc(cinfo, join, 1, 0);
  // The highest `al` in the table is 2, so only bits 2 and 1 add scans; with four components, at
  // most 4 DC, 8 band and 8 refinement scans fit in 64.
  for (int bit = 13; bit >= 1; --bit)
    for (int ci = 0; ci < nc; ++ci)
      if (ac_plans[ac_variants[ci]].al >= bit) sc.add1(ci, 1, 63, bit, bit - 1);
  return sc.n;
}

bool measure_scans(const unsigned char* d, size_t n, size_t* costs, int count) {
  // p starts past SOI. `prev` marks where the current scan's cost begins: after the frame header,
  // then after the previous scan's data, so the tables and SOS header count toward the scan that
  // follows them.
  size_t p = 2, prev = 0;
  int scan = 0;
  while (p + 4 <= n) {
    if (d[p] != 0xFF) return false;
    const unsigned char m = d[p + 1];
    // Fill bytes before a marker.
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD9) break;
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    const size_t end = p + 2 + len;
    if (len < 2 || end > n) return false;
    // SOF markers only: C4 (DHT), C8 and CC (DAC) share the range.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) prev = end;
    p = end;
    if (m != 0xDA) continue;
    while (p + 1 < n && !(d[p] == 0xFF && d[p + 1] != 0 && (d[p + 1] < 0xD0 || d[p + 1] > 0xD7))) ++p;
    // Fails on more scans than `count`, or on a scan before any frame header.
    if (scan >= count || prev == 0) return false;
    costs[scan++] = p - prev;
    prev = p;
  }
  return scan == count;
}

// Exported by the library (its optimising encoder's own table maker) but not declared in jpeglib.h.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

void compat_optimal_huffman_table(j_compress_ptr cinfo, const uint32_t* counts, int n, JHUFF_TBL* table) {
  // Counts past 256 are dropped, and slot 256 stays zero for the library's table maker.
  long freq[257] = {};
  for (int i = 0; i < n && i < 256; ++i) freq[i] = long(counts[i]);
  jpeg_gen_optimal_table(cinfo, table, freq);
}
