// What a reader takes of a file's ancillary chunks, judged by libpng: for every kind, the chunk the
// rules take is the one whose value libpng reports, and where the rules take none libpng reports
// none. Out of place, repeated, damaged and unsound chunks of each kind. How a colour-space value
// that libpng rejects silences the others, and sRGB beside a profile, are libpng's own business
// (the analysis asks libpng about them); the transparency is the decoder's test.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"
#include "libs/data/png/tests/png_fixtures.h"

namespace {

using png_fixtures::bytes;
using png_fixtures::chunk;
using png_fixtures::ihdr_data;
using png_fixtures::zlib_stored;

// Big-endian 16-bit read, as PNG stores its fields: {1, 2} gives 258.
uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// The value by which a kind's chunk is told from another of its kind: as libpng reports it, and as
// each chunk the rules take holds it.
using values = std::map<std::string, std::vector<long>>;

// Takes one field per kind, enough to tell these tests' chunks apart: bKGD's palette index or
// first 16-bit sample, hIST's first count, tIME's year, eXIf's length (10 for exif_mm, 8 for
// exif_ii), and for the other kinds the first four-byte field.
long value_in_chunk(const std::string& type, const unsigned char* d, uint32_t length, int colour_type) {
  if (type == "sBIT" || type == "sRGB") return d[0];
  if (type == "bKGD") return colour_type == 3 ? d[0] : long(be16(d));
  if (type == "hIST" || type == "tIME") return be16(d);
  if (type == "eXIf") return long(length);
  return long(mirnpng_read32(d));  // gAMA, cHRM (white x), pHYs, oFFs (x)
}

// The ten kinds compared; tRNS, cICP, tEXt, PLTE and IDAT are judged by the rules but never
// recorded.
const char* const kReported[] = {"gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "hIST", "pHYs", "oFFs", "tIME", "eXIf"};

bool reported(const std::string& type) {
  for (const char* t : kReported)
    if (type == t) return true;
  return false;
}

// Every chunk the rules take, by kind.
values taken_by_rules(const bytes& file) {
  values out;
  mirnpng_chunk_rules rules;
  // Colour type follows the 8-byte signature, IHDR's length and type (8 bytes), and width, height
  // and depth (9 bytes).
  const int colour_type = file[8 + 8 + 9];
  // Each chunk is length, type, data and CRC, so the next starts length + 12 bytes on; the bound
  // stops at a remainder too short for a header and CRC.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const unsigned char* c = file.data() + pos;
    const uint32_t length = mirnpng_chunk_length(c);
    const std::string type(reinterpret_cast<const char*>(c + 4), 4);
    // The first chunk is assumed to be IHDR and starts the rules; no other check is made.
    if (pos == 8) {
      mirnpng_chunk_rules_start(&rules, c, 1);
    } else if (type == "IEND") {
      break;
    } else if (mirnpng_chunk_judge(&rules, c, nullptr) == mirnpng_chunk_taken && reported(type)) {
      out[type].push_back(value_in_chunk(type, c + 8, length, colour_type));
    }
    pos += size_t(length) + 12;
  }
  return out;
}

// Records libpng's value of each kind found in one info record, picked as value_in_chunk picks it
// from a chunk. For bKGD, colour_type & 2 chooses red for types 2 and 6 and grey for 0 and 4.
void note(values& out, png_structp png, png_infop info, int colour_type) {
  png_fixed_point g, w[8];
  if (png_get_gAMA_fixed(png, info, &g)) out["gAMA"] = {g};
  if (png_get_cHRM_fixed(png, info, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7])) out["cHRM"] = {w[0]};
  int intent = 0;
  if (png_get_sRGB(png, info, &intent)) out["sRGB"] = {intent};
  png_color_8p sbit;
  if (png_get_sBIT(png, info, &sbit)) out["sBIT"] = {colour_type == 0 || colour_type == 4 ? sbit->gray : sbit->red};
  png_color_16p bg;
  if (png_get_bKGD(png, info, &bg)) out["bKGD"] = {colour_type == 3 ? bg->index : colour_type & 2 ? bg->red : bg->gray};
  png_uint_16p hist;
  if (png_get_hIST(png, info, &hist)) out["hIST"] = {hist[0]};
  png_uint_32 rx, ry;
  int unit;
  if (png_get_pHYs(png, info, &rx, &ry, &unit)) out["pHYs"] = {long(rx)};
  png_int_32 ox, oy;
  if (png_get_oFFs(png, info, &ox, &oy, &unit)) out["oFFs"] = {ox};
  png_timep t;
  // note runs on the record before the image data first and the end record second. For tIME and
  // eXIf, the count keeps the earlier value, so each kind maps to one value, and the rules must
  // have taken just one chunk to match.
  if (png_get_tIME(png, info, &t) && !out.count("tIME")) out["tIME"] = {t->year};
  png_uint_32 n;
  png_bytep exif;
  if (png_get_eXIf_1(png, info, &n, &exif) && !out.count("eXIf")) out["eXIf"] = {long(n)};
}

// libpng's whole read: what it reports before the image data and, for the kinds it also takes
// after it, at the end. False on an error.
bool reported_by_libpng(const bytes& file, values& out) {
  // Objects created before setjmp that must be freed after a longjmp live on the heap, since a
  // longjmp back skips the destructors of locals; both paths delete them by hand.
  png_fixtures::memory_reader rd{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();
  bytes* pixels = new bytes();
  values* found = new values();
  if (setjmp(png_jmpbuf(png))) {
    // libpng's errors land here; out is left unchanged and false is returned.
    png_destroy_read_struct(&png, &info, &end);
    delete rows;
    delete pixels;
    delete found;
    return false;
  }
  png_fixtures::libpng_read_memory(png, &rd);
  png_read_info(png, info);
  const int colour_type = png_get_color_type(png, info);
  note(*found, png, info, colour_type);
  // One buffer holds the whole image, rowbytes per row, with a row pointer into it for each row.
  // The pixels are read only so that libpng goes on to the chunks after the image data.
  pixels->resize(png_get_rowbytes(png, info) * png_get_image_height(png, info));
  for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
    rows->push_back(pixels->data() + y * png_get_rowbytes(png, info));
  png_read_image(png, rows->data());
  // png_read_end fills the second info record with what follows the image data.
  png_read_end(png, end);
  note(*found, png, end, colour_type);
  out = *found;
  png_destroy_read_struct(&png, &info, &end);
  delete rows;
  delete pixels;
  delete found;
  return true;
}

// Appends each word through png_fixtures::put32, so be({100000}) gives gAMA's four data bytes.
bytes be(std::initializer_list<uint32_t> words) {
  bytes out;
  for (uint32_t w : words) png_fixtures::put32(out, w);
  return out;
}

// For each file, libpng must read it without error, and the map of values the rules take must
// equal libpng's kind by kind; a kind present on one side only fails the case.
TEST(ChunkRules, EachKindAsLibpngTakesIt) {
  // 2 x 2 images: RGB, palette (3 entries) and grey.
  const bytes rgb_idat = chunk("IDAT", zlib_stored({0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 1, 2, 3}));
  // Filtered rows of 2 x 2 images, each a filter byte 0 and then the samples: RGB rows are 1 + 6
  // bytes (14 in all), index and grey rows 1 + 2 (6 in all).
  const bytes index_idat = chunk("IDAT", zlib_stored({0, 0, 1, 0, 2, 0}));
  const bytes grey_idat = chunk("IDAT", zlib_stored({0, 1, 2, 0, 3, 4}));
  // Three entries, 9 bytes: a suggested palette in RGB files, an ignored one in grey files and the
  // real one in palette files.
  const bytes plte = chunk("PLTE", {1, 1, 1, 2, 2, 2, 3, 3, 3});
  const bytes text = chunk("tEXt", {'k', 0, 'v'});
  // Chunks in `before` go ahead of the image data and those in `after` follow it; the IDAT matches
  // the colour type.
  auto file = [&](int colour_type, const std::vector<bytes>& before, const std::vector<bytes>& after = {}) {
    std::vector<bytes> c = {chunk("IHDR", ihdr_data(2, 2, 8, unsigned(colour_type)))};
    c.insert(c.end(), before.begin(), before.end());
    c.push_back(colour_type == 3 ? index_idat : colour_type == 0 ? grey_idat : rgb_idat);
    c.insert(c.end(), after.begin(), after.end());
    c.push_back(chunk("IEND", {}));
    return png_fixtures::png(c);
  };
  auto gama = [&](uint32_t v) { return chunk("gAMA", be({v})); };
  // Only white x varies, and it is the value compared for cHRM.
  auto chrm = [&](uint32_t white_x) {
    return chunk("cHRM", be({white_x, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
  };
  // x and y are both v, then a unit byte (1 here, 0 for oFFs); x is the value compared.
  auto phys = [&](uint32_t v) {
    bytes d = be({v, v});
    d.push_back(1);
    return chunk("pHYs", d);
  };
  auto offs = [&](uint32_t v) {
    bytes d = be({v, v});
    d.push_back(0);
    return chunk("oFFs", d);
  };
  // The year is two big-endian bytes, then month 1, day 1 and a zero time of day; the year is
  // compared.
  auto time = [&](unsigned year) { return chunk("tIME", {uint8_t(year >> 8), uint8_t(year), 1, 1, 0, 0, 0}); };
  // Lengths 10 and 8 let value_in_chunk tell the two eXIf chunks apart.
  const bytes exif_mm = chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0});
  const bytes exif_ii = chunk("eXIf", {'I', 'I', 42, 0, 8, 0, 0, 0});
  struct Case {
    const char* what;
    bytes file;
  };
  const std::vector<Case> cases = {
      {"gAMA", file(2, {gama(100000)})},
      {"gAMA after a suggested PLTE", file(2, {plte, gama(100000)})},
      {"gAMA after a grey image's ignored PLTE", file(0, {plte, gama(100000)})},
      {"gAMA after the image data", file(2, {}, {gama(100000)})},
      {"two gAMA", file(2, {gama(100000), gama(50000)})},
      {"gAMA of 5 bytes before a sound one", file(2, {chunk("gAMA", {0, 1, 0, 0, 0}), gama(50000)})},
      {"damaged gAMA before a sound one", file(2, {chunk("gAMA", be({100000}), true), gama(50000)})},
      {"cHRM after PLTE", file(2, {plte, chrm(31270)})},
      {"cHRM after the image data", file(2, {}, {chrm(31270)})},
      {"two cHRM", file(2, {chrm(31270), chrm(34567)})},
      {"cHRM of 31 bytes before a sound one", file(2, {chunk("cHRM", bytes(31, 1)), chrm(34567)})},
      {"sRGB after PLTE", file(2, {plte, chunk("sRGB", {1})})},
      {"sRGB after the image data", file(2, {}, {chunk("sRGB", {1})})},
      {"sBIT", file(2, {chunk("sBIT", {5, 6, 5})})},
      {"sBIT after PLTE", file(3, {plte, chunk("sBIT", {5, 6, 5})})},
      {"sBIT after the image data", file(2, {}, {chunk("sBIT", {5, 6, 5})})},
      {"two sBIT", file(2, {chunk("sBIT", {5, 6, 5}), chunk("sBIT", {4, 4, 4})})},
      {"sBIT of 0 before a sound one", file(2, {chunk("sBIT", {0, 6, 5}), chunk("sBIT", {4, 4, 4})})},
      {"sBIT of 2 bytes before a sound one", file(2, {chunk("sBIT", {6, 5}), chunk("sBIT", {4, 4, 4})})},
      {"grey sBIT above the depth", file(0, {chunk("sBIT", {9})})},
      {"bKGD after the image data", file(2, {}, {chunk("bKGD", {0, 1, 0, 2, 0, 3})})},
      {"palette bKGD before PLTE", file(3, {chunk("bKGD", {1}), plte})},
      {"palette bKGD past the palette before a sound one", file(3, {plte, chunk("bKGD", {5}), chunk("bKGD", {2})})},
      {"two bKGD", file(2, {chunk("bKGD", {0, 1, 0, 2, 0, 3}), chunk("bKGD", {0, 9, 0, 2, 0, 3})})},
      {"bKGD of 2 bytes before a sound one", file(2, {chunk("bKGD", {0, 1}), chunk("bKGD", {0, 9, 0, 2, 0, 3})})},
      {"grey bKGD above the depth", file(0, {chunk("bKGD", {1, 9})})},
      {"RGB bKGD before a suggested PLTE", file(2, {chunk("bKGD", {0, 1, 0, 2, 0, 3}), plte})},
      {"hIST", file(3, {plte, chunk("hIST", {0, 7, 0, 0, 0, 0})})},
      {"hIST before PLTE", file(3, {chunk("hIST", {0, 7, 0, 0, 0, 0}), plte})},
      {"hIST after the image data", file(3, {plte}, {chunk("hIST", {0, 7, 0, 0, 0, 0})})},
      {"hIST of a wrong length", file(3, {plte, chunk("hIST", {0, 7, 0, 0})})},
      {"two hIST", file(3, {plte, chunk("hIST", {0, 7, 0, 0, 0, 0}), chunk("hIST", {0, 8, 0, 0, 0, 0})})},
      {"pHYs after PLTE", file(2, {plte, phys(2835)})},
      {"pHYs after the image data", file(2, {}, {phys(2835)})},
      {"two pHYs", file(2, {phys(2835), phys(1000)})},
      {"pHYs of 8 bytes before a sound one", file(2, {chunk("pHYs", bytes(8, 1)), phys(1000)})},
      {"oFFs after the image data", file(2, {}, {offs(7)})},
      {"two oFFs", file(2, {offs(7), offs(9)})},
      {"tIME after the image data", file(2, {}, {text, time(2024)})},
      {"two tIME", file(2, {time(2024), time(1999)})},
      {"tIME of 6 bytes before a sound one", file(2, {chunk("tIME", bytes(6, 1)), time(1999)})},
      {"eXIf after the image data", file(2, {}, {exif_mm})},
      {"two eXIf", file(2, {exif_mm, exif_ii})},
      {"eXIf of another byte order before a sound one", file(2, {chunk("eXIf", {'X', 'X', 42}), exif_ii})},
  };
  for (const Case& c : cases) {
    values libpng;
    // ASSERT ends the test at a file libpng rejects, since its empty map would make the comparison
    // meaningless.
    ASSERT_TRUE(reported_by_libpng(c.file, libpng)) << c.what;
    EXPECT_EQ(taken_by_rules(c.file), libpng) << c.what;
  }
}

// A PLTE after a colour image's tRNS withdraws it, whatever follows; a grey image's PLTE does not.
TEST(ChunkRules, APaletteAfterAColourKeyWithdrawsIt) {
  // An RGB tRNS holds one 16-bit key per sample, 6 bytes; this PLTE has one entry.
  const bytes key = chunk("tRNS", {0, 1, 0, 2, 0, 3}), plte = chunk("PLTE", {1, 1, 1});
  struct Case {
    int colour_type;
    std::vector<bytes> chunks;
    std::vector<mirnpng_chunk_verdict> verdicts;
    std::vector<uint32_t> withdrawn;
  } cases[] = {
      {2, {key, plte, key}, {mirnpng_chunk_taken, mirnpng_chunk_taken, mirnpng_chunk_repeated}, {0, 1, 0}},
      {2, {plte, key}, {mirnpng_chunk_taken, mirnpng_chunk_taken}, {0, 0}},
      {0, {chunk("tRNS", {0, 1}), plte}, {mirnpng_chunk_taken, mirnpng_chunk_taken}, {0, 0}},
  };
  // First case: the key is taken, the PLTE after it is taken and withdraws it (1), and a second
  // key is repeated, not taken again. Second case: a PLTE before the key withdraws nothing. Third
  // case: a grey image's 2-byte key stays.
  for (const Case& c : cases) {
    const bytes ihdr = chunk("IHDR", ihdr_data(2, 2, 8, unsigned(c.colour_type)));
    mirnpng_chunk_rules rules;
    mirnpng_chunk_rules_start(&rules, ihdr.data(), 1);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // 7 is neither 0 nor 1, so each expectation also shows that judge wrote the withdrawn flag
      // for that chunk.
      uint32_t withdrawn = 7;
      EXPECT_EQ(mirnpng_chunk_judge(&rules, c.chunks[i].data(), &withdrawn), c.verdicts[i]) << c.colour_type << i;
      EXPECT_EQ(withdrawn, c.withdrawn[i]) << c.colour_type << i;
    }
  }
}

// cICP as the readers that know it take it: once, before PLTE and the image data, 4 bytes whose
// matrix coefficients are 0 (RGB; a PNG holds no other). libpng 1.6.39 skips it unread wherever it
// stands, so every file here reads without error.
TEST(ChunkRules, CodingPointsAsReadersThatKnowThemTakeThem) {
  // Two sound cICP chunks with different contents, both with 0 in the third byte, the matrix
  // coefficients.
  const bytes pq = chunk("cICP", {9, 16, 0, 1}), bt709 = chunk("cICP", {1, 1, 0, 1});
  // A 1 x 2 RGB 8-bit image: two rows of a filter byte plus 3 samples, 8 bytes.
  const bytes plte = chunk("PLTE", {1, 1, 1, 2, 2, 2}), idat = chunk("IDAT", zlib_stored({0, 1, 2, 3, 0, 4, 5, 6}));
  using v = mirnpng_chunk_verdict;
  struct Case {
    const char* what;
    std::vector<bytes> chunks;      // after IHDR, up to IEND
    std::vector<v> verdicts;        // of the cICP chunks, in order
  } cases[] = {
      {"before the image data", {pq, idat}, {mirnpng_chunk_taken}},
      {"after a suggested PLTE", {plte, pq, idat}, {mirnpng_chunk_misplaced}},
      {"after the image data", {idat, pq}, {mirnpng_chunk_misplaced}},
      {"twice", {pq, bt709, idat}, {mirnpng_chunk_taken, mirnpng_chunk_repeated}},
      {"of 5 bytes, then sound", {chunk("cICP", {9, 16, 0, 1, 0}), pq, idat}, {mirnpng_chunk_unsound, mirnpng_chunk_taken}},
      {"of a YCbCr matrix, then sound", {chunk("cICP", {9, 16, 1, 1}), pq, idat},
       {mirnpng_chunk_unsound, mirnpng_chunk_taken}},
      {"damaged, then sound", {chunk("cICP", {9, 16, 0, 1}, true), pq, idat},
       {mirnpng_chunk_damaged, mirnpng_chunk_taken}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bytes> file = {chunk("IHDR", ihdr_data(1, 2, 8, 2))};
    file.insert(file.end(), c.chunks.begin(), c.chunks.end());
    file.push_back(chunk("IEND", {}));
    values libpng;
    // EXPECT rather than ASSERT, so the rules are still checked if libpng fails.
    EXPECT_TRUE(reported_by_libpng(png_fixtures::png(file), libpng));
    mirnpng_chunk_rules rules;
    mirnpng_chunk_rules_start(&rules, file[0].data(), 1);
    std::vector<v> got;
    // IHDR (index 0) starts the rules and IEND (the last) is left out. Every chunk between is
    // judged in order, but only the cICP verdicts are kept.
    for (size_t i = 1; i + 1 < file.size(); ++i) {
      const v verdict = mirnpng_chunk_judge(&rules, file[i].data(), nullptr);
      if (std::memcmp(file[i].data() + 4, "cICP", 4) == 0) got.push_back(verdict);
    }
    EXPECT_EQ(got, c.verdicts);
  }
}

}  // namespace
