// Process entry: one command per run, looked up in the command table and handed to its
// operation, whose result is the exit code.
#include <csignal>
#include <cstdint>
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
    std::cout << (active ? "1" : "0") << endLineAndFlush;
    return 0;
}

using TimedOperation = int (*)(const std::string& path, std::uint32_t milliseconds);

// The number first: a refused one calls nothing, so no file is made and no model loaded.
int runWithMilliseconds(TimedOperation operation, const char* path, const char* milliseconds) {
    const auto parsed = parseUnsignedArgument(milliseconds);
    if (!parsed) {
        std::cerr << "Invalid number of milliseconds: " << milliseconds << endLineAndFlush;
        return 1;
    }
    const std::string pathText = path;
    return operation(pathText, *parsed);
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
        std::cerr << "Unknown command: " << word << endLineAndFlush;
        printUsage(argv[0]);
        return 1;
    }

    switch (row->command) {
        case Command::IsSpeakerActive:
            return printProbe(isSpeakerActive());
        case Command::IsMicActive:
            return printProbe(isMicActive());
        case Command::RecordSpeaker:
            return runWithMilliseconds(runRecordSpeaker, argv[2], argv[3]);
        case Command::Transcribe:
            return runWithMilliseconds(runTranscribe, argv[2], argv[3]);
        case Command::Listen:
            return runWithMilliseconds(runListen, argv[2], argv[3]);
        case Command::Warn: {
            const std::string wavPath = argv[2];
            return runWarn(wavPath);
        }
    }
    return 1;  // not reached: every command is handled above
}
