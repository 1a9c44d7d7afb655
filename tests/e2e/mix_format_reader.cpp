// Prints the mix format that the program's audio client of the default playback device reports,
// as one line of NAME=VALUE fields (the extensible ones only for an extensible format).
#include <cstdio>

#include "audio/com_release.h"
#include "audio/default_endpoint.h"
#include "audio/platform/coreaudio.h"

// Exits with 1 if COM, the endpoint or the format cannot be had, and then prints nothing.
int main() {
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    // Null from the start, because the cleanup below also runs when activation or GetMixFormat
    // fails.
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    WAVEFORMATEX* format = nullptr;
    HRESULT hr = activateDefaultEndpoint(eRender, IID_IAudioClient, enumerator, device, client);
    if (SUCCEEDED(hr))
        hr = client->GetMixFormat(&format);
    if (SUCCEEDED(hr)) {
        std::printf(
            "wFormatTag=0x%x nChannels=%u nSamplesPerSec=%u nAvgBytesPerSec=%u "
            "nBlockAlign=%u wBitsPerSample=%u cbSize=%u",
            format->wFormatTag, format->nChannels, format->nSamplesPerSec, format->nAvgBytesPerSec,
            format->nBlockAlign, format->wBitsPerSample, format->cbSize);
        // cbSize counts the bytes after WAVEFORMATEX. The extensible fields take 40 - 18 = 22 of
        // them, and with fewer the cast below would read past the format.
        if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
            format->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
            const GUID sub = extensible->SubFormat;
            // The leading blank continues the same line. SubFormat is printed in the usual GUID
            // form, so PCM reads 00000001-0000-0010-8000-00aa00389b71.
            std::printf(
                " wValidBitsPerSample=%u dwChannelMask=0x%x SubFormat=%08x-%04x-%04x-"
                "%02x%02x-%02x%02x%02x%02x%02x%02x",
                extensible->Samples.wValidBitsPerSample, extensible->dwChannelMask, sub.Data1,
                sub.Data2, sub.Data3, sub.Data4[0], sub.Data4[1], sub.Data4[2], sub.Data4[3],
                sub.Data4[4], sub.Data4[5], sub.Data4[6], sub.Data4[7]);
        }
        std::printf("\n");
    }
    freeMixFormat(format);
    // Released in reverse order of creation, and before CoUninitialize, after which no COM object
    // may be used.
    releaseAndClear(client);
    releaseAndClear(device);
    releaseAndClear(enumerator);
    CoUninitialize();
    return FAILED(hr) ? 1 : 0;
}
