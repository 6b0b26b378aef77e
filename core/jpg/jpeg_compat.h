// The few encoder settings that the stock libjpeg API lacks (compression profiles, scan
// optimisation), in one place, plus the scan scripts this program searches instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/jpg/jpeg_common.h"

// Baseline output with the standard Huffman tables.
void compat_set_fastest_profile(j_compress_ptr cinfo);
// Maximum compression: progressive, tables optimised; the scan search is the caller's
// (see build_progressive_script).
void compat_set_max_compression_profile(j_compress_ptr cinfo);
// The library's own scan-plan search is off (there is none to turn off here).
void compat_disable_scan_optimization(j_compress_ptr cinfo);
// The standard progressive script, or one with a DC scan per component when the components
// cannot share one scan (the standard script would fail on such a layout).
void compat_simple_progression(j_compress_ptr cinfo);
// A non-interleaved sequential script when the components cannot share one scan.
void compat_fix_sequential_layout(j_compress_ptr cinfo);
// The table the library makes from symbol counts (n of them) when it optimises its tables, so a
// caller that counted the symbols itself spares the library its counting pass.
void compat_optimal_huffman_table(j_compress_ptr cinfo, const uint32_t* counts, int n, JHUFF_TBL* table);

constexpr int max_candidate_scans = 64;
constexpr int scan_dc_variants = 3;
constexpr int scan_ac_variants = 11;

// A progressive script from one DC variant (for all components) and one AC variant per
// component. Scan sizes add up almost exactly (each scan carries its own optimised tables and
// its own EOB runs), so the best variant of each component can be chosen independently.
// Returns the script length.
int build_progressive_script(j_compress_ptr cinfo, int dc_variant, const int* ac_variants,
                             jpeg_scan_info* scans);
// Which part a scan of such a script codes: -1 for DC, else the component index.
inline int scan_owner(const jpeg_scan_info& s) { return s.Ss == 0 ? -1 : s.component_index[0]; }
// Byte cost of each scan in a finished file (its tables, header and data); false if malformed.
bool measure_scans(const unsigned char* data, size_t size, size_t* costs, int count);
