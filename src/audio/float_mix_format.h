// Whether a device mix format carries 32-bit float samples, the only kind the capture reads and
// the warning playback writes.
#pragma once

#include <cstring>

#include "audio/platform/coreaudio.h"

// Shared-mode mix formats are normally WAVE_FORMAT_EXTENSIBLE with an IEEE-float SubFormat;
// plain WAVE_FORMAT_IEEE_FLOAT is accepted as well. The frame must be exactly one float per
// channel, or the packets would be read with the wrong stride.
inline bool carriesFloat32Samples(const WAVEFORMATEX& format) {
    if (format.wBitsPerSample != 32 || format.nBlockAlign != 4u * format.nChannels)
        return false;
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        return true;
    // The extensible tail: valid bits (2 bytes), channel mask (4), then the SubFormat GUID.
    constexpr WORD kExtensibleTail = 22;
    if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || format.cbSize < kExtensibleTail)
        return false;
    constexpr GUID kIeeeFloatSubFormat = {
        0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    GUID subFormat;
    std::memcpy(&subFormat, reinterpret_cast<const BYTE*>(&format) + sizeof(WAVEFORMATEX) + 6,
                sizeof subFormat);
    return subFormat == kIeeeFloatSubFormat;
}
