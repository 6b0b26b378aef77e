// Whole-file load and save, and reading back the filter type of every row of a PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirnpng {

// Reads the whole file into `bytes`; a file that cannot be opened or read (or is not a regular
// file) leaves `bytes` empty, which callers treat as failure. For tools and tests: a road reads a
// user's file through the descriptor the front end opened it with (the platform layer), never by
// name.
void load_file(std::vector<unsigned char>& bytes, const std::string& path);

// As load_file, with a reason on failure: 0; 78 when the file cannot be opened, sized or read
// whole (also for anything that is not a regular file); 83 when its buffer cannot be allocated.
uint32_t load_file_checked(std::vector<unsigned char>& bytes, const std::string& path);

// Writes `bytes` to `path`, creating or truncating it. 0, or 1 when the file cannot be created or
// written completely. Not the way a user's file is replaced (that goes through the platform layer).
uint32_t save_file(const std::vector<unsigned char>& bytes, const std::string& path);

// Writes the 8-byte PNG signature followed by `bytes` (chunks without their signature). 0 or 1,
// as save_file.
uint32_t save_file_with_signature(const std::vector<unsigned char>& bytes, const std::string& path);

// The filter-type byte of every row: one list per Adam7 pass (seven, empty for passes without
// pixels) or a single list for a non-interlaced file. 0, or 1 when the file cannot be read.
uint32_t get_filter_types_interlaced(std::vector<std::vector<unsigned char>>& lists,
                                     const std::vector<unsigned char>& png);

// The filter types as one list: the rows of a non-interlaced file; for an interlaced one `rows`
// entries taken alternately from rows of the sixth and seventh passes (entry i is row i / 2 of
// pass 6 for even i, of pass 7 for odd i). 0, or 1 when the file cannot be read or the passes
// have fewer rows than asked for (an image 1 pixel wide has no sixth pass).
uint32_t get_filter_types(std::vector<unsigned char>& types, const std::vector<unsigned char>& png,
                          uint32_t rows);

}  // namespace mirnpng
