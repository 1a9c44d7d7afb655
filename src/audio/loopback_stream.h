// The set-up and cleanup shared by the loopback capture and the raw recording.
#pragma once

#include "audio/default_endpoint.h"
#include "audio/platform/coreaudio.h"

// The objects of one loopback stream, in the order they are obtained; null until then.
struct LoopbackStream {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* audioClient = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    IAudioCaptureClient* captureClient = nullptr;
};

// Opens and starts the loopback stream of the default playback device: enumerator, device,
// audio client, mix format, Initialize, capture client, Start. acceptMixFormat runs as soon as
// the mix format is there; a failure it returns ends the set-up like a failed call. Returns
// the first failure, or the result of Start.
template <typename AcceptMixFormat>
HRESULT openLoopbackStream(LoopbackStream& s, AcceptMixFormat&& acceptMixFormat) {
    HRESULT hr =
        activateDefaultEndpoint(eRender, IID_IAudioClient, s.enumerator, s.device, s.audioClient);
    if (SUCCEEDED(hr))
        hr = s.audioClient->GetMixFormat(&s.mixFormat);
    if (SUCCEEDED(hr))
        hr = acceptMixFormat(*s.mixFormat);
    if (SUCCEEDED(hr))
        hr = s.audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                       s.mixFormat, nullptr);
    if (SUCCEEDED(hr))
        hr = s.audioClient->GetService(IID_IAudioCaptureClient,
                                       reinterpret_cast<void**>(&s.captureClient));
    if (SUCCEEDED(hr))
        hr = s.audioClient->Start();
    return hr;
}

// Frees the mix format, then releases the capture client, the audio client, the device and the
// enumerator, each only where it was obtained.
void closeLoopbackStream(LoopbackStream& s);
