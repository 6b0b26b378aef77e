// Posterise: Average-filter residuals become multiples of a step, with error diffusion.
#pragma once

#include "core/flags.h"

// In place on RGBA pixels (`width` x `height` from the record). The step is 4 at the default
// quality, else 2 to 8 by `quality` (below 92 the R, G, B values 1..254 off the grid are first
// lowered by one); alpha residuals become even. Values 0 and 255 never change, nor does a value
// whose residual is already a multiple of the step (it passes no error on), so posterising its
// own output changes nothing. With `clean_transparent` fully transparent pixels take their
// Average prediction; with `single_alpha` they then get one colour. With `single_alpha` alone they
// get one colour first (the one they share, if they do) and keep it through the pass. Integer
// arithmetic only.
void posterize_image(unsigned char* pixels, file_flags* ff);
