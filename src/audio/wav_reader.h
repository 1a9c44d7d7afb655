#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct WavClip {
    std::vector<std::uint8_t> sampleBytes;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    // Kept so that playback can refuse what it cannot play: the format tag, and for the
    // extensible format the sub-format GUID as stored in the file (all zero when absent).
    std::uint16_t formatTag = 0;
    std::array<std::uint8_t, 16> subFormat{};
};

// Reads a RIFF/WAVE file's "fmt " numbers and "data" bytes into clip. False when the file
// cannot be read as such; the clip may then hold part of what was read.
bool loadWav(const std::string& path, WavClip& clip);
