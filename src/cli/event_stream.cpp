#include "cli/event_stream.h"

#include <iostream>

#include "cli/text_lines.h"

std::string jsonEscape(const std::string& input) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(input.size() + 16);
    for (char ch : input) {
        // As a signed char, a UTF-8 byte from 128 up would be negative and pass the test for
        // control characters below.
        auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

namespace {

void emitMessageLine(const char* head, const std::string& message) {
    std::cout << head;
    std::cout << jsonEscape(message);
    std::cout << "\"}" << endLineAndFlush;
    std::cout.flush();
}

}  // namespace

void emitError(const std::string& message) {
    emitMessageLine("{\"type\":\"error\",\"message\":\"", message);
}

void emitStatus(const std::string& message) {
    emitMessageLine("{\"type\":\"status\",\"message\":\"", message);
}

void emitTranscript(const std::string& text, double durationSeconds, double elapsedSeconds) {
    std::cout << "{\"type\":\"transcript\",\"text\":\"";
    std::cout << jsonEscape(text);
    std::cout << "\",\"duration\":" << durationSeconds << ",\"elapsed\":" << elapsedSeconds << '}'
              << endLineAndFlush;
    std::cout.flush();
}
