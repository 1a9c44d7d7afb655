#include "transcribe/model_loading.h"

#include <ggml-backend.h>
#include <whisper.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>

namespace {

// ggml's CPU back end may come as a loadable module; without it no device exists and the load
// ends the process instead of failing.
void loadComputeBackendsOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_backend_load_all(); });
}

// whisper.cpp trusts the sizes in a model file: some of them make it abort (ggml assertions,
// a division by zero) or load a file that is cut short. The file is checked against them first.

constexpr std::uint32_t kModelMagic = 0x67676d6c;
constexpr std::int32_t kQuantisationVersionFactor = 1000;

struct ModelHeader {
    std::int32_t vocabSize, audioContext, audioState, audioHeads, audioLayers;
    std::int32_t textContext, textState, textHeads, textLayers, melCount, fileType;
};

enum class ModelFile { CannotOpen, Plausible, Malformed };

class LittleEndianReader {
  public:
    explicit LittleEndianReader(const std::string& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            size_ = in_.tellg();
            in_.seekg(0, std::ios::beg);
        }
    }

    bool isOpen() const { return in_.is_open(); }
    bool sizeIsKnown() const { return size_ >= 0; }
    std::int64_t remaining() { return size_ - static_cast<std::int64_t>(in_.tellg()); }

    // False when the file ends first or cannot be read.
    bool read(std::uint32_t& value) {
        std::array<char, 4> bytes{};
        if (!in_.read(bytes.data(), bytes.size())) {
            return false;
        }
        value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        }
        return true;
    }

    bool read(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!read(bits)) {
            return false;
        }
        value = static_cast<std::int32_t>(bits);
        return true;
    }

    // Skips count bytes that must all be in the file.
    bool skip(std::int64_t count) {
        if (count < 0 || count > remaining()) {
            return false;
        }
        in_.seekg(count, std::ios::cur);
        return static_cast<bool>(in_);
    }

    bool atEnd() { return remaining() == 0; }

  private:
    std::ifstream in_;
    std::int64_t size_ = -1;
};

bool isKnownFileType(std::int32_t fileType) {
    if (fileType < 0) {
        return false;
    }
    // ggml's file types; 4 has no single weight type and 5 and 6 are unused: ggml aborts on them.
    const std::int32_t type = fileType % kQuantisationVersionFactor;
    return type <= 3 || (type >= 7 && type <= 28);
}

// Quantised weights come in blocks along each row, and ggml aborts on matrices whose rows (the
// model's width, or four times it) do not hold whole blocks. 0: not known here, not checked.
std::int32_t weightBlockLength(std::int32_t fileType) {
    switch (fileType % kQuantisationVersionFactor) {
        case 0:   // f32
        case 1:   // f16
        case 24:  // bf16
            return 1;
        case 2:   // q4_0
        case 3:   // q4_1
        case 7:   // q8_0
        case 8:   // q5_0
        case 9:   // q5_1
        case 19:  // iq4_nl
        case 25:  // mxfp4
            return 32;
        case 10:  // q2_K to q6_K, then the i-quants of 256-weight blocks
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 20:
        case 21:
        case 22:
        case 23:
            return 256;
        default:
            return 0;
    }
}

bool hasUsableShape(const ModelHeader& h) {
    for (std::int32_t size :
         {h.vocabSize, h.audioContext, h.audioState, h.audioHeads, h.audioLayers, h.textContext,
          h.textState, h.textHeads, h.textLayers, h.melCount}) {
        if (size < 1) {
            return false;
        }
    }
    if (h.textState != h.audioState || h.audioState % h.audioHeads != 0 ||
        h.textState % h.textHeads != 0 || !isKnownFileType(h.fileType)) {
        return false;
    }
    const std::int32_t block = weightBlockLength(h.fileType);
    return block == 0 || h.audioState % block == 0;
}

// The fewest bytes that the weights of a model of this shape take: the tensors that are always
// f32 exactly, the convolutions at least as f16, the matrices at no less than one bit a weight.
double leastWeightBytes(const ModelHeader& h) {
    const double state = h.audioState;
    const double alwaysF32 = state * h.audioContext + 4 * state + 12 * state * h.audioLayers +
                             state * h.textContext + 2 * state + 17 * state * h.textLayers;
    const double convolution = 3 * state * h.melCount + 3 * state * state;
    const double matrices = 12 * state * state * h.audioLayers + 16 * state * state * h.textLayers +
                            state * h.vocabSize;
    const std::int32_t type = h.fileType % kQuantisationVersionFactor;
    const double convolutionBytes = type == 0 ? 4 : 2;
    const double matrixBytes = type == 0 ? 4 : (type == 1 || type == 24) ? 2 : 0.125;
    return 4 * alwaysF32 + convolutionBytes * convolution + matrixBytes * matrices;
}

bool readHeader(LittleEndianReader& file, ModelHeader& h) {
    for (std::int32_t* field :
         {&h.vocabSize, &h.audioContext, &h.audioState, &h.audioHeads, &h.audioLayers,
          &h.textContext, &h.textState, &h.textHeads, &h.textLayers, &h.melCount, &h.fileType}) {
        if (!file.read(*field)) {
            return false;
        }
    }
    return true;
}

bool skipMelFilters(LittleEndianReader& file) {
    std::int32_t melCount = 0;
    std::int32_t binCount = 0;
    if (!file.read(melCount) || !file.read(binCount) || melCount < 0 || binCount < 0) {
        return false;
    }
    const std::int64_t values = std::int64_t{melCount} * binCount;
    return values <= std::numeric_limits<std::int32_t>::max() && file.skip(4 * values);
}

bool skipVocabulary(LittleEndianReader& file) {
    std::int32_t tokenCount = 0;
    if (!file.read(tokenCount) || tokenCount < 0 || tokenCount > file.remaining() / 4) {
        return false;
    }
    for (std::int32_t i = 0; i < tokenCount; ++i) {
        std::uint32_t length = 0;
        if (!file.read(length) || !file.skip(length)) {
            return false;
        }
    }
    return true;
}

// Walks the tensor records for as long as their element size is plain (f32, f16); whisper.cpp
// checks the sizes of the quantised ones itself. A record cut short anywhere is refused.
bool tensorsAreWhole(LittleEndianReader& file) {
    int tensorCount = 0;
    while (!file.atEnd()) {
        std::int32_t dimensions = 0;
        std::int32_t nameLength = 0;
        std::int32_t type = 0;
        if (!file.read(dimensions) || !file.read(nameLength) || !file.read(type) ||
            dimensions < 1 || dimensions > 4 || nameLength < 1) {
            return false;
        }
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < dimensions; ++d) {
            std::int32_t size = 0;
            if (!file.read(size) || size < 1 || size > file.remaining()) {
                return false;
            }
            elements *= size;
            if (elements > file.remaining()) {
                return false;
            }
        }
        if (!file.skip(nameLength)) {
            return false;
        }
        ++tensorCount;
        if (type != 0 && type != 1) {
            return true;
        }
        if (!file.skip(elements * (type == 0 ? 4 : 2))) {
            return false;
        }
    }
    return tensorCount > 0;
}

ModelFile inspectModelFile(const std::string& path) {
    LittleEndianReader file(path);
    if (!file.isOpen()) {
        return ModelFile::CannotOpen;
    }
    std::uint32_t magic = 0;
    ModelHeader header{};
    if (!file.sizeIsKnown() || !file.read(magic) || magic != kModelMagic ||
        !readHeader(file, header) || !hasUsableShape(header) || !skipMelFilters(file) ||
        !skipVocabulary(file) || leastWeightBytes(header) > static_cast<double>(file.remaining()) ||
        !tensorsAreWhole(file)) {
        return ModelFile::Malformed;
    }
    return ModelFile::Plausible;
}

}  // namespace

whisper_context* loadWhisperModel(const std::string& modelPath) {
    try {
        // A file that cannot be opened is left to whisper.cpp, which says so on standard error.
        if (inspectModelFile(modelPath) == ModelFile::Malformed) {
            return nullptr;
        }
        loadComputeBackendsOnce();
        return whisper_init_from_file_with_params(modelPath.c_str(),
                                                  whisper_context_default_params());
    } catch (...) {
        return nullptr;
    }
}
