// Quantisation matrices from a quality number, lower limits, and the reverse quality estimate.
#include <cmath>
#include <cstring>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

// Row 0 is the base that index 0 (luma) builds from and row 1 the base for index 1 (chroma); the
// entries are never used as they stand, only after ScaleQuantMatrix scales them.
const uint8_t kBaseMatrices[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};

namespace {
// Keeps a quantiser entry in 1..255, so zero or negative results become 1 and large ones saturate
// instead of wrapping when narrowed to a byte.
uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v)); }
int clamp_tolerance(int t) { return t < 0 ? 0 : (t > 100 ? 100 : t); }
}  // namespace

// Maps a quality to a percentage scale. For example, q = 10 gives floor(5000 / 10) = 500 and q =
// 75 gives 200 - 150 = 50. A q of 100 or more gives 0, which ScaleQuantMatrix turns into all ones,
// and a q at or below 0 gets the largest scale, 5000.
float QualityToFactor(float q) {
  if (q <= 0.0f) return 5000.0f;
  if (q < 50.0f) return std::floor(5000.0f / q);
  if (q < 100.0f) return std::floor(200.0f - 2.0f * q);
  return 0.0f;
}

// A null base or output leaves the output untouched.
void ScaleQuantMatrix(const uint8_t* base, float factor, uint8_t* out) {
  if (!base || !out) return;
  const float s = factor / 100.0f;
  for (int k = 0; k < 64; ++k) {
    // Rounds half up: base 11 at factor 50 gives trunc(5.5 + 0.5) = 6, while base 16 gives
    // trunc(8.5) = 8.
    const float v = std::trunc(static_cast<float>(base[k]) * s + 0.5f);
    // A quality just above 0 gives a scale far beyond the int range: clamp before converting.
    out[k] = v >= 255.0f ? 255 : (v >= 1.0f ? static_cast<uint8_t>(v) : 1);
  }
}

void BuildStandardMatrix(int index, float quality, uint8_t* out) {
  // index & 1 lets any index pick one of the two base rows: even indices take row 0 and odd ones
  // take row 1.
  ScaleQuantMatrix(kBaseMatrices[index & 1], QualityToFactor(quality), out);
}

// Tries every integer quality from 0 to 100 and keeps the one whose standard matrix has the
// smallest sum of squared differences. Ties keep the lower quality, because only a strictly
// smaller sum replaces the best.
float GuessQuality(const uint8_t* matrix, int index) {
  // This starts above the largest possible sum (64 entries differing by at most 254 give 4129024),
  // so quality 0 always sets a first best.
  float best = 4194305.0f;
  int best_q = 0;
  uint8_t m[64];
  for (int i = 0; i <= 100; ++i) {
    BuildStandardMatrix(index, static_cast<float>(i), m);
    float sum = 0.0f;
    // Summing stops as soon as the partial sum passes the best so far, since that candidate can no
    // longer win.
    for (int k = 0; k < 64 && sum <= best; ++k) {
      const float d = static_cast<float>(m[k]) - static_cast<float>(matrix[k]);
      sum += d * d;
    }
    if (sum < best) {
      best = sum;
      best_q = i;
    }
  }
  return static_cast<float>(best_q);
}

// Lowers each entry by t/256 with truncation, with t clamped to 0..100. For example, entry 50 with
// t = 100 gives 50 * 156 >> 8 = 30, and results below 1 become 1.
void ScaleFloorMatrix(const uint8_t* matrix, uint8_t* out, int tolerance) {
  const int t = clamp_tolerance(tolerance);
  for (int k = 0; k < 64; ++k) out[k] = clamp_byte((matrix[k] * (256 - t)) >> 8);
}

// --- options record ---

EncodingOptions::EncodingOptions() {
  // The floors start at all ones before any quality is applied.
  std::memset(floor_matrices, 1, sizeof floor_matrices);
  ApplyQuality(75.0f);
}

// The delegated constructor first builds quality 75, and this call then replaces both matrices
// with the requested quality.
EncodingOptions::EncodingOptions(float quality) : EncodingOptions() { ApplyQuality(quality); }

EncodingOptions::~EncodingOptions() = default;

void EncodingOptions::ApplyQuality(float quality) {
  BuildStandardMatrix(0, quality, quant_matrices[0]);
  BuildStandardMatrix(1, quality, quant_matrices[1]);
}

void EncodingOptions::ClearMetadata() {
  exif.clear();
  xmp.clear();
  icc_data.clear();
  extra_segments.clear();
}

// Resets every tuning field, floors included, to fixed starting values, then rebuilds both
// matrices for the given quality.
void EncodingOptions::Initialize(float quality) {
  chroma_mode = 0;
  optimize_huffman = false;
  adaptive_quant = true;
  adapt_bias = true;
  trellis_on = false;
  search_target_kind = 0;
  search_target = 0.0f;
  passes = 1;
  tolerance = 1.0f;
  quality_min = 0.0f;
  quality_max = 100.0f;
  rounding_bias = 120;
  luma_delta_limit = 12;
  chroma_delta_limit = 1;
  std::memset(floor_matrices, 1, sizeof floor_matrices);
  use_floor_matrices = false;
  floor_tolerance = 0;
  ApplyQuality(quality);
}

void EncodingOptions::SetMatrices(const uint8_t* luma_base, const uint8_t* chroma_base,
                                  float reduction) {
  // The negated test also catches NaN, because any comparison with NaN is false; reductions below
  // 1 would otherwise enlarge the entries.
  if (!(reduction >= 1.0f)) reduction = 1.0f;
  const uint8_t* bases[2] = {luma_base, chroma_base};
  for (int t = 0; t < 2; ++t) {
    if (!bases[t]) continue;
    for (int k = 0; k < 64; ++k) {
      // Each entry becomes base * 100 / reduction, rounded: base 16 with reduction 200 gives 8. A
      // null base leaves its table as it was.
      const long v = std::lround(bases[t][k] * 100.0 / reduction);
      quant_matrices[t][k] = clamp_byte(static_cast<int>(v));
    }
  }
}

// The tables are copied exactly as given, without the tolerance scaling that
// Encoder::SetFloorMatrices applies; the tolerance is only stored, clamped to 0..100.
void EncodingOptions::SetFloorMatrices(const uint8_t* luma, const uint8_t* chroma, int tol) {
  if (luma) std::memcpy(floor_matrices[0], luma, 64);
  if (chroma) std::memcpy(floor_matrices[1], chroma, 64);
  floor_tolerance = clamp_tolerance(tol);
  use_floor_matrices = true;
}

void EncodingOptions::UseFloorMatrices(bool on, int tol) {
  floor_tolerance = clamp_tolerance(tol);
  use_floor_matrices = on;
  // Turning floors on copies the current quantisation matrices, so the quality or matrices must
  // already be set before this call.
  if (on) std::memcpy(floor_matrices, quant_matrices, sizeof floor_matrices);
}

// --- the encoder's own matrices ---

void Encoder::SetQuality(float quality) {
  BuildStandardMatrix(0, quality, quant[0].matrix);
  BuildStandardMatrix(1, quality, quant[1].matrix);
}

// index & 1 picks the luma slot (even) or the chroma slot (odd).
void Encoder::SetFloorMatrixOnes(int index) { std::memset(quant[index & 1].floor_matrix, 1, 64); }

void Encoder::SetFloorMatrices(const uint8_t* luma, const uint8_t* chroma, int tolerance) {
  // Here the tolerance is applied at once through ScaleFloorMatrix, and a null table leaves that
  // floor unchanged.
  if (luma) ScaleFloorMatrix(luma, quant[0].floor_matrix, tolerance);
  if (chroma) ScaleFloorMatrix(chroma, quant[1].floor_matrix, tolerance);
}

void Encoder::ResetFloorMatrices() {
  SetFloorMatrixOnes(0);
  SetFloorMatrixOnes(1);
}

void Encoder::RestoreMatrices(const uint8_t* luma, const uint8_t* chroma) {
  for (int k = 0; k < 64; ++k) {
    // clamp_byte raises any 0 entry to 1.
    if (luma) quant[0].matrix[k] = clamp_byte(luma[k]);
    if (chroma) quant[1].matrix[k] = clamp_byte(chroma[k]);
  }
}

}  // namespace jpegenc
