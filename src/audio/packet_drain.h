// The drain shared by the loopback capture and the raw recording.
#pragma once

#include "audio/platform/coreaudio.h"

// A drain ends when the stream reports no waiting packet. A GetBuffer that keeps failing on the
// packet it keeps reporting would hold it forever, so this many failures in a row end the drain
// for the pass; the timed loop then goes on and tries again after its pause.
inline constexpr int kDrainFailureLimit = 8;

// Hands every packet waiting now to take(data, frames, flags), then releases it. A packet whose
// GetBuffer fails is neither taken nor released.
template <typename TakePacket>
void drainPackets(IAudioCaptureClient* captureClient, TakePacket&& take) {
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
            take(data, frames, flags);
            captureClient->ReleaseBuffer(frames);
        }
        packetSize = 0;
        captureClient->GetNextPacketSize(&packetSize);
    }
}
