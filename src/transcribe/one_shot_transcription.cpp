/*
 * Runs one capture and one transcription in sequence on the calling thread and reports a single
 * transcript event. The context is a raw pointer, so each return after a successful load has to
 * free it; failures become an error event and exit code 1.
 */
#include "transcribe/one_shot_transcription.h"

#include <whisper.h>

#include <chrono>
#include <new>

#include "audio/loopback_capture.h"
#include "audio/sample_buffer.h"
#include "cli/event_stream.h"
#include "transcribe/model_loading.h"
#include "transcribe/speech_resampling.h"
#include "transcribe/whisper_transcription.h"

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int runTranscribe(const std::string& modelPath, std::uint32_t durationMs) {
    whisper_context* context = loadWhisperModel(modelPath);
    if (context == nullptr) {
        emitError("failed to load model: " + modelPath);
        return 1;
    }

    SampleBuffer samples;
    CaptureFormat format;
    format.sampleRate = 0;
    format.channels = 0;
    SpeechBuffer speech;
    try {
        if (!captureLoopback(samples, format, durationMs)) {
            emitError("audio capture failed");
            whisper_free(context);
            return 1;
        }
        // An empty capture leaves speech empty, and the run still goes on to a transcript event.
        if (!samples.empty())
            speech = toMono16k(samples, format.sampleRate, format.channels);
    } catch (const std::bad_alloc&) {
        // A capture too long to hold in memory fails like any other capture.
        emitError("audio capture failed");
        whisper_free(context);
        return 1;
    }

    // Only the transcription is timed; model load, capture and resampling are left out of the
    // elapsed value.
    const std::int64_t t0 = steadyNanoseconds();
    const std::string text = transcribeSpeech(context, speech);
    const std::int64_t t1 = steadyNanoseconds();

    // This is the requested length, not a measured one: 2500 ms gives 2.5.
    const double duration = static_cast<double>(durationMs) / 1000.0;
    const double elapsed = static_cast<double>(t1 - t0) / 1e9;
    emitTranscript(text, duration, elapsed);
    whisper_free(context);
    return 0;
}
