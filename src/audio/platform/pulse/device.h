#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/endpoint.h"
#include "audio/platform/pulse/pulse_connection.h"

// One device; its Activate hands out the audio client and meter of a sink, the session
// manager of a source.
IMMDevice* makeDevice(std::shared_ptr<PulseConnection> connection, Endpoint endpoint);
