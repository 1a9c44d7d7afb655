#pragma once

#include <string>

struct whisper_context;

// Loads a Whisper model with whisper.cpp's default context parameters. Null on every kind of
// failure: whisper.cpp's own refusals, exceptions thrown through its C interface, and files
// that would make it end the process.
whisper_context* loadWhisperModel(const std::string& modelPath);
