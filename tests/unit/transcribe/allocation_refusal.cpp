#include "allocation_refusal.h"

#include "sanitizer_wrapping.h"

namespace {

thread_local std::size_t refusedFrom = 0;  // 0: nothing refused

}  // namespace

void refuseNextAllocationOfAtLeast(std::size_t bytes) {
    refusedFrom = bytes;
}

#ifdef SONICWARD_SANITIZER_WRAPS_RUNTIME

bool allocationRefusalAvailable() {
    return false;
}

#else

#include <cstdlib>
#include <new>

bool allocationRefusalAvailable() {
    return true;
}

// The test program's global allocator; every other form of new and delete ends up here.
void* operator new(std::size_t size) {
    if (refusedFrom != 0 && size >= refusedFrom) {
        refusedFrom = 0;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

#endif
