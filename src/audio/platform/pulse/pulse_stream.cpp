#include "audio/platform/pulse/pulse_stream.h"

#include <functional>
#include <utility>

std::shared_ptr<PulseStream> PulseStream::create(std::shared_ptr<PulseConnection> connection,
                                                 const pa_sample_spec& spec,
                                                 const pa_channel_map* map) {
    std::shared_ptr<PulseStream> stream(new PulseStream(std::move(connection)));
    PulseConnection& pulse = *stream->connection_;
    if (!pulse.alive())
        return nullptr;
    stream->stream_ = pa_stream_new(pulse.context(), "sonicWard", &spec, map);
    if (stream->stream_ == nullptr)
        return nullptr;
    pa_stream_set_state_callback(stream->stream_, wakeOnStream, pulse.loop());
    return stream;
}

std::shared_ptr<PulseStream> PulseStream::connect(
    std::shared_ptr<PulseConnection> connection, const pa_sample_spec& spec,
    const pa_channel_map* map, const std::function<int(pa_stream*)>& connectStream) {
    std::shared_ptr<PulseStream> stream;
    bool connected = false;
    {
        LoopLock lock(*connection);
        stream = create(connection, spec, map);
        connected = stream != nullptr && connectStream(stream->stream_) >= 0 && stream->waitReady();
    }
    // A failed stream is let go without the lock held: its destructor takes it.
    return connected ? stream : nullptr;
}

std::shared_ptr<PulseStream> PulseStream::record(std::shared_ptr<PulseConnection> connection,
                                                 const char* sourceName, const pa_sample_spec& spec,
                                                 const pa_channel_map* map,
                                                 const pa_buffer_attr& attr,
                                                 pa_stream_flags_t flags) {
    return connect(std::move(connection), spec, map, [&](pa_stream* stream) {
        return pa_stream_connect_record(stream, sourceName, &attr, flags);
    });
}

std::shared_ptr<PulseStream> PulseStream::playback(std::shared_ptr<PulseConnection> connection,
                                                   const char* sinkName, const pa_sample_spec& spec,
                                                   const pa_channel_map* map,
                                                   const pa_buffer_attr& attr,
                                                   pa_stream_flags_t flags) {
    return connect(std::move(connection), spec, map, [&](pa_stream* stream) {
        return pa_stream_connect_playback(stream, sinkName, &attr, flags, nullptr, nullptr);
    });
}

PulseStream::~PulseStream() {
    if (stream_ == nullptr)
        return;
    LoopLock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY ||
        pa_stream_get_state(stream_) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

bool PulseStream::ready() const {
    return connection_->alive() && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PulseStream::waitReady() {
    pa_stream* stream = stream_;
    const bool settled = connection_->waitUntil(
        [stream] {
            return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                   pa_stream_get_state(stream) == PA_STREAM_READY;
        },
        kOperationTimeout);
    return settled && pa_stream_get_state(stream) == PA_STREAM_READY;
}

bool PulseStream::cork(bool paused) {
    if (!ready())
        return false;
    return connection_->finish(
        pa_stream_cork(stream_, paused ? 1 : 0, wakeOnStreamSuccess, connection_->loop()));
}
