#pragma once

#include <cstdint>

#include "audio/sample_buffer.h"

// Records the default playback device's loopback stream for durationMs milliseconds, appending
// to buffer and writing the mix format's rate and channel count to format. True once the stream
// has been started; false when COM or any set-up step failed (nothing appended then).
bool captureLoopback(SampleBuffer& buffer, CaptureFormat& format, std::uint32_t durationMs);
