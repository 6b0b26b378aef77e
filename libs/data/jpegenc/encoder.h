// tarno's own baseline JPEG encoder: packed 8-bit RGB in, one sequential Huffman-coded scan out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jpegenc {

class ByteSink;
class MemoryManager;
class SearchHook;
struct QuantRecord;
struct BlockRecord;
struct RunLevel;

// ---------------------------------------------------------------------------------------------
// Options record (filled by the caller; the encoder only reads it).
struct EncodingOptions {
  int32_t chroma_mode = 0;  // 0 automatic, 1 4:2:0, 2 sharp 4:2:0, 3 4:4:4, 4 greyscale
  bool optimize_huffman = false;
  bool adaptive_quant = true;
  bool adapt_bias = true;
  bool trellis_on = false;
  int32_t search_target_kind = 0;  // 1: size in bytes; otherwise distortion in dB
  float search_target = 0.0f;
  int32_t passes = 1;
  float tolerance = 1.0f;  // percent
  float quality_min = 0.0f;
  float quality_max = 100.0f;
  int32_t rounding_bias = 120;
  int32_t luma_delta_limit = 12;
  int32_t chroma_delta_limit = 1;
  SearchHook* search_hook = nullptr;
  std::string exif;
  std::string xmp;
  std::string icc_data;
  std::string extra_segments;
  MemoryManager* memory = nullptr;
  uint8_t quant_matrices[2][64];  // natural order
  uint8_t floor_matrices[2][64];
  bool use_floor_matrices = false;
  int32_t floor_tolerance = 0;

  EncodingOptions();
  explicit EncodingOptions(float quality);
  ~EncodingOptions();

  void ApplyQuality(float quality);
  void ClearMetadata();
  // Resets everything but the strings, the hook and the memory manager.
  void Initialize(float quality);
  // Both matrices from base matrices scaled by 100 / reduction.
  void SetMatrices(const uint8_t* luma_base, const uint8_t* chroma_base, float reduction);
  void SetFloorMatrices(const uint8_t* luma, const uint8_t* chroma, int tolerance);
  void UseFloorMatrices(bool on, int tolerance);
};

// ---------------------------------------------------------------------------------------------
// Output sinks.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Commits `used` bytes of the last area, then provides `extra` writable bytes after the
  // committed output (*out null when extra is 0).
  virtual bool Reserve(size_t used, size_t extra, uint8_t** out) = 0;
  virtual bool Finish() = 0;
  virtual void Clear() = 0;
};

// Sink over a caller's std::string or std::vector<unsigned char>.
template <typename Container>
class ContainerSink : public ByteSink {
 public:
  ContainerSink(Container* c, size_t committed = 0) : container_(c), committed_(committed) {}
  bool Reserve(size_t used, size_t extra, uint8_t** out) override;
  bool Finish() override;
  void Clear() override;
  size_t committed() const { return committed_; }

 private:
  Container* container_;
  size_t committed_;
};
using Sink = ContainerSink<std::string>;
using VectorSink = ContainerSink<std::vector<unsigned char>>;

// Null when the sink cannot be allocated.
std::shared_ptr<ByteSink> MakeStringSink(std::string* s) noexcept;
std::shared_ptr<ByteSink> MakeVectorSink(std::vector<unsigned char>* v) noexcept;

// Sink over a buffer of its own.
class MemorySink : public ByteSink {
 public:
  MemorySink() = default;
  explicit MemorySink(size_t expected);
  ~MemorySink() override;
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;
  bool Reserve(size_t used, size_t extra, uint8_t** out) override;
  bool Finish() override;
  void Clear() override;
  // Hands the buffer (allocated with new[]) and the committed size to the caller.
  uint8_t* Release(size_t* size);
  size_t committed() const { return committed_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* buffer_ = nullptr;
  size_t committed_ = 0;
  size_t capacity_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Memory for the large buffers.
class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual void* Allocate(size_t size) = 0;
  virtual void Release(void* p) = 0;
};

class DefaultMemory : public MemoryManager {
 public:
  void* Allocate(size_t size) override;
  void Release(void* p) override;
  static DefaultMemory* Instance();
};

// ---------------------------------------------------------------------------------------------
// Quality search strategy.
class SearchHook {
 public:
  float q = 0.0f;
  float quality_min = 0.0f;
  float quality_max = 100.0f;
  float target = 0.0f;
  float tolerance = 0.0f;  // fraction
  bool for_size = false;
  float value = 0.0f;
  int pass = 0;

  virtual bool Init(const EncodingOptions& options);
  virtual void BuildMatrix(int index, uint8_t* matrix);
  virtual bool Feedback(float result);  // true = stop
  virtual ~SearchHook() = default;
};

// ---------------------------------------------------------------------------------------------
// Coding records.
struct QuantRecord {
  uint8_t matrix[64];  // natural order
  uint8_t floor_matrix[64];
  uint16_t inverse_steps[64];
  uint16_t zero_thresholds[64];
  uint16_t bias[64];
  const uint32_t* codes;  // AC code table of the same index
};

struct BlockRecord {
  int16_t last;
  int16_t coeff_count;
  uint16_t dc_symbol;
  int8_t idx;
};

struct RunLevel {
  int16_t run;
  uint16_t code;  // value bits << 4 | bit count
};

struct HuffmanTable {
  uint8_t bits[16];
  const uint8_t* table_symbols;
  uint8_t table_symbol_count;
};

// zigzag position j holds natural index kZigzag[j].
inline constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The standard tables: DC luma, DC chroma, AC luma, AC chroma.
extern const HuffmanTable kStandardTables[4];
// The standard luma and chroma quantisation matrices, natural order.
extern const uint8_t kBaseMatrices[2][64];

// ---------------------------------------------------------------------------------------------
// Process-wide kernels.
using QuantizeFn = int (*)(const int16_t* coeffs, int comp, const QuantRecord& q, BlockRecord* rec,
                           RunLevel* out);
using HistogramFn = void (*)(const int16_t* blocks, uint32_t* hist /* 64 x 129 */, int block_count);
using DistortionFn = uint32_t (*)(const int16_t* coeffs, const QuantRecord& q);
using DctFn = void (*)(int16_t* blocks, int count);

struct Kernels {
  QuantizeFn quantize;
  HistogramFn histogram;
  DistortionFn distortion;
  DctFn fdct;
};
// Set up once per process, thread-safely.
const Kernels& GetKernels();

int QuantizeBlockC(const int16_t* coeffs, int comp, const QuantRecord& q, BlockRecord* rec,
                   RunLevel* out);
int TrellisQuantize(const int16_t* coeffs, int comp, const QuantRecord& q, BlockRecord* rec,
                    RunLevel* out);
void AccumulateHistogramC(const int16_t* blocks, uint32_t* hist, int block_count);
uint32_t BlockDistortionC(const int16_t* coeffs, const QuantRecord& q);
void ForwardDct(int16_t* blocks, int count);
void ForwardDctPortable(int16_t* blocks, int count);  // the reference form; same results
void PrepareQuantizer(QuantRecord& q, int bias);

// Matrices and quality.
float QualityToFactor(float quality);
void ScaleQuantMatrix(const uint8_t* base, float factor, uint8_t* out);
void BuildStandardMatrix(int index, float quality, uint8_t* out);
float GuessQuality(const uint8_t* matrix, int index);
void ScaleFloorMatrix(const uint8_t* matrix, uint8_t* out, int tolerance);

// Colour conversion into level-shifted 8x8 blocks.
using RgbToYuvFn = void (*)(const uint8_t* rgb, int stride, int16_t* out);
void RgbToYuv420(const uint8_t* rgb, int stride, int16_t* out);  // 16x16 -> 6 blocks
void RgbToYuv444(const uint8_t* rgb, int stride, int16_t* out);  // 8x8 -> 3 blocks
void RgbToY400(const uint8_t* rgb, int stride, int16_t* out);    // 8x8 -> 1 block
// Edge-replicating copies of a w x h area into an m x m area (pitch 3m or m).
void CopyClippedRgb(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst);
void CopyClippedSamples(const uint8_t* src, int stride, int w, int h, int m, uint8_t* dst);

// Automatic layout (4 or 1) and the sharp 4:2:0 planes.
int ChooseChromaMode(const uint8_t* pixels, int width, int height, int stride);
// False when its working memory cannot be allocated.
bool SharpRgbToYuv420(const uint8_t* pixels, int width, int height, int stride, uint8_t* y,
                      uint8_t* cb, uint8_t* cr);
int ColorCubeIndex(int y, int cb, int cr);  // centred values, -128..128 -> 0..342
// Reads a JPEG's SOF0/SOF1: size and whether it is 4:2:0.
bool ReadJpegLayout(const uint8_t* data, size_t size, int* width, int* height, bool* is420);
// Reads up to four DQT tables (natural order); returns how many were found.
int ReadJpegQuantTables(const uint8_t* data, size_t size, uint8_t tables[4][64]);

// ---------------------------------------------------------------------------------------------
class Encoder {
 public:
  Encoder(int chroma_mode, int width, int height, int stride, const uint8_t* pixels,
          ByteSink* sink);
  virtual ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  virtual void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) = 0;

  // Entry steps.
  bool ApplyOptions(const EncodingOptions& options);
  void SelectMethod(int method);
  bool EncodeImage();
  // EncodeImage up to the entropy-coded data: the file through its scan header is in the sink,
  // and every block's quantised symbols are held (held_records, run_levels). Only for one pass
  // with optimised tables and the run/level store; false otherwise.
  bool HoldImage();
  // The rest of the file after HoldImage, as EncodeImage writes it.
  bool FinishHeldImage();

  // Settings with no caller in the system.
  void SetRoundingBias(int bias, bool adapt);
  void SetDeltaLimits(int luma, int chroma);
  void SetMetadata(int kind, const std::string& data);  // 0 icc, 1 exif, 2 xmp, else extra

  // Matrices.
  void SetQuality(float quality);
  void SetFloorMatrixOnes(int index);
  void SetFloorMatrices(const uint8_t* luma, const uint8_t* chroma, int tolerance);
  void ResetFloorMatrices();
  void RestoreMatrices(const uint8_t* luma, const uint8_t* chroma);  // luma may be null

  // Buffers.
  bool AllocateBlockBuffer(size_t block_count);
  void ReleaseBlockBuffer();
  bool clipped(int mb_x, int mb_y) const {
    return mb_x == width / mcu_width || mb_y == height / mcu_height;
  }

  // Bit writer, quantisation and block coding.
  void InitBitWriter(ByteSink* s);
  bool ReserveOutput();
  bool StartImage();
  bool CommitOutput();
  void PutBits(uint32_t value, int count);
  void FlushBits();
  void ResetDCPredictors();
  uint16_t DCDifference(int comp, int dc);
  void BuildCodes(bool ac_only);
  void SetQuantCodes(int index, const uint32_t* c);
  void EncodeBlock(const BlockRecord& r, const RunLevel* rl);
  void EncodeAllBlocks();
  int QuantizeOne(const int16_t* c, int comp, BlockRecord* r, RunLevel* out);

  // Marker segments.
  uint8_t* ReserveSegment(size_t size);
  void WriteSOI();
  bool WriteExtraSegments(const std::string& s);
  bool WriteExif(const std::string& s);
  bool WriteIccSegments(const std::string& s);
  bool WriteXMP(const std::string& s);
  void WriteDQT();
  void WriteSOF();
  void WriteDHT();
  void WriteSOS();
  void WriteEOI();

  // Adaptive quantisation.
  void ClearHistograms();
  void GatherHistograms();
  void AdaptQuantization();
  void AdaptOne(int t);

  // Optimised Huffman tables.
  void OptimizedEncode();
  void CountBlockSymbols(const BlockRecord& r, const RunLevel* rl);
  void BuildOptimalTables();
  static void BuildHuffmanLengths(HuffmanTable* out, uint8_t* symbols_out, const uint32_t* counts,
                                  int n);
  void WriteStoredBlocks(size_t block_count, const BlockRecord* recs);
  void RebuildTablesFromStore(size_t block_count, const BlockRecord* recs);

  // Quality search.
  bool QualitySearch();
  double EstimateSizeBytes();
  double EstimateDistortionDb(size_t block_count);
  void QuantizeAllStored(size_t block_count, BlockRecord* recs);

  // --- state, in order ---
  // 1. Layout and component table.
  int32_t chroma_mode;
  int32_t component_count = 0;
  int32_t quant_index[3] = {0, 0, 0};
  int32_t component_blocks[3] = {0, 0, 0};
  uint8_t sampling[3] = {0, 0, 0};
  int32_t mcu_width = 8;
  int32_t mcu_height = 8;
  int32_t blocks_per_mcu = 0;
  int32_t width;
  int32_t height;
  int32_t stride;
  int32_t mb_columns = 0;
  int32_t mb_rows = 0;
  const uint8_t* pixels;
  // 2. Edge assembly and converter.
  alignas(16) uint8_t clip_buffer[768];
  RgbToYuvFn rgb_to_yuv = nullptr;
  // 3.
  bool adapt_bias = false;
  bool ok = true;
  // 4. Bit writer.
  ByteSink* sink;
  int32_t pending_bit_count = 0;
  uint32_t bit_accumulator = 0;
  size_t len = 0;
  uint8_t* buf = nullptr;
  // 5. Metadata.
  std::string icc_data;
  std::string xmp;
  std::string exif;
  std::string extra_segments;
  // 6. Switches.
  bool optimise_tables = true;
  bool adaptive_quant = true;
  bool keep_all_blocks = true;
  bool keep_run_levels = true;
  bool trellis_on = false;
  int32_t rounding_bias = 120;
  // 7.
  QuantRecord quant[2];
  // 8.
  int32_t dc_predictors[3] = {0, 0, 0};
  // 9. Coefficient blocks.
  void* block_alloc = nullptr;
  int16_t* block_buffer = nullptr;  // 16-byte aligned
  bool blocks_loaded = false;
  // 10. Run/level store.
  RunLevel* run_levels = nullptr;
  size_t run_level_count = 0;
  size_t run_level_capacity = 0;
  // 11. Huffman tables and codes.
  const HuffmanTable* huffman_tables[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t ac_codes[2][256];
  uint32_t dc_codes[2][12];
  uint32_t ac_histograms[2][257];
  uint32_t dc_histograms[2][13];
  uint8_t opt_ac_symbols[2][256];
  uint8_t opt_dc_symbols[2][12];
  HuffmanTable opt_tables[4];
  // 12. Adaptive quantisation.
  int32_t delta_limit[2] = {12, 1};
  uint32_t coeff_hist[2][64][129];
  // 13. Blocks held for a caller's own coding (HoldImage).
  bool hold_blocks = false;
  BlockRecord* held_records = nullptr;
  size_t held_block_count = 0;
  // 14. Search and memory.
  int32_t passes = 1;
  SearchHook default_hook;
  SearchHook* search_hook = nullptr;
  MemoryManager* memory;
};

class Encoder400 : public Encoder {
 public:
  Encoder400(int width, int height, int stride, const uint8_t* pixels, ByteSink* sink);
  ~Encoder400() override;
  void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) override;
};

class Encoder420 : public Encoder {
 public:
  Encoder420(int width, int height, int stride, const uint8_t* pixels, ByteSink* sink);
  ~Encoder420() override;
  void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) override;
  // Replaces luma blocks wholly outside the image (valid size w x h) by flat blocks.
  static void FlattenClippedBlocks(int w, int h, int16_t* luma);
};

class Encoder444 : public Encoder {
 public:
  Encoder444(int width, int height, int stride, const uint8_t* pixels, ByteSink* sink);
  ~Encoder444() override;
  void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) override;
};

class EncoderSharp420 : public Encoder420 {
 public:
  EncoderSharp420(int width, int height, int stride, const uint8_t* pixels, ByteSink* sink);
  ~EncoderSharp420() override;
  void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* out) override;
  // Allocates and fills the planes; false (and ok false) on failure.
  bool ConvertPlanes();

  uint8_t* planes = nullptr;
  MemoryManager* planes_memory = nullptr;  // the manager that made `planes` (options may change `memory`)
  uint8_t* y_plane = nullptr;
  uint8_t* cb_plane = nullptr;
  uint8_t* cr_plane = nullptr;
  int32_t chroma_width = 0;
};

// ---------------------------------------------------------------------------------------------
// Entry points. No exception leaves them: a failed allocation, and anything a caller's sink or
// search hook throws, is a false result.
Encoder* CreateEncoder(const uint8_t* pixels, int width, int height, int stride, int chroma_mode,
                       ByteSink* sink) noexcept;
bool EncodeRGB(const uint8_t* pixels, int width, int height, int stride,
               const EncodingOptions& options, ByteSink* sink) noexcept;
bool EncodeRGBToString(const uint8_t* pixels, int width, int height, int stride,
                       const EncodingOptions& options, std::string* out) noexcept;
// Conveniences with no caller in the system.
bool EncodeRGBQuality(const uint8_t* pixels, int width, int height, float quality,
                      std::string* out) noexcept;
bool EncodeRGBToBuffer(const uint8_t* pixels, int width, int height, int stride,
                       const EncodingOptions& options, uint8_t** out, size_t* size) noexcept;
// Without options: the quality's standard matrices, a method number and a layout.
bool EncodeRGBToBuffer(const uint8_t* pixels, int width, int height, int stride, float quality,
                       uint8_t** out, size_t* size, int method = 4, int chroma_mode = 0) noexcept;
void ReleaseBuffer(uint8_t* buffer);

// ---------------------------------------------------------------------------------------------
// The encoder's work without its entropy coding, for a caller that codes the quantised
// coefficients with a writer of its own. The encoder's own file can still be written from it,
// byte for byte as EncodeRGB writes it.
class QuantizedImage {
 public:
  QuantizedImage();
  ~QuantizedImage();
  QuantizedImage(const QuantizedImage&) = delete;
  QuantizedImage& operator=(const QuantizedImage&) = delete;

  bool empty() const { return state_ == nullptr; }
  void Release();

  // The encoder's file from its start through the scan header: segments, tables, frame, scan.
  const uint8_t* header() const;
  size_t header_size() const;
  int component_count() const;
  int mcu_columns() const;
  int mcu_rows() const;
  int h_sampling(int component) const;
  int v_sampling(int component) const;

  // Puts the quantised coefficients (natural order) of MCU row `my` into rows[c][v], block row v
  // of that MCU row for component c (v < v_sampling(c)), blocks 0 to mcu_columns() *
  // h_sampling(c) - 1. The rows are read in order from 0, once; reading the last one makes
  // file_size() known.
  void ReadMcuRow(int my, int16_t* const* const* rows);
  // The symbols of the same blocks as a writer codes them that keeps only the blocks inside the
  // image's edge and puts, in each other place of an MCU, a block with the DC before it and no
  // AC: per component, DC categories (17) and AC symbols, run << 4 | size (256). Counted with
  // the rows read; whole once every row has been.
  const uint32_t* edge_dc_counts(int component) const;
  const uint32_t* edge_ac_counts(int component) const;
  // Bytes held for the blocks (their symbols) and the header.
  size_t held_bytes() const;
  // The size of the encoder's own file once every row has been read; 0 before.
  size_t file_size() const;
  // Writes the encoder's own file into *out (replacing its content); the image is spent then.
  bool WriteFile(std::string* out) noexcept;

 private:
  friend bool QuantizeRGB(const uint8_t*, int, int, int, const EncodingOptions&, QuantizedImage*) noexcept;
  struct State;
  State* state_ = nullptr;
};

// Whether QuantizeRGB takes these options: one pass with optimised tables.
bool QuantizeRGBTakes(const EncodingOptions& options);
// Everything EncodeRGB does with the same arguments but the entropy coding, into *out. False (and
// *out empty) where EncodeRGB would fail, or where QuantizeRGBTakes is false.
bool QuantizeRGB(const uint8_t* pixels, int width, int height, int stride, const EncodingOptions& options,
                 QuantizedImage* out) noexcept;

}  // namespace jpegenc
