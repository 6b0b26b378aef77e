// The optimal deflate engine: iterated optimal parsing with cost-driven block splitting,
// over master blocks, optionally on worker threads of its own.
#pragma once

#include <cstddef>

#include "libs/data/deflate/optimal/options.h"

namespace optimal {

// Appends the raw deflate encoding (RFC 1951) of in[0, insize) to *out.
// *out is a malloc'ed buffer (or null with *outsize 0) grown with realloc; *outsize counts its
// bytes including a partly filled last byte and *bp (0..7) the bits used in that byte.
// final != 0: the last block carries the final-block bit. What *out held before stays as it was.
void optimal_deflate(const OptimalOptions* options, int final, const unsigned char* in, size_t insize,
                     unsigned char* bp, unsigned char** out, size_t* outsize);

}  // namespace optimal
