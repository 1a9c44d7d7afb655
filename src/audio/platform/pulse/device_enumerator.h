#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/pulse_connection.h"

// The device enumerator over one connection to the sound server.
IMMDeviceEnumerator* makeDeviceEnumerator(std::shared_ptr<PulseConnection> connection);
