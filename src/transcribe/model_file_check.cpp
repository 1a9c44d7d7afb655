#include "transcribe/model_file_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "transcribe/ggml_types.h"
#include "transcribe/whisper_model_layout.h"

namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// whisper.cpp's fixed numbers behind the bounds below.
constexpr std::int32_t kFirstMultilingualVocabulary = 51865;
constexpr std::int32_t kEnglishFirstTimestamp = 50363;
constexpr std::int32_t kEnglishPromptTokens = 2;       // start of transcript, no timestamps
constexpr std::int32_t kMultilingualPromptTokens = 4;  // and the language and task between
constexpr std::int32_t kSpectrogramBins = 201;         // of its 400-sample FFT
constexpr std::int32_t kMaxEncoderLayers = 90;
constexpr std::int32_t kMaxDecoderLayers = 60;
// The frames of the spectrogram of the longest buffer whisper_full takes (INT_MAX samples,
// padded with 30 s, hop 160).
constexpr std::int64_t kMostSpectrogramFrames = (kIntMax + 480000) / 160;

constexpr std::int64_t kHeaderOffset = 4;

using Header = WhisperHeader;

std::int64_t fieldOffset(std::int32_t Header::* field) {
    for (std::size_t i = 0; i < kWhisperHeaderFields.size(); ++i) {
        if (kWhisperHeaderFields[i] == field)
            return kHeaderOffset + 4 * static_cast<std::int64_t>(i);
    }
    return kHeaderOffset;
}

using Fault = std::optional<std::string>;

std::string at(std::int64_t offset) {
    return " at offset " + std::to_string(offset);
}

Fault fieldFault(const Header& h, std::int32_t Header::* field, const char* name,
                 const std::string& why) {
    return std::string(name) + " = " + std::to_string(h.*field) + at(fieldOffset(field)) + ": " +
           why;
}

// A tensor name from the file, fit for one line: short, printable.
std::string shown(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return name.size() > 64 ? out + "..." : out;
}

bool isMultilingual(const Header& h) {
    return h.vocab >= kFirstMultilingualVocabulary;
}

// The bounds whisper.cpp relies on without checking them, each with its reason.
Fault headerFault(const Header& h) {
    // whisper.cpp divides by the head counts and cannot allocate a tensor or cache of no
    // element (it fails or aborts on one).
    const std::pair<std::int32_t Header::*, const char*> kAtLeastOne[] = {
        {&Header::audioContext, "n_audio_ctx"},
        {&Header::audioState, "n_audio_state"},
        {&Header::audioHeads, "n_audio_head"},
        {&Header::textContext, "n_text_ctx"},
        {&Header::textHeads, "n_text_head"},
        {&Header::textLayers, "n_text_layer"},
        {&Header::mels, "n_mels"}};
    for (const auto& [field, name] : kAtLeastOne) {
        if (h.*field < 1)
            return fieldFault(h, field, name, "whisper.cpp needs at least 1");
    }
    if (h.textState != h.audioState)
        return fieldFault(h, &Header::textState, "n_text_state",
                          "the decoder attends to the encoder's output, so the widths must be "
                          "equal (ggml aborts otherwise)");
    if (h.audioState % h.audioHeads != 0)
        return fieldFault(h, &Header::audioHeads, "n_audio_head",
                          "does not divide n_audio_state into equal heads");
    if (h.textState % h.textHeads != 0)
        return fieldFault(h, &Header::textHeads, "n_text_head",
                          "does not divide n_text_state into equal heads");
    // An English vocabulary keeps its special tokens at fixed ids, up to the first timestamp,
    // and whisper.cpp indexes the logits with each of them; a multilingual one shifts them below
    // its end.
    if (h.vocab <= kEnglishFirstTimestamp)
        return fieldFault(h, &Header::vocab, "n_vocab",
                          "whisper.cpp indexes the logits with its special tokens, up to "
                          "the first timestamp 50363");
    // The graphs of more layers outgrow ggml's scheduler (4096 nodes) and it aborts.
    if (h.audioLayers < 0 || h.audioLayers > kMaxEncoderLayers)
        return fieldFault(h, &Header::audioLayers, "n_audio_layer",
                          "whisper.cpp's encoder graph holds 0 to 90 layers");
    if (h.textLayers > kMaxDecoderLayers)
        return fieldFault(h, &Header::textLayers, "n_text_layer",
                          "whisper.cpp's decoder graph holds 1 to 60 layers");
    // The prompt of every decoding is written into the text context.
    const std::int32_t promptTokens =
        isMultilingual(h) ? kMultilingualPromptTokens : kEnglishPromptTokens;
    if (h.textContext < promptTokens)
        return fieldFault(h, &Header::textContext, "n_text_ctx",
                          "fewer positions than the " + std::to_string(promptTokens) +
                              " tokens of whisper.cpp's prompt");
    if (std::int64_t{h.vocab} * h.textContext > kIntMax)
        return fieldFault(h, &Header::textContext, "n_text_ctx",
                          "whisper.cpp counts n_vocab logits for each position in an int");
    if (h.mels > kIntMax / kMostSpectrogramFrames)
        return fieldFault(h, &Header::mels, "n_mels",
                          "whisper.cpp indexes the spectrogram of a long buffer (bands times "
                          "frames) with an int");
    if (2 * std::int64_t{h.audioContext} * h.mels > kIntMax)
        return fieldFault(h, &Header::audioContext, "n_audio_ctx",
                          "whisper.cpp indexes the encoder's input (2 frames a position, each of "
                          "n_mels bands) with an int");
    const int weightType = weightTypeOfFileType(h.fileType);
    if (weightType < 0)
        return fieldFault(h, &Header::fileType, "ftype", "not a file type of ggml (it aborts)");
    // Rows of partial blocks look transposed to ggml, which aborts on them.
    const std::int64_t blockWeights =
        kGgmlTypeLayouts[static_cast<std::size_t>(weightType)].weights;
    if (h.audioState % blockWeights != 0)
        return fieldFault(h, &Header::audioState, "n_audio_state",
                          "not a whole number of the " + std::to_string(blockWeights) +
                              "-weight blocks of its ftype");
    return std::nullopt;
}

class Reader {
  public:
    explicit Reader(ModelBytes& bytes) : bytes_(bytes) {}

    std::int64_t offset() const { return offset_; }
    std::int64_t left() const { return bytes_.size() - offset_; }

    bool read(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!read(bits))
            return false;
        value = static_cast<std::int32_t>(bits);
        return true;
    }

    bool read(std::uint32_t& value) {
        std::array<unsigned char, 4> b{};
        if (!bytes_.read(offset_, b.data(), b.size()))
            return false;
        value = b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                (std::uint32_t{b[3]} << 24);
        offset_ += 4;
        return true;
    }

    bool readText(std::int64_t length, std::string& text) {
        if (length < 0 || length > left())
            return false;
        text.resize(static_cast<std::size_t>(length));
        if (!bytes_.read(offset_, text.data(), text.size()))
            return false;
        offset_ += length;
        return true;
    }

    bool skip(std::int64_t count) {
        if (count < 0 || count > left())
            return false;
        offset_ += count;
        return true;
    }

  private:
    ModelBytes& bytes_;
    std::int64_t offset_ = 0;
};

std::string cutShort(const char* what, std::int64_t offset) {
    return std::string("the file ends inside the ") + what + at(offset);
}

Fault filtersFault(Reader& file, const Header& h) {
    const std::int64_t start = file.offset();
    std::int32_t bands = 0;
    std::int32_t bins = 0;
    if (!file.read(bands) || !file.read(bins))
        return cutShort("mel filters", start);
    // Every band is written into the encoder's input, which has n_mels rows.
    if (bands != h.mels)
        return "mel filters of " + std::to_string(bands) + " bands" + at(start) +
               ": whisper.cpp writes each into the encoder's input of n_mels = " +
               std::to_string(h.mels);
    // whisper.cpp reads this many bins of its spectrogram for each band.
    if (bins != kSpectrogramBins)
        return "mel filters of " + std::to_string(bins) + " bins" + at(start + 4) +
               ": whisper.cpp's spectrogram has 201";
    if (!file.skip(4 * std::int64_t{bands} * bins))
        return cutShort("mel filters", start);
    return std::nullopt;
}

Fault vocabularyFault(Reader& file, const Header& h) {
    const std::int64_t start = file.offset();
    std::int32_t count = 0;
    if (!file.read(count))
        return cutShort("vocabulary", start);
    // whisper.cpp names the ids it lacks up to n_vocab, and aborts when decoding with a
    // vocabulary of any other size.
    if (count < 0 || count > h.vocab)
        return std::to_string(count) + " tokens" + at(start) +
               ": whisper.cpp takes 0 to n_vocab = " + std::to_string(h.vocab);
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        if (!file.read(length) || !file.skip(length))
            return cutShort("vocabulary", start);
    }
    return std::nullopt;
}

std::string sizesText(const std::array<std::int64_t, 3>& sizes) {
    return "[" + std::to_string(sizes[0]) + ", " + std::to_string(sizes[1]) + ", " +
           std::to_string(sizes[2]) + "]";
}

// Walks the tensor records as whisper.cpp's loader does: each must be a tensor of the header,
// once, of its shape and byte size, and whole; the walk ends where whisper.cpp's does.
Fault tensorsFault(Reader& file, const Header& h, ModelLoader loader) {
    struct Expected {
        TensorSpec spec;
        bool loaded = false;
    };
    std::map<std::string, Expected, std::less<>> expected;
    for (TensorSpec& spec : impliedTensors(h)) {
        std::string name = spec.name;
        expected.emplace(std::move(name), Expected{std::move(spec)});
    }
    std::size_t loaded = 0;
    while (true) {
        // whisper.cpp reads a record header of 12 bytes and stops when that reaches the end.
        if (file.left() < 12 || (loader == ModelLoader::Buffer && file.left() == 12))
            break;
        const std::int64_t record = file.offset();
        std::int32_t dimensions = 0;
        std::int32_t nameLength = 0;
        std::int32_t type = 0;
        file.read(dimensions);
        file.read(nameLength);
        file.read(type);
        if (dimensions < 0 || dimensions > 4)
            return "tensor record" + at(record) + " has " + std::to_string(dimensions) +
                   " dimensions: whisper.cpp takes 0 to 4";
        // ggml's order; whisper.cpp counts the elements in an int and compares three sizes.
        std::array<std::int64_t, 3> sizes = {1, 1, 1};
        std::uint32_t elements = 1;
        for (std::int32_t d = 0; d < dimensions; ++d) {
            std::int32_t size = 0;
            if (!file.read(size))
                return cutShort("tensor record", record);
            elements *= static_cast<std::uint32_t>(size);
            if (d < 3)
                sizes[static_cast<std::size_t>(d)] = size;
        }
        std::string name;
        if (!file.readText(nameLength, name))
            return "tensor record" + at(record) + ": a name of " + std::to_string(nameLength) +
                   " bytes, beyond the end of the file";
        const auto found = expected.find(name);
        if (found == expected.end())
            return "unknown tensor '" + shown(name) + "'" + at(record);
        Expected& tensor = found->second;
        // A second copy replaces the first, and whisper.cpp's count of the tensors then lets
        // another one go unset.
        if (tensor.loaded)
            return "tensor '" + shown(name) + "'" + at(record) + " is there twice";
        const TensorSpec& spec = tensor.spec;
        if (static_cast<std::int64_t>(static_cast<std::int32_t>(elements)) != spec.elements() ||
            sizes != spec.sizes)
            return "tensor '" + shown(name) + "'" + at(record) + " has the shape " +
                   sizesText(sizes) + ", the header gives " + sizesText(spec.sizes);
        // ggml's table of types is read with the record's type without a check.
        if (type < 0 || type >= static_cast<std::int32_t>(kGgmlTypeLayouts.size()))
            return "tensor '" + shown(name) + "'" + at(record) + " has the type " +
                   std::to_string(type) + ", which ggml does not have";
        // whisper.cpp's own test of the byte size, with the record's type.
        const GgmlTypeLayout& stored = kGgmlTypeLayouts[static_cast<std::size_t>(type)];
        const GgmlTypeLayout& wanted = kGgmlTypeLayouts[static_cast<std::size_t>(spec.type)];
        if (spec.elements() * stored.bytes / wanted.weights != spec.bytes())
            return "tensor '" + shown(name) + "'" + at(record) + " has the type " +
                   std::to_string(type) + ", of the wrong size for the header's " +
                   std::to_string(spec.type);
        if (!file.skip(spec.bytes()))
            return "tensor '" + shown(name) + "'" + at(record) + ": " +
                   std::to_string(file.left()) + " of its " + std::to_string(spec.bytes()) +
                   " bytes are in the file";
        tensor.loaded = true;
        ++loaded;
    }
    // whisper.cpp loads a file without tensors as an "empty model": it computes with weights
    // it never set, and aborts when the header asks for more than can be allocated.
    if (loaded == 0)
        return "no tensors" + at(file.offset()) +
               ": whisper.cpp would compute with weights it never set";
    if (loaded != expected.size()) {
        for (const auto& [name, tensor] : expected) {
            if (!tensor.loaded)
                return "tensor '" + name + "' is missing (" + std::to_string(loaded) + " of " +
                       std::to_string(expected.size()) + " tensors)";
        }
    }
    return std::nullopt;
}

// The magic and the header, read into h.
Fault magicAndHeaderFault(Reader& file, Header& h) {
    std::uint32_t magic = 0;
    if (!file.read(magic) || magic != kWhisperModelMagic)
        return "bad magic" + at(0);
    for (std::int32_t Header::* field : kWhisperHeaderFields) {
        if (!file.read(h.*field))
            return cutShort("header", kHeaderOffset);
    }
    return headerFault(h);
}

}  // namespace

std::optional<std::string> checkModelHeader(ModelBytes& bytes) {
    if (bytes.size() < 0)
        return "the file cannot be read";
    Reader file(bytes);
    Header h{};
    return magicAndHeaderFault(file, h);
}

std::optional<std::string> checkModelFile(ModelBytes& bytes, ModelLoader loader) {
    if (bytes.size() < 0)
        return "the file cannot be read";
    Reader file(bytes);
    Header h{};
    if (Fault fault = magicAndHeaderFault(file, h))
        return fault;
    if (Fault fault = filtersFault(file, h))
        return fault;
    if (Fault fault = vocabularyFault(file, h))
        return fault;
    return tensorsFault(file, h, loader);
}
