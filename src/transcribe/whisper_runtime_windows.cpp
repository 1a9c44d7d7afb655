// whisper.cpp on Windows, resolved from its DLLs beside the program when a model is loaded, so
// that every command that needs no model runs without them. When they cannot be used, the model
// load yields null, exactly as a model that does not load, and nothing else of whisper.cpp is
// reached. The DLLs stay loaded until the process ends.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <ggml-backend.h>
#include <whisper.h>

namespace {

struct WhisperRuntime {
    decltype(&whisper_context_default_params) contextDefaultParams = nullptr;
    decltype(&whisper_init_from_file_with_params) initFromFileWithParams = nullptr;
    decltype(&whisper_init_from_buffer_with_params) initFromBufferWithParams = nullptr;
    decltype(&whisper_full_default_params) fullDefaultParams = nullptr;
    decltype(&whisper_full) full = nullptr;
    decltype(&whisper_full_n_segments) fullNSegments = nullptr;
    decltype(&whisper_full_get_segment_text) fullGetSegmentText = nullptr;
    decltype(&whisper_free) freeContext = nullptr;
};

// The DLLs and every DLL they import come from the program's own folder or the system folder,
// never from the working directory or PATH, where anyone may have put a DLL of that name.
constexpr DWORD kTrustedFolders =
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// A MinGW build names whisper.cpp's DLL libwhisper.dll, an MSVC build whisper.dll; ggml's DLL
// is ggml.dll in both.
constexpr std::initializer_list<const char*> kWhisperNames = {"libwhisper.dll", "whisper.dll"};
constexpr const char* kGgmlName = "ggml.dll";

std::wstring widened(const char* ascii) {
    return std::wstring(ascii, ascii + std::strlen(ascii));
}

// The folder of the running program, with its final backslash; empty if it cannot be told.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path.substr(0, path.find_last_of(L'\\') + 1);
        }
        path.resize(path.size() * 2);
    }
}

// Null when the DLL is not there or does not load. One that is beside the program and still
// fails to load says why: most often a DLL it imports, such as the C++ runtime of the compiler
// that built it, is missing.
HMODULE loadTrusted(const char* name, const std::wstring& folder) {
    DWORD errorMode = 0;
    // No loader dialog box for a missing DLL: the program runs unattended.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &errorMode);
    HMODULE module = LoadLibraryExW(widened(name).c_str(), nullptr, kTrustedFolders);
    const DWORD error = GetLastError();
    SetThreadErrorMode(errorMode, nullptr);
    if (module == nullptr && !folder.empty() &&
        GetFileAttributesW((folder + widened(name)).c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (error == ERROR_MOD_NOT_FOUND)
            std::fprintf(stderr,
                         "loadWhisperRuntime: %s does not load: a DLL it needs is missing "
                         "beside the program (error %lu)\n",
                         name, error);
        else
            std::fprintf(stderr, "loadWhisperRuntime: %s does not load (error %lu)\n", name, error);
    }
    return module;
}

template <typename Function>
bool resolve(HMODULE module, const char* dll, const char* name, Function& function) {
    // Through void (*)(), the one function pointer type that converts to any other cleanly.
    function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    if (function == nullptr)
        std::fprintf(stderr, "loadWhisperRuntime: %s does not export %s\n", dll, name);
    return function != nullptr;
}

// whisper.cpp takes its parameter structures by value: a DLL of another version than the
// headers this program was built with would read them with another layout.
bool isTheBuiltVersion(HMODULE whisper, const char* dll) {
    decltype(&whisper_version) version = nullptr;
    if (!resolve(whisper, dll, "whisper_version", version))
        return false;
    const char* found = version();
    if (found != nullptr && std::strcmp(found, SONICWARD_WHISPER_VERSION) == 0)
        return true;
    std::fprintf(stderr,
                 "loadWhisperRuntime: %s is whisper.cpp %s, this program was built for %s\n", dll,
                 found != nullptr ? found : "(no version)", SONICWARD_WHISPER_VERSION);
    return false;
}

// A default build of ggml registers its CPU back end itself, so ggml is never asked to look
// for back ends: its search loads every ggml-*.dll of the working directory. A ggml whose back
// ends are separate DLLs would leave whisper.cpp without a device, on which it crashes.
bool hasCpuBackend(HMODULE ggml) {
    decltype(&ggml_backend_dev_by_type) deviceByType = nullptr;
    if (!resolve(ggml, kGgmlName, "ggml_backend_dev_by_type", deviceByType))
        return false;
    if (deviceByType(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr)
        return true;
    std::fprintf(stderr, "loadWhisperRuntime: %s has no CPU back end built in\n", kGgmlName);
    return false;
}

bool resolveAll(HMODULE whisper, const char* dll, WhisperRuntime& runtime) {
    return resolve(whisper, dll, "whisper_context_default_params", runtime.contextDefaultParams) &&
           resolve(whisper, dll, "whisper_init_from_file_with_params",
                   runtime.initFromFileWithParams) &&
           resolve(whisper, dll, "whisper_init_from_buffer_with_params",
                   runtime.initFromBufferWithParams) &&
           resolve(whisper, dll, "whisper_full_default_params", runtime.fullDefaultParams) &&
           resolve(whisper, dll, "whisper_full", runtime.full) &&
           resolve(whisper, dll, "whisper_full_n_segments", runtime.fullNSegments) &&
           resolve(whisper, dll, "whisper_full_get_segment_text", runtime.fullGetSegmentText) &&
           resolve(whisper, dll, "whisper_free", runtime.freeContext);
}

WhisperRuntime loadWhisperRuntime() {
    const std::wstring folder = programFolder();
    HMODULE whisper = nullptr;
    const char* whisperName = nullptr;
    for (const char* name : kWhisperNames) {
        whisper = loadTrusted(name, folder);
        if (whisper != nullptr) {
            whisperName = name;
            break;
        }
    }
    if (whisper == nullptr)
        return WhisperRuntime{};
    // whisper.cpp's DLL imports ggml's: already loaded, from where the loader found it.
    HMODULE ggml = loadTrusted(kGgmlName, folder);
    WhisperRuntime runtime;
    const bool usable = ggml != nullptr && isTheBuiltVersion(whisper, whisperName) &&
                        resolveAll(whisper, whisperName, runtime) && hasCpuBackend(ggml);
    if (usable)
        return runtime;
    if (ggml != nullptr)
        FreeLibrary(ggml);
    FreeLibrary(whisper);
    return WhisperRuntime{};
}

const WhisperRuntime& runtime() {
    static const WhisperRuntime loaded = loadWhisperRuntime();
    return loaded;
}

}  // namespace

// The back ends come with ggml.dll (see hasCpuBackend): nothing to load.
void ggml_backend_load_all() {}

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

whisper_context* whisper_init_from_buffer_with_params(void* buffer, size_t buffer_size,
                                                      whisper_context_params params) {
    if (runtime().initFromBufferWithParams == nullptr)
        return nullptr;
    return runtime().initFromBufferWithParams(buffer, buffer_size, params);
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
