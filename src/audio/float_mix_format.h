// The one kind of mix format the program works in: 32-bit float samples, one per channel, and at
// least one channel. The capture reads its packets as floats, the warning playback writes them,
// and the Linux provider opens its streams in it.
#pragma once

#include <cstddef>
#include <cstring>

#include "audio/platform/coreaudio.h"

// The IEEE-float SubFormat of an extensible format. Our own constant: Windows has its own only
// as an object in a link library.
inline constexpr GUID kIeeeFloatSubFormat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Shared-mode mix formats are normally WAVE_FORMAT_EXTENSIBLE with an IEEE-float SubFormat;
// plain WAVE_FORMAT_IEEE_FLOAT is accepted as well. The frame must be exactly one float per
// channel, or the packets would be read with the wrong stride; with no channel there is no frame.
inline bool isFloat32MixFormat(const WAVEFORMATEX& format) {
    if (format.nChannels == 0 || format.wBitsPerSample != 32 ||
        format.nBlockAlign != 4u * format.nChannels)
        return false;
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        return true;
    constexpr std::size_t kExtensibleTail = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || format.cbSize < kExtensibleTail)
        return false;
    GUID subFormat;
    std::memcpy(&subFormat,
                reinterpret_cast<const BYTE*>(&format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof subFormat);
    return subFormat == kIeeeFloatSubFormat;
}
