// Stream deflater: an incremental deflate compressor with the zlib stream
// interface, a measure-only mode for trial compression and state copies that
// reuse the destination's buffers. This is the engine's one public header;
// stream_internal.h is for this folder only.
//
// Everything lives in namespace sdefl so that nothing here links against, or
// is mistaken for, the system zlib that libpng calls. The Z_* names below are
// preprocessor constants spelled exactly as zlib spells them, so this header
// and <zlib.h> can be included together in either order; use them unqualified
// (Z_OK, not sdefl::Z_OK).
#pragma once

#include <cstdint>

#ifndef Z_NO_FLUSH
#define Z_NO_FLUSH      0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH    2
#define Z_FULL_FLUSH    3
#define Z_FINISH        4
#define Z_BLOCK         5
#endif
#ifndef Z_OK
#define Z_OK            0
#define Z_STREAM_END    1
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR   (-3)
#define Z_MEM_ERROR    (-4)
#define Z_BUF_ERROR    (-5)
#define Z_VERSION_ERROR (-6)
#endif
#ifndef Z_FILTERED
#define Z_FILTERED            1
#define Z_HUFFMAN_ONLY        2
#define Z_RLE                 3
#define Z_FIXED               4
#define Z_DEFAULT_STRATEGY    0
#endif
#ifndef Z_DEFLATED
#define Z_DEFLATED   8
#endif
#ifndef Z_DEFAULT_COMPRESSION
#define Z_DEFAULT_COMPRESSION  (-1)
#endif

namespace sdefl {

// Any version string starting with '1' is accepted by deflateInit2_.
inline constexpr const char* version = "1.2.8-tarno";

using alloc_func = void* (*)(void* opaque, uint32_t items, uint32_t size);
using free_func = void (*)(void* opaque, void* address);

struct deflater_state;

// The caller's stream record. Counts are 32-bit: callers read total_out as a
// 32-bit value. Its size (88) is what deflateInit2_ expects as stream_size.
struct z_stream {
  const unsigned char* next_in = nullptr;  // next input byte
  uint32_t avail_in = 0;                   // bytes available at next_in
  uint32_t total_in = 0;                   // input consumed since the last reset
  unsigned char* next_out = nullptr;       // where the next output byte goes
  uint32_t avail_out = 0;                  // free bytes at next_out
  uint32_t total_out = 0;                  // output produced (or, measuring, counted) since the last reset
  const char* msg = nullptr;               // last error message, or null
  deflater_state* state = nullptr;         // owned by the stream
  alloc_func zalloc = nullptr;             // null at init: plain allocation
  free_func zfree = nullptr;               // null at init: plain release
  void* opaque = nullptr;                  // handed to zalloc / zfree
  int32_t data_type = 0;                   // 2 (unknown) after every reset
  uint32_t adler = 0;                      // running Adler-32 of the input (wrapped streams)
  uint32_t reserved = 0;
};
static_assert(sizeof(z_stream) == 88, "stream record must stay 88 bytes");

// level 0..9 or -1 (= 6); method 8; windowBits 8..15 wrapped (zlib header and
// Adler-32 trailer) or -8..-15 raw (8 acts as 9); memLevel 1..9; strategy 0..4.
// version must start with '1' and stream_size be 88, else Z_VERSION_ERROR.
int deflateInit2_(z_stream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size);

// The usual way to call deflateInit2_ (the name deflateInit2 is a zlib macro).
inline int deflate_init2(z_stream* strm, int level, int method, int windowBits, int memLevel, int strategy) {
  return deflateInit2_(strm, level, method, windowBits, memLevel, strategy, sdefl::version,
                       static_cast<int>(sizeof(z_stream)));
}

// Emitting compression: compressed bytes go to next_out.
int deflate(z_stream* strm, int flush);
// Measure-only compression: same parse and codes as deflate(), but every block's
// bytes are only counted into total_out, never written. Headers, trailers and
// flush markers are still written. A raw stream driven only with Z_NO_FLUSH and
// Z_FINISH never touches next_out (a dummy non-null pointer and avail_out
// 0xFFFFFFFF are fine); total_out then equals what deflate() would write.
int deflate_measure(z_stream* strm, int flush);

// Back to an empty stream with the same level, strategy, window and memLevel;
// the tuning values return to the level's defaults.
int deflateReset(z_stream* strm);
// Overrides the level's four search parameters until the next reset.
int deflateTune(z_stream* strm, int good_length, int max_lazy, int nice_length, int max_chain);
// Largest stream that sourceLen input bytes can produce in one Z_FINISH call.
uint32_t deflateBound(z_stream* strm, uint32_t sourceLen);
// alloc != 0: dest becomes a new stream, a copy of source.
// alloc == 0: dest is an initialised stream of the same windowBits and memLevel;
// source's state is copied into dest's own buffers, nothing is allocated. The
// open block's symbols and pending output are not copied, so a copy taken
// mid-stream is for deflate_measure, deflateReset and deflateEnd only.
int deflateCopy(z_stream* dest, z_stream* source, int alloc);
// Frees the stream; Z_DATA_ERROR if it was left mid-stream (freed all the same).
int deflateEnd(z_stream* strm);

}  // namespace sdefl
