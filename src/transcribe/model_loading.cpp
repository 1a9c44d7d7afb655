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

bool hasUsableShape(const ModelHeader& h) {
    for (std::int32_t size :
         {h.vocabSize, h.audioContext, h.audioState, h.audioHeads, h.audioLayers, h.textContext,
          h.textState, h.textHeads, h.textLayers, h.melCount}) {
        if (size < 1) {
            return false;
        }
    }
    return h.textState == h.audioState && h.audioState % h.audioHeads == 0 &&
           h.textState % h.textHeads == 0 && isKnownFileType(h.fileType);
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

// More tokens than the header's vocabulary size make whisper.cpp abort when it decodes.
bool skipVocabulary(LittleEndianReader& file, std::int32_t vocabSize) {
    std::int32_t tokenCount = 0;
    if (!file.read(tokenCount) || tokenCount < 0 || tokenCount > vocabSize ||
        tokenCount > file.remaining() / 4) {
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

// ggml's tensor types by their numbers in a model file: weights per block, bytes per block.
struct BlockLayout {
    std::int32_t type;
    std::int64_t weights;
    std::int64_t bytes;
};
constexpr BlockLayout kBlockLayouts[] = {
    {0, 1, 4},      {1, 1, 2},      {2, 32, 18},   {3, 32, 20},    {6, 32, 22},    {7, 32, 24},
    {8, 32, 34},    {9, 32, 36},    {10, 256, 84}, {11, 256, 110}, {12, 256, 144}, {13, 256, 176},
    {14, 256, 210}, {15, 256, 292}, {16, 256, 66}, {17, 256, 74},  {18, 256, 98},  {19, 256, 50},
    {20, 32, 18},   {21, 256, 110}, {22, 256, 82}, {23, 256, 136}, {24, 1, 1},     {25, 1, 2},
    {26, 1, 4},     {27, 1, 8},     {28, 1, 8},    {29, 256, 56},  {30, 1, 2},     {34, 256, 54},
    {35, 256, 66},  {39, 32, 17},   {40, 64, 36},  {41, 128, 18},  {42, 64, 18},
};

const BlockLayout* blockLayoutOf(std::int32_t type) {
    for (const BlockLayout& layout : kBlockLayouts) {
        if (layout.type == type) {
            return &layout;
        }
    }
    return nullptr;
}

// Walks the tensor records to the end of the file: every one whole, of at most four dimensions
// (whisper.cpp reads the sizes into an array of four), its rows made of whole blocks. The walk
// stops at a type it does not know, whose size whisper.cpp checks itself.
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
        std::array<std::int32_t, 4> sizes{};
        for (std::int32_t d = 0; d < dimensions; ++d) {
            if (!file.read(sizes[static_cast<std::size_t>(d)]) ||
                sizes[static_cast<std::size_t>(d)] < 1) {
                return false;
            }
        }
        if (!file.skip(nameLength)) {
            return false;
        }
        ++tensorCount;
        const BlockLayout* layout = blockLayoutOf(type);
        if (layout == nullptr) {
            return true;
        }
        if (sizes[0] % layout->weights != 0) {
            return false;
        }
        // Every block takes at least one byte, so no more blocks than bytes left.
        std::int64_t blocks = sizes[0] / layout->weights;
        for (std::int32_t d = 1; d < dimensions; ++d) {
            if (blocks > file.remaining() / sizes[static_cast<std::size_t>(d)]) {
                return false;
            }
            blocks *= sizes[static_cast<std::size_t>(d)];
        }
        if (blocks > file.remaining() || !file.skip(blocks * layout->bytes)) {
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
        !skipVocabulary(file, header.vocabSize) ||
        leastWeightBytes(header) > static_cast<double>(file.remaining()) ||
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
