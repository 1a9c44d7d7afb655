// A recording client of the default source that stays as it was opened until its standard input
// closes: "corked", paused, as an application that holds the microphone open without using it;
// or "level-meter", a peak-detecting stream of 25 peaks a second, as volume controls open one.
// Prints "ready" once the stream is connected. No tool of the sound server opens either kind.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

struct Kind {
    pa_sample_spec spec;
    const pa_buffer_attr* attr;
    pa_stream_flags_t flags;
};

const pa_buffer_attr kOnePeakFragments{
    static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
    static_cast<std::uint32_t>(-1), sizeof(float)};

bool kindNamed(const char* name, Kind& kind) {
    if (std::strcmp(name, "corked") == 0) {
        kind = {{PA_SAMPLE_S16LE, 48000, 2}, nullptr, PA_STREAM_START_CORKED};
        return true;
    }
    if (std::strcmp(name, "level-meter") == 0) {
        kind = {{PA_SAMPLE_FLOAT32NE, 25, 1},
                &kOnePeakFragments,
                static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY)};
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Kind kind{};
    if (argc != 2 || !kindNamed(argv[1], kind)) {
        std::fputs("usage: recording_client corked|level-meter\n", stderr);
        return 2;
    }
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "recording_client");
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
        stream = pa_stream_new(context, "recording_client", &kind.spec, nullptr);
        pa_stream_set_state_callback(stream, onStream, loop);
        if (pa_stream_connect_record(stream, nullptr, kind.attr, kind.flags) >= 0) {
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
