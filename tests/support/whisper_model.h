// Whisper model files for the tests: written from a header with every section it implies and
// deterministic weights, or read back into their sections to be changed and written again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/whisper_model_layout.h"

namespace testmodel {

struct Tensor {
    std::string name;
    std::vector<std::int32_t> sizes;  // ggml's order, one for each dimension of the record
    std::int32_t type = 0;
    std::string data;
};

struct Model {
    WhisperHeader header{};
    std::int32_t filterBands = 0;
    std::int32_t filterBins = 0;
    std::string filterData;
    std::vector<std::string> tokens;
    std::vector<Tensor> tensors;
    std::string trailing;  // after the last tensor record
};

// A model that whisper.cpp loads and decodes with in milliseconds: English, 8 wide, one layer
// on each side, 80 mel bands, f16 weights.
WhisperHeader smallHeader();

// The filters, a vocabulary (GPT-2's 256 byte tokens, the blank at id 220, and two words) and
// every tensor the header implies, with weights drawn from seed.
Model modelFor(const WhisperHeader& header, std::uint32_t seed = 1);

// Replaces the filters and the tensors with those the header implies; false, and nothing
// changed, for a header without a weight type.
bool fitSectionsToHeader(Model& model, std::uint32_t seed = 1);

// The bytes of the tensors a header implies; -1 for a header without a weight type.
std::int64_t impliedTensorBytes(const WhisperHeader& header);

std::string serialized(const Model& model);

// The sections of a model file. Nothing when its header, filters or vocabulary are not whole;
// tensor records are read while each is whole and of a type ggml has, the rest is trailing.
std::optional<Model> parsed(std::string_view bytes);

}  // namespace testmodel
