#include "transcribe/model_loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "whisper/fake_whisper.h"

namespace {

using testing::IsEmpty;

std::string bytesOf(std::vector<std::int32_t> words) {
    std::string bytes;
    for (std::int32_t word : words) {
        const auto bits = static_cast<std::uint32_t>(word);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((bits >> shift) & 0xff));
        }
    }
    return bytes;
}

constexpr std::int32_t kMagic = 0x67676d6c;

// Magic and header of a small English model: vocabulary, audio context, width, heads, layers,
// text context, width, heads, layers, mel bands, file type.
std::vector<std::int32_t> smallHeader() {
    return {kMagic, 51864, 1500, 64, 2, 1, 16, 64, 2, 1, 80, 1};
}

class ModelLoading : public testing::Test {
  protected:
    void SetUp() override {
        fake::whisper().reset();
        // One directory per test process: ctest runs tests side by side, other builds too.
        dir_ = std::filesystem::temp_directory_path() /
               ("sw-model-loading-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        EXPECT_THAT(fake::whisper().problems(), IsEmpty());
        std::filesystem::remove_all(dir_);
    }

    std::string fileWith(const std::string& bytes) {
        const std::string path = (dir_ / "model.bin").string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

// The file is looked at first: whisper.cpp never sees one that would make it abort.
TEST_F(ModelLoading, RefusesMalformedFilesWithoutCallingWhisper) {
    std::vector<std::int32_t> hugeContext = smallHeader();
    hugeContext[2] = 1 << 30;  // the audio positional embedding alone would be 256 GB
    std::vector<std::int32_t> noHeads = smallHeader();
    noHeads[4] = 0;
    std::vector<std::int32_t> unknownType = smallHeader();
    unknownType[11] = 5;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"text", "not a model at all"},
        {"cut in the header", bytesOf(smallHeader()).substr(0, 30)},
        {"header only", bytesOf(smallHeader())},
        {"sizes beyond the file", bytesOf(hugeContext) + bytesOf({80, 201})},
        {"no heads", bytesOf(noHeads)},
        {"unknown file type", bytesOf(unknownType)},
        {"no tensors", bytesOf(smallHeader()) + bytesOf({0, 0}) + bytesOf({0})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(loadWhisperModel(fileWith(bytes)), nullptr);
    }
    EXPECT_EQ(loadWhisperModel(dir_.string()), nullptr) << "a directory";
    EXPECT_EQ(fake::whisper().count("whisper_init_from_file_with_params"), 0);
}

// What cannot be opened is left to whisper.cpp, which reports it itself.
TEST_F(ModelLoading, PassesAPathItCannotOpenToWhisperUnchanged) {
    const std::string path = (dir_ / "no-such-model.bin").string();
    whisper_context* context = loadWhisperModel(path);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(fake::whisper().loads().size(), 1u);
    EXPECT_EQ(fake::whisper().loads()[0].path, path);
    whisper_free(context);
}

TEST_F(ModelLoading, AnExceptionOutOfWhisperIsAFailedLoad) {
    fake::whisper().setLoadOutcome(fake::LoadOutcome::Throws);
    EXPECT_EQ(loadWhisperModel((dir_ / "no-such-model.bin").string()), nullptr);
}

}  // namespace
