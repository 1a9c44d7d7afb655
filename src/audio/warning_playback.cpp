#include "audio/warning_playback.h"

#include <iostream>

#include "cli/text_lines.h"

int runWarn(const std::string&) {
    std::cerr << "\"warn\" is not available yet" << lineEnd;
    return 1;
}
