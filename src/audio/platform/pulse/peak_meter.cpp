// The peak meter of a sink. A sink that is not running (idle or suspended) plays nothing: it
// reads 0 without a stream, so that looking never wakes it. A running sink is read through a
// short peak-detecting stream on its monitor: the peak of the first 10 ms of sound it delivers.
// The monitor hands a new stream only what the sink renders after it joins, which a sink
// rendering far ahead does only that far ahead: the first sound is waited for as long as the
// sink's latency, at the most.
#include "audio/platform/pulse/peak_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/pulse_stream.h"

namespace {

constexpr std::uint32_t kPeakRate = 1000;  // one peak per millisecond of sound
// The reading: about one device period, what Windows' meter covers.
constexpr int kWindowPeaks = 10;
// A new capture on PipeWire starts with one graph quantum of exact zeros, which were never
// played; they are passed over for up to its default largest quantum (2048 frames at 48 kHz).
constexpr int kLeadingZerosPassed = 50;
constexpr std::chrono::milliseconds kReadingTime{250};
// The longest wait for the first sound: a sink's latency is 2 s at the most by default.
constexpr std::chrono::milliseconds kLongestWaitForSound{2500};

struct SinkState {
    pa_threaded_mainloop* loop;
    bool running = false;
    pa_usec_t latency = 0;  // how far ahead of what is heard the sink has rendered
};

void onSinkState(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* state = static_cast<SinkState*>(userdata);
    if (eol == 0 && info != nullptr) {
        state->running = PA_SINK_IS_RUNNING(info->state);
        state->latency = std::max(info->latency, info->configured_latency);
    }
    pa_threaded_mainloop_signal(state->loop, 0);
}

// How long the sound may take to reach a new stream on the monitor: the sink's latency and one
// render after it, never less than the reading itself takes.
std::chrono::milliseconds waitForSound(const SinkState& state) {
    const auto latency = std::chrono::milliseconds(state.latency / PA_USEC_PER_MSEC);
    return std::clamp(latency + kReadingTime, kReadingTime, kLongestWaitForSound);
}

// The peaks read so far: leading exact zeros, then the window.
struct Reading {
    int leadingZeros = 0;
    int windowPeaks = 0;
    float peak = 0.0f;

    bool complete() const {
        return windowPeaks >= kWindowPeaks || leadingZeros >= kLeadingZerosPassed;
    }
    bool begun() const { return windowPeaks > 0 || leadingZeros > 0; }
    void add(float value) {
        if (windowPeaks == 0 && value == 0.0f) {
            ++leadingZeros;
            return;
        }
        peak = std::max(peak, std::abs(value));
        ++windowPeaks;
    }
};

class PulsePeakMeter final : public ComObject<IAudioMeterInformation> {
  public:
    PulsePeakMeter(std::shared_ptr<PulseConnection> connection, Endpoint sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    HRESULT GetPeakValue(float* pfPeak) override {
        if (pfPeak == nullptr)
            return E_POINTER;
        SinkState state{connection_->loop()};
        {
            LoopLock lock(*connection_);
            if (!connection_->alive() ||
                !connection_->finish(pa_context_get_sink_info_by_index(
                    connection_->context(), sink_.index, onSinkState, &state)))
                return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (!state.running) {
            *pfPeak = 0.0f;
            return S_OK;
        }

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeakRate, 1};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = kWindowPeaks * sizeof(float);
        // Looking must not keep the sink awake, nor follow the stream to another device.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
            PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        std::shared_ptr<PulseStream> stream =
            PulseStream::record(connection_, sink_.monitorName.c_str(), spec, nullptr, attr, flags);
        if (stream == nullptr)
            return AUDCLNT_E_DEVICE_INVALIDATED;

        Reading reading;
        {
            LoopLock lock(*connection_);
            pa_stream* s = stream->stream();
            pa_stream_set_read_callback(s, wakeOnStreamRequest, connection_->loop());
            auto deadline = std::chrono::steady_clock::now() + waitForSound(state);
            while (!reading.complete()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                PulseStream* holder = stream.get();
                connection_->waitUntil(
                    [holder] {
                        return !holder->ready() || pa_stream_readable_size(holder->stream()) > 0;
                    },
                    left);
                if (!stream->ready())
                    break;
                const bool hadBegun = reading.begun();
                readPeaks(s, reading);
                // Once the sound comes, the reading takes what follows it, no more.
                if (!hadBegun && reading.begun())
                    deadline = std::min(deadline, std::chrono::steady_clock::now() + kReadingTime);
            }
            pa_stream_set_read_callback(s, nullptr, nullptr);
        }
        *pfPeak = reading.peak;
        return S_OK;
    }

  private:
    // Adds the fragments readable now to the reading, up to its end.
    static void readPeaks(pa_stream* stream, Reading& reading) {
        while (!reading.complete()) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0)
                return;
            if (data != nullptr) {
                const auto* bytes = static_cast<const unsigned char*>(data);
                for (std::size_t at = 0; at + sizeof(float) <= length && !reading.complete();
                     at += sizeof(float)) {
                    float value = 0.0f;
                    std::memcpy(&value, bytes + at, sizeof(float));
                    reading.add(value);
                }
            }
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<PulseConnection> connection_;
    Endpoint sink_;
};

}  // namespace

IAudioMeterInformation* makePeakMeter(std::shared_ptr<PulseConnection> connection, Endpoint sink) {
    return new PulsePeakMeter(std::move(connection), std::move(sink));
}
