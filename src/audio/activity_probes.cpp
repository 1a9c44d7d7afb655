#include "audio/activity_probes.h"

#include "audio/com_release.h"
#include "audio/default_endpoint.h"
#include "audio/platform/coreaudio.h"

namespace {

// Compared as a float, like the meter's own reading.
constexpr float kSpeakerThreshold = 0.01f;

}  // namespace

bool isSpeakerActive() {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioMeterInformation* meter = nullptr;
    float peak = 0.0f;

    // Not tested: the probe answers whatever COM says, and uninitialises on every path.
    CoInitialize(nullptr);

    const HRESULT hr =
        activateDefaultEndpoint(eRender, IID_IAudioMeterInformation, enumerator, device, meter);
    if (SUCCEEDED(hr))
        meter->GetPeakValue(&peak);  // a failed reading leaves the peak at 0

    releaseAndClear(meter);
    releaseAndClear(device);
    releaseAndClear(enumerator);
    CoUninitialize();
    return peak > kSpeakerThreshold;
}

bool isMicActive() {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioSessionManager2* sessionManager = nullptr;
    IAudioSessionEnumerator* sessions = nullptr;
    IAudioSessionControl* session = nullptr;
    bool active = false;

    CoInitialize(nullptr);

    HRESULT hr = activateDefaultEndpoint(eCapture, IID_IAudioSessionManager2, enumerator, device,
                                         sessionManager);
    if (SUCCEEDED(hr))
        hr = sessionManager->GetSessionEnumerator(&sessions);
    if (SUCCEEDED(hr)) {
        int count = 0;
        sessions->GetCount(&count);  // a failed count leaves 0: nothing found
        for (int index = 0; index < count; ++index) {
            sessions->GetSession(index, &session);  // an index without a session stays null
            if (session == nullptr)
                continue;
            AudioSessionState state = AudioSessionStateInactive;
            const bool stateRead = SUCCEEDED(session->GetState(&state));
            session->Release();
            session = nullptr;
            if (stateRead && state == AudioSessionStateActive) {
                active = true;
                break;
            }
        }
    }

    releaseAndClear(sessions);
    releaseAndClear(sessionManager);
    releaseAndClear(device);
    releaseAndClear(enumerator);
    CoUninitialize();
    return active;
}
