// A library named like one of ggml's CPU back ends, for the test that the program never loads
// code from its working directory or its own: loading it runs its constructor, which leaves a
// mark in the file that SW_PLANTED_MARK names.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMark() {
    const char* mark = std::getenv("SW_PLANTED_MARK");
    if (mark == nullptr)
        return;
    if (std::FILE* file = std::fopen(mark, "a")) {
        std::fputs("loaded\n", file);
        std::fclose(file);
    }
}

}  // namespace

// The best score there is: ggml would prefer it to every real variant.
extern "C" int ggml_backend_score() {
    return 1 << 20;
}
