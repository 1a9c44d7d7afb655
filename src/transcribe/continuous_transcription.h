#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/sample_buffer.h"

// The "listen" command. Returns the exit code.
int runListen(const std::string& modelPath, std::uint32_t chunkMs);

// Body of the watcher thread: sets stop on a line "STOP", at the end of input or a read error.
void watchStdinForStop(std::atomic<bool>& stop);

// Body of a capture thread: one captureLoopback, its result stored in ok.
void captureNextChunk(SampleBuffer& buffer, CaptureFormat& format, bool& ok, std::uint32_t chunkMs);

// The stop flag of "listen". The watcher is detached and may set it after runListen has
// returned, so it lives as long as the process.
extern std::atomic<bool> listenStopRequested;
