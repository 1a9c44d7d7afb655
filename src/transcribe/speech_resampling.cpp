#include "transcribe/speech_resampling.h"

#include <memory>

namespace {

constexpr double kSpeechRate = 16000.0;

}  // namespace

SpeechBuffer toMono16k(const SampleBuffer& samples, std::int32_t sampleRate,
                       std::int32_t channels) {
    if (samples.empty())
        return {};
    // The capture always reports a positive rate and channel count; anything else has no
    // meaning as audio, so it gives no speech rather than a division by zero.
    if (channels <= 0 || sampleRate <= 0)
        return {};

    const auto channelCount = static_cast<std::uint64_t>(channels);
    const std::uint64_t frames = samples.size() / channelCount;

    // Single-precision sum in channel order, then a single-precision division: the exact bits
    // of every sample depend on it. Every element is written, so neither array is zero-filled
    // first.
    const auto mono = std::make_unique_for_overwrite<float[]>(frames);
    const auto divisor = static_cast<float>(channels);
    const float* input = samples.data();
    if (channelCount == 2) {  // the common case, without the inner loop
        for (std::uint64_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            sum += input[2 * i];
            sum += input[2 * i + 1];
            mono[i] = sum / divisor;
        }
    } else {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float* frame = input + i * channelCount;
            float sum = 0.0f;
            for (std::uint64_t c = 0; c < channelCount; ++c)
                sum += frame[c];
            mono[i] = sum / divisor;
        }
    }

    // Nearest-lower pick with the same double ratio and truncation for length and index.
    const double ratio = static_cast<double>(sampleRate) / kSpeechRate;
    const auto length = static_cast<std::uint64_t>(static_cast<double>(frames) / ratio);
    SpeechBuffer speech;
    speech.reserve(length);
    for (std::uint64_t j = 0; j < length; ++j) {
        const auto source = static_cast<std::uint64_t>(static_cast<double>(j) * ratio);
        speech.push_back(source < frames ? mono[source] : 0.0f);
    }
    return speech;
}
