// Reading back the filter type of every row of a PNG. The codec reads and writes bytes in memory:
// a user's file is opened, read and replaced only through the platform layer.
#pragma once

#include <cstdint>
#include <vector>

namespace mirnpng {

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
