// Shrinking a decoded image to a target size, and the smoothness probe of large images.
#pragma once

#include "core/flags.h"

// Shrinks in place (the buffer keeps its allocation); the new size goes into ff, or
// ff->resize_target is cleared when nothing was done.
void resize_image(unsigned char* pixels, file_flags* ff);
void probe_smoothness(unsigned char* pixels, file_flags* ff);
unsigned char* prepare_transparent_for_resize(unsigned char* pixels, file_flags* ff);
