// Posterise: Average-filter residuals become multiples of a step, with error diffusion.
#pragma once

#include "core/flags.h"

void posterize_image(unsigned char* pixels, file_flags* ff);
