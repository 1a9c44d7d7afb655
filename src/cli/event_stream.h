#pragma once

#include <string>

// The only writers of event lines: one JSON object per line on standard output, flushed.
std::string jsonEscape(const std::string& input);
void emitError(const std::string& message);
void emitStatus(const std::string& message);
void emitTranscript(const std::string& text, double durationSeconds, double elapsedSeconds);
