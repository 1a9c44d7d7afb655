// Feeds arbitrary bytes to loadWav through a file, as "warn" would meet them on disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/wav_reader.h"
#include "fuzz_input_file.h"

namespace {

// The most the reader zero-fills beyond what a cut-off file holds.
constexpr std::size_t kMaxMissingDataBytes = std::size_t{16} << 20;

const std::string& inputPath() {
    return fuzzInputPath("wav_reader_fuzz_%.wav");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    WavClip clip;
    const bool loaded = loadWav(inputPath(), clip);
    // A loaded clip is never empty, and its size is bounded by the file, not by its header.
    if (loaded && clip.sampleBytes.empty())
        std::abort();
    if (clip.sampleBytes.size() > size + kMaxMissingDataBytes)
        std::abort();
    return 0;
}
