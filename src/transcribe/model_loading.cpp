#include "transcribe/model_loading.h"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "transcribe/compute_backends.h"
#include "transcribe/model_bytes.h"
#include "transcribe/model_file_check.h"

namespace {

// The check speaks for whisper.cpp, on its channel and in the manner of its loader.
whisper_context* refuse(const std::string& reason) {
    std::cerr << "checkModelFile: " << reason << '\n';
    return nullptr;
}

whisper_context* loadFromFile(const std::string& path) {
    if (!prepareComputeBackends())
        return nullptr;
    return whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
}

// Appends what the stream gives, up to count bytes (all of it when count is 0).
void readInto(std::ifstream& in, std::string& bytes, std::size_t count) {
    std::array<char, 1 << 16> chunk{};
    for (std::size_t wanted = count; count == 0 || wanted > 0;) {
        const std::size_t piece = count == 0 ? chunk.size() : std::min(wanted, chunk.size());
        in.read(chunk.data(), static_cast<std::streamsize>(piece));
        const auto got = static_cast<std::size_t>(in.gcount());
        bytes.append(chunk.data(), got);
        if (got < piece)
            return;
        wanted -= count == 0 ? 0 : got;
    }
}

// The whole stream, or nothing when it cannot be opened; a read error leaves it unfinished. A
// stream that does not begin as a model is not read on: one without end (/dev/zero, a pipe
// that never closes) would take all memory.
std::optional<std::string> readStream(const std::string& path, bool& complete,
                                      std::optional<std::string>& fault) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    readInto(in, bytes, kModelHeaderBytes);
    MemoryModelBytes header(bytes);
    fault = checkModelHeader(header);
    if (!fault && !in.eof())
        readInto(in, bytes, 0);
    complete = !in.bad();
    return bytes;
}

}  // namespace

whisper_context* loadWhisperModel(const std::string& modelPath) {
    try {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::file_status status = fs::status(modelPath, error);
        if (fs::is_directory(status))
            return refuse("the model path is a directory");

        if (fs::is_regular_file(status) || fs::is_block_file(status)) {
            FileModelBytes bytes(modelPath);
            // A file that cannot be opened is left to whisper.cpp, which says so itself.
            if (bytes.isOpen()) {
                if (auto fault = checkModelFile(bytes, ModelLoader::File))
                    return refuse(*fault);
            }
            return loadFromFile(modelPath);
        }
        if (error || !fs::exists(status))
            return loadFromFile(modelPath);

        // A pipe or another stream can be read only once: the bytes checked are the bytes
        // loaded.
        bool complete = false;
        std::optional<std::string> headerFault;
        std::optional<std::string> stream = readStream(modelPath, complete, headerFault);
        if (!stream)
            return loadFromFile(modelPath);
        if (headerFault)
            return refuse(*headerFault);
        if (!complete)
            return refuse("reading the model failed before its end");
        MemoryModelBytes bytes(*stream);
        if (auto fault = checkModelFile(bytes, ModelLoader::Buffer))
            return refuse(*fault);
        if (!prepareComputeBackends())
            return nullptr;
        // whisper.cpp copies what it needs out of the buffer while it loads.
        return whisper_init_from_buffer_with_params(stream->data(), stream->size(),
                                                    whisper_context_default_params());
    } catch (...) {
        return nullptr;
    }
}
