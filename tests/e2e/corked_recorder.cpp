// A recording client of the default source that stays corked (paused) until its standard input
// closes: the stand-in for an application that holds the microphone open without using it.
// Prints "ready" once the stream is connected. No tool of the sound server can cork a stream.
#include <pulse/pulseaudio.h>

#include <cstdio>

namespace {

void wake(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}
void onContext(pa_context*, void* loop) {
    wake(static_cast<pa_threaded_mainloop*>(loop));
}
void onStream(pa_stream*, void* loop) {
    wake(static_cast<pa_threaded_mainloop*>(loop));
}

}  // namespace

int main() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "corked_recorder");
    pa_context_set_state_callback(context, onContext, loop);
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    int result = 1;
    pa_stream* stream = nullptr;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop);
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        stream = pa_stream_new(context, "corked_recorder", &spec, nullptr);
        pa_stream_set_state_callback(stream, onStream, loop);
        if (pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) >= 0) {
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) &&
                   pa_stream_get_state(stream) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(loop);
        }
        if (pa_stream_get_state(stream) == PA_STREAM_READY)
            result = 0;
    }
    pa_threaded_mainloop_unlock(loop);

    if (result == 0) {
        std::puts("ready");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }

    pa_threaded_mainloop_lock(loop);
    if (stream != nullptr) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    return result;
}
