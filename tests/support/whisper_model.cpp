#include "whisper_model.h"

#include <bit>
#include <cstring>
#include <limits>

#include "transcribe/ggml_types.h"

namespace testmodel {
namespace {

constexpr std::int32_t kSpectrogramBins = 201;

// A small deterministic generator: the same seed gives the same model on every machine.
class Numbers {
  public:
    explicit Numbers(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    // In [-scale, scale).
    float uniform(float scale) {
        return scale * (static_cast<float>(next() >> 8) / static_cast<float>(1u << 23) - 1.0f);
    }

  private:
    std::uint32_t state_;
};

void appendWord(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void appendHalf(std::string& out, std::uint16_t bits) {
    out.push_back(static_cast<char>(bits & 0xff));
    out.push_back(static_cast<char>(bits >> 8));
}

// IEEE half precision of a small float, truncated.
std::uint16_t halfOf(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0)
        return sign;
    if (exponent >= 31)
        return static_cast<std::uint16_t>(sign | 0x7c00);
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits & 0x7fffff) >> 13));
}

// Weights of a type: small values for the float types, any bytes for the block types.
std::string weights(int type, std::int64_t elements, std::int64_t bytes, Numbers& numbers) {
    std::string data;
    data.reserve(static_cast<std::size_t>(bytes));
    for (std::int64_t i = 0; i < elements && type == GGML_TYPE_F32; ++i)
        appendWord(data, std::bit_cast<std::uint32_t>(numbers.uniform(0.05f)));
    for (std::int64_t i = 0; i < elements && type == GGML_TYPE_F16; ++i)
        appendHalf(data, halfOf(numbers.uniform(0.05f)));
    while (static_cast<std::int64_t>(data.size()) < bytes)
        data.push_back(static_cast<char>(numbers.next() >> 24));
    return data;
}

std::vector<std::string> vocabulary() {
    // GPT-2's byte tokens in its id order: the printable bytes first, so the blank is id 220.
    std::vector<std::string> tokens;
    std::vector<bool> printable(256, false);
    for (int b = 0; b < 256; ++b)
        printable[b] = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
    for (int pass = 0; pass < 2; ++pass) {
        for (int b = 0; b < 256; ++b) {
            if (printable[b] == (pass == 0))
                tokens.push_back(std::string(1, static_cast<char>(b)));
        }
    }
    tokens.push_back(" hello");
    tokens.push_back(" world");
    return tokens;
}

class Bytes {
  public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - at_; }
    bool word(std::int32_t& value) {
        if (left() < 4)
            return false;
        std::uint32_t bits = 0;
        for (int i = 3; i >= 0; --i)
            bits =
                (bits << 8) | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
        value = static_cast<std::int32_t>(bits);
        at_ += 4;
        return true;
    }
    bool take(std::int64_t count, std::string& out) {
        if (count < 0 || static_cast<std::uint64_t>(count) > left())
            return false;
        out.assign(bytes_.substr(at_, static_cast<std::size_t>(count)));
        at_ += static_cast<std::size_t>(count);
        return true;
    }
    std::string_view rest() const { return bytes_.substr(at_); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The bytes of a tensor record's data, from its own sizes and type; -1 where they make none.
std::int64_t recordBytes(const Tensor& tensor) {
    if (tensor.type < 0 || tensor.type >= static_cast<std::int32_t>(kGgmlTypeLayouts.size()))
        return -1;
    const GgmlTypeLayout& layout = kGgmlTypeLayouts[static_cast<std::size_t>(tensor.type)];
    if (layout.weights == 0)
        return -1;
    std::int64_t blocks = 1;
    for (std::size_t d = 0; d < tensor.sizes.size(); ++d) {
        std::int64_t size = tensor.sizes[d];
        if (size < 0)
            return -1;
        if (d == 0) {
            if (size % layout.weights != 0)
                return -1;
            size /= layout.weights;
        }
        if (size != 0 && blocks > std::numeric_limits<std::int32_t>::max() / size)
            return -1;
        blocks *= size;
    }
    return blocks * layout.bytes;
}

}  // namespace

WhisperHeader smallHeader() {
    return {51864, 8, 8, 2, 1, 16, 8, 2, 1, 80, 1};
}

Model modelFor(const WhisperHeader& header, std::uint32_t seed) {
    Model model;
    model.header = header;
    model.tokens = vocabulary();
    fitSectionsToHeader(model, seed);
    return model;
}

bool fitSectionsToHeader(Model& model, std::uint32_t seed) {
    if (weightTypeOfFileType(model.header.fileType) < 0)
        return false;
    Numbers numbers(seed);
    model.filterBands = model.header.mels;
    model.filterBins = kSpectrogramBins;
    model.filterData.clear();
    for (std::int64_t i = 0; i < std::int64_t{model.filterBands} * model.filterBins; ++i)
        appendWord(model.filterData, std::bit_cast<std::uint32_t>(numbers.uniform(0.01f) + 0.01f));
    model.tensors.clear();
    for (const TensorSpec& spec : impliedTensors(model.header)) {
        Tensor tensor;
        tensor.name = spec.name;
        // Vectors as one dimension, the rest with as many as the published files give them.
        const int dimensions = spec.sizes[2] != 1 ? 3 : spec.sizes[1] != 1 ? 2 : 1;
        for (int d = 0; d < dimensions; ++d)
            tensor.sizes.push_back(
                static_cast<std::int32_t>(spec.sizes[static_cast<std::size_t>(d)]));
        tensor.type = spec.type;
        tensor.data = weights(spec.type, spec.elements(), spec.bytes(), numbers);
        model.tensors.push_back(std::move(tensor));
    }
    return true;
}

std::int64_t impliedTensorBytes(const WhisperHeader& header) {
    if (weightTypeOfFileType(header.fileType) < 0)
        return -1;
    std::int64_t total = 0;
    for (const TensorSpec& spec : impliedTensors(header)) {
        const std::int64_t bytes = spec.bytes();
        if (bytes > std::numeric_limits<std::int64_t>::max() / 2 - total)
            return std::numeric_limits<std::int64_t>::max() / 2;
        total += bytes + 64;
    }
    return total;
}

std::string serialized(const Model& model) {
    std::string out;
    appendWord(out, kWhisperModelMagic);
    for (std::int32_t WhisperHeader::* field : kWhisperHeaderFields)
        appendWord(out, static_cast<std::uint32_t>(model.header.*field));
    appendWord(out, static_cast<std::uint32_t>(model.filterBands));
    appendWord(out, static_cast<std::uint32_t>(model.filterBins));
    out += model.filterData;
    appendWord(out, static_cast<std::uint32_t>(model.tokens.size()));
    for (const std::string& token : model.tokens) {
        appendWord(out, static_cast<std::uint32_t>(token.size()));
        out += token;
    }
    for (const Tensor& tensor : model.tensors) {
        appendWord(out, static_cast<std::uint32_t>(tensor.sizes.size()));
        appendWord(out, static_cast<std::uint32_t>(tensor.name.size()));
        appendWord(out, static_cast<std::uint32_t>(tensor.type));
        for (std::int32_t size : tensor.sizes)
            appendWord(out, static_cast<std::uint32_t>(size));
        out += tensor.name;
        out += tensor.data;
    }
    out += model.trailing;
    return out;
}

std::optional<Model> parsed(std::string_view bytes) {
    Bytes in(bytes);
    Model model;
    std::int32_t magic = 0;
    if (!in.word(magic))
        return std::nullopt;
    for (std::int32_t WhisperHeader::* field : kWhisperHeaderFields) {
        if (!in.word(model.header.*field))
            return std::nullopt;
    }
    if (!in.word(model.filterBands) || !in.word(model.filterBins) || model.filterBands < 0 ||
        model.filterBins < 0 ||
        (model.filterBins != 0 &&
         static_cast<std::size_t>(model.filterBands) > in.left() / 4 / model.filterBins) ||
        !in.take(4 * std::int64_t{model.filterBands} * model.filterBins, model.filterData))
        return std::nullopt;
    std::int32_t count = 0;
    if (!in.word(count) || count < 0 || static_cast<std::size_t>(count) > in.left() / 4)
        return std::nullopt;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t length = 0;
        std::string token;
        if (!in.word(length) || !in.take(length, token))
            return std::nullopt;
        model.tokens.push_back(std::move(token));
    }
    while (true) {
        Bytes record = in;
        Tensor tensor;
        std::int32_t dimensions = 0;
        std::int32_t nameLength = 0;
        if (!record.word(dimensions) || !record.word(nameLength) || !record.word(tensor.type) ||
            dimensions < 0 || dimensions > 4)
            break;
        tensor.sizes.resize(static_cast<std::size_t>(dimensions));
        bool whole = true;
        for (std::int32_t& size : tensor.sizes)
            whole = whole && record.word(size);
        if (!whole || !record.take(nameLength, tensor.name))
            break;
        const std::int64_t dataBytes = recordBytes(tensor);
        if (dataBytes < 0 || !record.take(dataBytes, tensor.data))
            break;
        model.tensors.push_back(std::move(tensor));
        in = record;
    }
    model.trailing.assign(in.rest());
    return model;
}

}  // namespace testmodel
