#include "cli/usage.h"

#include <iostream>

#include "cli/text_lines.h"

void printUsage(const char* programPath) {
    std::ostream& err = std::cerr;
    err << "sonicWard 3.0 \xE2\x80\x94 WASAPI loopback + whisper.cpp + audio warnings"
        << endLineAndFlush;
    err << endLineAndFlush;
    err << "Usage:" << endLineAndFlush;
    err << "  " << programPath << " IsSpeakerActive" << endLineAndFlush;
    err << "  " << programPath << " IsMicActive" << endLineAndFlush;
    err << "  " << programPath << " recordSpeaker <outputFile> <durationMs>" << endLineAndFlush;
    err << "  " << programPath << " transcribe    <modelPath>  <durationMs>" << endLineAndFlush;
    err << "  " << programPath << " listen        <modelPath>  <chunkMs>" << endLineAndFlush;
    err << "  " << programPath << " warn          <wavPath>" << endLineAndFlush;
    err << endLineAndFlush;
}
