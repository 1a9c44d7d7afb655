// What the provider knows of one device: a sink (playback) or a source (recording).
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

#include "audio/platform/coreaudio.h"

struct Endpoint {
    EDataFlow flow = eRender;
    std::string name;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec spec{};  // the device's own rate and channel count
    pa_channel_map map{};
    std::string monitorName;  // sinks only: the source that carries what the sink plays
};
