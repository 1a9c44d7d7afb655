#include "audio/raw_recording.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iostream>

#include "audio/packet_drain.h"
#include "audio/platform/coreaudio.h"
#include "cli/text_lines.h"

namespace {

// A packet without data still stands for its frames: zeros keep the file in time.
bool writeZeros(std::FILE* file, std::size_t bytes) {
    static const BYTE zeros[4096] = {};
    bool written = true;
    while (bytes > 0) {
        const std::size_t chunk = std::min(bytes, sizeof zeros);
        written = std::fwrite(zeros, 1, chunk, file) == chunk && written;
        bytes -= chunk;
    }
    return written;
}

// Writes every packet waiting now, byte for byte as delivered. False once a write fell short.
bool drainPackets(IAudioCaptureClient* captureClient, std::FILE* file, std::size_t blockAlign) {
    bool written = true;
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
            const std::size_t bytes = blockAlign * frames;
            if (data == nullptr)
                written = writeZeros(file, bytes) && written;
            else
                written = std::fwrite(data, 1, bytes, file) == bytes && written;
            captureClient->ReleaseBuffer(frames);
        }
        packetSize = 0;
        captureClient->GetNextPacketSize(&packetSize);
    }
    return written;
}

}  // namespace

int runRecordSpeaker(const std::string& outputFile, std::uint32_t durationMs) {
    if (FAILED(CoInitialize(nullptr)))
        return 1;

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* audioClient = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    IAudioCaptureClient* captureClient = nullptr;

    HRESULT status =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(status))
        status = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (SUCCEEDED(status))
        status = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(&audioClient));
    if (SUCCEEDED(status))
        status = audioClient->GetMixFormat(&mixFormat);
    if (SUCCEEDED(status))
        status = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0,
                                         0, mixFormat, nullptr);
    if (SUCCEEDED(status))
        status = audioClient->GetService(IID_IAudioCaptureClient,
                                         reinterpret_cast<void**>(&captureClient));
    if (SUCCEEDED(status))
        status = audioClient->Start();

    if (SUCCEEDED(status)) {
        // Opened only now, so a failed set-up leaves an existing file as it was.
        std::FILE* file = std::fopen(outputFile.c_str(), "wb");
        if (file == nullptr) {
            status = E_FAIL;
        } else {
            const std::size_t blockAlign = mixFormat->nBlockAlign;
            bool written = true;
            const DWORD startTick = GetTickCount();
            while (static_cast<DWORD>(GetTickCount() - startTick) < durationMs) {
                written = drainPackets(captureClient, file, blockAlign) && written;
                Sleep(1);
            }
            // Closed before the path is printed: whoever waits for the path finds it complete.
            written = std::fclose(file) == 0 && written;
            audioClient->Stop();
            // A file that lost bytes (a full disk, say) is not reported as a recording.
            if (written)
                std::cout << outputFile << lineEnd;
            else
                status = E_FAIL;
        }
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
    return FAILED(status) ? 1 : 0;
}
