// Test hook of the image resizer.
#pragma once

// On the calling thread, the next `n` float-buffer allocations of any resizer succeed and the
// one after throws std::bad_alloc; a negative n ends the failures.
void image_resizer_fail_allocation_after(int n);
