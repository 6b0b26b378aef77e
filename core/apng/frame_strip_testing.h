// Test forms of the frame strip's writer and reader that take a file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/apng/frame_strip.h"

// write_frame_strip into the file `file_name`, created or emptied.
uint8_t write_frame_strip(const std::string& file_name, const std::vector<FrameImage>& frames, file_flags* ff);
// read_frame_strip from the file `file_name`, opened once.
uint8_t read_frame_strip(const std::string& file_name, uint32_t frame_count, uint32_t canvas_height,
                         const std::vector<FrameImage>& frames, std::vector<ReducedFrame>& out, uint8_t* colour_type);
