#include "core/png/png_output.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/png/png_analysis.h"
#include "core/png/resize_image.h"
#include "libs/data/png/mirnpng.h"
#include "platform/platform.h"

namespace {

// One chunk walk step over a whole PNG held in memory. Every chunk must lie inside the buffer
// and have a four-letter type; anything else ends the walk as malformed.
struct chunk_cursor {
  const unsigned char* data;
  size_t size;
  size_t pos = 8;

  // 1: a chunk at `pos` (offset and total length out); 0: end of data; -1: malformed.
  int next(size_t* offset, size_t* total) {
    if (pos >= size) return 0;
    if (size - pos < 12) return -1;
    uint64_t len = mirnpng_read32(data + pos);
    uint64_t whole = len + 12;
    if (whole > size - pos) return -1;
    for (int i = 4; i < 8; ++i)
      if (data[pos + i] == 0) return -1;
    *offset = pos;
    *total = size_t(whole);
    pos += size_t(whole);
    return 1;
  }
};

bool type_is(const unsigned char* chunk, const char* t) { return std::memcmp(chunk + 4, t, 4) == 0; }

bool one_of(const unsigned char* chunk, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (type_is(chunk, t)) return true;
  return false;
}

// A chunk damaged in the source is not carried over: readers drop it (or refuse the file).
bool crc_ok(const unsigned char* chunk) { return mirnpng_chunk_check_crc(chunk) == 0; }

// Chunks a PNG may hold once: a repeated one (readers keep the first) is not carried over.
bool once_only(const unsigned char* chunk) {
  return one_of(chunk, {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI", "bKGD", "hIST", "pHYs",
                        "oFFs", "pCAL", "sCAL", "sTER", "tIME", "eXIf"});
}

// The facts of a PNG that chunks describing its pixels depend on.
struct layout_facts {
  int colour_type = -1;
  int bit_depth = -1;
  const unsigned char* plte = nullptr;
  size_t plte_len = 0;
};

// The colour space of an iCCP chunk's profile (header bytes 16 to 19), or 0 when the profile
// cannot be read.
uint32_t icc_colour_space(const unsigned char* chunk, size_t total) {
  const unsigned char* data = chunk + 8;
  const size_t len = total - 12;
  const void* nul = std::memchr(data, 0, len < 80 ? len : 80);
  if (!nul) return 0;
  const size_t at = size_t(static_cast<const unsigned char*>(nul) - data) + 1;
  if (at + 1 >= len || data[at] != 0) return 0;  // compression method 0 only
  unsigned char head[20];
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return 0;
  zs.next_in = const_cast<unsigned char*>(data + at + 1);
  zs.avail_in = uInt(len - at - 1);
  zs.next_out = head;
  zs.avail_out = sizeof head;
  int r = Z_OK;
  while (zs.avail_out != 0 && r == Z_OK) r = inflate(&zs, Z_SYNC_FLUSH);
  const bool whole_head = zs.avail_out == 0;
  inflateEnd(&zs);
  if (!whole_head) return 0;
  return mirnpng_read32(head + 16);
}

// A grey PNG may carry only a grey profile, a colour (or palette) PNG only an RGB one; readers
// drop a profile that does not fit, and the file is not valid with it.
bool profile_fits(uint32_t space, int colour_type) {
  constexpr uint32_t kGray = 0x47524159, kRgb = 0x52474220;  // "GRAY", "RGB "
  const bool grey = colour_type == 0 || colour_type == 4;
  if (space == kGray) return grey;
  if (space == kRgb) return !grey;
  return true;  // unreadable or another space: left as the source had it
}

// The gamma of a sound gAMA chunk (readers ignore one of another length or of 0), else 0.
uint32_t gamma_of(const unsigned char* chunk) {
  return mirnpng_read32(chunk) == 4 ? mirnpng_read32(chunk + 8) : 0;
}

bool sound_chromaticities(const unsigned char* chunk) { return mirnpng_read32(chunk) == 32; }

// sRGB's gamma 1/2.2 as files store it, rounded or truncated.
bool srgb_gamma(uint32_t gamma) { return gamma >= 45454 && gamma <= 45456; }

// sRGB's white point and primaries, within 0.001 in x and y (as libpng judges a cHRM to be sRGB's):
// files that derive them from a matrix miss the exact values by a few units.
bool srgb_chromaticities(const unsigned char* chunk) {
  static const uint32_t srgb[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  for (int i = 0; i < 8; ++i) {
    const int64_t d = int64_t(mirnpng_read32(chunk + 8 + 4 * i)) - srgb[i];
    if (d < -100 || d > 100) return false;
  }
  return true;
}

// Whether the source's gAMA and cHRM change how it displays, so that the default strip level
// keeps them: readers take them only from before PLTE and IDAT, and only when no sRGB, iCCP or
// cICP chunk overrides them; values that restate sRGB say what an untagged file means anyway.
// The two describe one colour space and are kept or dropped together. Only the first sound chunk
// of each type counts, the one the re-insertion would copy.
bool gamma_chunks_matter(const std::vector<unsigned char>& source) {
  chunk_cursor walk{source.data(), source.size()};
  bool overridden = false, seen_gama = false, seen_chrm = false;
  uint32_t gamma = 0;
  const unsigned char* chrm = nullptr;
  int position = 0;
  size_t off = 0, total = 0;
  while (walk.next(&off, &total) > 0) {
    const unsigned char* c = source.data() + off;
    if (type_is(c, "IEND")) break;
    if (type_is(c, "PLTE")) position = std::max(position, 1);
    if (type_is(c, "IDAT")) position = 2;
    if (!crc_ok(c)) continue;
    if (one_of(c, {"sRGB", "iCCP", "cICP"})) overridden = true;
    if (type_is(c, "gAMA") && !seen_gama) {
      seen_gama = true;
      if (position == 0) gamma = gamma_of(c);
    }
    if (type_is(c, "cHRM") && !seen_chrm) {
      seen_chrm = true;
      if (position == 0 && sound_chromaticities(c)) chrm = c;
    }
  }
  if (overridden || (gamma == 0 && !chrm)) return false;
  return !((gamma == 0 || srgb_gamma(gamma)) && (!chrm || srgb_chromaticities(chrm)));
}

bool same_palette(const layout_facts& a, const layout_facts& b) {
  if (a.plte_len != b.plte_len) return false;
  return a.plte_len == 0 || std::memcmp(a.plte, b.plte, a.plte_len) == 0;
}

// Re-inserts the source's kept ancillary chunks into `out`; `keep_gamma` keeps gAMA and cHRM at
// the default strip level. false on a malformed chunk.
bool reinsert_chunks(const std::vector<unsigned char>& source, std::vector<unsigned char>& out, const file_flags* ff,
                     bool keep_gamma) {
  if (source.size() < 8 || out.size() < 8) return false;
  struct kept {
    size_t offset, total;
  };
  std::vector<kept> lists[3];
  layout_facts src_facts, new_facts;

  chunk_cursor walk{source.data(), source.size()};
  std::vector<std::string> seen;  // once-only types met so far
  int position = 0;
  size_t off = 0, total = 0;
  for (;;) {
    int r = walk.next(&off, &total);
    if (r < 0) return false;
    if (r == 0) break;
    const unsigned char* c = source.data() + off;
    if (type_is(c, "IHDR")) {
      position = 0;
      if (total >= 12 + 13) {
        src_facts.bit_depth = c[8 + 8];
        src_facts.colour_type = c[8 + 9];
      }
      continue;
    }
    if (type_is(c, "PLTE")) {
      position = 1;
      src_facts.plte = c + 8;
      src_facts.plte_len = total - 12;
      continue;
    }
    if (type_is(c, "IDAT")) {
      position = 2;
      continue;
    }
    if (type_is(c, "IEND")) break;
    if (type_is(c, "tRNS")) continue;  // the encoder writes its own
    if (!crc_ok(c)) continue;
    if (once_only(c)) {
      const std::string type(reinterpret_cast<const char*>(c + 4), 4);
      if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
      seen.push_back(type);
    }
    if (one_of(c, {"acTL", "fcTL", "fdAT", "npTc"})) {
      lists[position].push_back({off, total});
      continue;
    }
    if (type_is(c, "iCCP")) {
      if (ff->keep_icc) lists[0].push_back({off, total});
      continue;
    }
    if (ff->strip_level == 1 && keep_gamma && position == 0 &&
        ((type_is(c, "gAMA") && gamma_of(c) != 0) || (type_is(c, "cHRM") && sound_chromaticities(c)))) {
      lists[0].push_back({off, total});
      continue;
    }
    if (ff->strip_level != 0) continue;
    if (one_of(c, {"gAMA", "sBIT", "sRGB"}))
      lists[0].push_back({off, total});
    else if (one_of(c, {"bKGD", "pHYs", "oFFs", "sCAL", "sTER"}))
      lists[1].push_back({off, total});
    else
      lists[position].push_back({off, total});
  }

  size_t first_plte_or_idat = 0, first_idat = 0, first_iend = 0;
  chunk_cursor fresh{out.data(), out.size()};
  for (;;) {
    int r = fresh.next(&off, &total);
    if (r < 0) return false;
    if (r == 0) break;
    const unsigned char* c = out.data() + off;
    if (type_is(c, "IHDR") && total >= 12 + 13) {
      new_facts.bit_depth = c[8 + 8];
      new_facts.colour_type = c[8 + 9];
    }
    if (type_is(c, "PLTE") && !new_facts.plte) {
      new_facts.plte = c + 8;
      new_facts.plte_len = total - 12;
    }
    if (!first_plte_or_idat && (type_is(c, "PLTE") || type_is(c, "IDAT"))) first_plte_or_idat = off;
    if (!first_idat && type_is(c, "IDAT")) first_idat = off;
    if (!first_iend && type_is(c, "IEND")) first_iend = off;
  }
  if (!first_plte_or_idat || !first_idat || !first_iend) return false;

  // Chunks that describe the source's sample layout, palette or colour class would make the new
  // file invalid (or wrong) once the colour type, depth or palette changed.
  bool layout_same =
      src_facts.colour_type == new_facts.colour_type && src_facts.bit_depth == new_facts.bit_depth;
  bool palette_same = same_palette(src_facts, new_facts);
  // Pixels converted to sRGB through the profile: the source's gamma, chromaticities and coding
  // points no longer describe them (and would take over from the dropped profile).
  const bool converted = ff->to_srgb && !ff->keep_icc;
  auto still_valid = [&](const unsigned char* c, size_t total) {
    if (converted && one_of(c, {"gAMA", "cHRM", "cICP"})) return false;
    if (type_is(c, "iCCP")) return profile_fits(icc_colour_space(c, total), new_facts.colour_type);
    if (one_of(c, {"bKGD", "sBIT"})) return layout_same && palette_same;
    if (type_is(c, "hIST")) return palette_same && new_facts.plte_len != 0;
    return true;
  };

  size_t added = 0;
  for (auto& l : lists)
    for (auto& k : l) added += k.total;
  if (added == 0) return true;

  std::vector<unsigned char> joined;
  joined.reserve(out.size() + added);
  auto append_list = [&](const std::vector<kept>& l) {
    for (auto& k : l) {
      const unsigned char* c = source.data() + k.offset;
      if (!still_valid(c, k.total)) continue;
      joined.insert(joined.end(), c, c + k.total);
    }
  };
  joined.insert(joined.end(), out.begin(), out.begin() + first_plte_or_idat);
  append_list(lists[0]);
  joined.insert(joined.end(), out.begin() + first_plte_or_idat, out.begin() + first_idat);
  append_list(lists[1]);
  joined.insert(joined.end(), out.begin() + first_idat, out.begin() + first_iend);
  append_list(lists[2]);
  joined.insert(joined.end(), out.begin() + first_iend, out.end());
  out.swap(joined);
  return true;
}

// The small view of a preview: RGBA, stored blocks, shrunk to 850 high or 1536 wide.
uint8_t write_view(const std::string& folder, std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                   file_flags* ff) {
  ff->view_tall = ff->height > 1024 ? 1 : 0;
  ff->view_wide = ff->width > 1536 ? 1 : 0;
  if (ff->view_tall || ff->view_wide) resize_image(pixels.data(), ff);
  mirnpng::State state;
  state.encoder.compression.btype = 0;
  state.encoder.auto_colour_mode = 0;
  state.png_info.colour.colour_type = 6;
  state.png_info.colour.bit_depth = 8;
  out.clear();
  uint32_t err = mirnpng::encode(out, pixels, ff->width, ff->height, state, encode_preset());
  ff->status = uint8_t(err > 255 ? 1 : err);
  if (err != 0) return ff->status;
  if (platform::replace_own_file(platform::join_path(folder, "temp-view.png"), out, ff->source_identity,
                                 ff->run_files) != 0)
    ff->status = 1;
  return ff->status;
}

}  // namespace

std::vector<unsigned char> kept_icc_profile(const std::vector<unsigned char>& source, size_t* chunk_size) {
  constexpr size_t kLargestProfile = size_t(32) << 20;  // far above any real profile
  if (chunk_size) *chunk_size = 0;
  chunk_cursor walk{source.data(), source.size()};
  size_t off = 0, total = 0;
  while (walk.next(&off, &total) > 0) {
    const unsigned char* c = source.data() + off;
    if (type_is(c, "IEND")) break;
    if (!type_is(c, "iCCP") || !crc_ok(c)) continue;
    if (chunk_size) *chunk_size = total;
    // The first sound iCCP chunk is the one the output keeps: its name, a zero byte, compression
    // method 0 and the deflated profile.
    const unsigned char* data = c + 8;
    const size_t len = total - 12;
    const void* nul = std::memchr(data, 0, len < 80 ? len : 80);
    if (!nul) return {};
    const size_t at = size_t(static_cast<const unsigned char*>(nul) - data) + 1;
    if (at + 1 >= len || data[at] != 0) return {};
    std::vector<unsigned char> profile;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return {};
    zs.next_in = const_cast<unsigned char*>(data + at + 1);
    zs.avail_in = uInt(len - at - 1);
    unsigned char buf[16384];
    int r = Z_OK;
    while (r == Z_OK) {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) break;
      profile.insert(profile.end(), buf, buf + (sizeof buf - zs.avail_out));
      if (profile.size() > kLargestProfile) r = Z_MEM_ERROR;
    }
    inflateEnd(&zs);
    if (r != Z_STREAM_END) profile.clear();
    return profile;
  }
  return {};
}

uint8_t write_png_result(const std::string& file_name, const std::vector<unsigned char>& source,
                         std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff,
                         bool asked_change_made) {
  if (!ff->preview_original) {
    const bool keep_gamma = ff->strip_level == 1 && gamma_chunks_matter(source);
    if ((ff->keep_icc || ff->strip_level == 0 || keep_gamma) && !reinsert_chunks(source, out, ff, keep_gamma))
      return 1;
  }

  if (ff->preview || ff->preview_original) {
    std::string folder = platform::app_data_dir();
    if (folder.empty()) {
      ff->status = 1;
      return 0;
    }
    const std::string result = platform::join_path(folder, "temp-result-png.png");
    // A source of the run, this one or another, that is itself one of the preview's files would
    // be written over: no preview.
    if ((ff->preview && names_a_source(result, ff)) || names_a_source(platform::join_path(folder, "temp-view.png"), ff)) {
      ff->status = 1;
      return 0;
    }
    // Whole files only: workers of a batch may write the same preview names at once.
    if (ff->preview && platform::replace_own_file(result, out, ff->source_identity, ff->run_files) != 0) {
      ff->status = 1;
      return 0;
    }
    write_view(folder, out, pixels, ff);
    return 0;
  }

  if ((asked_change_made || out.size() < source.size()) && out.size() > kMinPngSize) {
    if (platform::replace_file(file_name, out, &ff->source_identity) != 0) {
      ff->status = 1;
      return 0;
    }
    ff->new_size = uint32_t(out.size());
  }
  return 0;
}
