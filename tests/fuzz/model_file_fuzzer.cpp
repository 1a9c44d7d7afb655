// The model path end to end, as "transcribe" meets it: the check, then for every file it takes a
// load by the real whisper.cpp and a decoding of half a second of sound with the program's
// settings. Any signal, sanitizer report or abort inside whisper.cpp or ggml is a failure.
//
// An input whose last byte is even is loaded from a file, one whose last byte is odd through a
// pipe. The custom
// mutator keeps the files mostly well formed: it changes header values (fitting the filters and
// tensors to the new header where they stay small), section counts, vocabulary entries and
// tensor records of a small valid model, and now and then the raw bytes.
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fuzz_input_file.h"
#include "transcribe/model_loading.h"
#include "transcribe/whisper_transcription.h"
#include "whisper_model.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using testmodel::Model;

const std::string& inputPath() {
    return fuzzInputPath("model_file_fuzz_%.bin");
}

whisper_context* loadFromFile(std::string_view bytes) {
    std::ofstream(inputPath(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return loadWhisperModel(inputPath());
}

whisper_context* loadThroughPipe(std::string_view bytes) {
    // The program may stop reading early (a stream that is no model): the writer then gets an
    // error, not the signal.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    int ends[2];
    if (pipe(ends) != 0)
        std::abort();
    std::thread writer([&bytes, end = ends[1]] {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(end, bytes.data() + written, bytes.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        close(end);
    });
    whisper_context* context = loadWhisperModel("/dev/fd/" + std::to_string(ends[0]));
    // Closed first, so that a writer left blocked on bytes nobody reads is let go.
    close(ends[0]);
    writer.join();
    return context;
}

const SpeechBuffer& halfASecond() {
    static const SpeechBuffer speech = [] {
        SpeechBuffer samples(8000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * t) +
                         0.05f * static_cast<float>((i * 7919) % 101) / 101.0f;
        }
        return samples;
    }();
    return speech;
}

// Values at and around whisper.cpp's limits and the published layouts.
constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInteresting[] = {
    0,     1,     2,     3,     4,     5,     7,     8,     9,     10,    12,    16,
    17,    19,    24,    25,    26,    27,    28,    29,    32,    60,    61,    64,
    80,    90,    91,    128,   159,   160,   200,   201,   202,   256,   448,   1000,
    1001,  1017,  1500,  1501,  2017,  4096,  20000, 50256, 50257, 50258, 50300, 50362,
    50363, 50364, 51800, 51864, 51865, 51866, 51867, 65536, -1,    -2,    kMost, kLeast};

class Mutator {
  public:
    Mutator(unsigned int seed, std::size_t maxSize) : random_(seed), maxSize_(maxSize) {}

    void mutate(Model& m) {
        const int changes = 1 + below(3);
        for (int i = 0; i < changes; ++i) {
            switch (below(10)) {
                case 0:
                case 1:
                case 2:
                    header(m);
                    break;
                case 3:
                    filters(m);
                    break;
                case 4:
                    vocabulary(m);
                    break;
                case 5:
                case 6:
                case 7:
                    tensor(m);
                    break;
                case 8:
                    m.trailing.assign(static_cast<std::size_t>(below(25)),
                                      static_cast<char>(below(256)));
                    break;
                default:
                    fit(m);
                    break;
            }
        }
    }

  private:
    int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::int32_t value(std::int32_t current) {
        switch (below(4)) {
            case 0:
                // A neighbour, wrapping as the 32 bits of the file do.
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(current) +
                                                 static_cast<std::uint32_t>(below(5)) - 2u);
            case 1:
                return static_cast<std::int32_t>(random_());
            default:
                return kInteresting[below(static_cast<int>(std::size(kInteresting)))];
        }
    }

    // Files whose load and decoding stay well under a second.
    bool affordable(const WhisperHeader& h) const {
        // The sizes first: a header of millions of layers implies millions of tensors. Random
        // weights never end a text, so the decoding runs through half the text context at each
        // of whisper.cpp's six temperatures: 448 positions take seconds, 64 a fraction.
        if (h.textContext > 64 || h.audioContext > 1500 || h.audioLayers > 100 ||
            h.textLayers > 70 || h.mels > 200)
            return false;
        const std::int64_t bytes = testmodel::impliedTensorBytes(h);
        return bytes >= 0 && bytes + std::int64_t{h.mels} * 201 * 4 + (1 << 20) <
                                 static_cast<std::int64_t>(maxSize_);
    }

    void fit(Model& m) {
        if (affordable(m.header))
            testmodel::fitSectionsToHeader(m, static_cast<std::uint32_t>(random_()));
    }

    void header(Model& m) {
        std::int32_t WhisperHeader::* field = kWhisperHeaderFields[static_cast<std::size_t>(
            below(static_cast<int>(kWhisperHeaderFields.size())))];
        m.header.*field = value(m.header.*field);
        // One width for both sides, as the published files have, most of the time.
        if (below(4) != 0) {
            if (field == &WhisperHeader::audioState)
                m.header.textState = m.header.audioState;
            if (field == &WhisperHeader::textState)
                m.header.audioState = m.header.textState;
        }
        if (below(4) != 0)
            fit(m);
    }

    void filters(Model& m) {
        if (below(2) == 0)
            m.filterBands = value(m.filterBands);
        else
            m.filterBins = value(m.filterBins);
        // Data for the new counts where they stay small; else the old data stays.
        if (m.filterBands >= 0 && m.filterBins >= 0 && m.filterBands < (1 << 10) &&
            m.filterBins < (1 << 10))
            m.filterData.resize(4 * static_cast<std::size_t>(m.filterBands) *
                                    static_cast<std::size_t>(m.filterBins),
                                '\x01');
    }

    void vocabulary(Model& m) {
        switch (below(4)) {
            case 0:
                m.tokens.resize(static_cast<std::size_t>(below(300)));
                break;
            case 1:
                m.tokens.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(
                                    std::int64_t{m.header.vocab} + below(3) - 1, 0, 60000)),
                                "t");
                break;
            case 2:
                // whisper.cpp looks the blank up while decoding.
                for (std::string& token : m.tokens) {
                    if (token == " ")
                        token = "~";
                }
                break;
            default:
                if (!m.tokens.empty())
                    m.tokens[static_cast<std::size_t>(below(static_cast<int>(m.tokens.size())))] =
                        std::string(static_cast<std::size_t>(below(300)), 'x');
                break;
        }
    }

    void tensor(Model& m) {
        if (m.tensors.empty())
            return;
        const auto at = static_cast<std::size_t>(below(static_cast<int>(m.tensors.size())));
        testmodel::Tensor& t = m.tensors[at];
        switch (below(9)) {
            case 0:
                t.type = below(4) == 0 ? value(t.type) : below(45) - 1;
                break;
            case 1:
                if (!t.sizes.empty())
                    t.sizes[static_cast<std::size_t>(below(static_cast<int>(t.sizes.size())))] =
                        value(t.sizes[0]);
                break;
            case 2:
                if (below(2) == 0 && !t.sizes.empty())
                    t.sizes.pop_back();
                else if (t.sizes.size() < 5)
                    t.sizes.push_back(below(3) == 0 ? value(1) : 1);
                break;
            case 3:
                t.name = below(2) == 0
                             ? m.tensors[static_cast<std::size_t>(
                                             below(static_cast<int>(m.tensors.size())))]
                                   .name
                             : t.name.substr(0, static_cast<std::size_t>(
                                                    below(static_cast<int>(t.name.size()) + 1)));
                break;
            case 4:
                m.tensors.erase(m.tensors.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 5:
                m.tensors.push_back(t);
                break;
            case 6:
                std::swap(
                    t,
                    m.tensors[static_cast<std::size_t>(below(static_cast<int>(m.tensors.size())))]);
                break;
            case 7:
                t.data.resize(t.data.size() -
                              std::min(t.data.size(), static_cast<std::size_t>(below(40))));
                break;
            default:
                m.tensors.resize(at);
                break;
        }
    }

    std::mt19937 random_;
    std::size_t maxSize_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // whisper.cpp's and ggml's log and the check's refusals would drown the fuzzer's own.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    std::cerr.rdbuf(nullptr);  // a stream without a buffer writes nothing
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    std::minstd_rand choice(seed);
    if (choice() % 8 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::optional<Model> model =
        testmodel::parsed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!model)
        model = testmodel::modelFor(testmodel::smallHeader(), seed);
    Mutator(seed, maxSize).mutate(*model);
    const std::string bytes = testmodel::serialized(*model);
    if (bytes.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, bytes.data(), bytes.size());
    return bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One bit of the input picks the loader, so that the mutator reaches both.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool throughPipe = size > 0 && (data[size - 1] & 1) != 0;
    whisper_context* context = throughPipe ? loadThroughPipe(bytes) : loadFromFile(bytes);
    if (context == nullptr)
        return 0;
    transcribeSpeech(context, halfASecond());
    whisper_free(context);
    return 0;
}
