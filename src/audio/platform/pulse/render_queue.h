// The frames of a playback stream: handed over from a staging block, and counted until the
// server has played them. Shared by the audio client (padding) and the render client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/pulse_stream.h"

class RenderQueue {
  public:
    RenderQueue(std::shared_ptr<PulseStream> stream, UINT32 frameBytes, UINT32 bufferFrames);

    UINT32 bufferFrames() const { return bufferFrames_; }
    PulseStream& stream() const { return *stream_; }

    HRESULT padding(UINT32* frames);
    HRESULT acquire(UINT32 frames, BYTE** data);
    HRESULT commit(UINT32 frames, DWORD flags);

  private:
    std::shared_ptr<PulseStream> stream_;
    UINT32 frameBytes_;
    UINT32 bufferFrames_;
    std::vector<BYTE> staging_;
    std::int64_t writtenBytes_ = 0;
    UINT32 lastPadding_ = 0;  // the latest measure, plus what was written since
    // When the server was first seen holding none of our frames, and the sink's latency then.
    std::optional<std::chrono::steady_clock::time_point> drainedAt_;
    std::int64_t drainedSinkBytes_ = 0;
    bool acquired_ = false;
    UINT32 acquiredFrames_ = 0;
};
