// Shrinking a decoded image to a target size, and the smoothness probe of large images.
#pragma once

#include "core/flags.h"

// Shrinks in place (the buffer keeps its allocation) so that the longer side, or each frame's
// height for a strip of frame_count frames, becomes the target (850 high for view_tall, 1536 wide
// for view_wide, else resize_target); `channels` bytes per pixel, 1 to 4. The new size goes into
// ff, or ff->resize_target is cleared when nothing was done. When the buffers cannot be
// allocated the image is left as it was, resize_target is cleared and status becomes 1.
void resize_image(unsigned char* pixels, file_flags* ff);
// The same for a buffer of ff->width x ff->height pixels that stands for a picture of
// shape_width x shape_height (a decoder's scaled-down picture): the new size is the one
// resize_image gives that picture, so the shape stays the picture's whatever the buffer's rounding.
// Refused as there, and where the new size would not fit the buffer.
void resize_image_as(unsigned char* pixels, file_flags* ff, uint32_t shape_width, uint32_t shape_height);
// The size resize_image gives a single picture of width x height for `target` (0 x 0 for an empty
// one); whether it would refuse is not judged.
void resized_size(uint32_t width, uint32_t height, uint32_t target, uint32_t* new_width, uint32_t* new_height);
// RGBA images of more than 589,823 pixels only: may set smooth_image, sets colour_limit to 150000
// and counts the colours. Status 1 when its buffers cannot be allocated.
void probe_smoothness(unsigned char* pixels, file_flags* ff);
// RGBA: gives fully transparent pixels the colours of visible neighbours. Returns pixels.
unsigned char* prepare_transparent_for_resize(unsigned char* pixels, file_flags* ff);
