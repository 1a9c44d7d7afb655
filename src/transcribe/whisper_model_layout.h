#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The header of a Whisper model file, after its magic, field by field in the file's order.
struct WhisperHeader {
    std::int32_t vocab, audioContext, audioState, audioHeads, audioLayers, textContext, textState,
        textHeads, textLayers, mels, fileType;
};
// whisper.cpp's model files begin with ggml's file magic.
inline constexpr std::uint32_t kWhisperModelMagic = GGML_FILE_MAGIC;
inline constexpr std::array<std::int32_t WhisperHeader::*, 11> kWhisperHeaderFields = {
    &WhisperHeader::vocab,      &WhisperHeader::audioContext, &WhisperHeader::audioState,
    &WhisperHeader::audioHeads, &WhisperHeader::audioLayers,  &WhisperHeader::textContext,
    &WhisperHeader::textState,  &WhisperHeader::textHeads,    &WhisperHeader::textLayers,
    &WhisperHeader::mels,       &WhisperHeader::fileType};

// A tensor that whisper.cpp makes for a header: its name, its first three sizes (ggml's order,
// the rest are 1) and its ggml type.
struct TensorSpec {
    std::string name;
    std::array<std::int64_t, 3> sizes;
    int type;

    std::int64_t elements() const;  // saturates instead of overflowing
    std::int64_t bytes() const;
};

// Every tensor of a model with this header, in the order of the published files. The header
// must have a weight type (weightTypeOfFileType).
std::vector<TensorSpec> impliedTensors(const WhisperHeader& header);
