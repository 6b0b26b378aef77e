// The corpus round trip shared by the quick (PngSuite) and the slow (large images) test:
// decode, re-encode under the given strategies and interlace methods, and judge every result
// with libpng, pngcheck and the filter-type reader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/encode_helpers.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace encode_corpus {

using bytes = std::vector<unsigned char>;

// Keeps the filtered data the encoder hands to its hook, then compresses it.
inline uint32_t capture_hook(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirnPNGCompressSettings* s) {
  // hook_context must point to a bytes vector; the filtered rows are copied before compression so
  // the test can read the filter bytes the encoder actually chose.
  static_cast<bytes*>(s->hook_context)->assign(in, in + insize);
  return encode_helpers::stream_hook(out, outsize, in, insize, s);
}

// Filter-type bytes of filtered image data, per pass (one list when not interlaced).
inline std::vector<bytes> types_in(const bytes& filtered, uint32_t w, uint32_t h, uint32_t bpp, bool interlaced) {
  std::vector<bytes> lists;
  size_t off = 0;
  // Reads one filter byte per row, then skips the row's rb data bytes, so off advances rb + 1 each
  // time; at() throws if the data is shorter than the rows imply.
  auto take = [&](uint32_t pw, uint32_t ph, bytes& list) {
    // An empty pass adds no rows: a 1-pixel-wide image has no columns in the passes that start at
    // x = 4, 2 or 1.
    if (pw == 0 || ph == 0) return;
    // Packed row length: a 5-pixel row at 4 bits per pixel takes (20 + 7) / 8 = 3 bytes.
    size_t rb = (size_t(pw) * bpp + 7) / 8;
    for (uint32_t y = 0; y < ph; ++y, off += rb + 1) list.push_back(filtered.at(off));
  };
  if (!interlaced) {
    lists.resize(1);
    take(w, h, lists[0]);
    return lists;
  }
  // Adam7 start column and row for each of the seven passes; dx and dy below are their steps.
  static const uint32_t ix[7] = {0, 4, 0, 2, 0, 1, 0}, iy[7] = {0, 0, 4, 0, 2, 0, 1};
  static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  lists.resize(7);
  // Pass size is the ceiling of (size − start) / step: for w = 10 in the second pass, (10 − 4 + 7)
  // / 8 = 1 column.
  for (int p = 0; p < 7; ++p)
    take(w > ix[p] ? (w - ix[p] + dx[p] - 1) / dx[p] : 0, h > iy[p] ? (h - iy[p] + dy[p] - 1) / dy[p] : 0,
         lists[p]);
  return lists;
}

// Compares RGBA8 buffers pixel by pixel and skips pixels that are fully transparent in both, since
// the encoder may change their colour.
inline bool same_visible(const bytes& a, const bytes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i += 4) {
    if (a[i + 3] == 0 && b[i + 3] == 0) continue;
    if (std::memcmp(&a[i], &b[i], 4) != 0) return false;
  }
  return true;
}

inline void run(const std::vector<std::string>& files, const std::vector<uint32_t>& strategies,
                const std::vector<uint32_t>& interlace_methods) {
  tarno_test::temp_dir tmp;
  size_t written = 0;
  for (const std::string& path : files) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    SCOPED_TRACE(name);
    bytes source;
    tarno_test::read_file(path, source);
    ASSERT_FALSE(source.empty());
    bytes want;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(png_fixtures::libpng_rgba8(source, want, w, h));
    bytes pixels;
    uint32_t dw = 0, dh = 0;
    mirnpng::State decoder_state;
    ASSERT_EQ(mirnpng::decode(pixels, dw, dh, decoder_state, source), 0u);
    // The encoder's input must match libpng's view, or a later mismatch could not be blamed on the
    // encode.
    ASSERT_EQ(pixels, want) << "the decoder disagrees with libpng on the source";

    for (uint32_t interlace : interlace_methods)
      for (uint32_t strategy : strategies) {
        SCOPED_TRACE(testing::Message() << "strategy " << strategy << " interlace " << interlace);
        mirnpng::State st;
        bytes filtered;
        st.encoder.compression.deflate_hook = capture_hook;
        st.encoder.compression.hook_context = &filtered;
        st.encoder.filter_strategy = strategy;
        st.png_info.interlace_method = interlace;
        bytes list;
        if (strategy == mirnpng::filter::predefined) {
          // Rows cycle through filter types 1, 4, 2, 0, 3; only the pointer is stored, so list
          // must outlive the encode.
          for (uint32_t y = 0; y < h; ++y) list.push_back((unsigned char)((y * 3 + 1) % 5));
          st.encoder.row_filter_list = list.data();
        }
        // Vary the palette order too: every order meets real palettes somewhere.
        encode_preset preset{0, int32_t(strategy % 2), int32_t(strategy % 3), int32_t(strategy % 9) - 1};
        bytes out;
        ASSERT_EQ(mirnpng::encode(out, pixels, w, h, st, preset), 0u);

        bytes got;
        uint32_t gw = 0, gh = 0;
        ASSERT_TRUE(png_fixtures::libpng_rgba8(out, got, gw, gh));
        ASSERT_EQ(gw, w);
        ASSERT_EQ(gh, h);
        ASSERT_TRUE(same_visible(got, want));

        // Uses the mode the encoder chose to write, which can differ from the input's mode.
        const uint32_t bpp = mirnpng_bits_per_pixel(&st.last_mode);
        std::vector<bytes> written_types = types_in(filtered, w, h, bpp, interlace == 1);
        std::vector<bytes> read_types;
        ASSERT_EQ(mirnpng::get_filter_types_interlaced(read_types, out), 0u);
        ASSERT_EQ(read_types, written_types);
        // For these strategies, every row must carry the filter type that equals the strategy
        // number.
        if (strategy <= mirnpng::filter::paeth) {
          for (const bytes& pass : read_types)
            for (unsigned char t : pass) ASSERT_EQ(t, strategy);
        }
        if (strategy == mirnpng::filter::predefined) {
          // Each pass is checked against the start of the list, because only as many entries are
          // compared as the pass has rows.
          for (const bytes& pass : read_types) ASSERT_TRUE(std::equal(pass.begin(), pass.end(), list.begin()));
        }
        // get_filter_types takes only the height, so it is checked only on non-interlaced files.
        if (interlace == 0) {
          bytes flat;
          ASSERT_EQ(mirnpng::get_filter_types(flat, out, h), 0u);
          ASSERT_EQ(flat, written_types[0]);
        }
        // The counter prefix keeps names unique when one source name is written under several
        // strategies and interlace methods.
        ASSERT_TRUE(tarno_test::write_file(
            tmp.file(std::to_string(written++) + "_" + std::to_string(strategy) + "_" + name), out));
      }
  }
  // pngcheck over every written file at once; -q prints only the files it finds wrong.
  std::string report, errors;
  // pngcheck returns a nonzero code if any file fails, and its report goes into the failure
  // message.
  int rc = tarno_test::run_command("cd '" + tmp.path + "' && ls | xargs pngcheck -q", &report, &errors);
  EXPECT_EQ(rc, 0) << report << errors;
}

}  // namespace encode_corpus
