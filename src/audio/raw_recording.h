#pragma once

#include <cstdint>
#include <string>

// The "recordSpeaker" command: the loopback stream, byte for byte, into outputFile for
// durationMs milliseconds; prints the path when done. Returns the exit code.
int runRecordSpeaker(const std::string& outputFile, std::uint32_t durationMs);
