#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WavClip {
    std::vector<std::uint8_t> sampleBytes;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t formatTag = 0;  // kept so that playback can refuse what it cannot play
};

// Reads a RIFF/WAVE file's "fmt " numbers and "data" bytes into clip.
bool loadWav(const std::string& path, WavClip& clip);
