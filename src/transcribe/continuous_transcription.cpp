#include "transcribe/continuous_transcription.h"

#include <whisper.h>

#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/loopback_capture.h"
#include "cli/event_stream.h"
#include "cli/text_lines.h"
#include "transcribe/model_loading.h"
#include "transcribe/speech_resampling.h"
#include "transcribe/timed_transcription.h"

constinit std::atomic<bool> listenStopRequested{false};

namespace {

// A thread cannot be had when the system is out of threads or out of memory.
template <typename... Arguments>
bool startThread(std::thread& thread, Arguments&&... arguments) {
    try {
        thread = std::thread(std::forward<Arguments>(arguments)...);
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The run's end when a thread cannot be had: reported like a capture that failed.
int endWithoutThread(whisper_context* context) {
    emitError("audio capture failed");
    whisper_free(context);
    return 1;
}

// Converts and transcribes the current chunk and reports its text, if any. False when memory
// ran out on the way; the capture thread still runs then, and must be joined.
bool transcribeChunk(whisper_context* context, const SampleBuffer& samples,
                     const CaptureFormat& format, double duration) {
    try {
        const SpeechBuffer speech = toMono16k(samples, format.sampleRate, format.channels);
        const TimedText result = transcribeTimed(context, speech);
        if (!result.text.empty())
            emitTranscript(result.text, duration, result.elapsedSeconds);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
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

    listenStopRequested.store(false);
    std::thread watcher;
    if (!startThread(watcher, watchStdinForStop, std::ref(listenStopRequested)))
        return endWithoutThread(context);
    watcher.detach();

    SampleBuffer currentBuffer;
    SampleBuffer nextBuffer;
    CaptureFormat currentFormat;
    CaptureFormat nextFormat;
    currentFormat.sampleRate = currentFormat.channels = 0;
    nextFormat.sampleRate = nextFormat.channels = 0;
    bool nextCaptured = false;

    if (!captureLoopback(currentBuffer, currentFormat, chunkMs)) {
        emitError("audio capture failed");
        whisper_free(context);
        return 1;
    }

    const double duration = static_cast<double>(chunkMs) / 1000.0;
    while (!listenStopRequested.load()) {
        nextBuffer.clear();
        std::thread capture;
        if (!startThread(capture, captureNextChunk, std::ref(nextBuffer), std::ref(nextFormat),
                         std::ref(nextCaptured), chunkMs))
            return endWithoutThread(context);

        const bool transcribed = transcribeChunk(context, currentBuffer, currentFormat, duration);
        capture.join();
        // A pass that ran out of memory ends the run like a capture that failed.
        if (!transcribed || !nextCaptured) {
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
