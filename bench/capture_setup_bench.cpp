// The time of one loopback capture's set-up and tear-down: captureLoopback with no duration,
// against the sound server of the environment (PULSE_SERVER). This is the audio that "listen"
// loses between two chunks.
#include <benchmark/benchmark.h>

#include "audio/loopback_capture.h"

namespace {

void captureSetUpAndTearDown(benchmark::State& state) {
    SampleBuffer buffer;
    CaptureFormat format;
    for (auto _ : state) {
        if (!captureLoopback(buffer, format, 0)) {
            state.SkipWithError("captureLoopback failed: is a sound server running?");
            break;
        }
    }
}
BENCHMARK(captureSetUpAndTearDown)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
