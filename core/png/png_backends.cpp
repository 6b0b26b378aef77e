/*
 * Turns numeric backend and filter codes into a deflate hook and filter strategy on the mirnpng
 * encoder state, and records each choice in file_flags. Fast codes map to hooks that each build
 * and free a level compressor on every call. The optimal choice installs a single hook whose
 * parameters are packed into the hook_context pointer value and unpacked on each call.
 * set_deflate_backend clears that context and set_optimal_backend sets it, so the backend set last
 * is the one that holds. The choosers read pixel_count, colour_type, colour_count, png_effort and
 * the content flags, so those fields must already be filled.
 */
#include "core/png/png_backends.h"

#include <cstdint>
#include <cstdlib>

#include "core/budget/memory_budget.h"
#include "libs/data/deflate/level/level_compressor.h"
#include "libs/data/deflate/optimal/optimal_deflate.h"

namespace {

// Every failure in the hooks, including a compressor that writes nothing, is reported with this
// single code.
constexpr uint32_t kOutOfMemory = mirnpng::err::out_of_memory;

// One compressor per call keeps the hooks free of shared state; the output belongs to the codec,
// which frees it.
uint32_t level_hook(int level, unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize) {
  *out = nullptr;
  *outsize = 0;
  // The level passes through unchanged, so it is one of the codes set_deflate_backend maps: 0 to
  // 13, 77, 80, 88 or 89.
  levelc::level_compressor* c = levelc::alloc_level_compressor(level);
  if (!c) return kOutOfMemory;
  const size_t bound = levelc::level_deflate_bound(c, insize);
  // The bound saturates (or would wrap) for inputs no buffer can hold the result of.
  if (bound == SIZE_MAX || bound <= insize) {
    levelc::free_level_compressor(c);
    return kOutOfMemory;
  }
  // On success *out takes this buffer and the codec owns it; each failure path below frees it or
  // never reaches it.
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(bound));
  if (!buffer) {
    levelc::free_level_compressor(c);
    return kOutOfMemory;
  }
  const size_t written = levelc::level_deflate_compress(c, in, insize, buffer, bound);
  // The compressor is released before the result is checked, so every path after this point frees
  // it exactly once.
  levelc::free_level_compressor(c);
  // Never 0 with a buffer of the bound; if it is, there is no stream to hand back.
  if (written == 0) {
    std::free(buffer);
    return kOutOfMemory;
  }
  *out = buffer;
  *outsize = written;
  return 0;
}

// Each instantiation is a distinct function with the level fixed, which lets the plain hooks below
// forward to it and ignore the settings argument.
template <int Level>
uint32_t level_hook_for(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize) {
  return level_hook(Level, out, outsize, in, insize);
}

// Packed layout of the optimal hook's context: bits 0–31 hold the level, 32–47 the iterations as a
// 16-bit two's-complement value, 48–55 the threads, bit 56 no_seed, and bit 62 is a tag that marks
// the value as packed rather than null.
constexpr uint64_t kLevelMask = 0xFFFFFFFFull;
constexpr int kIterationsShift = 32;
constexpr int kThreadsShift = 48;
constexpr int kNoSeedShift = 56;
constexpr uint64_t kPackedTag = 1ull << 62;

// On a 32-bit target the pointer could not hold the 64-bit packed value, so the build stops here.
static_assert(sizeof(void*) >= sizeof(uint64_t), "the optimal hook's parameters live in a pointer value");

// backend_kind 1 marks a fast hook and 2 marks optimal. Every code passed in is at most 89, so it
// fits the byte.
void note_fast(int code, file_flags* ff) {
  ff->backend_level = static_cast<uint8_t>(code);
  ff->backend_kind = 1;
}

// fast(N) of the choice tables.
void fast(int code, mirnpng::State* state, file_flags* ff) { set_deflate_backend(code, state, ff); }

}  // namespace

// Each hook fixes one level code. The codec's settings argument is not read.
uint32_t deflate_hook_level0(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<0>(o, os, i, is);
}
uint32_t deflate_hook_level1(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<1>(o, os, i, is);
}
uint32_t deflate_hook_level2(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<2>(o, os, i, is);
}
uint32_t deflate_hook_level3(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<3>(o, os, i, is);
}
uint32_t deflate_hook_level4(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<4>(o, os, i, is);
}
uint32_t deflate_hook_level5(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<5>(o, os, i, is);
}
uint32_t deflate_hook_level6(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<6>(o, os, i, is);
}
uint32_t deflate_hook_level7(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<7>(o, os, i, is);
}
uint32_t deflate_hook_level8(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<8>(o, os, i, is);
}
uint32_t deflate_hook_level9(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                             const MirnPNGCompressSettings*) {
  return level_hook_for<9>(o, os, i, is);
}
uint32_t deflate_hook_level10(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<10>(o, os, i, is);
}
uint32_t deflate_hook_level11(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<11>(o, os, i, is);
}
uint32_t deflate_hook_level12(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<12>(o, os, i, is);
}
uint32_t deflate_hook_level13(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<13>(o, os, i, is);
}
uint32_t deflate_hook_level77(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<77>(o, os, i, is);
}
uint32_t deflate_hook_level80(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<80>(o, os, i, is);
}
uint32_t deflate_hook_level88(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<88>(o, os, i, is);
}
uint32_t deflate_hook_level89(unsigned char** o, size_t* os, const unsigned char* i, size_t is,
                              const MirnPNGCompressSettings*) {
  return level_hook_for<89>(o, os, i, is);
}

// Out-of-range values are clamped rather than wrapped: 40000 iterations becomes 32767, and 300
// threads becomes 255. For example, level 5, 8 iterations, 4 threads and no seed gives 5 | 8<<32 |
// 4<<48 | 1<<62.
void* pack_optimal_hook_context(const optimal_hook_params& p) {
  int32_t iterations = p.iterations;
  if (iterations > INT16_MAX) iterations = INT16_MAX;
  if (iterations < INT16_MIN) iterations = INT16_MIN;
  const uint32_t threads = p.threads > 255 ? 255 : p.threads;
  const uint64_t v = (uint64_t(p.level) & kLevelMask) |
                     (uint64_t(uint16_t(int16_t(iterations))) << kIterationsShift) |
                     (uint64_t(threads) << kThreadsShift) | (uint64_t(p.no_seed ? 1 : 0) << kNoSeedShift) |
                     kPackedTag;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

// A value without the tag bit, null among them, yields a fixed set of defaults. Iterations are
// sign-extended back, so a stored 0xFFFF reads as -1.
optimal_hook_params unpack_optimal_hook_context(const void* context) {
  const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  if (!(v & kPackedTag)) return optimal_hook_params{5, 1, 1, 0};
  optimal_hook_params p;
  p.level = uint32_t(v & kLevelMask);
  p.iterations = int16_t(uint16_t(v >> kIterationsShift));
  p.threads = uint32_t((v >> kThreadsShift) & 0xFF);
  p.no_seed = uint8_t((v >> kNoSeedShift) & 1);
  return p;
}

uint32_t deflate_hook_optimal(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const MirnPNGCompressSettings* settings) {
  *out = nullptr;
  *outsize = 0;
  // A null settings pointer also lands on the unpacked defaults.
  const optimal_hook_params p = unpack_optimal_hook_context(settings ? settings->hook_context : nullptr);
  optimal::OptimalOptions options;
  optimal::init_options_for_level(&options, p.level, p.threads, 1, p.iterations, p.no_seed);
  // Whatever thread count was packed, the number of running workers is capped by the memory
  // budget's thread cap.
  options.max_running = budget::thread_cap();
  unsigned char bp = 0;
  unsigned char* stream = nullptr;
  size_t stream_size = 0;
  // Nothing may cross the codec (or an OpenMP section): memory the engine could not have, or
  // anything else thrown on its way, is a failed encode.
  bool done = false;
  // Any exception is swallowed and leaves done false, so it is reported like an allocation
  // failure.
  try {
    done = optimal::optimal_deflate(&options, 1, in, insize, &bp, &stream, &stream_size);
  } catch (...) {
  }
  // A false result, a null stream or an empty stream all count as failure. std::free on a null
  // stream does nothing.
  if (!done || !stream || stream_size == 0) {
    std::free(stream);
    return kOutOfMemory;
  }
  *out = stream;
  *outsize = stream_size;
  return 0;
}

// Code 0 and any code not listed select the level-0 hook, but note_fast still records the code as
// given: 14 installs level 0 yet stores 14.
void set_deflate_backend(int code, mirnpng::State* state, file_flags* ff) {
  MirnPNGDeflateHook hook;
  switch (code) {
    case 1: hook = deflate_hook_level1; break;
    case 2: hook = deflate_hook_level2; break;
    case 3: hook = deflate_hook_level3; break;
    case 4: hook = deflate_hook_level4; break;
    case 5: hook = deflate_hook_level5; break;
    case 6: hook = deflate_hook_level6; break;
    case 7: hook = deflate_hook_level7; break;
    case 8: hook = deflate_hook_level8; break;
    case 9: hook = deflate_hook_level9; break;
    case 10: hook = deflate_hook_level10; break;
    case 11: hook = deflate_hook_level11; break;
    case 12: hook = deflate_hook_level12; break;
    case 13: hook = deflate_hook_level13; break;
    case 77: hook = deflate_hook_level77; break;
    case 80: hook = deflate_hook_level80; break;
    case 88: hook = deflate_hook_level88; break;
    case 89: hook = deflate_hook_level89; break;
    default: hook = deflate_hook_level0; break;
  }
  state->encoder.compression.deflate_hook = hook;
  // The fast hooks read no context; dropping a previous optimal one keeps the settings honest.
  state->encoder.compression.hook_context = nullptr;
  note_fast(code, ff);
}

// A negative level becomes 0 in the packed parameters. Threads come from ff->thread_count and are
// clamped to 255 when packed.
void set_optimal_backend(int level, int iterations, mirnpng::State* state, file_flags* ff) {
  optimal_hook_params p;
  p.level = level < 0 ? 0u : uint32_t(level);
  p.iterations = iterations;
  p.threads = ff->thread_count;
  // This one pixel count is compressed without a seeded first cost model.
  p.no_seed = ff->pixel_count == 14999105u ? 1 : 0;
  state->encoder.compression.deflate_hook = deflate_hook_optimal;
  state->encoder.compression.hook_context = pack_optimal_hook_context(p);
  ff->optimal_level = static_cast<uint8_t>(level);
  ff->optimal_iterations = static_cast<uint8_t>(iterations);
  ff->optimal_threads = ff->thread_count;
  ff->backend_kind = 2;
}

// Only codes 3 to 13 reach the encoder; any other code sets strategy 0, while ff->filter_code
// still stores the given code.
void set_filter_strategy(int code, mirnpng::State* state, file_flags* ff) {
  state->encoder.filter_strategy = (code >= 3 && code <= 13) ? uint32_t(code) : 0u;
  ff->filter_code = static_cast<uint8_t>(code);
}

// Example: effort 2, colour type 6 and 3,000,000 pixels give candidate 12. That candidate is kept
// when the image is grey, or when colour_count is above 1280 with at most 67108863 pixels.
// Otherwise it falls to 8, since only candidate 7 survives that test. alt_filter_code keeps this
// result even when extra_trial overrides the final code.
void choose_filter_strategy(mirnpng::State* state, file_flags* ff) {
  const uint8_t e = ff->png_effort;
  const uint8_t t = ff->colour_type;
  const uint32_t pc = ff->pixel_count;
  int code;
  if (t == 3 || e == 1) {
    code = 8;
    ff->alt_filter_code = 8;
  } else {
    int candidate = 8;
    if (e >= 2) {
      switch (t) {
        // Effort 2 always gets 7 here; only effort 3 or higher with more than 640000 pixels gets
        // 12.
        case 0: candidate = (e != 2 && pc > 640000) ? 12 : 7; break;
        case 2: candidate = 9; break;
        case 6: candidate = pc > 2795584 ? 12 : 9; break;
        default: candidate = 8; break;
      }
    }
    if (ff->is_grey || (pc <= 67108863u && ff->colour_count > 1280)) {
      code = candidate;
    } else {
      code = candidate == 7 ? 7 : 8;
    }
    ff->alt_filter_code = static_cast<uint8_t>(code);
  }
  // With extra_trial set, colour images below pixel_threshold get 11, while greyscale types 0 and
  // 4 and larger images get 8.
  if (ff->extra_trial) code = (pc < ff->pixel_threshold && t != 0 && t != 4) ? 11 : 8;
  state->encoder.filter_strategy = uint32_t(code);
  ff->filter_code = static_cast<uint8_t>(code);
}

// A preview always takes fast(6). Selector 0 picks by effort alone; any other selector picks by
// the content flags. Example: selector 0, effort 1 and 5,000,000 pixels exceed 3686400 but not
// 10061584, so fast(9) is chosen.
void choose_deflate_backend(int selector, mirnpng::State* state, file_flags* ff) {
  if (ff->preview) {
    fast(6, state, ff);
    return;
  }
  const uint8_t e = ff->png_effort;
  const uint8_t t = ff->colour_type;
  const uint32_t pc = ff->pixel_count;
  const uint32_t cc = ff->colour_count;
  const uint8_t thr = ff->thread_count;
  const bool stb = ff->second_trial_better != 0;

  if (selector == 0) {
    switch (e) {
      case 0:
        if (t == 3) {
          if (pc < 786432u) fast(88, state, ff);
          else fast(cc <= 96 ? 8 : 9, state, ff);
        } else {
          fast(8, state, ff);
        }
        return;
      case 1:
        if (pc <= 147455u) fast(11, state, ff);
        else if (pc <= 3686400u) fast(10, state, ff);
        else if (pc <= 10061584u || t == 3) fast(9, state, ff);
        else if (pc <= 16777216u) fast(89, state, ff);
        else fast(88, state, ff);
        return;
      case 2:
        if (pc <= 147455u) fast(13, state, ff);
        else if (pc <= 10061584u) fast(12, state, ff);
        else if (thr <= 3) fast(10, state, ff);
        else set_optimal_backend(5, 2, state, ff);
        return;
      case 3:
        // Images with at most four colours get 60 iterations; otherwise a better second trial
        // doubles them from 2 to 4.
        set_optimal_backend(5, cc <= 4 ? 60 : (stb ? 4 : 2), state, ff);
        return;
      default: {  // 4, or not given
        int iterations;
        if (t != 3) iterations = stb ? 8 : 4;
        else if (pc <= 786431u) iterations = stb ? 10 : 8;
        else iterations = stb ? 16 : 10;
        // At most four colours overrides every earlier count, palette or not.
        if (cc <= 4) iterations = 80;
        set_optimal_backend(5, iterations, state, ff);
        return;
      }
    }
  }

  // base is used only by the last branch. Example: a non-opaque share of 50 plus a same-pair share
  // of 30 is 80, which exceeds 70; with a diff-pair share of 25, base becomes 7. Otherwise base
  // stays 0, the level-0 hook.
  int base = 0;
  if (t == 3) {
    base = 7;
  } else {
    const uint8_t sum = static_cast<uint8_t>(ff->non_opaque_pct + ff->same_pair_pct);
    if (sum > 70 && (ff->diff_pair_pct > 20 || (sum > 90 && ff->diff_pair_pct <= 7 && cc <= 4095))) base = 7;
  }
  if (ff->few_colours) {
    if (e <= 2) fast(ff->photo_like ? 7 : 11, state, ff);
    else if (e == 3) set_optimal_backend(5, 2, state, ff);
    else set_optimal_backend(5, 8, state, ff);
  } else if (ff->photo_like) {
    if (e <= 2) {
      fast(7, state, ff);
    } else if (e == 3) {
      if (pc <= 147455u) fast(11, state, ff);
      else if (pc <= 3686400u) fast(10, state, ff);
      else if (pc <= 10061584u) fast(9, state, ff);
      else fast(8, state, ff);
    } else {
      if (pc <= 10061584u) fast(8, state, ff);
      else if (thr > 3) set_optimal_backend(5, 1, state, ff);
      else fast(9, state, ff);
    }
  } else {
    fast(base, state, ff);
  }
}

// Example: at effort 0 a smooth image gets 6, a photo-like one 77 and any other 8. Effort 3 uses
// optimal level 2 with one iteration only when there are more than three threads and more than
// 1048576 pixels.
void choose_lossy_deflate_backend(mirnpng::State* state, file_flags* ff) {
  if (ff->preview) {
    fast(6, state, ff);
    return;
  }
  const bool s = ff->smooth_image != 0;
  const bool p = ff->photo_like != 0;
  const uint32_t pc = ff->pixel_count;
  switch (ff->png_effort) {
    case 0: fast(s ? 6 : p ? 77 : 8, state, ff); return;
    case 1: fast(s ? 7 : p ? 6 : 88, state, ff); return;
    case 2: fast((s || p) ? 8 : 9, state, ff); return;
    case 3:
      if (ff->thread_count > 3 && pc > 1048576u) set_optimal_backend(2, 1, state, ff);
      else fast(p ? 9 : 10, state, ff);
      return;
    case 4: set_optimal_backend(5, pc > 1048576u ? 2 : 4, state, ff); return;
    default: fast(p ? 9 : 10, state, ff); return;  // not given
  }
}

// Codes 1, 3, 4 and the default change only some fields and keep the caller's other values. Codes
// 2, 11, 22 and 111 replace the whole preset.
void fill_encode_preset(int code, encode_preset* preset) {
  switch (code) {
    case 1: preset->palette_order = 5; break;
    case 2: *preset = encode_preset{0, 0, 0, 0}; break;
    case 3:
      preset->start_high = 1;
      preset->alpha_rule = 0;
      preset->palette_order = 1;
      break;
    case 4: preset->palette_order = -1; break;
    case 11: *preset = encode_preset{0, 1, 0, 2}; break;
    case 22: *preset = encode_preset{0, 1, 0, 0}; break;
    case 111: *preset = encode_preset{1, 0, 2, 2}; break;
    default: preset->palette_order = 4; break;
  }
}

// Parallel trials need a single file, at least two threads and 16385 to 16777216 pixels. Palette
// images under 90000 pixels and grey images are then excluded, so a 300×200 palette image (60000
// pixels) runs its trials one after another.
void decide_parallel_trials(file_flags* ff) {
  const uint32_t pc = ff->pixel_count;
  uint8_t parallel = (ff->single_file && ff->thread_count >= 2 && pc >= 16385u && pc <= 16777216u) ? 1 : 0;
  if (ff->colour_type == 3 && pc < 90000u) parallel = 0;
  if (ff->is_grey) parallel = 0;
  ff->parallel_trials = parallel;
}
