#include "core/png/png_output.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

constexpr unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// The source's chunks up to IEND, each with whether a reader takes it (see mirnpng_chunk_judge):
// a chunk a reader ignores shows nothing and is never carried over, neither to where it would
// start to count nor anywhere else.
struct judged_walk {
  chunk_cursor cursor;
  mirnpng_chunk_rules rules{};
  uint32_t withdraws_trns = 0;  // the last chunk is a PLTE that withdraws the tRNS taken before it

  // As chunk_cursor::next, with `taken` set for the chunk; 0 also at IEND.
  int next(size_t* offset, size_t* total, bool* taken) {
    const int r = cursor.next(offset, total);
    if (r <= 0) return r;
    const unsigned char* c = cursor.data + *offset;
    withdraws_trns = 0;
    if (*offset == 8) {
      if (!type_is(c, "IHDR") || *total < 12 + 13) return -1;
      mirnpng_chunk_rules_start(&rules, c, 1);
      *taken = true;
      return 1;
    }
    if (type_is(c, "IEND")) return 0;
    *taken = mirnpng_chunk_judge(&rules, c, &withdraws_trns) == mirnpng_chunk_taken;
    return 1;
  }
};

bool one_of(const unsigned char* chunk, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (type_is(chunk, t)) return true;
  return false;
}

// The facts of a PNG that chunks describing its pixels depend on.
struct layout_facts {
  int colour_type = -1;
  int bit_depth = -1;
  const unsigned char* plte = nullptr;
  size_t plte_len = 0;
};

// A grey PNG may carry only a grey profile, a colour (or palette) PNG only an RGB one; readers
// drop a profile that does not fit, and the file is not valid with it.
bool profile_fits(uint32_t space, int colour_type) {
  constexpr uint32_t kGray = 0x47524159, kRgb = 0x52474220;  // "GRAY", "RGB "
  const bool grey = colour_type == 0 || colour_type == 4;
  if (space == kGray) return grey;
  if (space == kRgb) return !grey;
  return true;  // unreadable or another space: left as the source had it
}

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

// What the default strip level keeps besides the profile, as the source's chunks decide it.
struct default_keeps {
  // gAMA and cHRM, while they change how the picture displays.
  bool gamma = false;
  // The cICP chunk a reader takes: it says how the samples are read (an HDR transfer among
  // others), and readers that know it follow it before any other colour chunk.
  bool coding_points = false;
};

// What the default strip level keeps of this source. gAMA and cHRM: readers take them only where
// the chunk rules do, and only when no sRGB, iCCP or cICP chunk overrides them; values that restate
// sRGB say what an untagged file means anyway. The two describe one colour space and are kept or
// dropped together.
default_keeps default_level_keeps(const std::vector<unsigned char>& source) {
  default_keeps keeps;
  judged_walk walk{{source.data(), source.size()}};
  bool overridden = false;
  uint32_t gamma = 0;
  const unsigned char* chrm = nullptr;
  size_t off = 0, total = 0;
  bool taken = false;
  while (walk.next(&off, &total, &taken) > 0) {
    const unsigned char* c = source.data() + off;
    if (!taken) continue;
    if (one_of(c, {"sRGB", "iCCP", "cICP"})) overridden = true;
    if (type_is(c, "cICP")) keeps.coding_points = true;
    if (type_is(c, "gAMA")) gamma = mirnpng_read32(c + 8);
    if (type_is(c, "cHRM")) chrm = c;
  }
  keeps.gamma = !overridden && (gamma != 0 || chrm) &&
                !((gamma == 0 || srgb_gamma(gamma)) && (!chrm || srgb_chromaticities(chrm)));
  return keeps;
}

bool same_palette(const layout_facts& a, const layout_facts& b) {
  if (a.plte_len != b.plte_len) return false;
  return a.plte_len == 0 || std::memcmp(a.plte, b.plte, a.plte_len) == 0;
}

// Whether the output stage carries any of the source's ancillary chunks: a kept profile, every
// chunk under "-nostrip", what the default level keeps (`keeps`, empty at the other levels).
bool keeps_chunks(const file_flags* ff, const default_keeps& keeps) {
  return ff->keep_icc || ff->strip_level == 0 || keeps.gamma || keeps.coding_points;
}

// Where the output keeps an ancillary chunk of the source that a reader takes (tRNS aside): list 0
// before the first PLTE or IDAT, list 1 before the first IDAT, list 2 after the image data; -1
// when the strip level drops it. `position` is the list of the place it stands in the source.
int kept_list(const unsigned char* c, int position, const file_flags* ff, const default_keeps& keeps) {
  if (one_of(c, {"acTL", "fcTL", "fdAT", "npTc"})) return position;
  if (type_is(c, "iCCP")) return ff->keep_icc ? 0 : -1;
  if (ff->strip_level == 1 && keeps.gamma && one_of(c, {"gAMA", "cHRM"})) return 0;
  if (ff->strip_level == 1 && keeps.coding_points && type_is(c, "cICP")) return 0;
  if (ff->strip_level != 0) return -1;
  if (one_of(c, {"gAMA", "sBIT", "sRGB"})) return 0;
  if (one_of(c, {"bKGD", "pHYs", "oFFs", "sCAL", "sTER"})) return 1;
  return position;
}

// Whether a kept chunk of a source of layout `from` stays valid in a file of layout `to`. Chunks
// that describe the source's sample layout, palette or colour class would make the new file
// invalid (or wrong) once the colour type, depth or palette changed. Pixels converted to sRGB
// through the profile: the source's gamma and chromaticities no longer describe them (and would
// take over from the dropped profile). cICP stays with any colour type, depth or palette: it
// describes the samples' values, which every type keeps, a grey sample standing for three equal
// ones and a palette index for its entry. No file that holds one has its colours converted (see
// analyse_png; at most a profile that shows them as sRGB does goes), so it still describes the
// pixels written.
bool still_valid(const unsigned char* c, const layout_facts& from, const layout_facts& to, const file_flags* ff) {
  const bool converted = ff->to_srgb && !ff->keep_icc;
  if (converted && one_of(c, {"gAMA", "cHRM"})) return false;
  if (type_is(c, "iCCP")) return profile_fits(mirnpng_iccp_colour_space(c), to.colour_type);
  const bool palette_same = same_palette(from, to);
  if (one_of(c, {"bKGD", "sBIT"}))
    return from.colour_type == to.colour_type && from.bit_depth == to.bit_depth && palette_same;
  if (type_is(c, "hIST")) return palette_same && to.plte_len != 0;
  return true;
}

// Notes IHDR's and the first PLTE's facts of a layout.
void note_layout(const unsigned char* c, size_t total, layout_facts* facts) {
  if (type_is(c, "IHDR") && total >= 12 + 13) {
    facts->bit_depth = c[8 + 8];
    facts->colour_type = c[8 + 9];
  }
  if (type_is(c, "PLTE") && !facts->plte) {
    facts->plte = c + 8;
    facts->plte_len = total - 12;
  }
}

// Re-inserts the source's kept ancillary chunks into `out`; `keeps` is what the default strip
// level keeps. false on a malformed chunk.
bool reinsert_chunks(const std::vector<unsigned char>& source, std::vector<unsigned char>& out, const file_flags* ff,
                     const default_keeps& keeps) {
  if (source.size() < 8 || out.size() < 8) return false;
  struct kept {
    size_t offset, total;
  };
  std::vector<kept> lists[3];
  layout_facts src_facts, new_facts;

  judged_walk walk{{source.data(), source.size()}};
  int position = 0;
  size_t off = 0, total = 0;
  bool taken = false;
  for (;;) {
    int r = walk.next(&off, &total, &taken);
    if (r < 0) return false;
    if (r == 0) break;
    const unsigned char* c = source.data() + off;
    note_layout(c, total, &src_facts);
    if (type_is(c, "IHDR")) {
      position = 0;
      continue;
    }
    if (type_is(c, "PLTE")) {
      position = 1;
      continue;
    }
    if (type_is(c, "IDAT")) {
      position = 2;
      continue;
    }
    if (type_is(c, "tRNS")) continue;  // the encoder writes its own
    if (!taken) continue;
    const int list = kept_list(c, position, ff, keeps);
    if (list >= 0) lists[list].push_back({off, total});
  }

  size_t first_plte_or_idat = 0, first_idat = 0, first_iend = 0;
  chunk_cursor fresh{out.data(), out.size()};
  for (;;) {
    int r = fresh.next(&off, &total);
    if (r < 0) return false;
    if (r == 0) break;
    const unsigned char* c = out.data() + off;
    note_layout(c, total, &new_facts);
    if (!first_plte_or_idat && (type_is(c, "PLTE") || type_is(c, "IDAT"))) first_plte_or_idat = off;
    if (!first_idat && type_is(c, "IDAT")) first_idat = off;
    if (!first_iend && type_is(c, "IEND")) first_iend = off;
  }
  if (!first_plte_or_idat || !first_idat || !first_iend) return false;

  size_t added = 0;
  for (auto& l : lists)
    for (auto& k : l) added += k.total;
  if (added == 0) return true;

  std::vector<unsigned char> joined;
  joined.reserve(out.size() + added);
  auto append_list = [&](const std::vector<kept>& l) {
    for (auto& k : l) {
      const unsigned char* c = source.data() + k.offset;
      if (!still_valid(c, src_facts, new_facts, ff)) continue;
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

// The source less what the output stage drops at this strip level, as whole chunks (offset,
// length) in file order: its IHDR, PLTE, the tRNS a reader takes and its image data byte for
// byte, and the ancillary chunks the level keeps where they stand, all valid beside image data
// that does not change. Without IEND, which every PNG ends with; empty on a malformed chunk.
std::vector<std::pair<size_t, size_t>> stripped_chunks(const std::vector<unsigned char>& source,
                                                       const file_flags* ff, const default_keeps& level) {
  std::vector<std::pair<size_t, size_t>> kept;
  if (source.size() < 8) return kept;
  const bool keeps = keeps_chunks(ff, level);
  layout_facts facts;
  judged_walk walk{{source.data(), source.size()}};
  int position = 0;
  size_t off = 0, total = 0, trns = SIZE_MAX;
  bool taken = false;
  for (;;) {
    const int r = walk.next(&off, &total, &taken);
    if (r < 0) return {};
    if (r == 0) break;
    const unsigned char* c = source.data() + off;
    note_layout(c, total, &facts);
    bool keep = true;
    if (type_is(c, "PLTE")) {
      position = 1;
      if (walk.withdraws_trns && trns != SIZE_MAX) kept.erase(kept.begin() + ptrdiff_t(trns));
    } else if (type_is(c, "IDAT")) {
      position = 2;
    } else if (type_is(c, "tRNS")) {
      keep = taken;
      if (taken) trns = kept.size();
    } else if (!type_is(c, "IHDR")) {
      keep = taken && keeps && kept_list(c, position, ff, level) >= 0 && still_valid(c, facts, facts, ff);
    }
    if (keep) kept.emplace_back(off, total);
  }
  return kept;
}

// Replaces `out` by the source less what this strip level drops (see stripped_chunks) where that
// is smaller.
void take_stripped_source(const std::vector<unsigned char>& source, std::vector<unsigned char>& out,
                          const file_flags* ff, const default_keeps& keeps) {
  const std::vector<std::pair<size_t, size_t>> kept = stripped_chunks(source, ff, keeps);
  size_t size = 8 + sizeof kIend;
  for (const auto& k : kept) size += k.second;
  if (kept.empty() || size <= kMinPngSize || size >= out.size()) return;
  std::vector<unsigned char>().swap(out);
  out.reserve(size);
  out.insert(out.end(), source.begin(), source.begin() + 8);
  for (const auto& k : kept) {
    const auto chunk = source.begin() + ptrdiff_t(k.first);
    out.insert(out.end(), chunk, chunk + ptrdiff_t(k.second));
  }
  out.insert(out.end(), kIend, kIend + sizeof kIend);
}

// The small view of a preview: RGBA, stored blocks, shrunk to 850 high or 1536 wide.
uint8_t write_view(const std::string& folder, std::vector<unsigned char>& out, std::vector<unsigned char>& pixels,
                   const platform::file_identity& source, file_flags* ff) {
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
  if (platform::replace_own_file(platform::join_path(folder, "temp-view.png"), out, source, ff->run_files) != 0)
    ff->status = 1;
  return ff->status;
}

}  // namespace

std::vector<unsigned char> iccp_profile(const unsigned char* chunk) {
  constexpr size_t kLargestProfile = size_t(32) << 20;  // far above any real profile
  const unsigned char* stream = nullptr;
  const uint32_t size = mirnpng_iccp_stream(chunk, &stream);
  if (size == 0) return {};
  std::vector<unsigned char> profile;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {};
  zs.next_in = const_cast<unsigned char*>(stream);
  zs.avail_in = uInt(size);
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

std::vector<unsigned char> kept_icc_profile(const std::vector<unsigned char>& source, size_t* chunk_size) {
  if (chunk_size) *chunk_size = 0;
  judged_walk walk{{source.data(), source.size()}};
  size_t off = 0, total = 0;
  bool taken = false;
  while (walk.next(&off, &total, &taken) > 0) {
    const unsigned char* c = source.data() + off;
    if (!taken || !type_is(c, "iCCP")) continue;
    // The iCCP chunk a reader takes is the one the output keeps.
    if (chunk_size) *chunk_size = total;
    return iccp_profile(c);
  }
  return {};
}

uint8_t write_png_result(platform::source_file& file, const std::vector<unsigned char>& source,
                         std::vector<unsigned char>& out, std::vector<unsigned char>& pixels, file_flags* ff,
                         bool asked_change_made) {
  default_keeps keeps;
  if (!ff->preview_original) {
    if (ff->strip_level == 1) keeps = default_level_keeps(source);
    if (keeps_chunks(ff, keeps) && !reinsert_chunks(source, out, ff, keeps)) return 1;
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
    if ((ff->preview && names_a_source(result, file.identity, ff)) ||
        names_a_source(platform::join_path(folder, "temp-view.png"), file.identity, ff)) {
      ff->status = 1;
      return 0;
    }
    // Whole files only: workers of a batch may write the same preview names at once.
    if (ff->preview && platform::replace_own_file(result, out, file.identity, ff->run_files) != 0) {
      ff->status = 1;
      return 0;
    }
    write_view(folder, out, pixels, file.identity, ff);
    return 0;
  }

  // The source less what this strip level drops competes wherever it makes every change asked
  // for: its pixels are the source's, which every mode allows. So a file that holds metadata its
  // level drops is always written without it.
  if (!asked_change_made) take_stripped_source(source, out, ff, keeps);

  if ((asked_change_made || out.size() < source.size()) && out.size() > kMinPngSize) {
    if (platform::replace_source(&file, out) != 0) {
      ff->status = 1;
      return 0;
    }
    ff->new_size = uint32_t(out.size());
  }
  return 0;
}
