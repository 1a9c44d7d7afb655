#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/endpoint.h"
#include "audio/platform/pulse/pulse_connection.h"

// The audio client of a sink: a loopback stream on its monitor or a playback stream into it.
IAudioClient* makeAudioClient(std::shared_ptr<PulseConnection> connection, Endpoint endpoint);
