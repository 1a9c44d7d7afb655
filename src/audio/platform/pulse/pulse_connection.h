// One client connection to the sound server: a libpulse context on its own threaded main loop.
// Every call into libpulse is made with the loop's lock held (LoopLock); every wait on the
// server is bounded in time, so a missing, stuck or dying server turns into a failed call.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

inline constexpr std::chrono::milliseconds kConnectTimeout{2500};
inline constexpr std::chrono::milliseconds kOperationTimeout{2000};

class PulseConnection {
  public:
    // A connected context, or null when no server answered within kConnectTimeout (a busy one
    // is tried again until then).
    static std::shared_ptr<PulseConnection> open();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // The rest is called with the lock held.

    // True while the context is connected and usable.
    bool alive() const;

    // Waits until done() holds; false when the timeout passed or the context failed first.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Waits for op to complete and releases it; a late one is cancelled so that its callback
    // can no longer run. Null (a request that could not be sent) is a failure.
    bool finish(pa_operation* op, std::chrono::milliseconds timeout = kOperationTimeout);

  private:
    PulseConnection() = default;

    // One try to connect before the deadline; busy tells whether a failure was a refusal by a
    // server that is there.
    static std::shared_ptr<PulseConnection> attempt(std::chrono::steady_clock::time_point deadline,
                                                    bool& busy);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// Holds the main loop's lock for a scope.
class LoopLock {
  public:
    explicit LoopLock(const PulseConnection& connection) : loop_(connection.loop()) {
        pa_threaded_mainloop_lock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

  private:
    pa_threaded_mainloop* loop_;
};

// libpulse callbacks whose only job is to wake the thread that waits; userdata is the loop.
void wakeOnContext(pa_context*, void* loop);
void wakeOnStream(pa_stream*, void* loop);
void wakeOnStreamSuccess(pa_stream*, int, void* loop);
void wakeOnStreamRequest(pa_stream*, std::size_t, void* loop);
