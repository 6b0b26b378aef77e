// The PNG codec: everything in one include.
#pragma once

#include "libs/data/png/mirnpng_state.h"
#include "libs/data/png/mirnpng_chunk.h"
#include "libs/data/png/mirnpng_convert.h"
#include "libs/data/png/mirnpng_decode.h"
// Encoder side:
#include "libs/data/png/mirnpng_filter.h"
#include "libs/data/png/mirnpng_encode.h"
#include "libs/data/png/mirnpng_file.h"
