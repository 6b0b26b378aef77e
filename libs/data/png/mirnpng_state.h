// The PNG codec's state: colour modes, decoder and encoder settings, what a file says, and the
// codec's error codes. Every decode and encode goes through one mirnpng::State.
#pragma once

#include <cstddef>
#include <cstdint>

// A pixel layout: rows packed without padding, sub-byte samples from the most significant bit,
// 16-bit samples big-endian.
struct MirnPNGColorMode {
  uint32_t colour_type;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  uint32_t bit_depth;    // 1, 2, 4, 8 or 16
  // R, G, B, A quadruples; room for 256 entries (1,024 bytes) whenever present; null when none.
  unsigned char* palette;
  size_t palette_size;
  uint32_t key_present;  // tRNS colour key of types 0 and 2
  uint32_t key_r, key_g, key_b;  // 16-bit range; grey keys hold the value in all three
};

struct MirnPNGDecoderSettings {
  uint32_t skip_adler_check;
  uint32_t skip_crc_check;
  // 1: convert to raw_mode; 0: raw_mode becomes the file's own mode, pixels unconverted.
  uint32_t colour_convert;
  // Skipped ancillary chunks are kept whole in png_info.unknown_chunks.
  uint32_t keep_unknown_chunks;
};

// Settings of the zlib decompressor alone (for callers without a state).
struct MirnPNGDecompressSettings {
  uint32_t skip_adler_check;
};

struct MirnPNGCompressSettings;

// Raw-deflate hook. On success returns 0 and leaves in *out a malloc/realloc block holding a raw
// deflate stream (no zlib header or trailer) of the `insize` bytes at `in`, its length in
// *outsize; the encoder frees it. A non-zero result becomes the encode's error code.
typedef uint32_t (*MirnPNGDeflateHook)(unsigned char** out, size_t* outsize, const unsigned char* in,
                                       size_t insize, const MirnPNGCompressSettings* settings);

struct MirnPNGCompressSettings {
  uint32_t btype;  // 0: stored blocks by the codec; 1, 2: deflate_hook; above 2: error 61
  MirnPNGDeflateHook deflate_hook;
  void* hook_context;  // the hook's own; the codec never reads it
};

struct MirnPNGEncoderSettings {
  MirnPNGCompressSettings compression;
  uint32_t auto_colour_mode;     // choose the smallest exact colour mode
  uint32_t prepare_transparent;  // rewrite the colour of fully transparent pixels per filter trial
  uint32_t filter_strategy;      // row-filter strategy code 0..13
  const unsigned char* row_filter_list;  // one filter type per row (strategy 6); caller's memory
  uint32_t always_write_plte;    // also write PLTE for colour types 2 and 6
  uint32_t no_grey;  // the automatic colour mode never picks grey (the file keeps an RGB profile)
  uint32_t no_palette;  // nor a palette (the file keeps a grey profile)
  // The automatic colour mode counts every fully transparent pixel of RGBA 8-bit pixels as
  // transparent_rgb, and writes it so in a mode without an alpha channel (palette, colour key):
  // their colours are free, and a mode that keeps them apart gains nothing by it. A mode with an
  // alpha channel writes the pixels as given.
  uint32_t one_transparent_colour;
  unsigned char transparent_rgb[3];
};

// What a decoded file said, or what an encode is to write.
struct MirnPNGInfo {
  uint32_t compression_method;
  uint32_t filter_method;
  uint32_t interlace_method;  // 0 none, 1 Adam7
  MirnPNGColorMode colour;
  uint32_t background_present;
  uint32_t background_r, background_g, background_b;
  // Whole chunks (length, type, data, CRC) kept unchanged: [0] between IHDR and PLTE,
  // [1] between PLTE and IDAT, [2] between IDAT and IEND.
  unsigned char* unknown_chunks[3];
  size_t unknown_sizes[3];
};

// Polymorphic base of the codec state.
class MirnPNGState {
 public:
  virtual ~MirnPNGState();
};

namespace mirnpng {

class State : public MirnPNGState {
 public:
  State();
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  MirnPNGDecoderSettings decoder;
  MirnPNGEncoderSettings encoder;
  MirnPNGColorMode raw_mode;  // layout of the caller's pixel buffer
  MirnPNGInfo png_info;
  MirnPNGColorMode last_mode;  // the mode the last encode wrote (when it chose one)
  uint32_t error;              // 1 before any operation, then the last operation's code
};

// Error codes (0 = success).
namespace err {
constexpr uint32_t ok = 0;
constexpr uint32_t not_done = 1;              // state not used yet
constexpr uint32_t zlib_header_check = 24;    // (CMF*256 + FLG) not a multiple of 31
constexpr uint32_t zlib_method = 25;          // method not 8 or window above 32 KiB
constexpr uint32_t zlib_dictionary = 26;      // preset dictionary flag set
constexpr uint32_t too_short = 27;            // PNG data shorter than 33 bytes
constexpr uint32_t bad_signature = 28;
constexpr uint32_t first_not_ihdr = 29;
constexpr uint32_t chunk_header_past_end = 30;  // also: no IEND
constexpr uint32_t bad_colour_type = 31;
constexpr uint32_t bad_compression_method = 32;
constexpr uint32_t bad_filter_method = 33;
constexpr uint32_t bad_interlace_method = 34;
constexpr uint32_t bad_filter_type = 36;
constexpr uint32_t bad_bit_depth = 37;
constexpr uint32_t bad_palette_or_trns = 38;   // PLTE above 770 bytes, tRNS longer than palette
constexpr uint32_t trns_with_alpha = 42;       // tRNS in colour type 4 or 6
constexpr uint32_t no_data = 48;
constexpr uint32_t zlib_too_short = 53;
constexpr uint32_t cannot_convert = 56;
constexpr uint32_t crc_mismatch = 57;
constexpr uint32_t adler_mismatch = 58;
constexpr uint32_t bad_btype = 61;
constexpr uint32_t chunk_too_long = 63;        // length above 2^31 - 1
constexpr uint32_t chunk_past_end = 64;
constexpr uint32_t bad_palette_size = 68;      // PLTE to write with 0 or above 256 entries
constexpr uint32_t unknown_critical = 69;
constexpr uint32_t bad_interlace_encode = 71;
constexpr uint32_t size_overflow = 77;
constexpr uint32_t cannot_read_file = 78;
constexpr uint32_t out_of_memory = 83;
constexpr uint32_t raw_too_short = 84;
constexpr uint32_t bad_filter_strategy = 88;
constexpr uint32_t wrong_inflated_size = 91;
constexpr uint32_t image_too_large = 92;
constexpr uint32_t zero_size = 93;
constexpr uint32_t bad_ihdr_length = 94;
constexpr uint32_t inflate_failed = 95;
constexpr uint32_t missing_palette = 96;       // palette image without PLTE
}  // namespace err

}  // namespace mirnpng

// Channels per colour type (0 for undefined types).
uint32_t mirnpng_channels(uint32_t colour_type);
// bit_depth x channels.
uint32_t mirnpng_bits_per_pixel(const MirnPNGColorMode* mode);

void mirnpng_colour_mode_init(MirnPNGColorMode* mode);  // RGBA 8-bit, no palette, no key
// Frees the destination's palette, copies every field and the palette (fresh 1,024-byte block).
// 83 when that allocation fails; the destination is then left without palette.
uint32_t mirnpng_colour_mode_copy(MirnPNGColorMode* dest, const MirnPNGColorMode* src);
// 1 when type, depth, key (when present) and the used palette entries agree.
uint32_t mirnpng_colour_mode_equal(const MirnPNGColorMode* a, const MirnPNGColorMode* b);
// 0, 31 (bad colour type) or 37 (depth not allowed for the type).
uint32_t mirnpng_check_colour_type(uint32_t colour_type, uint32_t bit_depth);
// Appends an RGBA entry; allocates the 256-entry palette on first use. 0 or 83.
uint32_t mirnpng_palette_add(MirnPNGColorMode* mode, unsigned char r, unsigned char g, unsigned char b,
                             unsigned char a);
void mirnpng_palette_clear(MirnPNGColorMode* mode);
uint32_t mirnpng_is_grey_type(const MirnPNGColorMode* mode);
uint32_t mirnpng_has_alpha_channel(const MirnPNGColorMode* mode);
uint32_t mirnpng_has_palette_alpha(const MirnPNGColorMode* mode);
// Bytes of a w x h buffer, rows packed: (w x bpp x h + 7) / 8; 0 for a colour type above 6.
// Saturates at SIZE_MAX when the product does not fit (an allocation of that size fails).
size_t mirnpng_raw_size(uint32_t width, uint32_t height, const MirnPNGColorMode* mode);

void mirnpng_decoder_settings_init(MirnPNGDecoderSettings* settings);
void mirnpng_decompress_settings_init(MirnPNGDecompressSettings* settings);
void mirnpng_compress_settings_init(MirnPNGCompressSettings* settings);
void mirnpng_encoder_settings_init(MirnPNGEncoderSettings* settings);
// Constructor values: methods 0, RGBA 8-bit, no palette, key or background, no unknown chunks.
void mirnpng_info_init(MirnPNGInfo* info);
// Frees the palette (null, size 0) and the three unknown-chunk buffers.
void mirnpng_info_cleanup(MirnPNGInfo* info);
// The constructor's and destructor's work on a state's records.
void mirnpng_state_init(mirnpng::State* state);
void mirnpng_state_cleanup(mirnpng::State* state);

// The codec has no message texts: an empty text for every code.
const char* mirnpng_error_text(uint32_t code);
