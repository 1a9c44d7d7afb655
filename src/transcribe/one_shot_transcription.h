#pragma once

#include <cstdint>
#include <string>

// The "transcribe" command. Returns the exit code.
int runTranscribe(const std::string& modelPath, std::uint32_t durationMs);
