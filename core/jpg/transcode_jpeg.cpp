// Lossless transcode: the quantised coefficients are read and written again with better entropy
// coding, optionally turned by the Exif orientation or reduced to the luma component.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/budget/memory_budget.h"
#include "core/jpg/coefficient_transform.h"
#include "core/jpg/jpeg_compat.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/jpg_testing.h"
#include "libs/data/jpegenc/encoder.h"
#include "platform/platform.h"

void transcode_error_exit(j_common_ptr cinfo) { jpeg_trap_jump(cinfo); }
void transcode_memory_error_exit(j_common_ptr cinfo) { jpeg_trap_jump(cinfo); }

namespace {

// Everything the trapped part of a transcode touches. It lives in the caller's frame, so nothing
// the jump skips has a destructor, and cleanup runs the same way on both paths.
struct transcode_state {
  jpeg_error_trap trap;
  jpeg_checked_source source;
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  jpeg_memory_out out;
  unsigned char* best;
  size_t best_capacity;
  size_t best_size;
  bool have_best;
  bool turned;
  J_COLOR_SPACE space;          // what the result must read as: the source's colour space
  jpeg_saved_marker_ptr adobe;  // the one Adobe segment copied, or null
  bool two_pass;
  bool may_defer;     // the budget is not waited for here (the caller holds the source's bytes)
  uint64_t deferred;  // the need that did not fit at once
  uint64_t held;      // bytes the caller holds besides the input, counted with the need
  jpeg_scan_info scans[max_candidate_scans];
  transform_request req;
  struct probe_job* probes;  // calloc'ed by the scan search
  // Coefficients taken from the encoder's quantised blocks instead of the data's scan; the data
  // is then that file's start through its scan header.
  jpegenc::QuantizedImage* feed;
  uint64_t feed_size;  // about the bytes that file takes, for the memory need
};

void release(transcode_state* st) {
  jpeg_destroy_compress(&st->dst);
  jpeg_destroy_decompress(&st->src);
  free(st->out.buffer);
  free(st->best);
  free(st->probes);
  st->out.buffer = st->best = nullptr;
  st->probes = nullptr;
}

bool segment_kept(const jpeg_saved_marker_ptr m, const file_flags* ff, bool keep_all, bool keep_exif) {
  if (keep_all || ff->strip_level == 0) return true;
  if (ff->strip_level != 1) return false;
  switch (m->marker) {
    case JPEG_APP0 + 1: return keep_exif && exif_orientation(m->data, m->data_length) != 0;
    case JPEG_APP0 + 2: return ff->keep_icc && is_icc_segment(m);
    case JPEG_APP0 + 14: return true;
    default: return false;
  }
}

void write_segments(transcode_state* st, const file_flags* ff, bool keep_all, bool keep_exif) {
  for (jpeg_saved_marker_ptr m = st->src.marker_list; m; m = m->next) {
    if (!segment_kept(m, ff, keep_all, keep_exif) || (is_adobe_segment(m) && m != st->adobe)) continue;
    // Viewers must not turn the already turned pixels once more.
    if (st->turned && m->marker == JPEG_APP0 + 1) exif_reset_orientation(m->data, m->data_length);
    jpeg_write_marker(&st->dst, m->marker, m->data, m->data_length);
  }
  // Stripped of everything but how the picture is seen: pixels that are not upright keep their
  // orientation, alone.
  if (!keep_all && ff->strip_level == 2 && !st->turned) {
    const jpeg_saved_marker_ptr exif = find_exif_segment(st->src.marker_list);
    const int orientation = exif ? exif_orientation(exif->data, exif->data_length) : 0;
    if (orientation >= 2) {
      unsigned char data[orientation_exif_size];
      jpeg_write_marker(&st->dst, JPEG_APP0 + 1, data, unsigned(orientation_only_exif(orientation, data)));
    }
  }
}

// How libjpeg takes a colour file's colour space: from a JFIF segment, else from the last Adobe
// segment's transform code (`transform`, -1 for none), else from the component ids. An Adobe
// code it does not know draws a warning (*warns).
J_COLOR_SPACE colour_space_read(const jpeg_compress_struct& c, bool jfif, int transform, bool* warns) {
  *warns = false;
  if (c.num_components == 4) {
    if (transform < 0 || transform == 0) return JCS_CMYK;
    *warns = transform != 2;
    return JCS_YCCK;
  }
  if (jfif) return JCS_YCbCr;
  if (transform == 0) return JCS_RGB;
  if (transform > 0) {
    *warns = transform != 1;
    return JCS_YCbCr;
  }
  const jpeg_component_info* id = c.comp_info;
  return id[0].component_id == 'R' && id[1].component_id == 'G' && id[2].component_id == 'B' ? JCS_RGB : JCS_YCbCr;
}

// The result must read as the colour space the source was read as. Of the Adobe segments copied
// only the first goes into the result; when what is copied would make a decoder read another
// colour space, or warn, that segment's transform code is set to the true one; without one the
// library writes its own.
void settle_colour_signal(transcode_state* st, const file_flags* ff, bool keep_all, bool keep_exif) {
  st->space = st->dst.jpeg_color_space;
  st->adobe = nullptr;
  bool jfif = false;
  for (jpeg_saved_marker_ptr m = st->src.marker_list; m; m = m->next) {
    if (!segment_kept(m, ff, keep_all, keep_exif)) continue;
    if (is_jfif_segment(m)) jfif = true;
    if (!st->adobe && is_adobe_segment(m)) st->adobe = m;
  }
  if (st->dst.num_components != 3 && st->dst.num_components != 4) return;
  bool warns = false;
  if (colour_space_read(st->dst, jfif, st->adobe ? st->adobe->data[11] : -1, &warns) == st->space && !warns) return;
  if (st->adobe)
    st->adobe->data[11] = st->space == JCS_YCbCr ? 1 : st->space == JCS_YCCK ? 2 : 0;
  else
    st->dst.write_Adobe_marker = TRUE;
}

// Encodes once into st->out.
void encode_once(transcode_state* st, jvirt_barray_ptr* arrays, const file_flags* ff, bool keep_all,
                 bool keep_exif) {
  jpeg_write_coefficients(&st->dst, arrays);
  write_segments(st, ff, keep_all, keep_exif);
  jpeg_finish_compress(&st->dst);
  st->out.size = merge_table_segments(st->out.buffer, st->out.size);
}

// Keeps the output just encoded when it is the smallest so far.
void keep_if_smaller(transcode_state* st) {
  if (!st->have_best || st->out.size < st->best_size) {
    std::swap(st->out.buffer, st->best);
    std::swap(st->out.capacity, st->best_capacity);
    st->best_size = st->out.size;
    st->have_best = true;
  }
}

void use_script(transcode_state* st, int n) {
  st->dst.scan_info = n ? st->scans : nullptr;
  st->dst.num_scans = n;
}

// A measuring encode of one scan script, without segments, on a compress object of its own so
// that several can run at once over the same (read-only) coefficient arrays.
struct probe_job {
  jpeg_error_trap trap;
  jpeg_compress_struct dst;
  jpeg_memory_out out;
  jpeg_scan_info scans[max_candidate_scans];
  int nscans;
  size_t costs[max_candidate_scans];
  size_t size;
  bool ok;
};

// The coefficient-relevant parameters of a prepared compress object.
void clone_coefficient_params(j_compress_ptr from, j_compress_ptr to) {
  to->image_width = from->image_width;
  to->image_height = from->image_height;
  to->input_components = from->input_components;
  to->in_color_space = from->in_color_space;
  jpeg_set_defaults(to);
  jpeg_set_colorspace(to, from->jpeg_color_space);
  to->num_components = from->num_components;
  for (int ci = 0; ci < from->num_components; ++ci) {
    to->comp_info[ci].component_id = from->comp_info[ci].component_id;
    to->comp_info[ci].h_samp_factor = from->comp_info[ci].h_samp_factor;
    to->comp_info[ci].v_samp_factor = from->comp_info[ci].v_samp_factor;
    to->comp_info[ci].quant_tbl_no = from->comp_info[ci].quant_tbl_no;
  }
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    if (!from->quant_tbl_ptrs[t]) continue;
    if (!to->quant_tbl_ptrs[t]) to->quant_tbl_ptrs[t] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(to));
    memcpy(to->quant_tbl_ptrs[t]->quantval, from->quant_tbl_ptrs[t]->quantval, sizeof(UINT16) * DCTSIZE2);
  }
  to->optimize_coding = TRUE;
  to->write_JFIF_header = FALSE;
  to->write_Adobe_marker = FALSE;
}

int run_probe(probe_job* job, j_compress_ptr model, jvirt_barray_ptr* arrays) {
  if (setjmp(job->trap.jump)) return 1;
  jpeg_create_compress(&job->dst);
  clone_coefficient_params(model, &job->dst);
  attach_memory_out(&job->dst, &job->out);
  job->dst.scan_info = job->scans;
  job->dst.num_scans = job->nscans;
  jpeg_write_coefficients(&job->dst, arrays);
  jpeg_finish_compress(&job->dst);
  return 0;
}

void probe(probe_job* job, j_compress_ptr model, jvirt_barray_ptr* arrays) {
  init_jpeg_error_trap(&job->trap, transcode_error_exit);
  job->dst.err = &job->trap.mgr;
  job->ok = run_probe(job, model, arrays) == 0 &&
            measure_scans(job->out.buffer, job->out.size, job->costs, job->nscans);
  job->size = job->out.size;
  jpeg_destroy_compress(&job->dst);
  free(job->out.buffer);
  job->out.buffer = nullptr;
}

// Runs the probes on up to `threads` threads, this one included. Nothing here touches the
// caller's library objects, so no library error can jump across these frames.
void run_probes(probe_job* jobs, int count, j_compress_ptr model, jvirt_barray_ptr* arrays, int threads) {
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < count;) probe(&jobs[i], model, arrays);
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked for only makes the search slower.
  }
  work();
  for (std::thread& t : pool) t.join();
}

// Highest efforts: sequential, the standard progressive script, and the combination of the
// best DC layout and the best AC bands of each component, read from the per-scan costs of a
// family of probe scripts. The smallest of all is kept, so the result is never larger than the
// standard progressive one. The probes give the same bytes on any number of threads.
void search_scans(transcode_state* st, jvirt_barray_ptr* arrays, const file_flags* ff, bool keep_all,
                  bool keep_exif) {
  use_script(st, 0);
  compat_fix_sequential_layout(&st->dst);
  encode_once(st, arrays, ff, keep_all, keep_exif);
  keep_if_smaller(st);
  compat_simple_progression(&st->dst);
  encode_once(st, arrays, ff, keep_all, keep_exif);
  keep_if_smaller(st);

  const int nc = st->dst.num_components;
  st->probes = static_cast<probe_job*>(calloc(scan_ac_variants, sizeof(probe_job)));
  if (!st->probes) return;
  probe_job* jobs = st->probes;
  int variants[MAX_COMPONENTS];
  for (int v = 0; v < scan_ac_variants; ++v) {
    for (int ci = 0; ci < nc; ++ci) variants[ci] = v;
    jobs[v].nscans = build_progressive_script(&st->dst, v % scan_dc_variants, variants, jobs[v].scans);
  }
  // Extra threads only pay for themselves on large images, and only when this is the one file
  // of the run (otherwise the other files keep every processor busy).
  const uint64_t pixels = uint64_t(st->dst.image_width) * st->dst.image_height;
  int threads = ff->single_file && pixels >= 262144 ? std::min<int>(ff->thread_count, scan_ac_variants) : 1;
  // No more at once than the file's memory grant allows; the probes' results do not depend on it.
  if (ff->running_threads != 0) threads = std::min<int>(threads, ff->running_threads);
  run_probes(jobs, scan_ac_variants, &st->dst, arrays, threads);

  size_t dc_cost[scan_dc_variants] = {};
  size_t ac_cost[MAX_COMPONENTS][scan_ac_variants] = {};
  for (int v = 0; v < scan_ac_variants; ++v) {
    if (!jobs[v].ok) return;
    for (int i = 0; i < jobs[v].nscans; ++i) {
      const int owner = scan_owner(jobs[v].scans[i]);
      if (owner < 0) {
        if (v < scan_dc_variants) dc_cost[v] += jobs[v].costs[i];
      } else {
        ac_cost[owner][v] += jobs[v].costs[i];
      }
    }
  }
  int best_dc = 0;
  for (int d = 1; d < scan_dc_variants; ++d)
    if (dc_cost[d] < dc_cost[best_dc]) best_dc = d;
  size_t predicted = dc_cost[best_dc];
  for (int ci = 0; ci < nc; ++ci) {
    variants[ci] = 0;
    for (int v = 1; v < scan_ac_variants; ++v)
      if (ac_cost[ci][v] < ac_cost[ci][variants[ci]]) variants[ci] = v;
    predicted += ac_cost[ci][variants[ci]];
  }
  use_script(st, build_progressive_script(&st->dst, best_dc, variants, st->scans));
  encode_once(st, arrays, ff, keep_all, keep_exif);
  keep_if_smaller(st);
  // Scan costs add up almost exactly; where they do not, a probe may still beat the combination.
  int best_probe = 0;
  for (int v = 1; v < scan_ac_variants; ++v)
    if (jobs[v].size < jobs[best_probe].size) best_probe = v;
  size_t header = 0;  // bytes of a probe before its first scan: the same for every probe
  for (int i = 0; i < jobs[best_probe].nscans; ++i) header += jobs[best_probe].costs[i];
  header = jobs[best_probe].size - header;
  if (jobs[best_probe].size < predicted + header) {
    for (int i = 0; i < jobs[best_probe].nscans; ++i) st->scans[i] = jobs[best_probe].scans[i];
    use_script(st, jobs[best_probe].nscans);
    encode_once(st, arrays, ff, keep_all, keep_exif);
    keep_if_smaller(st);
  }
}

// The coefficient arrays the library's reader would make for this header (each component's blocks
// in whole MCUs), filled from the encoder's blocks.
jvirt_barray_ptr* fill_from_feed(transcode_state* st) {
  j_decompress_ptr src = &st->src;
  jpegenc::QuantizedImage* image = st->feed;
  const int nc = src->num_components;
  auto* arrays = static_cast<jvirt_barray_ptr*>(
      src->mem->alloc_small(reinterpret_cast<j_common_ptr>(src), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * MAX_COMPONENTS));
  for (int ci = 0; ci < nc; ++ci) {
    const jpeg_component_info* c = &src->comp_info[ci];
    const JDIMENSION w = (c->width_in_blocks + c->h_samp_factor - 1) / c->h_samp_factor * c->h_samp_factor;
    const JDIMENSION h = (c->height_in_blocks + c->v_samp_factor - 1) / c->v_samp_factor * c->v_samp_factor;
    arrays[ci] = src->mem->request_virt_barray(reinterpret_cast<j_common_ptr>(src), JPOOL_IMAGE, FALSE, w, h,
                                               JDIMENSION(c->v_samp_factor));
  }
  src->mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(src));
  int16_t* row_starts[MAX_COMPONENTS][4];
  int16_t* const* rows[MAX_COMPONENTS];
  for (int ci = 0; ci < nc; ++ci) rows[ci] = row_starts[ci];
  for (int my = 0; my < image->mcu_rows(); ++my) {
    for (int ci = 0; ci < nc; ++ci) {
      const int v = src->comp_info[ci].v_samp_factor;
      JBLOCKARRAY b = src->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(src), arrays[ci],
                                                   JDIMENSION(my * v), JDIMENSION(v), TRUE);
      for (int r = 0; r < v; ++r) row_starts[ci][r] = b[r][0];
    }
    image->ReadMcuRow(my, rows);
  }
  return arrays;
}

// One sequential scan with optimised tables: the tables are made here from the counts taken while
// the blocks were handed over, the same the library would gather in a pass of its own.
void give_optimal_tables(transcode_state* st) {
  j_compress_ptr dst = &st->dst;
  if (!dst->optimize_coding || dst->num_scans != 0 || dst->progressive_mode) return;
  uint32_t dc[NUM_HUFF_TBLS][17] = {}, ac[NUM_HUFF_TBLS][256] = {};
  bool dc_used[NUM_HUFF_TBLS] = {}, ac_used[NUM_HUFF_TBLS] = {};
  for (int ci = 0; ci < dst->num_components; ++ci) {
    const int d = dst->comp_info[ci].dc_tbl_no, a = dst->comp_info[ci].ac_tbl_no;
    if (d < 0 || d >= NUM_HUFF_TBLS || a < 0 || a >= NUM_HUFF_TBLS) return;
    const uint32_t* dcc = st->feed->edge_dc_counts(ci);
    const uint32_t* acc = st->feed->edge_ac_counts(ci);
    for (int k = 0; k < 17; ++k) dc[d][k] += dcc[k];
    for (int k = 0; k < 256; ++k) ac[a][k] += acc[k];
    dc_used[d] = ac_used[a] = true;
  }
  JHUFF_TBL dc_tables[NUM_HUFF_TBLS], ac_tables[NUM_HUFF_TBLS];
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (dc_used[t]) compat_optimal_huffman_table(dst, dc[t], 17, &dc_tables[t]);
    if (ac_used[t]) compat_optimal_huffman_table(dst, ac[t], 256, &ac_tables[t]);
  }
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (dc_used[t]) {
      if (!dst->dc_huff_tbl_ptrs[t]) dst->dc_huff_tbl_ptrs[t] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dst));
      *dst->dc_huff_tbl_ptrs[t] = dc_tables[t];
    }
    if (ac_used[t]) {
      if (!dst->ac_huff_tbl_ptrs[t]) dst->ac_huff_tbl_ptrs[t] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dst));
      *dst->ac_huff_tbl_ptrs[t] = ac_tables[t];
    }
  }
  dst->optimize_coding = FALSE;
}

// Whether the header's layout is the one the encoder's blocks come in.
bool feed_fits(const transcode_state* st) {
  const jpeg_decompress_struct& d = st->src;
  const jpegenc::QuantizedImage& image = *st->feed;
  if (d.num_components != image.component_count() || d.progressive_mode || d.arith_code ||
      d.comps_in_scan != d.num_components || d.max_v_samp_factor > 4)
    return false;
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& c = d.comp_info[ci];
    if (c.h_samp_factor != image.h_sampling(ci) || c.v_samp_factor != image.v_sampling(ci) ||
        (c.width_in_blocks + c.h_samp_factor - 1) / c.h_samp_factor != JDIMENSION(image.mcu_columns()) ||
        (c.height_in_blocks + c.v_samp_factor - 1) / c.v_samp_factor != JDIMENSION(image.mcu_rows()))
      return false;
  }
  return true;
}

// The trapped part. `second_pass`: re-encode as it stands, every APPn segment kept.
int run_transcode(transcode_state* st, const unsigned char* data, size_t size, file_flags* ff,
                  bool second_pass) {
  if (setjmp(st->trap.jump)) return 1;
  jpeg_create_decompress(&st->src);
  cap_jpeg_memory(reinterpret_cast<j_common_ptr>(&st->src));
  jpeg_create_compress(&st->dst);
  attach_checked_source(&st->src, &st->source, data, size);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&st->src, JPEG_APP0 + m, 0xFFFF);
  // Comments are copied only where every segment is, under "-nostrip".
  if (ff->strip_level == 0) jpeg_save_markers(&st->src, JPEG_COM, 0xFFFF);
  jpeg_read_header(&st->src, TRUE);

  transform_request* r = &st->req;
  bool transform = false;
  if (!second_pass) {
    if (transcode_keeps_luma_alone(&st->src, ff)) ff->to_grey = 1;
    if (ff->rotate || ff->to_grey) {
      memset(r, 0, sizeof *r);
      r->transform = ff->orientation <= 8 ? exif_orientation_transforms[ff->orientation] : 0;
      r->perfect = !ff->force_write;
      r->trim = ff->force_write;
      r->force_grey = ff->to_grey;
      if (!plan_coefficient_transform(&st->src, r)) {
        // A turn asked for and needed that no exact transform makes: no lossless result (the
        // default road turns the decoded pixels instead; the lossless road fails the file).
        if (ff->rotate && r->transform != transform_none) return 1;
        ff->rotate = 0;
        ff->to_grey = 0;
      } else {
        transform = true;
        st->turned = r->transform != transform_none;
      }
    }
  }

  if (st->feed && (transform || !feed_fits(st))) return 1;
  const uint64_t input_size = st->feed ? st->feed_size : size;
  if (!admit_jpeg(&st->src, input_size, ff, jpeg_step::lossless, st->may_defer ? &st->deferred : nullptr, st->held))
    return 1;
  jvirt_barray_ptr* source_arrays = st->feed ? fill_from_feed(st) : jpeg_read_coefficients(&st->src);
  jvirt_barray_ptr* arrays = source_arrays;
  // Corrupt data the library papered over: a rewrite would make the damage permanent.
  if (st->trap.corrupt_warnings > 0) return 1;
  jpeg_copy_critical_parameters(&st->src, &st->dst);
  if (transform) arrays = adjust_transform_destination(&st->src, &st->dst, arrays, r);
  attach_memory_out(&st->dst, &st->out);

  // The second pass runs at the effort the first one put aside.
  if (!second_pass && ff->to_grey && ff->jpeg_effort > 2 && ff->jpeg_effort != 255) {
    st->two_pass = true;
    ff->jpeg_effort = 0;  // the caller restores it for the second pass
  } else if (!second_pass && ff->force_write) {
    ff->jpeg_effort = 0;
  }
  apply_jpeg_effort(&st->dst, ff);

  const bool keep_exif = ff->keep_exif && !st->turned;
  settle_colour_signal(st, ff, second_pass, keep_exif);

  if (transform) execute_coefficient_transform(&st->src, &st->dst, source_arrays, r);

  const int effort = ff->jpeg_effort;
  if (st->feed && effort == 1) give_optimal_tables(st);
  if (effort == 3 || effort == 4) {
    search_scans(st, arrays, ff, second_pass, keep_exif);
  } else {
    encode_once(st, arrays, ff, second_pass, keep_exif);
    keep_if_smaller(st);
    if (effort == 2) {
      // The standard progressive script loses to one sequential scan on small or smooth
      // pictures; the same coefficients give both, and the smaller is kept.
      use_script(st, 0);
      compat_fix_sequential_layout(&st->dst);
      encode_once(st, arrays, ff, second_pass, keep_exif);
      keep_if_smaller(st);
    }
  }
  if (!st->feed) jpeg_finish_decompress(&st->src);
  return 0;
}

bool previewing(const file_flags* ff) { return ff->preview || ff->preview_original || ff->preview_check; }

constexpr int kDeferred = transcode_would_wait;

// 0 done, 1 failed, kDeferred: the budget did not fit at once (only with `may_defer`).
int transcode_buffer(transcode_state* st, const unsigned char* data, size_t size, file_flags* ff,
                     bool second_pass, void (*handler)(j_common_ptr), bool may_defer = false, uint64_t held = 0,
                     jpegenc::QuantizedImage* feed = nullptr, uint64_t feed_size = 0) {
  memset(st, 0, sizeof *st);
  st->feed = feed;
  st->feed_size = feed_size;
  init_jpeg_error_trap(&st->trap, handler);
  st->src.err = &st->trap.mgr;
  st->dst.err = &st->trap.mgr;
  st->may_defer = may_defer;
  st->held = held;
  if (run_transcode(st, data, size, ff, second_pass) != 0) return st->deferred ? kDeferred : 1;
  // A result that would show other colours than its source is no result.
  return jpeg_reads_as(st->best, st->best_size, st->space) ? 0 : 1;
}

}  // namespace

bool strip_jpeg_source(const unsigned char* data, size_t size, const file_flags* ff, std::string* out) {
  out->clear();
  J_COLOR_SPACE space;
  if (!jpeg_colour_space(data, size, &space)) return false;
  // The segments the transcode would not copy, as [start, end) ranges of the source, in order.
  std::vector<std::pair<size_t, size_t>> dropped;
  size_t adobe = 0;  // offset of the kept Adobe segment's transform code, 0 for none
  int orientation = 0;
  bool exif_seen = false;
  const size_t end = walk_jpeg_image(data, size, [&](unsigned char marker, const unsigned char* payload, size_t length) {
    if (marker != JPEG_COM && (marker < JPEG_APP0 || marker > JPEG_APP0 + 15)) return;
    jpeg_marker_struct m = {};
    m.marker = marker;
    m.data = const_cast<JOCTET*>(payload);
    m.data_length = m.original_length = unsigned(length);
    if (!exif_seen && marker == JPEG_APP0 + 1 && is_exif_segment(payload, length)) {
      exif_seen = true;
      orientation = exif_orientation(payload, length);
    }
    // Comments are copied only where every segment is; of the Adobe segments only the first.
    bool kept = marker == JPEG_COM ? ff->strip_level == 0 : segment_kept(&m, ff, false, ff->keep_exif != 0);
    if (kept && is_adobe_segment(&m)) {
      kept = adobe == 0;
      if (kept) adobe = size_t(payload - data) + 11;
    }
    if (!kept) dropped.emplace_back(size_t(payload - data) - 4, size_t(payload - data) + length);
  });
  if (end == 0) return false;
  // "-strip" keeps the image alone: what follows it goes too.
  const size_t cut = ff->strip_level == 2 ? end : size;
  if (dropped.empty() && cut == size) return false;
  // Stray bytes after a segment that goes would join whatever comes before it.
  for (const auto& range : dropped)
    if (data[range.second] != 0xFF) return false;

  out->reserve(size + orientation_exif_size + 4);
  out->append(reinterpret_cast<const char*>(data), 2);
  if (ff->strip_level == 2 && orientation >= 2) {
    // How the picture is seen stays, alone, as the transcode keeps it.
    unsigned char exif[orientation_exif_size];
    const size_t n = orientation_only_exif(orientation, exif);
    const unsigned char head[4] = {0xFF, JPEG_APP0 + 1, uint8_t((n + 2) >> 8), uint8_t(n + 2)};
    out->append(reinterpret_cast<const char*>(head), 4).append(reinterpret_cast<const char*>(exif), n);
  }
  size_t adobe_out = 0, at = 2;
  auto copy = [&](size_t from, size_t to) {
    if (adobe >= from && adobe < to) adobe_out = out->size() + (adobe - from);
    out->append(reinterpret_cast<const char*>(data) + from, to - from);
  };
  for (const auto& [from, to] : dropped) {
    copy(at, from);
    at = to;
  }
  copy(at, cut);

  // Colours as the source is read: where what is left would be read otherwise, the Adobe
  // segment says the true transform, or one is added, as the transcode does.
  if (jpeg_reads_as(reinterpret_cast<const unsigned char*>(out->data()), out->size(), space)) return true;
  const uint8_t transform = space == JCS_YCbCr ? 1 : space == JCS_YCCK ? 2 : 0;
  if (adobe_out) {
    (*out)[adobe_out] = char(transform);
  } else {
    const unsigned char segment[16] = {0xFF, JPEG_APP0 + 14, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0,
                                       transform};
    out->insert(2, reinterpret_cast<const char*>(segment), sizeof segment);
  }
  if (jpeg_reads_as(reinterpret_cast<const unsigned char*>(out->data()), out->size(), space)) return true;
  out->clear();
  return false;
}

int transcode_jpeg_buffer(const unsigned char* data, size_t size, file_flags* ff, unsigned char** out,
                          size_t* out_size, bool* turned) {
  auto* st = static_cast<transcode_state*>(malloc(sizeof(transcode_state)));
  if (!st) return 1;
  const int rc = transcode_buffer(st, data, size, ff, false, transcode_error_exit);
  *out = nullptr;
  *out_size = 0;
  if (rc == 0) {
    *out = st->best;
    *out_size = st->best_size;
    st->best = nullptr;
  }
  if (turned) *turned = st->turned;
  release(st);
  free(st);
  return rc;
}

namespace {

// The whole transcode of `data`: the first pass and, where the effort asks for a greyscale second
// pass, that one too, kept only when smaller. 0 with the malloc'ed result in *out (the caller
// frees it) and ff->new_size set; 1 on failure; kDeferred when `may_defer` and the budget did not
// fit at once (*deferred: the need). `held`: as for transcode_jpeg_in_memory.
int transcode_passes(const unsigned char* data, size_t size, file_flags* ff, bool may_defer, unsigned char** out,
                     size_t* out_size, bool* turned, uint64_t* deferred, uint64_t held = 0,
                     jpegenc::QuantizedImage* feed = nullptr, uint64_t feed_size = 0) {
  *out = nullptr;
  *out_size = 0;
  *turned = false;
  auto* st = static_cast<transcode_state*>(malloc(sizeof(transcode_state)));
  if (!st) return 1;
  const uint8_t effort = ff->jpeg_effort;
  const int rc = transcode_buffer(st, data, size, ff, false, transcode_error_exit, may_defer, held, feed, feed_size);
  if (rc == kDeferred && deferred) *deferred = st->deferred;
  if (feed) size = feed_size;  // what the second pass counts as held
  const bool two_pass = st->two_pass;
  if (two_pass) ff->jpeg_effort = effort;  // put aside for the second pass
  unsigned char* result = st->best;
  size_t result_size = st->best_size;
  *turned = st->turned;
  st->best = nullptr;
  release(st);
  if (rc == 0 && two_pass) {
    // The first pass stands when the second fails or is not smaller. Its input stays held
    // meanwhile, and is counted with the second pass's need (no larger than the first's).
    if (transcode_buffer(st, result, result_size, ff, true, transcode_memory_error_exit, false, held + size) == 0 &&
        st->best_size < result_size) {
      free(result);
      result = st->best;
      result_size = st->best_size;
      st->best = nullptr;
    }
    release(st);
  }
  free(st);
  if (rc != 0) {
    free(result);
    return rc;
  }
  *out = result;
  *out_size = result_size;
  ff->new_size = clamp32(result_size);
  return 0;
}

}  // namespace

namespace {

// The malloc'ed result moved into *out and freed; false when the copy cannot be made.
bool take_result(unsigned char* result, size_t size, std::string* out) {
  bool taken = true;
  try {
    out->assign(reinterpret_cast<const char*>(result), size);
  } catch (...) {
    taken = false;
  }
  free(result);
  return taken;
}

}  // namespace

bool transcode_keeps_luma_alone(j_decompress_ptr src, const file_flags* ff) {
  // Grey content coded in colour: the luma only, where the layout allows it without touching a
  // pixel (YCbCr with full-resolution luma), and where no RGB profile stays with it.
  return ff->is_grey && ff->channels != 1 && !ff->profile_needs_colour && luma_stands_alone(src);
}

bool transcode_turns_grey_upright(j_decompress_ptr src, const file_flags* ff) {
  return ff->orientation >= 2 && ff->orientation <= 8 && transcode_keeps_luma_alone(src, ff) &&
         is_perfect_transform(src->image_width, src->image_height, DCTSIZE, DCTSIZE,
                              exif_orientation_transforms[ff->orientation]);
}

int transcode_jpeg_in_memory(const unsigned char* data, size_t size, file_flags* ff, std::string* out, bool* turned,
                             uint64_t held, uint64_t* wait) {
  out->clear();
  ff->original_size = clamp32(size);
  unsigned char* result = nullptr;
  size_t result_size = 0;
  const int rc = transcode_passes(data, size, ff, wait != nullptr, &result, &result_size, turned, wait, held);
  if (rc != 0) return rc;
  return take_result(result, result_size, out) ? 0 : 1;
}

int transcode_quantized_image(jpegenc::QuantizedImage* image, file_flags* ff, std::string* out, bool* turned) {
  out->clear();
  *turned = false;
  if (!image || image->empty()) return 1;
  // The memory counted for the file that is not written: the symbols held for it, about four
  // bytes for each of its bytes.
  const size_t header = image->header_size();
  const uint64_t blocks = uint64_t(image->mcu_columns()) * uint64_t(image->mcu_rows());
  const uint64_t size = std::max<uint64_t>(image->held_bytes() / 4, header + blocks / 4 + 2);
  const file_flags before = *ff;
  unsigned char* result = nullptr;
  size_t result_size = 0;
  const int rc = transcode_passes(image->header(), header, ff, false, &result, &result_size, turned, nullptr,
                                  image->held_bytes(), image, size);
  if (rc != 0 || image->file_size() == 0) {
    free(result);
    *ff = before;
    *turned = false;
    return 1;
  }
  if (!take_result(result, result_size, out)) {
    *ff = before;
    return 1;
  }
  ff->original_size = clamp32(image->file_size());
  return 0;
}

void transcode_jpeg(platform::source_file& file, file_flags* ff, std::string* preview) {
  // A preview never writes over its source.
  if (!preview && previewing(ff)) {
    ff->status = 1;
    return;
  }
  std::vector<unsigned char> input;
  if (!platform::read_source(file, input)) {
    ff->status = 1;
    return;
  }
  ff->original_size = clamp32(input.size());
  // A turn asked for (and needed: the flag stays only then) is made by the transcode alone.
  const bool turn_asked = ff->rotate != 0;
  unsigned char* result = nullptr;
  size_t result_size = 0;
  bool turned = false;
  uint64_t need = 0;
  int rc = transcode_passes(input.data(), input.size(), ff, true, &result, &result_size, &turned, &need);
  if (rc == kDeferred) {
    // A file that has to wait for the budget does not hold its bytes meanwhile: they are read
    // again afterwards, only while the file is as it was first looked at.
    const size_t size = input.size();
    std::vector<unsigned char>().swap(input);
    // Beyond what this process may hold even alone: refused before anything large is made.
    if (!budget::reserve(ff, need)) {
      ff->status = 1;
      return;
    }
    if (!platform::source_unchanged(file) || !platform::read_source(file, input) || input.size() != size) {
      ff->status = 1;
      return;
    }
    rc = transcode_passes(input.data(), input.size(), ff, false, &result, &result_size, &turned, nullptr);
  }
  if (rc != 0) {
    ff->status = 1;
    return;
  }
  // The source without what its strip level drops competes, and wins only when smaller.
  std::string stripped;
  bool strip_made = false;
  try {
    strip_made = !turn_asked && strip_jpeg_source(input.data(), input.size(), ff, &stripped);
  } catch (...) {
    // What the strip level drops cannot be dropped: the file fails rather than keep it.
    free(result);
    ff->status = 1;
    return;
  }
  const unsigned char* bytes = result;  // what is written
  if (strip_made && stripped.size() < result_size) {
    free(result);
    result = nullptr;
    bytes = reinterpret_cast<const unsigned char*>(stripped.data());
    result_size = stripped.size();
    ff->new_size = clamp32(result_size);
    turned = false;
  }
  // A preview's would-be result is kept whatever its size, as the lossy road's is; so is the
  // exact turn "-rotate" asked for.
  if (result_size < input.size() || ff->force_write || preview || (turned && ff->rotate)) {
    bool stored = true;
    if (preview && result) {
      stored = take_result(result, result_size, preview);
      result = nullptr;
    } else if (preview) {
      preview->swap(stripped);
    } else {
      stored = platform::replace_source(&file, bytes, result_size) == 0;
    }
    if (!stored) {
      ff->status = 1;
    } else if (turned) {
      ff->orientation = 1;
      ff->keep_exif = 0;
    }
  }
  free(result);
}
