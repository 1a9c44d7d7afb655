#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/endpoint.h"
#include "audio/platform/pulse/pulse_connection.h"

// The peak meter of a sink: the peak of what it plays now.
IAudioMeterInformation* makePeakMeter(std::shared_ptr<PulseConnection> connection, Endpoint sink);
