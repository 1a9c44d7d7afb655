// A stand-in for whisper.dll in the wine test of the Windows program: the functions the program
// resolves, answering with what they were given, so the test sees the parameters and samples
// cross the DLL boundary by value as whisper.cpp would receive them.
#include <whisper.h>

#include <cstdio>

struct whisper_context {
    int loads;
};

namespace {

// Handed out by the default parameters and required back by the load: the structure came
// through unchanged.
constexpr int kParameterMark = 7;

whisper_context theContext{0};
char segmentText[128];

}  // namespace

whisper_context_params whisper_context_default_params() {
    whisper_context_params params{};
    params.gpu_device = kParameterMark;
    return params;
}

whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                    whisper_context_params params) {
    std::FILE* file = std::fopen(path_model, "rb");
    if (file == nullptr || params.gpu_device != kParameterMark) {
        if (file != nullptr)
            std::fclose(file);
        return nullptr;
    }
    std::fclose(file);
    ++theContext.loads;
    return &theContext;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    whisper_full_params params{};
    params.strategy = strategy;
    params.n_threads = 1;
    params.language = "auto";
    return params;
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples,
                 int n_samples) {
    if (ctx != &theContext || samples == nullptr)
        return -1;
    std::snprintf(segmentText, sizeof segmentText, " %s %s %d threads %d samples ",
                  params.strategy == WHISPER_SAMPLING_GREEDY ? "greedy" : "other", params.language,
                  params.n_threads, n_samples);
    return 0;
}

int whisper_full_n_segments(whisper_context* ctx) {
    return ctx == &theContext ? 1 : 0;
}

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    return ctx == &theContext && i_segment == 0 ? segmentText : nullptr;
}

void whisper_free(whisper_context* ctx) {
    if (ctx == &theContext)
        --theContext.loads;
}
