// The file through which a fuzz target hands its input to code that reads from disk: one per
// process, so that parallel fuzzing jobs do not share it, and removed when the process ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

// The path, made from name (e.g. "wav_reader_fuzz_%.wav", % for the process id) at the first
// call; later calls return it whatever they pass.
inline const std::string& fuzzInputPath(const std::string& name) {
    static const std::string path = [&name] {
        std::error_code error;
        std::filesystem::path dir = std::filesystem::temp_directory_path(error);
        if (error)
            dir = ".";
        std::string file = name;
        file.replace(file.find('%'), 1, std::to_string(getpid()));
        std::atexit([] { std::remove(fuzzInputPath("").c_str()); });
        return (dir / file).string();
    }();
    return path;
}
