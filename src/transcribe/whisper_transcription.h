#pragma once

#include <string>

#include "transcribe/speech_resampling.h"

struct whisper_context;

// One whisper_full call with the program's decoding settings; the segment texts joined and
// trimmed. Empty when whisper.cpp fails or finds nothing.
std::string transcribeSpeech(whisper_context* context, const SpeechBuffer& speech);
