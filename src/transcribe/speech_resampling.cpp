#include "transcribe/speech_resampling.h"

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
    // of every sample depend on it.
    std::vector<float> mono(frames, 0.0f);
    const auto divisor = static_cast<float>(channels);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const float* frame = samples.data() + i * channelCount;
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < channelCount; ++c)
            sum += frame[c];
        mono[i] = sum / divisor;
    }

    // Nearest-lower pick with the same double ratio and truncation for length and index.
    const double ratio = static_cast<double>(sampleRate) / kSpeechRate;
    const auto length = static_cast<std::uint64_t>(static_cast<double>(frames) / ratio);
    SpeechBuffer speech(length, 0.0f);
    for (std::uint64_t j = 0; j < length; ++j) {
        const auto source = static_cast<std::uint64_t>(static_cast<double>(j) * ratio);
        if (source < frames)
            speech[j] = mono[source];
    }
    return speech;
}
