// A stand-in for whisper.cpp's DLL in the wine test: every function the program resolves, and
// the version it was built with (STAND_IN_VERSION). The program must refuse it before any model
// is loaded, so the functions do nothing.
#include <whisper.h>

const char* whisper_version() {
    return STAND_IN_VERSION;
}

whisper_context_params whisper_context_default_params() {
    return whisper_context_params{};
}

whisper_context* whisper_init_from_file_with_params(const char*, whisper_context_params) {
    return nullptr;
}

whisper_context* whisper_init_from_buffer_with_params(void*, size_t, whisper_context_params) {
    return nullptr;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy) {
    return whisper_full_params{};
}

int whisper_full(whisper_context*, whisper_full_params, const float*, int) {
    return -1;
}

int whisper_full_n_segments(whisper_context*) {
    return 0;
}

const char* whisper_full_get_segment_text(whisper_context*, int) {
    return nullptr;
}

void whisper_free(whisper_context*) {}
