#include "audio/platform/pulse/render_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

constexpr HRESULT kInvalidSize = static_cast<HRESULT>(0x88890011u);

// The bytes of sound that a sink plays in the time since then.
std::int64_t bytesPlayedSince(std::chrono::steady_clock::time_point then,
                              const pa_sample_spec& spec) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - then)
                           .count();
    return static_cast<std::int64_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::max<std::int64_t>(since, 0)), &spec));
}

}  // namespace

RenderQueue::RenderQueue(std::shared_ptr<PulseStream> stream, UINT32 frameBytes,
                         UINT32 bufferFrames)
    : stream_(std::move(stream)),
      frameBytes_(frameBytes),
      bufferFrames_(bufferFrames),
      staging_(static_cast<std::size_t>(bufferFrames) * frameBytes) {}

RenderQueue::~RenderQueue() {
    if (drain_ == nullptr)
        return;
    // Cancelled, its callback can no longer reach this queue.
    LoopLock lock(stream_->connection());
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
}

void RenderQueue::onDrained(pa_stream*, int success, void* queue) {
    auto* self = static_cast<RenderQueue*>(queue);
    self->drainSucceeded_ = success != 0;
    pa_threaded_mainloop_signal(self->stream_->connection().loop(), 0);
}

bool RenderQueue::requestDrain() {
    drain_ = pa_stream_drain(stream_->stream(), onDrained, this);
    if (drain_ == nullptr)
        return false;
    drainRequestedAt_ = writtenBytes_;
    drainSucceeded_ = false;
    return true;
}

// Takes in an answered drain: what was written before it has been played. Frames written
// since then need a drain of their own, as the answer may have come from an underrun before
// them.
HRESULT RenderQueue::settleDrain() {
    if (drain_ != nullptr) {
        const pa_operation_state_t state = pa_operation_get_state(drain_);
        if (state == PA_OPERATION_RUNNING)
            return S_OK;
        pa_operation_unref(drain_);
        drain_ = nullptr;
        if (state != PA_OPERATION_DONE || !drainSucceeded_)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        playedOutBytes_ = drainRequestedAt_;
    }
    if (playedOutBytes_ < writtenBytes_ && !requestDrain())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}

// Once the server has passed all our frames on, the sink still has to play them: counted down
// from its latency then, so that the padding keeps falling while the drain is awaited.
std::int64_t RenderQueue::stillInSink(const pa_timing_info& timing, const pa_sample_spec& spec) {
    if (!emptiedAt_) {
        emptiedAt_ = std::chrono::steady_clock::now();
        emptiedSinkBytes_ = static_cast<std::int64_t>(pa_usec_to_bytes(timing.sink_usec, &spec));
    }
    return std::max<std::int64_t>(emptiedSinkBytes_ - bytesPlayedSince(*emptiedAt_, spec), 0);
}

// No sink plays faster than its clock, yet a rewinding one answers a drain a little before the
// last frame is due (by 70 ms after a 2 s clip): what the clock says cannot have been played
// since the first frame went in.
std::int64_t RenderQueue::notDueYet(const pa_sample_spec& spec) const {
    if (!firstFrameAt_)
        return 0;
    return std::max<std::int64_t>(writtenBytes_ - bytesPlayedSince(*firstFrameAt_, spec), 0);
}

// Frames handed over and not played yet. While the server still holds frames of ours that it
// has not passed to the sink, that is the count (the sink's own latency left out, so that a
// long sink latency cannot starve the stream). It comes to 0 only once the server has answered
// a drain asked for after the last frame, and the clock agrees.
HRESULT RenderQueue::padding(UINT32* frames) {
    PulseConnection& connection = stream_->connection();
    LoopLock lock(connection);
    if (!stream_->ready())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const HRESULT hr = settleDrain(); FAILED(hr))
        return hr;
    pa_stream* stream = stream_->stream();
    const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream);
    if (playedOutBytes_ == writtenBytes_) {
        emptiedAt_.reset();
        lastPadding_ = static_cast<UINT32>(std::min<std::int64_t>(
            (notDueYet(spec) + frameBytes_ - 1) / frameBytes_, bufferFrames_));
        *frames = lastPadding_;
        return S_OK;
    }
    if (!connection.finish(
            pa_stream_update_timing_info(stream, wakeOnStreamSuccess, connection.loop())))
        return AUDCLNT_E_DEVICE_INVALIDATED;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing == nullptr)
        return E_FAIL;

    const std::int64_t readBytes = std::max<std::int64_t>(timing->read_index, playedOutBytes_);
    std::int64_t unplayed = std::max<std::int64_t>(writtenBytes_ - readBytes, 0);
    if (unplayed > 0)
        emptiedAt_.reset();
    else
        unplayed = stillInSink(*timing, spec);
    const std::int64_t unplayedFrames = (unplayed + frameBytes_ - 1) / frameBytes_;
    lastPadding_ = static_cast<UINT32>(std::clamp<std::int64_t>(unplayedFrames, 1, bufferFrames_));
    *frames = lastPadding_;
    return S_OK;
}

HRESULT RenderQueue::acquire(UINT32 frames, BYTE** data) {
    if (data == nullptr)
        return E_POINTER;
    *data = nullptr;
    if (acquired_)
        return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > bufferFrames_ - lastPadding_)
        return AUDCLNT_E_BUFFER_TOO_LARGE;
    {
        LoopLock lock(stream_->connection());
        if (!stream_->ready())
            return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    acquired_ = true;
    acquiredFrames_ = frames;
    *data = staging_.data();
    return S_OK;
}

HRESULT RenderQueue::commit(UINT32 frames, DWORD flags) {
    if (!acquired_)
        return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > acquiredFrames_)
        return kInvalidSize;
    acquired_ = false;
    if (frames == 0)
        return S_OK;
    const std::size_t bytes = static_cast<std::size_t>(frames) * frameBytes_;
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0)
        std::memset(staging_.data(), 0, bytes);
    LoopLock lock(stream_->connection());
    if (!stream_->ready())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    // The library copies the bytes; the staging block is free again at once.
    if (pa_stream_write(stream_->stream(), staging_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) <
        0)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (writtenBytes_ == 0)
        firstFrameAt_ = std::chrono::steady_clock::now();
    writtenBytes_ += static_cast<std::int64_t>(bytes);
    lastPadding_ = std::min(lastPadding_ + frames, bufferFrames_);
    // Right behind the frames, so that the server plays a short tail at once.
    if (drain_ == nullptr && !requestDrain())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}
