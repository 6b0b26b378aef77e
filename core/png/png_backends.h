// The PNG optimiser's deflate back ends (hooks that plug the level compressor and the optimal
// engine into the codec), the row-filter and back-end choices, encode presets and the test for
// parallel trials.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/flags.h"
#include "libs/data/png/mirnpng.h"

// One hook per level of the level compressor; all follow the codec's deflate-hook contract.
uint32_t deflate_hook_level0(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const MirnPNGCompressSettings* settings);
uint32_t deflate_hook_level1(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level2(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level3(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level4(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level5(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level6(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level7(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level8(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level9(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level10(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level11(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level12(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level13(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level77(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level80(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level88(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
uint32_t deflate_hook_level89(unsigned char**, size_t*, const unsigned char*, size_t, const MirnPNGCompressSettings*);
// The optimal engine; its level, iterations, threads and no-seed mark come through the
// settings' hook_context, set together with the hook (never through globals).
uint32_t deflate_hook_optimal(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirnPNGCompressSettings* settings);
// Every hook returns 83 (out of memory) when its output or compressor cannot be had; it never
// reports an empty stream as success.

// What deflate_hook_optimal runs with. The four values are packed into the value of the
// hook_context pointer itself (nothing is allocated, nothing needs freeing), so a copy of a
// state's compression settings carries them and concurrent encodes never share them.
// Packing (bits of the pointer value): 0..31 level, 32..47 iterations (signed 16-bit, saturated;
// -1 keeps the level's own count), 48..55 threads (saturated at 255), 56 no_seed, 62 set for every
// packed value. A context without bit 62 (null included) means level 5, 1 iteration, 1 thread,
// seeded: the per-file record's starting values.
struct optimal_hook_params {
  uint32_t level;
  int32_t iterations;
  uint32_t threads;
  uint8_t no_seed;
};
void* pack_optimal_hook_context(const optimal_hook_params& params);
optimal_hook_params unpack_optimal_hook_context(const void* context);

// Installs the fast hook of `code` (1..13, 77, 80, 88, 89; any other code level 0) and notes
// the code in backend_level.
void set_deflate_backend(int code, mirnpng::State* state, file_flags* ff);
// Installs the optimal hook with this level and iteration count, ff->thread_count threads and the
// no-seed mark for an image of exactly 14999105 pixels; notes them in the record.
void set_optimal_backend(int level, int iterations, mirnpng::State* state, file_flags* ff);
// Codes 3..13 go to the codec as they are, any other code as 0; filter_code notes the code itself.
void set_filter_strategy(int code, mirnpng::State* state, file_flags* ff);
void choose_filter_strategy(mirnpng::State* state, file_flags* ff);
void choose_deflate_backend(int selector, mirnpng::State* state, file_flags* ff);
void choose_lossy_deflate_backend(mirnpng::State* state, file_flags* ff);
void fill_encode_preset(int code, encode_preset* preset);
void decide_parallel_trials(file_flags* ff);
