#include "transcribe/continuous_transcription.h"

#include <iostream>

#include "cli/text_lines.h"

int runListen(const std::string&, std::uint32_t) {
    std::cerr << "\"listen\" is not available yet" << lineEnd;
    return 1;
}
