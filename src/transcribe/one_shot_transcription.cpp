#include "transcribe/one_shot_transcription.h"

#include <iostream>

#include "cli/text_lines.h"

int runTranscribe(const std::string&, std::uint32_t) {
    std::cerr << "\"transcribe\" is not available yet" << lineEnd;
    return 1;
}
