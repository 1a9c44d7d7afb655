// Makes an allocation fail, as it does when memory runs out. Only where nothing else replaces
// the allocator: the sanitizers do, so there it is not available.
#pragma once

#include <cstddef>

bool allocationRefusalAvailable();

// The next allocation of at least this many bytes on the calling thread throws std::bad_alloc;
// the ones after it succeed again.
void refuseNextAllocationOfAtLeast(std::size_t bytes);
