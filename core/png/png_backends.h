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

void set_deflate_backend(int code, mirnpng::State* state, file_flags* ff);
void set_optimal_backend(int level, int iterations, mirnpng::State* state, file_flags* ff);
void set_filter_strategy(int code, mirnpng::State* state, file_flags* ff);
void choose_filter_strategy(mirnpng::State* state, file_flags* ff);
void choose_deflate_backend(int selector, mirnpng::State* state, file_flags* ff);
void choose_lossy_deflate_backend(mirnpng::State* state, file_flags* ff);
void fill_encode_preset(int code, encode_preset* preset);
void decide_parallel_trials(file_flags* ff);
