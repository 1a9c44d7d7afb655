/*
 * Derives from a model header alone the name, shape and type of each tensor, and from a shape and
 * type its size in bytes. The header's file type picks the weight type, its layer counts repeat a
 * block of tensors, and its other sizes fill the shapes. Both size calculations go through one
 * saturating product, so that huge header values give a huge size, not a wrapped one.
 */
#include "transcribe/whisper_model_layout.h"

#include <initializer_list>
#include <limits>

#include "transcribe/ggml_types.h"

namespace {

std::int64_t product(std::initializer_list<std::int64_t> factors) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    std::int64_t result = 1;
    for (std::int64_t factor : factors) {
        // Dividing first tests the multiplication without doing it; a zero factor skips the test,
        // as it cannot be divided by. With a result of 2^62, a factor of 2 exceeds the quotient
        // and yields the maximum.
        if (factor != 0 && result > kLargest / factor)
            return kLargest;
        result *= factor;
    }
    return result;
}

}  // namespace

std::int64_t TensorSpec::elements() const {
    return product({sizes[0], sizes[1], sizes[2]});
}

std::int64_t TensorSpec::bytes() const {
    // The type indexes the table directly, so it must be one that the table covers.
    const GgmlTypeLayout& layout = kGgmlTypeLayouts[static_cast<std::size_t>(type)];
    // Sizes count whole blocks: ggml's q5_0 packs 32 weights in 22 bytes, so 384 x 384 = 147456
    // weights are 4608 blocks, or 101376 bytes.
    return product({elements() / layout.weights, layout.bytes});
}

// The list has 11 tensors outside the blocks, 15 for each encoder block and 24 for each decoder
// block: 4 and 4 layers give 11 + 60 + 96 = 167.
std::vector<TensorSpec> impliedTensors(const WhisperHeader& h) {
    // One width serves encoder and decoder; textState is not read. In 64 bits, 4 * s cannot
    // overflow.
    const std::int64_t s = h.audioState;
    const int weights = weightTypeOfFileType(h.fileType);
    // The convolutions are f16 unless the whole file is f32.
    const int convolution = weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    std::vector<TensorSpec> tensors;
    auto add = [&](std::string name, std::array<std::int64_t, 3> sizes, int type) {
        tensors.push_back({std::move(name), sizes, type});
    };
    // Only the large matrices take the file's weight type; norms and biases stay f32.
    auto addBlock = [&](const std::string& prefix, bool crossAttention) {
        add(prefix + "mlp_ln.weight", {s, 1, 1}, GGML_TYPE_F32);
        add(prefix + "mlp_ln.bias", {s, 1, 1}, GGML_TYPE_F32);
        add(prefix + "mlp.0.weight", {s, 4 * s, 1}, weights);
        add(prefix + "mlp.0.bias", {4 * s, 1, 1}, GGML_TYPE_F32);
        add(prefix + "mlp.2.weight", {4 * s, s, 1}, weights);
        add(prefix + "mlp.2.bias", {s, 1, 1}, GGML_TYPE_F32);
        for (const char* attention : {"attn", "cross_attn"}) {
            if (!crossAttention && std::string(attention) == "cross_attn")
                continue;
            const std::string a = prefix + attention;
            add(a + "_ln.weight", {s, 1, 1}, GGML_TYPE_F32);
            add(a + "_ln.bias", {s, 1, 1}, GGML_TYPE_F32);
            add(a + ".query.weight", {s, s, 1}, weights);
            add(a + ".query.bias", {s, 1, 1}, GGML_TYPE_F32);
            // The key projection alone has no bias.
            add(a + ".key.weight", {s, s, 1}, weights);
            add(a + ".value.weight", {s, s, 1}, weights);
            add(a + ".value.bias", {s, 1, 1}, GGML_TYPE_F32);
            add(a + ".out.weight", {s, s, 1}, weights);
            add(a + ".out.bias", {s, 1, 1}, GGML_TYPE_F32);
        }
    };
    add("encoder.positional_embedding", {s, h.audioContext, 1}, GGML_TYPE_F32);
    add("encoder.conv1.weight", {3, h.mels, s}, convolution);
    add("encoder.conv1.bias", {1, s, 1}, GGML_TYPE_F32);
    add("encoder.conv2.weight", {3, s, s}, convolution);
    add("encoder.conv2.bias", {1, s, 1}, GGML_TYPE_F32);
    for (std::int32_t i = 0; i < h.audioLayers; ++i)
        addBlock("encoder.blocks." + std::to_string(i) + ".", false);
    add("encoder.ln_post.weight", {s, 1, 1}, GGML_TYPE_F32);
    add("encoder.ln_post.bias", {s, 1, 1}, GGML_TYPE_F32);
    add("decoder.positional_embedding", {s, h.textContext, 1}, GGML_TYPE_F32);
    add("decoder.token_embedding.weight", {s, h.vocab, 1}, weights);
    for (std::int32_t i = 0; i < h.textLayers; ++i)
        addBlock("decoder.blocks." + std::to_string(i) + ".", true);
    add("decoder.ln.weight", {s, 1, 1}, GGML_TYPE_F32);
    add("decoder.ln.bias", {s, 1, 1}, GGML_TYPE_F32);
    return tensors;
}
