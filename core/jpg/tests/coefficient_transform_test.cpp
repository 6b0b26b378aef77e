// The coefficient transform on odd sizes and every sampling layout, judged against a reference
// turn of djpeg's decode.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/jpg/coefficient_transform.h"
#include "core/jpg/jpg_internal.h"
#include "core/jpg/tests/jpeg_test_support.h"

using namespace tarno_test;
using jpeg_test::judge;

namespace {

struct layout {
  const char* name;
  int subsampling;  // 0 = 4:4:4, 2 = 4:2:0
  const char* kind;
  int imcu;
};

// For each layout a 41x27 source is made, then turned for every orientation from 2 to 8 through
// the transcoder, and each result is compared with a reference turn of the source; a side that the
// code trims is passed as its whole-iMCU length, and a side left whole is passed as 0.
TEST(CoefficientTransform, TrimmedTurnsMatchReference) {
  const layout layouts[] = {{"420", 2, "rgb", 16}, {"444", 0, "rgb", 8}, {"grey", 0, "L", 8}};
  const uint32_t w = 41, h = 27;
  temp_dir dir;
  for (const layout& l : layouts) {
    const std::string src = dir.file(std::string("src_") + l.name + ".jpg");
    ASSERT_EQ(judge("make '" + src + "' 41 27 " + std::to_string(l.subsampling) + " " + l.kind), 0);
    // The sides are rounded down to whole iMCUs. For 4:2:0 (iMCU 16) this gives kw = 41/16*16 = 32
    // and kh = 27/16*16 = 16; for 4:4:4 and grey (iMCU 8) it gives 40 and 24.
    const uint32_t kw = w / uint32_t(l.imcu) * uint32_t(l.imcu), kh = h / uint32_t(l.imcu) * uint32_t(l.imcu);
    for (int o = 2; o <= 8; ++o) {
      const int code = exif_orientation_transforms[o];
      // The source region that survives trimming, per transform.
      const bool cut_w = code == 1 || code == 4 || code == 6 || code == 7;
      const bool cut_h = code == 2 || code == 4 || code == 5 || code == 6;
      // Each orientation starts from a fresh copy of the source under the same name, so a turn
      // from the previous pass never feeds the next one.
      const std::string f = jpeg_test::copy_to(dir, src, "t.jpg");
      file_flags ff = jpeg_test::lossless_flags(f);
      inspect_jpeg(f, &ff);
      ff.rotate = 1;
      ff.orientation = uint8_t(o);
      ff.force_write = 1;
      transcode_jpeg(f, &ff);
      ASSERT_EQ(ff.status, 0) << l.name << " " << o;
      // The coefficients carry the turn, so the orientation must come back as 1; otherwise a
      // viewer would turn the picture a second time.
      EXPECT_EQ(ff.orientation, 1);
      std::string out;
      EXPECT_EQ(judge("turn '" + src + "' '" + f + "' " + std::to_string(code) + " " +
                          std::to_string(cut_w ? kw : 0) + " " + std::to_string(cut_h ? kh : 0),
                      &out),
                0)
          << l.name << " orientation " << o << " " << out;
    }
  }
}

// The rows agree with the trimmed sides above, for a 16x16 iMCU. Codes 1 and 7 need only the width
// to be a multiple of 16 (1008 = 63*16 passes, 1001 fails). Code 5 needs only the height (752 =
// 47*16 passes, 750 fails). Code 6 fails when the height is 750. Codes 3 and 8 are perfect at
// 1001x751.
TEST(CoefficientTransform, PerfectTable) {
  struct row {
    uint32_t w, h;
    int code;
    bool perfect;
  } rows[] = {
      {1000, 750, 5, false}, {1000, 752, 5, true}, {1001, 752, 1, false}, {1008, 750, 1, true},
      {1001, 751, 3, true},  {1008, 752, 4, true}, {1008, 750, 6, false}, {1001, 752, 7, false},
      {1008, 750, 7, true},  {1001, 751, 8, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(is_perfect_transform(r.w, r.h, 16, 16, r.code), r.perfect) << r.w << "x" << r.h << " " << r.code;
}

// A transform driven directly, for the requests the transcoder never makes.
struct direct_state {
  jpeg_error_trap trap;
  jpeg_decompress_struct src;
  // This second decoder holds the image that a drop request pastes in; it is read only when a drop
  // image is given.
  jpeg_decompress_struct drop;
  jpeg_compress_struct dst;
  // The compressor writes into this memory buffer; transform_file copies it out and frees it.
  jpeg_memory_out out;
};

// Returns 1 when any of the three libjpeg objects raises an error, through the trap they share,
// and 2 when the plan refuses the request. The order follows jpegtran's: the plan sees the header
// before the coefficients are read, and the destination is shaped before they are written.
int run_direct(direct_state* st, const bytes* in, const bytes* drop, transform_request* r, int markers) {
  if (setjmp(st->trap.jump)) return 1;
  jpeg_create_decompress(&st->src);
  // With markers below zero no segments are copied. The copy setup must come before
  // jpeg_read_header so that the segments are saved as the header is read.
  if (markers >= 0) setup_marker_copy(&st->src, marker_copy_option(markers));
  jpeg_create_decompress(&st->drop);
  jpeg_create_compress(&st->dst);
  if (drop) {
    jpeg_mem_src(&st->drop, drop->data(), static_cast<unsigned long>(drop->size()));
    jpeg_read_header(&st->drop, TRUE);
    r->drop_source = &st->drop;
    r->drop_coefficients = jpeg_read_coefficients(&st->drop);
  }
  jpeg_mem_src(&st->src, in->data(), static_cast<unsigned long>(in->size()));
  jpeg_read_header(&st->src, TRUE);
  // The plan is judged on the header alone, so a refused request never reads the coefficients.
  if (!plan_coefficient_transform(&st->src, r)) return 2;
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&st->src);
  jpeg_copy_critical_parameters(&st->src, &st->dst);
  jvirt_barray_ptr* arrays = adjust_transform_destination(&st->src, &st->dst, coefs, r);
  attach_memory_out(&st->dst, &st->out);
  jpeg_write_coefficients(&st->dst, arrays);
  // Saved segments can be written only after jpeg_write_coefficients has emitted the library's own
  // header, which is why the library's JFIF segment always comes first in the output.
  if (markers >= 0) copy_saved_markers(&st->src, &st->dst);
  execute_coefficient_transform(&st->src, &st->dst, coefs, r);
  jpeg_finish_compress(&st->dst);
  jpeg_finish_decompress(&st->src);
  return 0;
}

// 0 and the result in `result`, 1 on a library error, 2 when refused.
int transform_file(const bytes& in, transform_request r, bytes* result, const bytes* drop = nullptr,
                   int markers = -1) {
  // The zero fill leaves every member empty, so the destroy calls and the free below can run after
  // an early error, even on a decoder that run_direct never created.
  direct_state* st = static_cast<direct_state*>(calloc(1, sizeof(direct_state)));
  init_jpeg_error_trap(&st->trap, transcode_error_exit);
  // All three objects report to one error manager, so the single setjmp in run_direct catches a
  // failure from any of them.
  st->src.err = st->dst.err = st->drop.err = &st->trap.mgr;
  const int rc = run_direct(st, &in, drop, &r, markers);
  if (rc == 0) result->assign(st->out.buffer, st->out.buffer + st->out.size);
  jpeg_destroy_compress(&st->dst);
  jpeg_destroy_decompress(&st->src);
  jpeg_destroy_decompress(&st->drop);
  free(st->out.buffer);
  free(st);
  return rc;
}

// Flipping a 41-pixel-wide 4:2:0 image without trimming mirrors only the two whole 16-pixel iMCU
// columns (x < 32). The partial column is left where it was, and the decoded pixels may differ by
// at most 4.
TEST(CoefficientTransform, UntrimmedEdgeBlocksStayInPlace) {
  temp_dir dir;
  const std::string src = dir.file("e.jpg");
  ASSERT_EQ(judge("make '" + src + "' 41 27 2 rgb"), 0);
  transform_request r{};
  r.transform = transform_flip_h;
  bytes out;
  ASSERT_EQ(transform_file(read_file(src), r, &out), 0);
  const std::string f = dir.file("flipped.jpg");
  write_file(f, out);
  // Left 32 columns mirrored, the partial iMCU column (x >= 32) unchanged.
  const std::string py = std::string(system_python()) + " -c \"import sys; sys.path.insert(0, '" + source_dir() +
                         "/core/jpg/tests'); sys.argv=['x','same']; import numpy as np\n"
                         "import subprocess, io\nfrom PIL import Image\n"
                         "d=lambda p: np.asarray(Image.open(io.BytesIO(subprocess.run(['djpeg','-nosmooth',p],capture_output=True).stdout)).convert('RGB')).astype(int)\n"
                         "a=d('" + src + "'); b=d('" + f + "')\n"
                         "ok = a.shape==b.shape and abs(b[:,:32]-a[:,:32][:,::-1]).max()<=4 and abs(b[:,32:]-a[:,32:]).max()<=4\n"
                         "sys.exit(0 if ok else 1)\"";
  EXPECT_EQ(run_command(py), 0);

  r = {};
  r.transform = transform_rot_90;
  r.perfect = true;
  EXPECT_EQ(transform_file(read_file(src), r, &out), 2);  // 27 is no multiple of 16
  r.perfect = false;
  r.trim = true;
  // Trimming cuts the height 27 down to 16; the quarter turn then swaps the sides, which gives
  // 16x41.
  ASSERT_EQ(transform_file(read_file(src), r, &out), 0);
  file_flags ff{};
  const std::string g = dir.file("r.jpg");
  write_file(g, out);
  inspect_jpeg(g, &ff);
  EXPECT_EQ(ff.width, 16u);
  EXPECT_EQ(ff.height, 41u);
}

// A grey result from this RGB-coded file passes the plan but fails inside the library, so the
// expected code is 1 and not 2.
TEST(CoefficientTransform, GreyOfRgbCodedFileIsALibraryError) {
  transform_request r{};
  r.transform = transform_none;
  r.force_grey = true;
  bytes out;
  EXPECT_EQ(transform_file(read_file(fixture("jpeg/jpegsuite/baseline_32x32x8_rgb_interleaved.jpg")), r, &out), 1);
}

TEST(MarkerCopy, OptionsAndOwnSegments) {
  // hopper.jpg (JFIF, then a comment "File...") with an Exif, an ICC and a comment segment
  // inserted after its JFIF segment.
  bytes src = read_file(fixture("jpeg/hopper.jpg"));
  const auto own = jpeg_test::list_segments(src);
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(own.front().marker, 0xE0);
  // Bytes 0-1 are the start-of-image marker and bytes 2-3 the JFIF marker. Bytes 4-5 hold its
  // big-endian length, which counts those two length bytes but not the marker, so 4 + length is
  // where the next segment begins.
  const size_t after_jfif = 4 + (size_t(src[4]) << 8 | src[5]);
  bytes extra;
  // The length field is the payload plus 2, because a JPEG segment's length includes its own two
  // bytes.
  auto add = [&](int marker, const std::string& payload) {
    extra.push_back(0xFF);
    extra.push_back(uint8_t(marker));
    extra.push_back(uint8_t((payload.size() + 2) >> 8));
    extra.push_back(uint8_t(payload.size() + 2));
    for (char c : payload) extra.push_back(uint8_t(c));
  };
  // The length is given explicitly so that the embedded zero bytes stay in the payload.
  add(0xE1, std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16));
  add(0xE2, std::string("ICC_PROFILE\0\x01\x01" "abc", 17));
  add(0xFE, "note");
  src.insert(src.begin() + long(after_jfif), extra.begin(), extra.end());
  using seg = jpeg_test::segment;
  struct row {
    marker_copy_option option;
    std::vector<seg> want;  // the library writes its own JFIF segment first
  } rows[] = {
      {copy_none, {{0xE0, "JFIF"}}},
      {copy_comments, {{0xE0, "JFIF"}, {0xFE, "note"}, {0xFE, "File"}}},
      {copy_all, {{0xE0, "JFIF"}, {0xE1, "Exif"}, {0xE2, "ICC_"}, {0xFE, "note"}, {0xFE, "File"}}},
      {copy_all_but_icc, {{0xE0, "JFIF"}, {0xE1, "Exif"}, {0xFE, "note"}, {0xFE, "File"}}},
      {copy_icc_only, {{0xE0, "JFIF"}, {0xE2, "ICC_"}}},
  };
  // Every row expects a single JFIF segment, so the source's own JFIF is never copied beside the
  // library's. The inserted comment comes before the source's own comment because it was inserted
  // ahead of it.
  for (const row& r : rows) {
    transform_request q{};
    bytes out;
    ASSERT_EQ(transform_file(src, q, &out, nullptr, r.option), 0);
    EXPECT_EQ(jpeg_test::list_segments(out), r.want) << r.option;
  }
}

TEST(CropSpec, Parse) {
  struct row {
    const char* text;
    uint32_t w, h, x, y;
    crop_kind wk, hk, xk, yk;
  } rows[] = {
      {"24x20+16+8", 24, 20, 16, 8, crop_positive, crop_positive, crop_positive, crop_positive},
      {"10fx5r-3-4", 10, 5, 3, 4, crop_forced, crop_reflected, crop_negative, crop_negative},
      {"x7", 0, 7, 0, 0, crop_unset, crop_positive, crop_unset, crop_unset},
      {"+4+5", 0, 0, 4, 5, crop_unset, crop_unset, crop_positive, crop_positive},
  };
  for (const row& r : rows) {
    transform_request q{};
    ASSERT_TRUE(parse_crop_spec(&q, r.text)) << r.text;
    EXPECT_TRUE(q.crop);
    EXPECT_EQ(q.crop_width, r.w) << r.text;
    EXPECT_EQ(q.crop_height, r.h) << r.text;
    EXPECT_EQ(q.crop_xoffset, r.x) << r.text;
    EXPECT_EQ(q.crop_yoffset, r.y) << r.text;
    EXPECT_EQ(q.crop_width_kind, r.wk) << r.text;
    EXPECT_EQ(q.crop_height_kind, r.hk) << r.text;
    EXPECT_EQ(q.crop_xoffset_kind, r.xk) << r.text;
    EXPECT_EQ(q.crop_yoffset_kind, r.yk) << r.text;
  }
  // The last bad text overflows a 32-bit size; the others are truncated, carry an unknown letter,
  // or have a third offset.
  for (const char* bad : {"", "x", "10x", "10x5+", "10x5+3-", "10y5", "10q", "10x5+3+4+5", "99999999999x1"}) {
    transform_request q{};
    EXPECT_FALSE(parse_crop_spec(&q, bad)) << bad;
  }
}

// The source is 64x48 in 4:2:0, so its iMCUs are 16 pixels. The two 16x16 paste images differ only
// in sampling: one 4:2:0, one 4:4:4.
class RegionOps : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string src, other, small444;
  void SetUp() override {
    src = dir.file("src.jpg");
    other = dir.file("drop.jpg");
    small444 = dir.file("drop444.jpg");
    ASSERT_EQ(judge("make '" + src + "' 64 48 2 rgb"), 0);
    ASSERT_EQ(judge("make '" + other + "' 16 16 2 rgb"), 0);
    ASSERT_EQ(judge("make '" + small444 + "' 16 16 0 rgb"), 0);
  }
  // Runs a request given as a crop text; 0 and the result file in `out`, else the error code.
  int run(int32_t code, const char* spec, std::string* out, const std::string* drop = nullptr, bool trim = false) {
    transform_request r{};
    EXPECT_TRUE(parse_crop_spec(&r, spec)) << spec;
    r.transform = code;
    r.trim = trim;
    bytes result;
    const bytes d = drop ? read_file(*drop) : bytes();
    // The drop bytes live in d until the call returns, because the request only points at them.
    const int rc = transform_file(read_file(src), r, &result, drop ? &d : nullptr);
    *out = dir.file("out.jpg");
    // The result is written even when the call fails, so `out` always names a file.
    write_file(*out, result);
    return rc;
  }
  std::string size(const std::string& f) {
    std::string s;
    judge("size '" + f + "'", &s);
    return s;
  }
  // Builds the judge command that compares a w x h region at (ax, ay) in a with the one at (bx,
  // by) in b, allowing a difference of up to tol; 0 means the regions match.
  int cmp(const std::string& a, int ax, int ay, const std::string& b, int bx, int by, int w, int h, int tol = 0) {
    char args[128];
    snprintf(args, sizeof args, " %d %d '%s' %d %d %d %d %d", ax, ay, b.c_str(), bx, by, w, h, tol);
    return judge("cmp '" + a + "'" + args);
  }
};

TEST_F(RegionOps, CropKeepsBlocksExactly) {
  std::string f;
  ASSERT_EQ(run(transform_none, "24x20+16+16", &f), 0);
  EXPECT_EQ(size(f), "24 20\n");
  EXPECT_EQ(cmp(src, 16, 16, f, 0, 0, 24, 20), 0);
  // Offsets round down to whole iMCUs; the far edges stay where they were asked.
  ASSERT_EQ(run(transform_none, "24x20+20+18", &f), 0);
  // The offsets 20 and 18 round down to 16. The far edges 20 + 24 = 44 and 18 + 20 = 38 stay,
  // which leaves 44 - 16 = 28 by 38 - 16 = 22.
  EXPECT_EQ(size(f), "28 22\n");
  EXPECT_EQ(cmp(src, 16, 16, f, 0, 0, 28, 22), 0);
  ASSERT_EQ(run(transform_none, "16x16-0-0", &f), 0);  // the bottom-right corner
  // The corner region starts at 64 - 16 = 48 across and 48 - 16 = 32 down.
  EXPECT_EQ(cmp(src, 48, 32, f, 0, 0, 16, 16), 0);
}

TEST_F(RegionOps, CropBeyondTheImageExtends) {
  std::string f;
  ASSERT_EQ(run(transform_none, "80x48", &f), 0);  // plain size: zero blocks, mid grey
  EXPECT_EQ(size(f), "80 48\n");
  EXPECT_EQ(cmp(src, 0, 0, f, 0, 0, 64, 48), 0);
  EXPECT_EQ(judge("fill '" + f + "' 64 0 16 48 128"), 0);
  ASSERT_EQ(run(transform_none, "80rx48", &f), 0);  // reflected
  EXPECT_EQ(judge("mirror '" + f + "' 48 64 16 48 4"), 0);
  ASSERT_EQ(run(transform_none, "80fx48", &f), 0);  // flat
  EXPECT_EQ(size(f), "80 48\n");
  EXPECT_EQ(cmp(src, 0, 0, f, 0, 0, 64, 48), 0);
  EXPECT_EQ(judge("blocks_flat '" + f + "' 64 0 16 48 2"), 0);
  // Only the 16 columns past the image are flat; the last 16 real columns (48 to 63) keep their
  // detail.
  EXPECT_NE(judge("blocks_flat '" + f + "' 48 0 16 48 2"), 0);
}

TEST_F(RegionOps, InvalidRegionsAreLibraryErrors) {
  std::string f;
  // A zero width, an offset past the 64-pixel width, and a region that runs past the image from a
  // far-edge offset all fail inside the library, so each returns 1.
  EXPECT_EQ(run(transform_none, "0x10", &f), 1);
  EXPECT_EQ(run(transform_none, "10x10+100+0", &f), 1);
  EXPECT_EQ(run(transform_none, "100x10-1+0", &f), 1);
  EXPECT_EQ(run(transform_rot_90, "16x16", &f), 1);  // a crop does not combine with turns here
  EXPECT_EQ(run(transform_drop, "+0+0", &f, &small444), 1);  // sampling differs
  // A zero step in the dropped image's table would divide by zero when the tables are joined.
  bytes z = read_file(other);
  size_t p = 2;
  while (p + 5 < z.size() && z[p + 1] != 0xDB) p += 2 + (size_t(z[p + 2]) << 8 | z[p + 3]);
  ASSERT_LT(p + 5, z.size());
  z[p + 5 + 1] = 0;  // first table, second entry
  const std::string zero_step = dir.file("zero_step.jpg");
  write_file(zero_step, z);
  // The zero step is caught whether or not the paste is trimmed.
  for (bool trim : {false, true}) EXPECT_EQ(run(transform_drop, "+16+16", &f, &zero_step, trim), 1) << trim;
}

TEST_F(RegionOps, WipeBlanksTheRegionOnly) {
  std::string f;
  ASSERT_EQ(run(transform_wipe, "16x16+16+16", &f), 0);
  EXPECT_EQ(size(f), "64 48\n");
  EXPECT_EQ(judge("fill '" + f + "' 16 16 16 16 128"), 0);
  EXPECT_EQ(cmp(src, 0, 0, f, 0, 0, 64, 16), 0);
  EXPECT_EQ(cmp(src, 32, 16, f, 32, 16, 32, 32), 0);
  // The f form leaves the region something other than plain mid grey, while the blocks to its
  // right still match the source.
  ASSERT_EQ(run(transform_wipe, "16fx16+16+16", &f), 0);
  EXPECT_NE(judge("fill '" + f + "' 16 16 16 16 128"), 0);
  EXPECT_EQ(cmp(src, 32, 16, f, 32, 16, 32, 32), 0);
}

TEST_F(RegionOps, DropPastesTheSecondImage) {
  std::string f;
  ASSERT_EQ(run(transform_drop, "+16+16", &f, &other), 0);
  EXPECT_EQ(size(f), "64 48\n");
  EXPECT_EQ(cmp(other, 0, 0, f, 16, 16, 16, 16), 0);
  EXPECT_EQ(cmp(src, 0, 0, f, 0, 0, 64, 16), 0);
  EXPECT_EQ(cmp(src, 32, 16, f, 32, 16, 32, 32), 0);
  // A second image of another quality: the common divisor keeps both exact.
  const std::string q50 = dir.file("q50.jpg");
  // This paste image is re-saved at quality 50 in 4:2:0, so its tables differ from the source's.
  ASSERT_EQ(run_command(std::string(system_python()) + " -c \"from PIL import Image; Image.open('" + other +
                        "').save('" + q50 + "', quality=50, subsampling=2)\""),
            0);
  ASSERT_EQ(run(transform_drop, "+16+16", &f, &q50), 0);
  EXPECT_EQ(cmp(q50, 0, 0, f, 16, 16, 16, 16), 0);
  EXPECT_EQ(cmp(src, 32, 16, f, 32, 16, 32, 32, 1), 0);
  ASSERT_EQ(run(transform_drop, "+16+16", &f, &q50, true), 0);  // requantised to the source's tables
  EXPECT_EQ(cmp(src, 32, 16, f, 32, 16, 32, 32), 0);
  // The tolerances trade places: untrimmed, the pasted image is exact and the source region is
  // allowed 1; trimmed, the source is exact and the pasted image is allowed up to 40.
  EXPECT_EQ(cmp(q50, 0, 0, f, 16, 16, 16, 16, 40), 0);
}

}  // namespace
