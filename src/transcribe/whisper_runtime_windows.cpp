// whisper.cpp on Windows, resolved from its DLLs beside the program when a model is loaded, so
// that every command that needs no model runs without them. When they cannot be loaded, the
// model load yields null, exactly as a model that does not load, and nothing else of whisper.cpp
// is reached. The DLLs stay loaded until the process ends.
#include <windows.h>

#include <initializer_list>

#include <whisper.h>

namespace {

struct WhisperRuntime {
    decltype(&whisper_context_default_params) contextDefaultParams = nullptr;
    decltype(&whisper_init_from_file_with_params) initFromFileWithParams = nullptr;
    decltype(&whisper_full_default_params) fullDefaultParams = nullptr;
    decltype(&whisper_full) full = nullptr;
    decltype(&whisper_full_n_segments) fullNSegments = nullptr;
    decltype(&whisper_full_get_segment_text) fullGetSegmentText = nullptr;
    decltype(&whisper_free) freeContext = nullptr;
    decltype(&ggml_backend_load_all) backendLoadAll = nullptr;
};

// MSVC builds of whisper.cpp name their DLLs whisper.dll and ggml.dll, mingw builds add "lib".
HMODULE loadFirstOf(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (HMODULE module = LoadLibraryA(name))
            return module;
    }
    return nullptr;
}

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& function) {
    // Through void (*)(), the one function pointer type that converts to any other cleanly.
    function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

WhisperRuntime loadRuntime() {
    HMODULE ggml = loadFirstOf({"ggml.dll", "libggml.dll"});
    HMODULE whisper = loadFirstOf({"whisper.dll", "libwhisper.dll"});
    WhisperRuntime runtime;
    const bool complete =
        ggml != nullptr && whisper != nullptr &&
        resolve(whisper, "whisper_context_default_params", runtime.contextDefaultParams) &&
        resolve(whisper, "whisper_init_from_file_with_params", runtime.initFromFileWithParams) &&
        resolve(whisper, "whisper_full_default_params", runtime.fullDefaultParams) &&
        resolve(whisper, "whisper_full", runtime.full) &&
        resolve(whisper, "whisper_full_n_segments", runtime.fullNSegments) &&
        resolve(whisper, "whisper_full_get_segment_text", runtime.fullGetSegmentText) &&
        resolve(whisper, "whisper_free", runtime.freeContext) &&
        resolve(ggml, "ggml_backend_load_all", runtime.backendLoadAll);
    if (complete)
        return runtime;
    // Not the whisper.cpp these functions come from: use none of it.
    if (whisper != nullptr)
        FreeLibrary(whisper);
    if (ggml != nullptr)
        FreeLibrary(ggml);
    return WhisperRuntime{};
}

const WhisperRuntime& runtime() {
    static const WhisperRuntime loaded = loadRuntime();
    return loaded;
}

}  // namespace

void ggml_backend_load_all() {
    if (runtime().backendLoadAll != nullptr)
        runtime().backendLoadAll();
}

whisper_context_params whisper_context_default_params() {
    if (runtime().contextDefaultParams == nullptr)
        return whisper_context_params{};
    return runtime().contextDefaultParams();
}

whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                    whisper_context_params params) {
    if (runtime().initFromFileWithParams == nullptr)
        return nullptr;
    return runtime().initFromFileWithParams(path_model, params);
}

// Without the DLLs no context exists, so the calls below are never reached; they answer as
// whisper.cpp does for a failure.
whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    if (runtime().fullDefaultParams == nullptr)
        return whisper_full_params{};
    return runtime().fullDefaultParams(strategy);
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples,
                 int n_samples) {
    if (runtime().full == nullptr)
        return -1;
    return runtime().full(ctx, params, samples, n_samples);
}

int whisper_full_n_segments(whisper_context* ctx) {
    if (runtime().fullNSegments == nullptr)
        return 0;
    return runtime().fullNSegments(ctx);
}

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    if (runtime().fullGetSegmentText == nullptr)
        return "";
    return runtime().fullGetSegmentText(ctx, i_segment);
}

void whisper_free(whisper_context* ctx) {
    if (runtime().freeContext != nullptr)
        runtime().freeContext(ctx);
}
