#include "audio/loopback_capture.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include "audio/float_mix_format.h"
#include "audio/loopback_stream.h"
#include "audio/packet_drain.h"
#include "audio/platform/coreaudio.h"

namespace {

// Appends every packet waiting now; silent and data-less packets become zeros so the buffer
// keeps time.
void appendPackets(IAudioCaptureClient* captureClient, SampleBuffer& buffer, std::size_t channels) {
    drainPackets(captureClient, [&](const BYTE* data, UINT32 frames, DWORD flags) {
        const std::size_t samples = std::size_t{frames} * channels;
        if (samples == 0)
            return;
        const std::size_t end = buffer.size();
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
            buffer.insert(buffer.end(), samples, 0.0f);
        } else {
            buffer.resize(end + samples);
            std::memcpy(buffer.data() + end, data, samples * sizeof(float));
        }
    });
}

}  // namespace

bool captureLoopback(SampleBuffer& buffer, CaptureFormat& format, std::uint32_t durationMs) {
    if (FAILED(CoInitialize(nullptr)))
        return false;

    LoopbackStream stream;
    bool result = false;
    const HRESULT hr = openLoopbackStream(stream, [&](const WAVEFORMATEX& mixFormat) {
        format.sampleRate = static_cast<std::int32_t>(mixFormat.nSamplesPerSec);
        format.channels = static_cast<std::int32_t>(mixFormat.nChannels);
        // Packets are read as floats; any other sample type would be misread, or read past
        // its end.
        return isFloat32MixFormat(mixFormat) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    });

    if (SUCCEEDED(hr)) {
        const std::size_t channels = stream.mixFormat->nChannels;
        const std::size_t sizeAtEntry = buffer.size();
        const DWORD startTick = GetTickCount();
        // The difference is unsigned, so it stays right across the wrap of the tick count.
        try {
            while (static_cast<DWORD>(GetTickCount() - startTick) < durationMs) {
                Sleep(10);
                appendPackets(stream.captureClient, buffer, channels);
            }
            result = true;
        } catch (const std::bad_alloc&) {
            // A chunk too large to hold: the capture fails, and still releases what it has.
        } catch (const std::length_error&) {
        }
        // A failed capture appends nothing: what came before the chunk that did not fit goes.
        if (!result)
            buffer.resize(sizeAtEntry);
        stream.audioClient->Stop();
    }

    closeLoopbackStream(stream);
    CoUninitialize();
    return result;
}
