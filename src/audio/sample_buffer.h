// What a loopback capture hands on: interleaved float samples and the mix format they came in.
#pragma once

#include <cstdint>
#include <vector>

using SampleBuffer = std::vector<float>;

struct CaptureFormat {
    std::int32_t sampleRate = 0;
    std::int32_t channels = 0;
};
