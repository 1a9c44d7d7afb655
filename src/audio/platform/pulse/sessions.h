#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/endpoint.h"
#include "audio/platform/pulse/pulse_connection.h"

// The sessions of a source: the applications' record streams connected to it.
IAudioSessionManager2* makeSessionManager(std::shared_ptr<PulseConnection> connection,
                                          Endpoint source);
