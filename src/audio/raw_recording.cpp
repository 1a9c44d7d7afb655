#include "audio/raw_recording.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iostream>

#include "audio/loopback_stream.h"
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
bool writePackets(IAudioCaptureClient* captureClient, std::FILE* file, std::size_t blockAlign) {
    bool written = true;
    drainPackets(captureClient, [&](const BYTE* data, UINT32 frames, DWORD) {
        const std::size_t bytes = blockAlign * frames;
        if (data == nullptr)
            written = writeZeros(file, bytes) && written;
        else
            written = std::fwrite(data, 1, bytes, file) == bytes && written;
    });
    return written;
}

}  // namespace

int runRecordSpeaker(const std::string& outputFile, std::uint32_t durationMs) {
    if (FAILED(CoInitialize(nullptr)))
        return 1;

    LoopbackStream stream;
    HRESULT status = openLoopbackStream(stream, [](const WAVEFORMATEX&) { return S_OK; });

    if (SUCCEEDED(status)) {
        // Opened only now, so a failed set-up leaves an existing file as it was.
        std::FILE* file = std::fopen(outputFile.c_str(), "wb");
        if (file == nullptr) {
            status = E_FAIL;
        } else {
            const std::size_t blockAlign = stream.mixFormat->nBlockAlign;
            bool written = true;
            const DWORD startTick = GetTickCount();
            while (static_cast<DWORD>(GetTickCount() - startTick) < durationMs) {
                written = writePackets(stream.captureClient, file, blockAlign) && written;
                Sleep(1);
            }
            // Closed before the path is printed: whoever waits for the path finds it complete.
            written = std::fclose(file) == 0 && written;
            stream.audioClient->Stop();
            // A file that lost bytes (a full disk, say) is not reported as a recording.
            if (written)
                std::cout << outputFile << endLineAndFlush;
            else
                status = E_FAIL;
        }
    }

    closeLoopbackStream(stream);
    CoUninitialize();
    return FAILED(status) ? 1 : 0;
}
