// Process entry: one command per run, looked up in the command table and handed to its
// operation, whose result is the exit code.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "audio/activity_probes.h"
#include "audio/raw_recording.h"
#include "audio/warning_playback.h"
#include "cli/numeric_argument.h"
#include "cli/stdin_buffer.h"
#include "cli/text_lines.h"
#include "cli/usage.h"
#include "transcribe/continuous_transcription.h"
#include "transcribe/one_shot_transcription.h"

namespace {

enum class Command { IsSpeakerActive, IsMicActive, RecordSpeaker, Transcribe, Listen, Warn };

struct CommandRow {
    const char* word;
    int minimumArgc;
    Command command;
};

// Tested in this order; a row is taken when its word matches exactly and argc reaches its
// minimum. Arguments beyond the minimum are ignored.
constexpr CommandRow kCommandTable[] = {
    {"IsSpeakerActive", 2, Command::IsSpeakerActive},
    {"IsMicActive", 2, Command::IsMicActive},
    {"recordSpeaker", 4, Command::RecordSpeaker},
    {"transcribe", 4, Command::Transcribe},
    {"listen", 4, Command::Listen},
    {"warn", 3, Command::Warn},
};

int printProbe(bool active) {
    std::cout << (active ? "1" : "0") << lineEnd;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A reader that has closed its end costs only the lines written after that, as on Windows,
    // where such a write just fails: the command runs on and keeps its exit code.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::cin.rdbuf(standardInputBuffer());
    if (argc < 2) {
        printUsage(argv[0]);
        return 1;
    }
    const std::string word = argv[1];

    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : kCommandTable) {
        if (word == candidate.word && argc >= candidate.minimumArgc) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        std::cerr << "Unknown command: " << word << lineEnd;
        printUsage(argv[0]);
        return 1;
    }

    switch (row->command) {
        case Command::IsSpeakerActive:
            return printProbe(isSpeakerActive());
        case Command::IsMicActive:
            return printProbe(isMicActive());
        case Command::Warn: {
            const std::string wavPath = argv[2];
            return runWarn(wavPath);
        }
        case Command::RecordSpeaker:
        case Command::Transcribe:
        case Command::Listen:
            break;
    }

    // The number first: a refused one calls nothing, so no file is made and no model loaded.
    const auto milliseconds = parseUnsignedArgument(argv[3]);
    if (!milliseconds) {
        std::cerr << "Invalid number of milliseconds: " << argv[3] << lineEnd;
        return 1;
    }
    const std::string path = argv[2];
    switch (row->command) {
        case Command::RecordSpeaker:
            return runRecordSpeaker(path, *milliseconds);
        case Command::Transcribe:
            return runTranscribe(path, *milliseconds);
        default:
            return runListen(path, *milliseconds);
    }
}
