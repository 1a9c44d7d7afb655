#pragma once

#include <string>

// The "warn" command: plays a 16-bit PCM WAV once on the default playback device and reports
// one event line. Returns the exit code.
int runWarn(const std::string& wavPath);
