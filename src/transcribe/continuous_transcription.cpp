/*
 * Captures sound chunk after chunk and transcribes each one while the next is being captured.
 * After the model load and a first capture on the calling thread, each round starts a capture
 * thread, transcribes the current buffer, joins the thread and swaps the buffers. A detached
 * watcher of standard input shares only the atomic stop flag with this loop.
 */
#include "transcribe/continuous_transcription.h"

#include <whisper.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/loopback_capture.h"
#include "cli/event_stream.h"
#include "cli/text_lines.h"
#include "transcribe/model_loading.h"
#include "transcribe/speech_resampling.h"
#include "transcribe/whisper_transcription.h"

constinit std::atomic<bool> listenStopRequested{false};

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The run's end when a thread cannot be had: reported like a capture that failed.
int endWithoutThread(whisper_context* context) {
    emitError("audio capture failed");
    whisper_free(context);
    return 1;
}

}  // namespace

void watchStdinForStop(std::atomic<bool>& stop) {
    std::string line;
    while (readLine(std::cin, line)) {
        // The match is exact: a line such as "stop" is passed over and reading goes on.
        if (line == "STOP")
            break;
    }
    stop.store(true, std::memory_order_seq_cst);
}

void captureNextChunk(SampleBuffer& buffer, CaptureFormat& format, bool& ok,
                      std::uint32_t chunkMs) {
    ok = captureLoopback(buffer, format, chunkMs);
}

int runListen(const std::string& modelPath, std::uint32_t chunkMs) {
    emitStatus("model_loading");
    whisper_context* context = loadWhisperModel(modelPath);
    if (context == nullptr) {
        emitError("failed to load model: " + modelPath);
        return 1;
    }
    emitStatus("model_ready");

    // The reset comes before the watcher starts; done later, it could erase a stop already
    // requested.
    listenStopRequested.store(false);
    try {
        std::thread(watchStdinForStop, std::ref(listenStopRequested)).detach();
    } catch (const std::system_error&) {
        return endWithoutThread(context);
    }

    SampleBuffer currentBuffer;
    SampleBuffer nextBuffer;
    CaptureFormat currentFormat;
    CaptureFormat nextFormat;
    currentFormat.sampleRate = currentFormat.channels = 0;
    nextFormat.sampleRate = nextFormat.channels = 0;
    bool nextCaptured = false;

    // Nothing can be transcribed yet, so this capture runs alone, and a stop during it is noticed
    // only afterwards.
    if (!captureLoopback(currentBuffer, currentFormat, chunkMs)) {
        emitError("audio capture failed");
        whisper_free(context);
        return 1;
    }

    const double duration = static_cast<double>(chunkMs) / 1000.0;
    // Tested once a round: a stop set midway still lets the transcript go out and the running
    // capture finish, and that last chunk is then not transcribed.
    while (!listenStopRequested.load()) {
        nextBuffer.clear();
        std::thread capture;
        try {
            capture = std::thread(captureNextChunk, std::ref(nextBuffer), std::ref(nextFormat),
                                  std::ref(nextCaptured), chunkMs);
        } catch (const std::system_error&) {
            return endWithoutThread(context);
        }

        const SpeechBuffer speech =
            toMono16k(currentBuffer, currentFormat.sampleRate, currentFormat.channels);
        const std::int64_t t0 = steadyNanoseconds();
        const std::string text = transcribeSpeech(context, speech);
        const std::int64_t t1 = steadyNanoseconds();
        if (!text.empty())
            emitTranscript(text, duration, static_cast<double>(t1 - t0) / 1000000000.0);

        // Until this join the capture thread owns the next buffer, its format and its result, so
        // none of them may be read earlier.
        capture.join();
        if (!nextCaptured) {
            // A failure after the first chunk takes the common way out below, with the exiting
            // status and code 0.
            emitError("audio capture failed");
            break;
        }
        // The buffers trade storage; no sample is copied.
        std::swap(currentBuffer, nextBuffer);
        currentFormat = nextFormat;
    }

    emitStatus("exiting");
    whisper_free(context);
    return 0;
}
