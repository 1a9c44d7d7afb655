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
void writeZeros(std::FILE* file, std::size_t bytes) {
    static const BYTE zeros[4096] = {};
    while (bytes > 0) {
        const std::size_t chunk = std::min(bytes, sizeof zeros);
        std::fwrite(zeros, 1, chunk, file);
        bytes -= chunk;
    }
}

// Writes every packet waiting now, byte for byte as delivered.
void drainPackets(IAudioCaptureClient* captureClient, std::FILE* file, std::size_t blockAlign) {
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
                writeZeros(file, bytes);
            else
                std::fwrite(data, 1, bytes, file);
            captureClient->ReleaseBuffer(frames);
        }
        packetSize = 0;
        captureClient->GetNextPacketSize(&packetSize);
    }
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
            const DWORD startTick = GetTickCount();
            while (static_cast<DWORD>(GetTickCount() - startTick) < durationMs) {
                drainPackets(captureClient, file, blockAlign);
                Sleep(1);
            }
            // Closed before the path is printed: whoever waits for the path finds it complete.
            std::fclose(file);
            audioClient->Stop();
            std::cout << outputFile << lineEnd;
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
