#include "audio/raw_recording.h"

#include <iostream>

#include "cli/text_lines.h"

int runRecordSpeaker(const std::string&, std::uint32_t) {
    std::cerr << "\"recordSpeaker\" is not available yet" << lineEnd;
    return 1;
}
