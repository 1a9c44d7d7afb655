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
    // bufferFrames: what the server has granted the stream, never more than it queues.
    RenderQueue(std::shared_ptr<PulseStream> stream, UINT32 frameBytes, UINT32 bufferFrames);
    RenderQueue(const RenderQueue&) = delete;
    RenderQueue& operator=(const RenderQueue&) = delete;
    ~RenderQueue();

    UINT32 bufferFrames() const { return bufferFrames_; }
    PulseStream& stream() const { return *stream_; }

    HRESULT padding(UINT32* frames);
    HRESULT acquire(UINT32 frames, BYTE** data);
    HRESULT commit(UINT32 frames, DWORD flags);

  private:
    // With the lock held.
    bool requestDrain();
    HRESULT settleDrain();
    std::int64_t stillInSink(const pa_timing_info& timing, const pa_sample_spec& spec);
    std::int64_t notDueYet(const pa_sample_spec& spec) const;
    static void onDrained(pa_stream*, int success, void* queue);

    std::shared_ptr<PulseStream> stream_;
    UINT32 frameBytes_;
    UINT32 bufferFrames_;
    std::vector<BYTE> staging_;
    std::int64_t writtenBytes_ = 0;
    UINT32 lastPadding_ = 0;  // the latest measure, plus what was written since

    // The server's drain: answered once it has played what was written before the request (or
    // up to an underrun in between). One is kept pending from the first frame on, so that the
    // server never holds back the tail of what it has been given.
    pa_operation* drain_ = nullptr;
    std::int64_t drainRequestedAt_ = 0;  // bytes written when it was asked for
    bool drainSucceeded_ = false;
    std::int64_t playedOutBytes_ = 0;  // everything up to here has been played
    std::optional<std::chrono::steady_clock::time_point> firstFrameAt_;

    // When the server was first seen holding none of our frames while the drain was still
    // pending, and the sink's latency then.
    std::optional<std::chrono::steady_clock::time_point> emptiedAt_;
    std::int64_t emptiedSinkBytes_ = 0;

    bool acquired_ = false;
    UINT32 acquiredFrames_ = 0;
};
