// One stream of a connection, from its creation to its disconnection. Shared by the objects that
// use it (an audio client and its capture or render client), so that none of them can be left
// pointing at a freed stream, whatever order they are released in.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>

#include "audio/platform/pulse/pulse_connection.h"

class PulseStream {
  public:
    // Connects a record stream to the named source; null when the server refuses or does not
    // answer in time. Called without the lock.
    static std::shared_ptr<PulseStream> record(std::shared_ptr<PulseConnection> connection,
                                               const char* sourceName, const pa_sample_spec& spec,
                                               const pa_channel_map* map,
                                               const pa_buffer_attr& attr, pa_stream_flags_t flags);

    // Connects a playback stream to the named sink, as record() does.
    static std::shared_ptr<PulseStream> playback(std::shared_ptr<PulseConnection> connection,
                                                 const char* sinkName, const pa_sample_spec& spec,
                                                 const pa_channel_map* map,
                                                 const pa_buffer_attr& attr,
                                                 pa_stream_flags_t flags);

    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;
    ~PulseStream();

    PulseConnection& connection() const { return *connection_; }
    pa_stream* stream() const { return stream_; }

    // With the lock held: true while the stream and its context can be used.
    bool ready() const;

    // With the lock held: corks or uncorks the stream and waits for the server's answer.
    bool cork(bool paused);

  private:
    explicit PulseStream(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}

    static std::shared_ptr<PulseStream> create(std::shared_ptr<PulseConnection> connection,
                                               const pa_sample_spec& spec,
                                               const pa_channel_map* map);
    // With a new stream: connectStream(stream) connects it, then the server's answer is waited
    // for. Null when either fails.
    static std::shared_ptr<PulseStream> connect(
        std::shared_ptr<PulseConnection> connection, const pa_sample_spec& spec,
        const pa_channel_map* map, const std::function<int(pa_stream*)>& connectStream);
    bool waitReady();

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
};
