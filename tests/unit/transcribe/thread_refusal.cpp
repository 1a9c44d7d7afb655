/*
 * Counts thread creations down in one shared atomic and refuses the one that finds it at 1; at 0,
 * creations pass straight through.
 */
#include "thread_refusal.h"

#include <atomic>

#include "sanitizer_wrapping.h"

namespace {

std::atomic<int> threadsUntilRefusal{0};

}  // namespace

void refuseThread(int nth) {
    threadsUntilRefusal.store(nth);
}

#ifdef SONICWARD_SANITIZER_WRAPS_RUNTIME

bool threadRefusalAvailable() {
    return false;
}

#else

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

bool threadRefusalAvailable() {
    return true;
}

// Takes the place of the C library's pthread_create for the whole test program.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
    int left = threadsUntilRefusal.load();
    // A failed exchange reloads left, so racing creators claim different counts: after
    // refuseThread(2), one takes 2 and passes, the next takes 1 and gets EAGAIN.
    while (left > 0 && !threadsUntilRefusal.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT skips this definition; calling pthread_create by name would recurse.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

#endif
