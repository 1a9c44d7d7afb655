/*
 * Brackets one transcription with two clock readings and returns its text together with the
 * seconds between them.
 */
#include "transcribe/timed_transcription.h"

#include <chrono>
#include <cstdint>

#include "transcribe/whisper_transcription.h"

namespace {

// The steady clock never runs backwards, so a change of the system time cannot distort a
// difference.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TimedText transcribeTimed(whisper_context* context, const SpeechBuffer& speech) {
    const std::int64_t t0 = steadyNanoseconds();
    TimedText result;
    result.text = transcribeSpeech(context, speech);
    const std::int64_t t1 = steadyNanoseconds();
    // A difference of 2500000000 ns gives 2.5.
    result.elapsedSeconds = static_cast<double>(t1 - t0) / 1e9;
    return result;
}
