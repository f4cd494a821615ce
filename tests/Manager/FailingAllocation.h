// Allocation failures on demand, for a test program linked with -Wl,--wrap=malloc,--wrap=realloc:
// the next malloc or realloc of at least `bytes` bytes fails, once.
#pragma once

#include <cstddef>

void FailNextAllocationOfAtLeast(size_t bytes);
