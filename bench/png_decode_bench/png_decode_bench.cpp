// Decoding a few corpus images to 8-bit RGBA from memory: the codec and libpng side by side.
// libpng is set up to give the same pixels (palette and low depths expanded, tRNS to alpha,
// 16-bit reduced to the high byte, grey copied to RGB, opaque alpha added).
#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/quiet/quiet.h"
#include "libs/data/png/mirnpng.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// These are looked up under the corpus's png directory and registered once per decoder; a file
// missing from the corpus skips both of its benchmarks with an error instead of stopping the run.
const char* kImages[] = {"kodim23.png", "paletted_photo_2048.png", "cat_photo_rgba_gama_srgb.png",
                         "lorem_ipsum_screenshot.png", "weld_16bit.png", "pngsuite/basi6a08.png"};

// libpng's read cursor: the whole file in memory and the offset of the next unread byte.
struct reader {
  const bytes* data;
  size_t pos;
};

void read_fn(png_structp p, png_bytep dst, png_size_t n) {
  reader* r = (reader*)png_get_io_ptr(p);
  // A read past the end raises a libpng error, which jumps back to the setjmp in libpng_decode.
  if (r->pos + n > r->data->size()) png_error(p, "eof");
  memcpy(dst, r->data->data() + r->pos, n);
  r->pos += n;
}

bool libpng_decode(const bytes& file, bytes& out, std::vector<png_bytep>& rows) {
  reader rd{&file, 0};
  png_structp png = quiet::png_reader();
  png_infop info = png_create_info_struct(png);
  // Every libpng error lands here with a nonzero setjmp result; both structs are freed and the
  // decode reports failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &rd, read_fn);
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // After these transforms each output row is width times 4 bytes, which is what the sizing of out
  // and the row pointers below assume.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.resize(size_t(w) * h * 4);
  rows.resize(h);
  // The row pointers point into the single out block; rows belongs to the caller so its storage is
  // reused from one iteration to the next.
  for (uint32_t y = 0; y < h; ++y) rows[y] = out.data() + size_t(y) * w * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void BM_codec(benchmark::State& st, std::string name) {
  const bytes file = tarno_test::read_file(tarno_test::corpus_dir("png/" + name));
  if (file.empty()) {
    st.SkipWithError(("not found in the image corpus (" + tarno_test::corpus_dir() + "): " + name).c_str());
    return;
  }
  bytes out;
  for (auto _ : st) {
    out.clear();
    uint32_t w, h;
    mirnpng::State state;
    if (mirnpng::decode(out, w, h, state, file) != 0) {
      st.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes processed are decoded RGBA bytes, not file bytes, so both decoders are rated on the same
  // output.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}

void BM_libpng(benchmark::State& st, std::string name) {
  const bytes file = tarno_test::read_file(tarno_test::corpus_dir("png/" + name));
  if (file.empty()) {
    st.SkipWithError(("not found in the image corpus (" + tarno_test::corpus_dir() + "): " + name).c_str());
    return;
  }
  bytes out;
  std::vector<png_bytep> rows;
  for (auto _ : st) {
    if (!libpng_decode(file, out, rows)) {
      st.SkipWithError("libpng failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}

int register_all() {
  for (const char* name : kImages) {
    benchmark::RegisterBenchmark((std::string("codec/") + name).c_str(), BM_codec, std::string(name));
    benchmark::RegisterBenchmark((std::string("libpng/") + name).c_str(), BM_libpng, std::string(name));
  }
  return 0;
}
// Registration runs during static initialisation, before the main from BENCHMARK_MAIN parses the
// command line.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
