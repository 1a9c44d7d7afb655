#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/pulse_stream.h"

// Packets of whole frames out of a record stream.
IAudioCaptureClient* makeCaptureClient(std::shared_ptr<PulseStream> stream, UINT32 frameBytes);
