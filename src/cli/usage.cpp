/*
 * Writes the banner and the command forms to standard error, apart from the results that commands
 * print on standard output. The words and argument order are plain text, to be kept in step with
 * main's command table by hand.
 */
#include "cli/usage.h"

#include <iostream>

#include "cli/text_lines.h"

void printUsage(const char* programPath) {
    std::ostream& err = std::cerr;
    err << "sonicWard 3.0 \xE2\x80\x94 WASAPI loopback + whisper.cpp + audio warnings" << lineEnd;
    err << lineEnd;
    err << "Usage:" << lineEnd;
    err << "  " << programPath << " IsSpeakerActive" << lineEnd;
    err << "  " << programPath << " IsMicActive" << lineEnd;
    err << "  " << programPath << " recordSpeaker <outputFile> <durationMs>" << lineEnd;
    err << "  " << programPath << " transcribe    <modelPath>  <durationMs>" << lineEnd;
    err << "  " << programPath << " listen        <modelPath>  <chunkMs>" << lineEnd;
    err << "  " << programPath << " warn          <wavPath>" << lineEnd;
    err << lineEnd;
}
