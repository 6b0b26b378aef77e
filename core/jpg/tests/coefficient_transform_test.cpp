// The coefficient transform on odd sizes and every sampling layout, judged against a reference
// turn of djpeg's decode.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/jpg/coefficient_transform.h"
#include "core/jpg/optimize_jpeg.h"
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

TEST(CoefficientTransform, TrimmedTurnsMatchReference) {
  const layout layouts[] = {{"420", 2, "rgb", 16}, {"444", 0, "rgb", 8}, {"grey", 0, "L", 8}};
  const uint32_t w = 41, h = 27;
  temp_dir dir;
  for (const layout& l : layouts) {
    const std::string src = dir.file(std::string("src_") + l.name + ".jpg");
    ASSERT_EQ(judge("make '" + src + "' 41 27 " + std::to_string(l.subsampling) + " " + l.kind), 0);
    const uint32_t kw = w / uint32_t(l.imcu) * uint32_t(l.imcu), kh = h / uint32_t(l.imcu) * uint32_t(l.imcu);
    for (int o = 2; o <= 8; ++o) {
      const int code = exif_orientation_transforms[o];
      // The source region that survives trimming, per transform.
      const bool cut_w = code == 1 || code == 4 || code == 6 || code == 7;
      const bool cut_h = code == 2 || code == 4 || code == 5 || code == 6;
      const std::string f = jpeg_test::copy_to(dir, src, "t.jpg");
      file_flags ff = jpeg_test::lossless_flags(f);
      inspect_jpeg(f, &ff);
      ff.rotate = 1;
      ff.orientation = uint8_t(o);
      ff.force_write = 1;
      transcode_jpeg(f, f, &ff);
      ASSERT_EQ(ff.status, 0) << l.name << " " << o;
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
  jpeg_compress_struct dst;
  jpeg_memory_out out;
};

int run_direct(direct_state* st, const bytes* in, transform_request* r) {
  if (setjmp(st->trap.jump)) return 1;
  jpeg_create_decompress(&st->src);
  jpeg_create_compress(&st->dst);
  jpeg_mem_src(&st->src, in->data(), static_cast<unsigned long>(in->size()));
  jpeg_read_header(&st->src, TRUE);
  if (!plan_coefficient_transform(&st->src, r)) return 2;
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&st->src);
  jpeg_copy_critical_parameters(&st->src, &st->dst);
  jvirt_barray_ptr* arrays = adjust_transform_destination(&st->src, &st->dst, coefs, r);
  attach_memory_out(&st->dst, &st->out);
  jpeg_write_coefficients(&st->dst, arrays);
  execute_coefficient_transform(&st->src, &st->dst, coefs, r);
  jpeg_finish_compress(&st->dst);
  jpeg_finish_decompress(&st->src);
  return 0;
}

// 0 and the result in `result`, 1 on a library error, 2 when refused.
int transform_file(const bytes& in, transform_request r, bytes* result) {
  direct_state* st = static_cast<direct_state*>(calloc(1, sizeof(direct_state)));
  init_jpeg_error_trap(&st->trap, transcode_error_exit);
  st->src.err = st->dst.err = &st->trap.mgr;
  const int rc = run_direct(st, &in, &r);
  if (rc == 0) result->assign(st->out.buffer, st->out.buffer + st->out.size);
  jpeg_destroy_compress(&st->dst);
  jpeg_destroy_decompress(&st->src);
  free(st->out.buffer);
  free(st);
  return rc;
}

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
  ASSERT_EQ(transform_file(read_file(src), r, &out), 0);
  file_flags ff{};
  const std::string g = dir.file("r.jpg");
  write_file(g, out);
  inspect_jpeg(g, &ff);
  EXPECT_EQ(ff.width, 16u);
  EXPECT_EQ(ff.height, 41u);
}

TEST(CoefficientTransform, GreyOfRgbCodedFileIsALibraryError) {
  transform_request r{};
  r.transform = transform_none;
  r.force_grey = true;
  bytes out;
  EXPECT_EQ(transform_file(read_file(corpus_dir("jpeg/jpegsuite/baseline_32x32x8_rgb_interleaved.jpg")), r, &out), 1);
}

}  // namespace
