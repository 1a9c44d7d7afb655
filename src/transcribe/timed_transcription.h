#pragma once

#include <string>

#include "transcribe/speech_resampling.h"

struct whisper_context;

struct TimedText {
    std::string text;
    double elapsedSeconds = 0.0;
};

// transcribeSpeech between two readings of the steady clock, so that the time reported covers
// the recognition alone: not the capture, not the conversion before it.
TimedText transcribeTimed(whisper_context* context, const SpeechBuffer& speech);
