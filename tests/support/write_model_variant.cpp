// Writes a Whisper model file for the tests: the small model, with header fields changed and
// every section fitted to them, then the filters, vocabulary or end changed on their own.
//
//   write_model_variant OUT [FIELD=VALUE...]
//
// FIELD is a header field by whisper.cpp's name (n_vocab, n_audio_ctx, n_audio_state,
// n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels,
// ftype; n_audio_state also sets n_text_state), or one of filter_bands, filter_bins (sizes of
// the mel filters), tokens (the vocabulary cut or extended to this many), trailing (zero bytes
// after the last tensor), no_tensors=1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "whisper_model.h"

namespace {

const std::map<std::string, std::int32_t WhisperHeader::*> kFields = {
    {"n_vocab", &WhisperHeader::vocab},
    {"n_audio_ctx", &WhisperHeader::audioContext},
    {"n_audio_state", &WhisperHeader::audioState},
    {"n_audio_head", &WhisperHeader::audioHeads},
    {"n_audio_layer", &WhisperHeader::audioLayers},
    {"n_text_ctx", &WhisperHeader::textContext},
    {"n_text_state", &WhisperHeader::textState},
    {"n_text_head", &WhisperHeader::textHeads},
    {"n_text_layer", &WhisperHeader::textLayers},
    {"n_mels", &WhisperHeader::mels},
    {"ftype", &WhisperHeader::fileType},
};

int usage() {
    std::fprintf(stderr, "usage: write_model_variant OUT [FIELD=VALUE...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    WhisperHeader header = testmodel::smallHeader();
    std::map<std::string, long> after;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos)
            return usage();
        const std::string name = argument.substr(0, equals);
        const long value = std::strtol(argument.c_str() + equals + 1, nullptr, 0);
        if (const auto field = kFields.find(name); field != kFields.end()) {
            header.*(field->second) = static_cast<std::int32_t>(value);
            if (name == "n_audio_state")
                header.textState = header.audioState;
        } else if (name == "filter_bands" || name == "filter_bins" || name == "tokens" ||
                   name == "trailing" || name == "no_tensors") {
            after[name] = value;
        } else {
            return usage();
        }
    }
    testmodel::Model model = testmodel::modelFor(header);
    if (after.count("filter_bands") || after.count("filter_bins")) {
        model.filterBands = static_cast<std::int32_t>(
            after.count("filter_bands") ? after["filter_bands"] : model.filterBands);
        model.filterBins = static_cast<std::int32_t>(
            after.count("filter_bins") ? after["filter_bins"] : model.filterBins);
        model.filterData.assign(4 * static_cast<std::size_t>(model.filterBands) *
                                    static_cast<std::size_t>(model.filterBins),
                                '\x01');
    }
    if (after.count("tokens")) {
        const auto count = static_cast<std::size_t>(after["tokens"]);
        for (std::size_t i = model.tokens.size(); i < count; ++i)
            model.tokens.push_back("<" + std::to_string(i) + ">");
        model.tokens.resize(count);
    }
    if (after.count("trailing"))
        model.trailing.assign(static_cast<std::size_t>(after["trailing"]), '\0');
    if (after.count("no_tensors") && after["no_tensors"] != 0)
        model.tensors.clear();
    std::ofstream out(argv[1], std::ios::binary);
    out << testmodel::serialized(model);
    return out.good() ? 0 : 1;
}
