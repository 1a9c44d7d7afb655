// The millisecond clock and sleep of the platform surface.
#include <chrono>
#include <cstdint>
#include <thread>

#include "audio/platform/coreaudio.h"

DWORD GetTickCount() {
    const auto sinceBoot = std::chrono::steady_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceBoot);
    // Wraps like the platform's counter does.
    return static_cast<DWORD>(static_cast<std::uint64_t>(milliseconds.count()));
}

void Sleep(DWORD dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
