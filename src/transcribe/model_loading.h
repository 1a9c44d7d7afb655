#pragma once

#include <string>

struct whisper_context;

// Loads a Whisper model with whisper.cpp's default context parameters. Null on every kind of
// failure: whisper.cpp's own refusals, exceptions thrown through its C interface, and files
// that would make it end the process or load weights it never set, which are refused first
// with one line on standard error. A path that cannot be seeked (a pipe, /dev/fd/N) is read
// once and loaded from those bytes.
whisper_context* loadWhisperModel(const std::string& modelPath);
