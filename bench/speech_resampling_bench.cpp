// toMono16k on 30 s of 48 kHz stereo against a plain copy of the same bytes, and their ratio
// (goal: the conversion within 3x of the copy).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "transcribe/speech_resampling.h"

namespace {

constexpr std::int32_t kRate = 48000;
constexpr std::int32_t kChannels = 2;
constexpr std::size_t kSeconds = 30;

const SampleBuffer& thirtySecondsOfStereo() {
    static const SampleBuffer samples = [] {
        SampleBuffer s(kSeconds * kRate * kChannels);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.001f);
        }
        return s;
    }();
    return samples;
}

void conversion(benchmark::State& state) {
    const SampleBuffer& samples = thirtySecondsOfStereo();
    for (auto _ : state) {
        SpeechBuffer speech = toMono16k(samples, kRate, kChannels);
        benchmark::DoNotOptimize(speech.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(samples.size() * sizeof(float)));
}

void plainCopy(benchmark::State& state) {
    const SampleBuffer& samples = thirtySecondsOfStereo();
    for (auto _ : state) {
        std::vector<float> copy(samples.begin(), samples.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(samples.size() * sizeof(float)));
}

BENCHMARK(conversion)->Name("toMono16k_30s_48k_stereo")->Unit(benchmark::kMillisecond);
BENCHMARK(plainCopy)->Name("copy_30s_48k_stereo")->Unit(benchmark::kMillisecond);

// The console output, with the real time of every run kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto conversionTime = reporter.times.find("toMono16k_30s_48k_stereo");
    const auto copyTime = reporter.times.find("copy_30s_48k_stereo");
    if (conversionTime != reporter.times.end() && copyTime != reporter.times.end() &&
        copyTime->second > 0) {
        std::printf("toMono16k / copy: %.2f (goal: within 3)\n",
                    conversionTime->second / copyTime->second);
    }
    benchmark::Shutdown();
    return 0;
}
