#include "audio/platform/pulse/pulse_connection.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "audio/platform/pulse/busy_server.h"

namespace {

pa_usec_t toMicroseconds(std::chrono::milliseconds timeout) {
    return static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
}

struct WaitTimer {
    pa_threaded_mainloop* loop;
    bool expired;
};

void onWaitTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<WaitTimer*>(userdata);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}

// The loop thread inherits the signal mask: a write to a server that has gone away must end in
// an error there, not in SIGPIPE for the whole process.
bool startWithoutSigpipe(pa_threaded_mainloop* loop) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int started = pa_threaded_mainloop_start(loop);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started >= 0;
}

}  // namespace

void wakeOnContext(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wakeOnStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wakeOnStreamSuccess(pa_stream*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void wakeOnStreamRequest(pa_stream*, std::size_t, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

std::shared_ptr<PulseConnection> PulseConnection::open() {
    // A server that is there but too busy to take the connection is asked again; an absent one
    // is not waited for.
    constexpr std::chrono::milliseconds kBusyRetryPause{10};
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
        bool busy = false;
        std::shared_ptr<PulseConnection> connection = attempt(deadline, busy);
        if (connection != nullptr || !busy ||
            std::chrono::steady_clock::now() + kBusyRetryPause >= deadline)
            return connection;
        std::this_thread::sleep_for(kBusyRetryPause);
    }
}

std::shared_ptr<PulseConnection> PulseConnection::attempt(
    std::chrono::steady_clock::time_point deadline, bool& busy) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr)
        return nullptr;
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "sonicWard");
    if (connection->context_ == nullptr)
        return nullptr;
    pa_context_set_state_callback(connection->context_, wakeOnContext, connection->loop_);
    if (!startWithoutSigpipe(connection->loop_))
        return nullptr;
    connection->running_ = true;

    LoopLock lock(*connection);
    pa_context* context = connection->context_;
    // Never start a server of our own: no answer means no sound server.
    bool ready = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (ready) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds{0});
        ready = connection->waitUntil(
            [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, left);
    }
    if (!ready) {
        busy = turnedAwayForBeingBusy(context);
        return nullptr;
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    if (context_ != nullptr && running_) {
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
    }
    // Stopped without the lock held, as the loop thread may need it to finish its pass.
    if (running_)
        pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        if (!running_)
            pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr)
        pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::alive() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    if (done())
        return true;
    WaitTimer timer{loop_, false};
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + toMicroseconds(timeout), onWaitTimer, &timer);
    if (event == nullptr)
        return false;
    bool met = false;
    for (;;) {
        if (done()) {
            met = true;
            break;
        }
        if (timer.expired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            break;
        pa_threaded_mainloop_wait(loop_);
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(event);
    return met;
}

bool PulseConnection::finish(pa_operation* op, std::chrono::milliseconds timeout) {
    if (op == nullptr)
        return false;
    waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}
