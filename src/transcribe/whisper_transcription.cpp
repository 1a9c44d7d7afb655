#include "transcribe/whisper_transcription.h"

#include <whisper.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// Blank, tab, line feed and carriage return: nothing else is cut from the ends.
constexpr std::string_view kTrimSet = " \t\n\r";

whisper_full_params decodingParameters() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // Set in every call, also where whisper.cpp's default agrees, so that a different default
    // in another whisper.cpp build changes nothing.
    params.n_threads = 4;
    params.no_context = true;
    params.no_timestamps = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = "en";
    params.suppress_blank = true;
    params.suppress_nst = true;
    return params;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kTrimSet);
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(kTrimSet);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string transcribeSpeech(whisper_context* context, const SpeechBuffer& speech) {
    // Nothing to decode; whisper.cpp's handling of an empty call is not relied on.
    if (speech.empty())
        return {};
    // whisper_full takes an int count: a longer buffer cannot be passed whole.
    if (speech.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};

    const whisper_full_params params = decodingParameters();
    int result = -1;
    try {
        result = whisper_full(context, params, speech.data(), static_cast<int>(speech.size()));
    } catch (...) {
        // whisper.cpp can throw through its C interface (a vocabulary lookup, an allocation);
        // to the caller that is a call that found no text.
        return {};
    }
    if (result != 0)
        return {};

    std::string joined;
    const int segments = whisper_full_n_segments(context);
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text(context, i);
        if (text != nullptr)
            joined += text;
    }
    return trimmed(joined);
}
