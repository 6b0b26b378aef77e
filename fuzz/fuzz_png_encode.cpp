// The PNG encoder and the filter-type reader on whatever the decoder accepts: any input read back
// gives 0 or 1 from the reader, and a decodable image re-encoded under the strategy, interlace and
// palette order the input picks (in the automatic mode, and in the file's own mode with its
// unknown chunks, compressed through the deflate hook) decodes to the same visible pixels, with
// the filter types readable again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/data/png/mirnpng.h"

namespace {

using bytes = std::vector<unsigned char>;

bool same_visible(const bytes& a, const bytes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i += 4)
    if (!(a[i + 3] == 0 && b[i + 3] == 0) && std::memcmp(&a[i], &b[i], 4) != 0) return false;
  return true;
}

// Kept chunks are copied as they came, odd names included; the filter-type reader refuses a
// name that is not four letters, as a valid file never has one.
bool names_are_letters(const bytes& png) {
  for (size_t pos = 8; pos + 12 <= png.size(); pos += 12 + size_t(mirnpng_read32(&png[pos])))
    for (size_t i = 4; i < 8; ++i) {
      unsigned char c = png[pos + i] & 0xDF;
      if (c < 'A' || c > 'Z') return false;
    }
  return true;
}

// Stored blocks through the hook, so the hook's side of the encoder is driven too.
uint32_t stored_hook(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                     const MirnPNGCompressSettings*) {
  return mirnpng_deflate_stored_alloc(out, outsize, in, insize);
}

void check_round_trip(mirnpng::State& st, const bytes& pixels, uint32_t w, uint32_t h, const bytes& want,
                      encode_preset preset) {
  bytes out;
  uint32_t code = mirnpng::encode(out, pixels, w, h, st, preset);
  if (code != 0) {
    if (!out.empty()) abort();
    return;
  }
  bytes back;
  uint32_t bw = 0, bh = 0;
  if (mirnpng::decode(back, bw, bh, out) != 0 || bw != w || bh != h || !same_visible(back, want)) abort();
  std::vector<bytes> lists;
  if (mirnpng::get_filter_types_interlaced(lists, out) != 0 && names_are_letters(out)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bytes file(data, data + size);
  {
    std::vector<bytes> lists;
    bytes types;
    mirnpng::get_filter_types_interlaced(lists, file);
    mirnpng::get_filter_types(types, file, 8);
  }
  uint32_t w = 0, h = 0;
  {
    mirnpng::State probe;
    if (mirnpng_inspect(&w, &h, &probe, data, size) != 0 || uint64_t(w) * h > (uint64_t(1) << 16)) return 0;
  }
  bytes rgba;
  if (mirnpng::decode(rgba, w, h, file) != 0) return 0;

  // The last bytes of the input choose the encoder settings.
  const uint8_t pick = size ? data[size - 1] : 0, pick2 = size > 1 ? data[size - 2] : 0;
  const uint32_t strategy = pick % mirnpng::filter::count;
  bytes list(h);
  for (uint32_t y = 0; y < h; ++y) list[y] = data[y % size] % 5;
  const encode_preset preset{pick2 & 1, (pick2 >> 1) & 1, (pick2 >> 2) % 3, int32_t(pick2 >> 4) % 9 - 1};

  {
    mirnpng::State st;
    st.encoder.compression.btype = 0;
    st.encoder.filter_strategy = strategy;
    st.encoder.row_filter_list = list.data();
    st.encoder.prepare_transparent = (pick >> 7) & 1;
    st.png_info.interlace_method = (pick >> 6) & 1;
    check_round_trip(st, rgba, w, h, rgba, preset);
  }
  {
    // The file's own mode, palette, key and unknown chunks written back as they came.
    mirnpng::State st;
    st.decoder.colour_convert = 0;
    st.decoder.keep_unknown_chunks = 1;
    bytes native;
    if (mirnpng::decode(native, w, h, st, file) != 0) return 0;
    st.encoder.auto_colour_mode = 0;
    st.encoder.compression.btype = 1;
    st.encoder.compression.deflate_hook = stored_hook;
    // A palette the file carries may also be written for RGB and RGBA images.
    const size_t pal = st.png_info.colour.palette_size;
    st.encoder.always_write_plte = (pick2 >> 3) & 1 && pal >= 1 && pal <= 256;
    st.encoder.filter_strategy = strategy;
    st.encoder.row_filter_list = list.data();
    st.png_info.interlace_method = (pick >> 6) & 1;
    check_round_trip(st, native, w, h, rgba, encode_preset{0, 0, 0, -1});
  }
  return 0;
}
