/*
 * Loads the model, records for the given time, converts the samples to 16 kHz mono and emits the
 * transcript. The model comes first, so a bad one fails before any capture. The context is a raw
 * pointer, and each return after the load frees it.
 */
#include "transcribe/one_shot_transcription.h"

#include <whisper.h>

#include <new>

#include "audio/loopback_capture.h"
#include "audio/sample_buffer.h"
#include "cli/event_stream.h"
#include "transcribe/model_loading.h"
#include "transcribe/speech_resampling.h"
#include "transcribe/timed_transcription.h"

int runTranscribe(const std::string& modelPath, std::uint32_t durationMs) {
    whisper_context* context = loadWhisperModel(modelPath);
    if (context == nullptr) {
        emitError("failed to load model: " + modelPath);
        return 1;
    }

    SampleBuffer samples;
    CaptureFormat format;
    // If these stay zero, toMono16k returns no speech.
    format.sampleRate = 0;
    format.channels = 0;
    SpeechBuffer speech;
    try {
        if (!captureLoopback(samples, format, durationMs)) {
            emitError("audio capture failed");
            whisper_free(context);
            return 1;
        }
        if (!samples.empty())
            speech = toMono16k(samples, format.sampleRate, format.channels);
    } catch (const std::bad_alloc&) {
        // No memory left to convert what was captured: the capture was in vain, and fails.
        emitError("audio capture failed");
        whisper_free(context);
        return 1;
    }

    const TimedText result = transcribeTimed(context, speech);
    // The duration reported is the one requested, not the length captured: 1500 ms gives 1.5.
    emitTranscript(result.text, static_cast<double>(durationMs) / 1000.0, result.elapsedSeconds);
    whisper_free(context);
    return 0;
}
