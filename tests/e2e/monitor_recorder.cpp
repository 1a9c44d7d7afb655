// Records a source to a file of raw 32-bit floats, its channels in the source's own order, 10 ms
// at a time, until standard input closes. With --passive it does not keep the sink from
// suspending (the server wakes it only for what plays into it). Prints "ready" once the stream
// is connected; a passive one at once, as PipeWire connects it only once the sink runs.
//
//   monitor_recorder SOURCE RATE CHANNELS PATH [--passive]
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Recorder {
    pa_threaded_mainloop* loop;
    std::FILE* out;
};

void onContext(pa_context*, void* recorder) {
    pa_threaded_mainloop_signal(static_cast<Recorder*>(recorder)->loop, 0);
}
void onStream(pa_stream*, void* recorder) {
    pa_threaded_mainloop_signal(static_cast<Recorder*>(recorder)->loop, 0);
}

struct SourceMap {
    pa_threaded_mainloop* loop;
    pa_channel_map map;
    bool found;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* source = static_cast<SourceMap*>(userdata);
    if (eol == 0 && info != nullptr) {
        source->map = info->channel_map;
        source->found = true;
    }
    pa_threaded_mainloop_signal(source->loop, 0);
}

// A hole is written as silence, so that the file keeps the timeline.
void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* recorder = static_cast<Recorder*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) >= 0 && bytes > 0) {
        if (data != nullptr) {
            std::fwrite(data, 1, bytes, recorder->out);
        } else {
            static const char zeros[4096] = {};
            for (std::size_t left = bytes; left > 0;) {
                const std::size_t n = left < sizeof zeros ? left : sizeof zeros;
                std::fwrite(zeros, 1, n, recorder->out);
                left -= n;
            }
        }
        pa_stream_drop(stream);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: monitor_recorder SOURCE RATE CHANNELS PATH [--passive]\n");
        return 2;
    }
    const bool passive = argc > 5 && std::strcmp(argv[5], "--passive") == 0;
    Recorder recorder{pa_threaded_mainloop_new(), std::fopen(argv[4], "wb")};
    if (recorder.out == nullptr)
        return 1;
    pa_context* context =
        pa_context_new(pa_threaded_mainloop_get_api(recorder.loop), "monitor_recorder");
    pa_context_set_state_callback(context, onContext, &recorder);
    pa_threaded_mainloop_lock(recorder.loop);
    pa_threaded_mainloop_start(recorder.loop);
    int result = 1;
    pa_stream* stream = nullptr;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(std::atoi(argv[2])),
                              static_cast<std::uint8_t>(std::atoi(argv[3]))};
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(recorder.loop);
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
        // The source's own map: PipeWire remaps to the stream's map whatever the flags say.
        SourceMap source{recorder.loop, {}, false};
        pa_operation* op =
            pa_context_get_source_info_by_name(context, argv[1], onSourceInfo, &source);
        while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(recorder.loop);
        if (op != nullptr)
            pa_operation_unref(op);
        if (source.found && source.map.channels == spec.channels)
            stream = pa_stream_new(context, "monitor_recorder", &spec, &source.map);
    }
    if (stream != nullptr) {
        pa_stream_set_state_callback(stream, onStream, &recorder);
        pa_stream_set_read_callback(stream, onRead, &recorder);
        // Asks for 10 ms, as parecord --latency-msec=10 does.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS |
            PA_STREAM_NO_REMAP_CHANNELS | (passive ? PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND : 0));
        if (pa_stream_connect_record(stream, argv[1], &attr, flags) >= 0) {
            while (!passive && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) &&
                   pa_stream_get_state(stream) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(recorder.loop);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                result = 0;
        }
    }
    pa_threaded_mainloop_unlock(recorder.loop);

    if (result == 0) {
        std::puts("ready");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }

    pa_threaded_mainloop_lock(recorder.loop);
    if (stream != nullptr) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_threaded_mainloop_unlock(recorder.loop);
    pa_threaded_mainloop_stop(recorder.loop);
    pa_context_unref(context);
    pa_threaded_mainloop_free(recorder.loop);
    std::fclose(recorder.out);
    return result;
}
