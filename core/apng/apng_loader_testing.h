// Test form of the APNG frame loader that takes a file name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/apng/apng_loader.h"

// load_apng_frames on the file `path` names, opened for reading here; a file that cannot be opened
// fails the load.
inline int32_t load_apng_frames(const std::string& path, std::vector<FrameImage>& frames, uint32_t* play_count,
                                uint8_t* bit_depth = nullptr, apng_source_chunks* chunks = nullptr) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const int32_t result = load_apng_frames(file, frames, play_count, bit_depth, chunks);
  if (file) std::fclose(file);
  return result;
}
