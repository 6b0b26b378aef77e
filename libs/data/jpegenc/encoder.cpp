// Encoder entry points, options, methods and the order of the whole encode.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

// Every encoder shares this one set of portable kernels.
const Kernels& GetKernels() {
  // Function-local static: a thread-safe one-time set-up.
  static const Kernels kernels = {QuantizeBlockC, AccumulateHistogramC, BlockDistortionC,
                                  ForwardDct};
  return kernels;
}

// Clears every table and histogram, then sets quality 75 and default floor matrices. Mode 1 maps
// to 4:2:0 conversion, mode 4 to single-channel conversion, and any other mode to 4:4:4.
Encoder::Encoder(int mode, int w, int h, int s, const uint8_t* px, ByteSink* out)
    : chroma_mode(mode), width(w), height(h), stride(s), pixels(px), sink(out),
      memory(DefaultMemory::Instance()) {
  std::memset(clip_buffer, 0, sizeof clip_buffer);
  std::memset(quant, 0, sizeof quant);
  std::memset(ac_codes, 0, sizeof ac_codes);
  std::memset(dc_codes, 0, sizeof dc_codes);
  std::memset(ac_histograms, 0, sizeof ac_histograms);
  std::memset(dc_histograms, 0, sizeof dc_histograms);
  std::memset(opt_ac_symbols, 0, sizeof opt_ac_symbols);
  std::memset(opt_dc_symbols, 0, sizeof opt_dc_symbols);
  std::memset(opt_tables, 0, sizeof opt_tables);
  std::memset(coeff_hist, 0, sizeof coeff_hist);
  SetQuality(75.0f);
  ResetFloorMatrices();
  rgb_to_yuv = mode == 1 ? RgbToYuv420 : (mode == 4 ? RgbToY400 : RgbToYuv444);
  // The macroblock size is known from the layout already (EncodeImage sets the full table).
  mcu_width = mcu_height = mode == 1 ? 16 : 8;
  (void)GetKernels();
}

// The store and the records go back to the current memory manager, the one ApplyOptions may have
// replaced.
Encoder::~Encoder() {
  ReleaseBlockBuffer();
  if (held_records) memory->Release(held_records);
  held_records = nullptr;
  if (run_levels) memory->Release(run_levels);
  run_levels = nullptr;
}

Encoder400::Encoder400(int w, int h, int s, const uint8_t* px, ByteSink* out)
    : Encoder(4, w, h, s, px, out) {}
Encoder400::~Encoder400() = default;
Encoder420::Encoder420(int w, int h, int s, const uint8_t* px, ByteSink* out)
    : Encoder(1, w, h, s, px, out) {}
Encoder420::~Encoder420() = default;
Encoder444::Encoder444(int w, int h, int s, const uint8_t* px, ByteSink* out)
    : Encoder(3, w, h, s, px, out) {}
Encoder444::~Encoder444() = default;

EncoderSharp420::EncoderSharp420(int w, int h, int s, const uint8_t* px, ByteSink* out)
    : Encoder420(w, h, s, px, out) {}

// Uses planes_memory because ApplyOptions can replace memory after ConvertPlanes has allocated
// from the old one.
EncoderSharp420::~EncoderSharp420() {
  if (planes) planes_memory->Release(planes);
}

// Allocates one block holding Y, then Cb, then Cr, with each chroma plane rounded up to half size.
// Example: 5 x 3 pixels give 15 luma bytes and two chroma planes of 3 x 2 = 6 bytes each, 27 in
// all.
bool EncoderSharp420::ConvertPlanes() {
  chroma_width = (width + 1) / 2;
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t chroma = static_cast<size_t>(chroma_width) * static_cast<size_t>((height + 1) / 2);
  planes_memory = memory;
  planes = static_cast<uint8_t*>(memory->Allocate(luma + 2 * chroma));
  if (!planes) {
    ok = false;
    return false;
  }
  y_plane = planes;
  cb_plane = planes + luma;
  cr_plane = cb_plane + chroma;
  if (!SharpRgbToYuv420(pixels, width, height, stride, y_plane, cb_plane, cr_plane)) {
    ok = false;  // its working memory could not be had
    return false;
  }
  return true;
}

void Encoder::SetRoundingBias(int bias, bool adapt) {
  rounding_bias = bias;
  adapt_bias = adapt;
}

void Encoder::SetDeltaLimits(int luma, int chroma) {
  delta_limit[0] = luma;
  delta_limit[1] = chroma;
}

// Kind 0 is the colour profile, 1 Exif, 2 XMP, and any other value the extra segments.
void Encoder::SetMetadata(int kind, const std::string& data) {
  switch (kind) {
    case 0: icc_data = data; break;
    case 1: exif = data; break;
    case 2: xmp = data; break;
    default: extra_segments = data; break;
  }
}

// Allocates 128 bytes per block, which is 64 int16 coefficients. The 15 extra bytes let the start
// be rounded up to a 16-byte boundary. The size check refuses counts whose byte size would
// overflow.
bool Encoder::AllocateBlockBuffer(size_t block_count) {
  ReleaseBlockBuffer();
  if (block_count > (SIZE_MAX - 15) / 128) {
    ok = false;
    return false;
  }
  block_alloc = memory->Allocate(block_count * 128 + 15);
  if (!block_alloc) {
    ok = false;
    return false;
  }
  const uintptr_t p = (reinterpret_cast<uintptr_t>(block_alloc) + 15) & ~uintptr_t(15);
  block_buffer = reinterpret_cast<int16_t*>(p);
  return true;
}

void Encoder::ReleaseBlockBuffer() {
  if (block_alloc) memory->Release(block_alloc);
  block_alloc = nullptr;
  block_buffer = nullptr;
  blocks_loaded = false;
}

// Copies the options into the encoder. Quantiser entries are raised to at least 1.
bool Encoder::ApplyOptions(const EncodingOptions& o) {
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 64; ++k) quant[t].matrix[k] = std::max<uint8_t>(o.quant_matrices[t][k], 1);
  if (o.use_floor_matrices) {
    SetFloorMatrices(o.floor_matrices[0], o.floor_matrices[1], o.floor_tolerance);
  } else {
    ResetFloorMatrices();
  }
  // Method numbers: 0 plain, 1 optimised tables, 3 adaptive quantisation, 4 adaptive with
  // optimised tables, 7 adds trellis. Trellis without optimised tables falls back to 3.
  int m = o.optimize_huffman ? 1 : 0;
  if (o.adaptive_quant) {
    m += 3;
    if (o.trellis_on) m = m == 4 ? 7 : 3;
  }
  SelectMethod(m);
  rounding_bias = o.rounding_bias;
  adapt_bias = o.adapt_bias;
  delta_limit[0] = o.luma_delta_limit;
  delta_limit[1] = o.chroma_delta_limit;
  try {
    icc_data = o.icc_data;
    exif = o.exif;
    xmp = o.xmp;
    extra_segments = o.extra_segments;
  } catch (const std::exception&) {
    return false;  // no room for a copy of the metadata
  }
  // More than one pass forces every block and run/level pair to be kept, overriding what
  // SelectMethod chose. The search hook must initialise or the options fail.
  passes = std::clamp(o.passes, 1, 20);
  if (passes > 1) {
    keep_all_blocks = true;
    keep_run_levels = true;
    search_hook = o.search_hook ? o.search_hook : &default_hook;
    if (!search_hook->Init(o)) return false;
  }
  // Set last, so the metadata copies and the hook set-up above do not depend on it.
  memory = o.memory ? o.memory : DefaultMemory::Instance();
  return true;
}

// Flags per method: 3 keeps blocks only; 1 and 5 keep run/levels only; 4 and 7 keep both; 7 and
// above turn on trellis. Only 0 and 3 use fixed tables.
void Encoder::SelectMethod(int m) {
  adaptive_quant = m > 2;
  optimise_tables = m != 0 && m != 3;
  keep_all_blocks = m == 3 || m == 4 || m == 7;
  keep_run_levels = m == 1 || m == 4 || m == 5 || m > 6;
  trellis_on = m > 6;
}

// Prepares the quantisers and standard tables, sets the component layout for the chroma mode,
// sizes the block buffer and writes the start marker and metadata segments.
bool Encoder::StartImage() {
  if (!ok || !sink) return false;
  for (int t = 0; t < 2; ++t) PrepareQuantizer(quant[t], rounding_bias);
  // The pointers let later passes read the AC code arrays that BuildCodes fills.
  quant[0].codes = ac_codes[0];
  quant[1].codes = ac_codes[1];
  for (int i = 0; i < 4; ++i) huffman_tables[i] = &kStandardTables[i];

  // 4:2:0 uses four luma blocks and one block for each chroma component per 16 x 16 macroblock.
  // The sharp encoder takes this branch too, since it is built with mode 1.
  if (chroma_mode == 1) {
    component_count = 3;
    const int32_t qi[3] = {0, 1, 1}, cbk[3] = {4, 1, 1};
    const uint8_t smp[3] = {0x22, 0x11, 0x11};
    std::copy(qi, qi + 3, quant_index);
    std::copy(cbk, cbk + 3, component_blocks);
    std::copy(smp, smp + 3, sampling);
    mcu_width = mcu_height = 16;
    blocks_per_mcu = 6;
  } else if (chroma_mode == 3) {
    component_count = 3;
    const int32_t qi[3] = {0, 1, 1}, cbk[3] = {1, 1, 1};
    std::copy(qi, qi + 3, quant_index);
    std::copy(cbk, cbk + 3, component_blocks);
    std::fill(sampling, sampling + 3, 0x11);
    mcu_width = mcu_height = 8;
    blocks_per_mcu = 3;
  } else {
    component_count = 1;
    quant_index[0] = 0;
    component_blocks[0] = 1;
    sampling[0] = 0x11;
    mcu_width = mcu_height = 8;
    blocks_per_mcu = 1;
  }

  // SOF0 holds 16-bit dimensions: a larger image cannot be written correctly.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || !pixels) return false;
  // Rounded up, so partial edges get a macroblock. Example: width 100 with 16-pixel macroblocks
  // gives 7 columns.
  mb_columns = (width + mcu_width - 1) / mcu_width;
  mb_rows = (height + mcu_height - 1) / mcu_height;

  // The buffer holds the whole image only when blocks must be kept. Otherwise it holds one
  // macroblock.
  const size_t mbs = keep_all_blocks ? static_cast<size_t>(mb_columns) * mb_rows : 1;
  if (!AllocateBlockBuffer(mbs * static_cast<size_t>(blocks_per_mcu))) return false;

  WriteSOI();
  // Segments follow the start marker in this order. Any failed write stops the chain and returns
  // false.
  return ok && WriteExtraSegments(extra_segments) && WriteExif(exif) && WriteIccSegments(icc_data) &&
         WriteXMP(xmp);
}

// Hands the bytes written so far to the sink.
bool Encoder::CommitOutput() {
  // A zero-room reservation only passes on the pending bytes and leaves no area to write into.
  if (!ok) return false;
  uint8_t* unused = nullptr;
  if (!sink->Reserve(len, 0, &unused)) {
    sink->Clear();
    len = 0;
    ok = false;
    return false;
  }
  len = 0;
  buf = nullptr;
  return true;
}

// With one pass, the order is optional histogram gathering and quantiser adaptation, then the
// quantisation and frame headers, then either optimised coding or fixed tables, scan header and
// blocks.
bool Encoder::EncodeImage() {
  if (!StartImage()) return false;

  if (passes > 1) {
    QualitySearch();
  } else {
    if (adaptive_quant) {
      GatherHistograms();
      AdaptQuantization();
    }
    WriteDQT();
    WriteSOF();
    if (optimise_tables) {
      OptimizedEncode();
    } else {
      WriteDHT();
      WriteSOS();
      EncodeAllBlocks();
    }
  }
  WriteEOI();

  // The sink's Finish decides the result only when the final bytes were handed over.
  if (CommitOutput()) ok = sink->Finish();
  ReleaseBlockBuffer();
  return ok;
}

// First half of a two-step encode. It needs one pass, optimised tables and kept run/levels. It
// writes headers, runs the optimised coding with hold_blocks set so the blocks are kept as
// records, and commits the bytes so far.
bool Encoder::HoldImage() {
  if (passes > 1 || !optimise_tables || !keep_run_levels || !StartImage()) return false;
  if (adaptive_quant) {
    GatherHistograms();
    AdaptQuantization();
  }
  WriteDQT();
  WriteSOF();
  hold_blocks = true;
  OptimizedEncode();
  hold_blocks = false;
  // The coefficients live on as symbols in the store.
  ReleaseBlockBuffer();
  return CommitOutput() && held_records != nullptr;
}

// Second half: writes the held records, frees them, ends the image and finishes the sink. It fails
// unless HoldImage left records.
bool Encoder::FinishHeldImage() {
  if (!held_records) return false;
  WriteStoredBlocks(held_block_count, held_records);
  memory->Release(held_records);
  held_records = nullptr;
  WriteEOI();
  if (CommitOutput()) ok = sink->Finish();
  return ok;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Expects three bytes per pixel, so each row must span at least 3 * width bytes.
bool valid_args(const uint8_t* pixels, int width, int height, int stride) {
  return pixels && width > 0 && height > 0 && width <= 65535 && height <= 65535 &&
         stride >= 3 * width;
}
}  // namespace

// Mode 0 picks a mode from the pixels. Any mode other than 0 to 4 gives null, as does an encoder
// left not ok, such as when the sharp planes could not be made.
Encoder* CreateEncoder(const uint8_t* pixels, int width, int height, int stride, int chroma_mode,
                       ByteSink* sink) noexcept {
  // The automatic choice and the sharp planes read the pixels right away.
  if (!valid_args(pixels, width, height, stride)) return nullptr;
  if (chroma_mode == 0) chroma_mode = ChooseChromaMode(pixels, width, height, stride);
  Encoder* e = nullptr;
  switch (chroma_mode) {
    case 1: e = new (std::nothrow) Encoder420(width, height, stride, pixels, sink); break;
    case 3: e = new (std::nothrow) Encoder444(width, height, stride, pixels, sink); break;
    case 4: e = new (std::nothrow) Encoder400(width, height, stride, pixels, sink); break;
    case 2: {
      auto* s = new (std::nothrow) EncoderSharp420(width, height, stride, pixels, sink);
      if (s) s->ConvertPlanes();
      e = s;
      break;
    }
    default: return nullptr;
  }
  if (e && !e->ok) {
    delete e;
    e = nullptr;
  }
  return e;
}

// The entries below catch everything: the caller's sink, memory manager and search hook are
// free to throw, and the interface has only false to answer with.

bool EncodeRGB(const uint8_t* pixels, int width, int height, int stride,
               const EncodingOptions& options, ByteSink* sink) noexcept {
  if (!sink || !valid_args(pixels, width, height, stride)) return false;
  try {
    // The unique_ptr deletes the encoder on every return, thrown or not.
    std::unique_ptr<Encoder> e(CreateEncoder(pixels, width, height, stride, options.chroma_mode, sink));
    if (!e) return false;
    return e->ApplyOptions(options) && e->EncodeImage();
  } catch (...) {
    return false;
  }
}

bool EncodeRGBToString(const uint8_t* pixels, int width, int height, int stride,
                       const EncodingOptions& options, std::string* out) noexcept {
  if (!out) return false;
  out->clear();
  // Refused sizes must not reach the reservation: a huge one would throw.
  if (!valid_args(pixels, width, height, stride)) return false;
  try {
    // Reserves a quarter of the pixel count as a starting size.
    out->reserve(static_cast<size_t>(width) * static_cast<size_t>(height) / 4);
  } catch (...) {
    return false;
  }
  Sink sink(out, 0);
  return EncodeRGB(pixels, width, height, stride, options, &sink);
}

bool EncodeRGBQuality(const uint8_t* pixels, int width, int height, float quality,
                      std::string* out) noexcept {
  const EncodingOptions options(quality);
  // Checked before 3 * width is formed, so the computed stride cannot overflow.
  if (width <= 0 || width > 65535) return false;
  return EncodeRGBToString(pixels, width, height, 3 * width, options, out);
}

bool EncodeRGBToBuffer(const uint8_t* pixels, int width, int height, int stride,
                       const EncodingOptions& options, uint8_t** out, size_t* size) noexcept {
  if (!out || !size) return false;
  *out = nullptr;
  *size = 0;
  if (!valid_args(pixels, width, height, stride)) return false;
  // The sink starts with room for a quarter of the pixel count. The buffer is handed out only
  // after a successful encode.
  MemorySink sink(static_cast<size_t>(width) * static_cast<size_t>(height) / 4);
  if (!EncodeRGB(pixels, width, height, stride, options, &sink)) return false;
  *out = sink.Release(size);
  return true;
}

bool EncodeRGBToBuffer(const uint8_t* pixels, int width, int height, int stride, float quality,
                       uint8_t** out, size_t* size, int method, int chroma_mode) noexcept {
  if (!out || !size) return false;
  *out = nullptr;
  *size = 0;
  if (!valid_args(pixels, width, height, stride)) return false;
  MemorySink sink(static_cast<size_t>(width) * static_cast<size_t>(height) / 4);
  try {
    std::unique_ptr<Encoder> e(CreateEncoder(pixels, width, height, stride, chroma_mode, &sink));
    if (!e) return false;
    e->SetQuality(quality);
    // The method goes straight to SelectMethod, with no option checks.
    e->SelectMethod(method);
    if (!e->EncodeImage()) return false;
  } catch (...) {
    return false;
  }
  *out = sink.Release(size);
  return true;
}

// Frees buffers handed out by the EncodeRGBToBuffer overloads.
void ReleaseBuffer(uint8_t* buffer) { delete[] buffer; }

}  // namespace jpegenc
