#pragma once

#include <cstdint>
#include <vector>

#include "audio/sample_buffer.h"

// Mono float samples at 16000 Hz: the only audio whisper.cpp is given.
using SpeechBuffer = std::vector<float>;

SpeechBuffer toMono16k(const SampleBuffer& samples, std::int32_t sampleRate, std::int32_t channels);
