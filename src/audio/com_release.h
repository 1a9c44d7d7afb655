// Cleanup steps shared by the endpoint operations: each frees only what was obtained and
// clears the pointer, so the cleanup can run from any point of a failed set-up.
#pragma once

#include "audio/platform/coreaudio.h"

template <typename Interface>
void releaseAndClear(Interface*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

inline void freeMixFormat(WAVEFORMATEX*& mixFormat) {
    if (mixFormat != nullptr) {
        CoTaskMemFree(mixFormat);
        mixFormat = nullptr;
    }
}
