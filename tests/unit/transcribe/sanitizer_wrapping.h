// Whether a sanitizer wraps thread creation and the allocator in this build: then the tests
// cannot put their own in place.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SONICWARD_SANITIZER_WRAPS_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SONICWARD_SANITIZER_WRAPS_RUNTIME 1
#endif
#endif
