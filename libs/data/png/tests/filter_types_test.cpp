// The filter-type reader on good and damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/png_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
namespace fx = png_fixtures;

// A file with the given rows (filter byte + row bytes each) of a w x h image.
bytes file_with_rows(uint32_t w, uint32_t h, unsigned depth, unsigned type, const bytes& filtered,
                     const std::vector<bytes>& before_idat = {}, unsigned interlace = 0) {
  // The wrapper adds nothing of its own: `filtered` must already be laid out as h rows, each a
  // filter byte followed by the packed row bytes, and the chunks in `before_idat` go ahead of the
  // image data.
  return fx::simple_png(w, h, depth, type, filtered, before_idat, interlace);
}

TEST(FilterTypes, ReadsTheWrittenFilters) {
  // 3 x 2 RGBA, rows filtered with Paeth and Sub.
  bytes filtered(2 * 13, 0);
  // A 3-pixel RGBA 8-bit row takes 1 + 3 * 4 = 13 bytes, so the two filter bytes sit at offsets 0
  // and 13; the row bytes stay zero.
  filtered[0] = 4;
  filtered[13] = 1;
  bytes types;
  ASSERT_EQ(mirnpng::get_filter_types(types, file_with_rows(3, 2, 8, 6, filtered), 2), 0u);
  EXPECT_EQ(types, bytes({4, 1}));
}

TEST(FilterTypes, InterlacedPassesAndTheirRowForm) {
  // Encode a 5 x 6 grey image interlaced with a predefined list; each pass starts the list again.
  mirnpng::State st;
  // The grey raw mode set below is written as given rather than picked automatically, and the
  // stored block type keeps the row bytes easy to reach.
  st.encoder.auto_colour_mode = 0;
  st.encoder.compression.btype = 0;
  // Strategy 6 takes its row types from `row_filter_list` in order.
  st.encoder.filter_strategy = 6;
  const unsigned char list[] = {1, 2, 3, 4, 0, 1};
  st.encoder.row_filter_list = list;
  // Interlace method 1 is Adam7, so the image data holds seven passes, each with its own rows and
  // filter bytes.
  st.png_info.interlace_method = 1;
  st.raw_mode.colour_type = st.png_info.colour.colour_type = 0;
  bytes out, px = tarno_test::random_bytes(30, 4);
  ASSERT_EQ(mirnpng::encode(out, px, 5, 6, st), 0u);
  std::vector<bytes> lists;
  ASSERT_EQ(mirnpng::get_filter_types_interlaced(lists, out), 0u);
  // Pass heights for 6 rows: 1, 1, 1, 2, 1, 3, 3 (every pass has columns at width 5).
  std::vector<bytes> want = {{1}, {1}, {1}, {1, 2}, {1}, {1, 2, 3}, {1, 2, 3}};
  // Each pass restarts at the head of the list, so a pass of n rows gets the first n entries.
  EXPECT_EQ(lists, want);
  bytes rows;
  // The row form reads passes 6 and 7, which together hold every image row: rows 0, 2 and 4 take
  // pass 6's types 1, 2, 3 and rows 1, 3 and 5 take pass 7's types 1, 2, 3, which gives 1, 1, 2,
  // 2, 3, 3.
  ASSERT_EQ(mirnpng::get_filter_types(rows, out, 6), 0u);
  EXPECT_EQ(rows, bytes({1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(mirnpng::get_filter_types(rows, out, 7), 1u) << "the passes have no seventh row";
  // One pixel wide: the sixth pass is empty.
  out.clear();
  // At width 1, pass 6 (odd columns only) has no pixels and so no filter bytes, so the row form
  // cannot be built and the call returns 1.
  ASSERT_EQ(mirnpng::encode(out, px, 1, 6, st), 0u);
  EXPECT_EQ(mirnpng::get_filter_types(rows, out, 6), 1u);
}

TEST(FilterTypes, DamagedFiles) {
  // A grey 8-bit row of width 3 is 1 filter byte plus 3 pixel bytes; all zero means filter type 0
  // and black pixels.
  bytes rows(2 * 4, 0);  // 3 x 2 grey 8-bit, filter 0
  const bytes good = file_with_rows(3, 2, 8, 0, rows);
  bytes types;
  ASSERT_EQ(mirnpng::get_filter_types(types, good, 2), 0u);
  EXPECT_EQ(types, bytes({0, 0}));

  // The chunks are kept apart so that the cases can truncate, relabel or reorder them.
  const bytes idat = fx::chunk("IDAT", fx::zlib_stored(rows));
  const bytes ihdr = fx::chunk("IHDR", fx::ihdr_data(3, 2, 8, 0));
  // Drops the last `cut` bytes, so the chunk keeps its length field but no longer holds all the
  // bytes it claims.
  auto truncated = [](const bytes& b, size_t cut) { return bytes(b.begin(), b.end() - long(cut)); };
  auto claiming = [](bytes c, uint32_t length) {
    // Writes `length` big-endian over the 4-byte length field at the chunk's head; the type, data
    // and CRC are left as they were.
    for (int i = 0; i < 4; ++i) c[i] = (unsigned char)(length >> (24 - 8 * i));
    return c;
  };
  struct Case {
    const char* name;
    bytes file;
    uint32_t want;
  } cases[] = {
      {"not a PNG", bytes(40, 'x'), 1},
      {"IDAT claiming more than remains", fx::png({ihdr, truncated(idat, 3)}), 1},
      {"other chunk claiming more than remains ends the walk",
       fx::png({ihdr, idat, truncated(fx::chunk("tEXt", bytes(20, 'a')), 5)}), 0},
      {"last chunk claiming the largest length ends the walk",
       fx::png({ihdr, idat, claiming(fx::chunk("tEXt", bytes(20, 'a')), 0xFFFFFFFFu)}), 0},
      {"IDAT claiming the largest length", fx::png({ihdr, claiming(idat, 0xFFFFFFFFu)}), 1},
      {"type with a zero byte", fx::png({ihdr, fx::chunk(std::string("te\0t", 4), {1}), idat}), 1},
      {"no IDAT", fx::png({ihdr, fx::chunk("IEND", {})}), 1},
      {"broken zlib stream", fx::png({ihdr, fx::chunk("IDAT", {0x78, 0x01, 0xFF, 0xFF}), fx::chunk("IEND", {})}), 1},
      {"more data than the image holds",
       fx::png({ihdr, fx::chunk("IDAT", fx::zlib_stored(bytes(10000, 0))), fx::chunk("IEND", {})}), 1},
      {"chunks after IEND are not image data",
       fx::png({ihdr, idat, fx::chunk("IEND", {}), fx::chunk("IDAT", {1, 2, 3})}), 0},
  };
  // Each case asks for 2 rows. Damage to a chunk after a complete IDAT only ends the walk and
  // keeps the types already read (0). A damaged IDAT, a chunk type holding a zero byte, missing
  // image data, or a stream that does not fit the image fails with 1.
  for (const Case& c : cases) EXPECT_EQ(mirnpng::get_filter_types(types, c.file, 2), c.want) << c.name;
}

}  // namespace
