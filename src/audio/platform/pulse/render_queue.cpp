#include "audio/platform/pulse/render_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

constexpr HRESULT kInvalidSize = static_cast<HRESULT>(0x88890011u);

}  // namespace

RenderQueue::RenderQueue(std::shared_ptr<PulseStream> stream, UINT32 frameBytes,
                         UINT32 bufferFrames)
    : stream_(std::move(stream)),
      frameBytes_(frameBytes),
      bufferFrames_(bufferFrames),
      staging_(static_cast<std::size_t>(bufferFrames) * frameBytes) {}

// Frames handed over and not played yet. While the server still holds frames of ours that it
// has not passed to the sink, that is the count (the sink's own latency left out, so that a
// long sink latency cannot starve the stream). Once it holds none, it is what the sink still
// has to play of them: its latency less what it has played since our last frame went in, and
// never more than that latency less the time since the server was first seen holding none (a
// server that does not count what it has played since an underrun must still come to 0).
HRESULT RenderQueue::padding(UINT32* frames) {
    PulseConnection& connection = stream_->connection();
    LoopLock lock(connection);
    if (!stream_->ready())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_stream* stream = stream_->stream();
    if (!connection.finish(
            pa_stream_update_timing_info(stream, wakeOnStreamSuccess, connection.loop())))
        return AUDCLNT_E_DEVICE_INVALIDATED;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing == nullptr)
        return E_FAIL;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);

    const std::int64_t readBytes = std::max<std::int64_t>(timing->read_index, 0);
    const std::int64_t queued = std::max<std::int64_t>(writtenBytes_ - readBytes, 0);
    std::int64_t unplayed = queued;
    if (queued > 0 || readBytes == 0) {
        drainedAt_.reset();
    } else {
        const auto now = std::chrono::steady_clock::now();
        const auto sinkBytes = static_cast<std::int64_t>(pa_usec_to_bytes(timing->sink_usec, spec));
        if (!drainedAt_) {
            drainedAt_ = now;
            drainedSinkBytes_ = sinkBytes;
        }
        const auto sinceDrained =
            std::chrono::duration_cast<std::chrono::microseconds>(now - *drainedAt_).count();
        const auto playedSinceDrained = static_cast<std::int64_t>(pa_usec_to_bytes(
            static_cast<pa_usec_t>(std::max<std::int64_t>(sinceDrained, 0)), spec));
        const std::int64_t sinceUnderrun = std::max<std::int64_t>(timing->since_underrun, 0);
        const std::int64_t inSink = timing->playing
                                        ? std::min(sinkBytes, sinceUnderrun)
                                        : std::max<std::int64_t>(sinkBytes - sinceUnderrun, 0);
        const std::int64_t byClock =
            std::max<std::int64_t>(drainedSinkBytes_ - playedSinceDrained, 0);
        unplayed = std::min({inSink, byClock, readBytes});
    }
    const std::int64_t unplayedFrames = (unplayed + frameBytes_ - 1) / frameBytes_;
    lastPadding_ = static_cast<UINT32>(std::min<std::int64_t>(unplayedFrames, bufferFrames_));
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
    writtenBytes_ += static_cast<std::int64_t>(bytes);
    lastPadding_ = std::min(lastPadding_ + frames, bufferFrames_);
    return S_OK;
}
