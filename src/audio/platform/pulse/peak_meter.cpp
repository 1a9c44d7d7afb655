// The peak meter of a sink: a short peak-detecting stream on its monitor, read for a few
// fragments. A sink that plays nothing, or is suspended, reads 0.
#include "audio/platform/pulse/peak_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/pulse_stream.h"

namespace {

constexpr std::uint32_t kPeakRate = 25;  // one peak every 40 ms
constexpr int kPeaksWanted = 3;
constexpr std::chrono::milliseconds kReadingTime{250};

class PulsePeakMeter final : public ComObject<IAudioMeterInformation> {
  public:
    PulsePeakMeter(std::shared_ptr<PulseConnection> connection, Endpoint sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    HRESULT GetPeakValue(float* pfPeak) override {
        if (pfPeak == nullptr)
            return E_POINTER;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeakRate, 1};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = sizeof(float);
        // Looking must not wake a suspended sink, nor follow the stream to another device.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
            PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        std::shared_ptr<PulseStream> stream =
            PulseStream::record(connection_, sink_.monitorName.c_str(), spec, nullptr, attr, flags);
        if (stream == nullptr)
            return AUDCLNT_E_DEVICE_INVALIDATED;

        float peak = 0.0f;
        {
            LoopLock lock(*connection_);
            pa_stream* s = stream->stream();
            pa_stream_set_read_callback(s, wakeOnStreamRequest, connection_->loop());
            const auto deadline = std::chrono::steady_clock::now() + kReadingTime;
            int peaks = 0;
            while (peaks < kPeaksWanted) {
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
                peaks += readPeaks(s, peak);
            }
            pa_stream_set_read_callback(s, nullptr, nullptr);
        }
        *pfPeak = peak;
        return S_OK;
    }

  private:
    // Takes every fragment readable now into peak; returns how many peaks were read.
    static int readPeaks(pa_stream* stream, float& peak) {
        int count = 0;
        for (;;) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0)
                return count;
            if (data != nullptr) {
                const auto* bytes = static_cast<const unsigned char*>(data);
                for (std::size_t at = 0; at + sizeof(float) <= length; at += sizeof(float)) {
                    float value = 0.0f;
                    std::memcpy(&value, bytes + at, sizeof(float));
                    peak = std::max(peak, std::abs(value));
                    ++count;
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
