// The audio client of a sink. Loopback: a record stream on the sink's monitor. Otherwise: a
// playback stream into the sink. Both are created corked by Initialize and run by Start, in
// 32-bit float at the rate and channel count of the format given, their channels in the order
// that the mix format declares.
#include "audio/platform/pulse/audio_client.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "audio/float_mix_format.h"
#include "audio/platform/pulse/capture_client.h"
#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/pulse_stream.h"
#include "audio/platform/pulse/render_client.h"
#include "audio/platform/pulse/render_queue.h"
#include "audio/platform/pulse/windows_channel_order.h"

namespace {

constexpr HRESULT kExclusiveModeNotAllowed = static_cast<HRESULT>(0x8889000Eu);
constexpr REFERENCE_TIME kHundredNanosecondsPerSecond = 10'000'000;
// Loopback fragments: small enough for the 1 ms and 10 ms polls of the capture loops.
constexpr pa_usec_t kLoopbackFragment = 10 * PA_USEC_PER_MSEC;
// Used when a playback buffer of no duration is asked for.
constexpr REFERENCE_TIME kMinimumPlaybackBuffer = 100'000;  // 10 ms

// The server's own bounds on a stream's rate and channel count.
bool withinServerLimits(const WAVEFORMATEX& format) {
    return format.nChannels <= PA_CHANNELS_MAX && format.nSamplesPerSec >= 1 &&
           format.nSamplesPerSec <= PA_RATE_MAX;
}

class PulseAudioClient final : public ComObject<IAudioClient> {
  public:
    PulseAudioClient(std::shared_ptr<PulseConnection> connection, Endpoint sink)
        : connection_(std::move(connection)),
          sink_(std::move(sink)),
          order_(windowsChannelOrder(sink_.map)) {}

    HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                       REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME,
                       const WAVEFORMATEX* pFormat, LPCGUID) override {
        if (stream_ != nullptr)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (pFormat == nullptr)
            return E_POINTER;
        if (ShareMode != AUDCLNT_SHAREMODE_SHARED)
            return kExclusiveModeNotAllowed;
        if (StreamFlags != 0 && StreamFlags != AUDCLNT_STREAMFLAGS_LOOPBACK)
            return E_INVALIDARG;
        if (!isFloat32MixFormat(*pFormat) || !withinServerLimits(*pFormat))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;

        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, pFormat->nSamplesPerSec,
                            static_cast<std::uint8_t>(pFormat->nChannels)};
        // The server moves the channels between this order and the sink's by their positions.
        // A format of another channel count gets the Windows order of that count.
        pa_channel_map map = order_.map;
        if (map.channels != spec.channels)
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        frameBytes_ = pFormat->nBlockAlign;

        if (StreamFlags == AUDCLNT_STREAMFLAGS_LOOPBACK)
            return openLoopback(spec, map);
        return openPlayback(spec, map, hnsBufferDuration);
    }

    // Only a playback stream is sized and filled through these; a loopback stream's packets
    // are read through its capture client.
    HRESULT GetBufferSize(UINT32* pNumBufferFrames) override {
        if (pNumBufferFrames == nullptr)
            return E_POINTER;
        if (stream_ == nullptr)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (render_ == nullptr)
            return E_NOTIMPL;
        *pNumBufferFrames = render_->bufferFrames();
        return S_OK;
    }

    HRESULT GetCurrentPadding(UINT32* pNumPaddingFrames) override {
        if (pNumPaddingFrames == nullptr)
            return E_POINTER;
        if (stream_ == nullptr)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (render_ == nullptr)
            return E_NOTIMPL;
        return render_->padding(pNumPaddingFrames);
    }

    HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override {
        if (ppDeviceFormat == nullptr)
            return E_POINTER;
        *ppDeviceFormat = nullptr;
        // Task memory: the caller frees it with CoTaskMemFree.
        auto* format =
            static_cast<WAVEFORMATEXTENSIBLE*>(std::malloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (format == nullptr)
            return E_OUTOFMEMORY;
        const WORD channels = sink_.spec.channels;
        format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format->Format.nChannels = channels;
        format->Format.nSamplesPerSec = sink_.spec.rate;
        format->Format.nBlockAlign = static_cast<WORD>(4 * channels);
        format->Format.nAvgBytesPerSec = sink_.spec.rate * format->Format.nBlockAlign;
        format->Format.wBitsPerSample = 32;
        format->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        format->Samples.wValidBitsPerSample = 32;
        format->dwChannelMask = order_.channelMask;
        format->SubFormat = kIeeeFloatSubFormat;
        *ppDeviceFormat = &format->Format;
        return S_OK;
    }

    HRESULT Start() override {
        if (stream_ == nullptr)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (started_)
            return AUDCLNT_E_NOT_STOPPED;
        LoopLock lock(*connection_);
        if (!stream_->cork(false))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        started_ = true;
        return S_OK;
    }

    HRESULT Stop() override {
        if (stream_ == nullptr)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (!started_)
            return S_FALSE;
        started_ = false;
        LoopLock lock(*connection_);
        return stream_->cork(true) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
    }

    HRESULT GetService(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (stream_ == nullptr)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (render_ == nullptr && riid == IID_IAudioCaptureClient)
            *ppv = static_cast<IAudioCaptureClient*>(makeCaptureClient(stream_, frameBytes_));
        else if (render_ != nullptr && riid == IID_IAudioRenderClient)
            *ppv = static_cast<IAudioRenderClient*>(makeRenderClient(render_));
        else
            return E_NOINTERFACE;
        return S_OK;
    }

  private:
    HRESULT openLoopback(const pa_sample_spec& spec, const pa_channel_map& map) {
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kLoopbackFragment, &spec));
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        stream_ =
            PulseStream::record(connection_, sink_.monitorName.c_str(), spec, &map, attr, flags);
        return stream_ != nullptr ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
    }

    HRESULT openPlayback(const pa_sample_spec& spec, const pa_channel_map& map,
                         REFERENCE_TIME duration) {
        if (duration < kMinimumPlaybackBuffer)
            duration = kMinimumPlaybackBuffer;
        if (duration > 20 * kHundredNanosecondsPerSecond)
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        const auto frames = static_cast<UINT32>(
            (static_cast<std::int64_t>(spec.rate) * duration + kHundredNanosecondsPerSecond - 1) /
            kHundredNanosecondsPerSecond);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = frames * frameBytes_;
        // One frame starts playback: a clip shorter than the server's default pre-buffer
        // must still play, and an underrun must wait for more data, not skip it.
        attr.prebuf = frameBytes_;
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED);
        std::shared_ptr<PulseStream> stream =
            PulseStream::playback(connection_, sink_.name.c_str(), spec, &map, attr, flags);
        if (stream == nullptr)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        // The server caps a stream's queue (at 4 MiB): what it does not grant, it would drop.
        UINT32 granted = 0;
        {
            LoopLock lock(*connection_);
            const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream->stream());
            if (actual == nullptr)
                return AUDCLNT_E_DEVICE_INVALIDATED;
            granted = std::min(frames, actual->tlength / frameBytes_);
        }
        render_ = std::make_shared<RenderQueue>(stream, frameBytes_, granted);
        stream_ = std::move(stream);
        return S_OK;
    }

    std::shared_ptr<PulseConnection> connection_;
    Endpoint sink_;
    WindowsChannelOrder order_;
    std::shared_ptr<PulseStream> stream_;
    std::shared_ptr<RenderQueue> render_;  // playback streams only
    UINT32 frameBytes_ = 0;
    bool started_ = false;
};

}  // namespace

IAudioClient* makeAudioClient(std::shared_ptr<PulseConnection> connection, Endpoint endpoint) {
    return new PulseAudioClient(std::move(connection), std::move(endpoint));
}
