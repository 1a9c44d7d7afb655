#include "audio/activity_probes.h"

#include <iostream>

#include "cli/text_lines.h"

bool isSpeakerActive() {
    std::cerr << "\"IsSpeakerActive\" is not available yet" << lineEnd;
    return false;
}

bool isMicActive() {
    std::cerr << "\"IsMicActive\" is not available yet" << lineEnd;
    return false;
}
