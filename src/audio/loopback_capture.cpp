#include "audio/loopback_capture.h"

#include <cstddef>
#include <cstring>

#include "audio/float_mix_format.h"
#include "audio/packet_drain.h"
#include "audio/platform/coreaudio.h"

namespace {

// Appends every packet waiting now; silent and data-less packets become zeros so the buffer
// keeps time.
void drainPackets(IAudioCaptureClient* captureClient, SampleBuffer& buffer, std::size_t channels) {
    int failuresInARow = 0;
    UINT32 packetSize = 0;
    captureClient->GetNextPacketSize(&packetSize);
    while (packetSize != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (FAILED(captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) {
            if (++failuresInARow >= kDrainFailureLimit)
                break;
        } else {
            failuresInARow = 0;
            const std::size_t samples = std::size_t{frames} * channels;
            const std::size_t end = buffer.size();
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
                buffer.insert(buffer.end(), samples, 0.0f);
            } else {
                buffer.resize(end + samples);
                std::memcpy(buffer.data() + end, data, samples * sizeof(float));
            }
            captureClient->ReleaseBuffer(frames);
        }
        packetSize = 0;
        captureClient->GetNextPacketSize(&packetSize);
    }
}

}  // namespace

bool captureLoopback(SampleBuffer& buffer, CaptureFormat& format, std::uint32_t durationMs) {
    if (FAILED(CoInitialize(nullptr)))
        return false;

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* audioClient = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    IAudioCaptureClient* captureClient = nullptr;
    bool result = false;

    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr))
        hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (SUCCEEDED(hr))
        hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&audioClient));
    if (SUCCEEDED(hr)) {
        hr = audioClient->GetMixFormat(&mixFormat);
        if (SUCCEEDED(hr)) {
            format.sampleRate = static_cast<std::int32_t>(mixFormat->nSamplesPerSec);
            format.channels = static_cast<std::int32_t>(mixFormat->nChannels);
        }
    }
    // Packets are read as floats; any other sample type would be misread, or read past its end.
    if (SUCCEEDED(hr) && !carriesFloat32Samples(*mixFormat))
        hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (SUCCEEDED(hr))
        hr = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                     mixFormat, nullptr);
    if (SUCCEEDED(hr))
        hr = audioClient->GetService(IID_IAudioCaptureClient,
                                     reinterpret_cast<void**>(&captureClient));
    if (SUCCEEDED(hr))
        hr = audioClient->Start();

    if (SUCCEEDED(hr)) {
        const std::size_t channels = mixFormat->nChannels;
        const DWORD startTick = GetTickCount();
        // The difference is unsigned, so it stays right across the wrap of the tick count.
        while (static_cast<DWORD>(GetTickCount() - startTick) < durationMs) {
            Sleep(10);
            drainPackets(captureClient, buffer, channels);
        }
        audioClient->Stop();
        result = true;
    }

    if (mixFormat != nullptr) {
        CoTaskMemFree(mixFormat);
        mixFormat = nullptr;
    }
    if (captureClient != nullptr) {
        captureClient->Release();
        captureClient = nullptr;
    }
    if (audioClient != nullptr) {
        audioClient->Release();
        audioClient = nullptr;
    }
    if (device != nullptr) {
        device->Release();
        device = nullptr;
    }
    if (enumerator != nullptr) {
        enumerator->Release();
        enumerator = nullptr;
    }
    CoUninitialize();
    return result;
}
