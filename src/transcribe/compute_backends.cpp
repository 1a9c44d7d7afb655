#include "transcribe/compute_backends.h"

#include <ggml-backend.h>

#include <filesystem>
#include <iostream>
#include <system_error>

bool prepareComputeBackends() {
#if defined(_WIN32)
    // The DLLs beside the program bring their back ends.
    ggml_backend_load_all();
    return true;
#else
    auto haveCpu = [] { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr; };
    // A ggml with its back ends built in has its CPU device from the start; so does one whose
    // modules an earlier load has brought in.
    if (haveCpu())
        return true;
#if defined(SONICWARD_GGML_BACKEND_DIR)
    const char* directory = SONICWARD_GGML_BACKEND_DIR;
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        std::cerr << "prepareComputeBackends: ggml's back-end directory " << directory
                  << " is missing\n";
        return false;
    }
    // Searches this directory alone (and loads the library that ggml's own variable
    // GGML_BACKEND_PATH names, if whoever started the program set it).
    ggml_backend_load_all_from_path(directory);
    if (haveCpu())
        return true;
    std::cerr << "prepareComputeBackends: no CPU back end in " << directory << "\n";
#else
    std::cerr << "prepareComputeBackends: ggml has no CPU back end built in, and this build "
                 "knows no directory of its back ends\n";
#endif
    return false;
#endif
}
