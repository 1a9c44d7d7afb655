#include "transcribe/model_loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/captured_stdout.h"
#include "whisper/fake_whisper.h"
#include "whisper_model.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::StartsWith;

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

std::string goodModel() {
    return testmodel::serialized(testmodel::modelFor(testmodel::smallHeader()));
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

    // A named pipe that a thread fills with bytes once the loader opens it.
    std::string pipeWith(const std::string& bytes) {
        const std::string path = (dir_ / "model.pipe").string();
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        writer_ = std::thread([path, bytes] { std::ofstream(path, std::ios::binary) << bytes; });
        return path;
    }

    void joinWriter() {
        if (writer_.joinable())
            writer_.join();
    }

    std::filesystem::path dir_;
    std::thread writer_;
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

// The check speaks where whisper.cpp would have: one line on standard error, in the manner of
// its loader; standard output is left to the event line of the caller.
TEST_F(ModelLoading, ARefusalIsOneLineOnStandardErrorNamingTheCause) {
    std::vector<std::int32_t> tinyContext = smallHeader();
    tinyContext[6] = 1;
    CapturedStdout out;
    CapturedStderr err;
    EXPECT_EQ(loadWhisperModel(fileWith(bytesOf(tinyContext))), nullptr);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(),
              "checkModelFile: n_text_ctx = 1 at offset 24: fewer positions than the 2 tokens "
              "of whisper.cpp's prompt\n");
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

TEST_F(ModelLoading, AFileThatPassesIsLoadedByItsPath) {
    const std::string path = fileWith(goodModel());
    whisper_context* context = loadWhisperModel(path);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(fake::whisper().loads().size(), 1u);
    EXPECT_EQ(fake::whisper().loads()[0].path, path);
    EXPECT_FALSE(fake::whisper().loads()[0].fromBuffer);
    whisper_free(context);
}

TEST_F(ModelLoading, AnExceptionOutOfWhisperIsAFailedLoad) {
    fake::whisper().setLoadOutcome(fake::LoadOutcome::Throws);
    EXPECT_EQ(loadWhisperModel((dir_ / "no-such-model.bin").string()), nullptr);
}

// A pipe can be read once: the bytes checked are the bytes whisper.cpp loads.
TEST_F(ModelLoading, APipeIsReadOnceAndLoadedFromItsBytes) {
    const std::string model = goodModel();
    whisper_context* context = loadWhisperModel(pipeWith(model));
    joinWriter();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(fake::whisper().loads().size(), 1u);
    EXPECT_TRUE(fake::whisper().loads()[0].fromBuffer);
    EXPECT_TRUE(fake::whisper().loads()[0].bytes == model) << "not the bytes of the pipe";
    EXPECT_EQ(fake::whisper().count("whisper_init_from_file_with_params"), 0);
    whisper_free(context);
}

TEST_F(ModelLoading, APipeIsCheckedLikeAFile) {
    std::string model = goodModel();
    model.pop_back();
    CapturedStderr err;
    EXPECT_EQ(loadWhisperModel(pipeWith(model)), nullptr);
    joinWriter();
    EXPECT_THAT(err.text(), StartsWith("checkModelFile: tensor 'decoder.ln.bias'"));
    EXPECT_THAT(fake::whisper().loads(), IsEmpty());
}

// ggml_backend_load_all would also search the working directory and the program's own.
TEST_F(ModelLoading, BackEndsComeFromGgmlsOwnDirectoryOnly) {
    whisper_context* context = loadWhisperModel(fileWith(goodModel()));
    ASSERT_NE(context, nullptr);
    whisper_free(context);
    EXPECT_EQ(fake::whisper().count("ggml_backend_load_all"), 0);
    const std::vector<std::string> searched = fake::whisper().backendDirectories();
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_TRUE(std::filesystem::path(searched[0]).is_absolute()) << searched[0];
}

TEST_F(ModelLoading, BackEndsBuiltIntoGgmlAreUsedAsTheyAre) {
    fake::whisper().setCpuBackend(fake::CpuBackend::BuiltIn);
    whisper_context* context = loadWhisperModel(fileWith(goodModel()));
    ASSERT_NE(context, nullptr);
    whisper_free(context);
    EXPECT_THAT(fake::whisper().backendDirectories(), IsEmpty());
}

// Without a CPU device whisper.cpp would end the process; the load fails instead.
TEST_F(ModelLoading, NoCpuBackEndIsAFailedLoad) {
    fake::whisper().setCpuBackend(fake::CpuBackend::Missing);
    CapturedStderr err;
    EXPECT_EQ(loadWhisperModel(fileWith(goodModel())), nullptr);
    EXPECT_THAT(err.text(), MatchesRegex("prepareComputeBackends: no CPU back end in [^\n]*\n"));
    EXPECT_THAT(fake::whisper().loads(), IsEmpty());
    EXPECT_THAT(fake::whisper().callNames(),
                ElementsAre("ggml_backend_dev_by_type", "ggml_backend_load_all_from_path",
                            "ggml_backend_dev_by_type"));
}

}  // namespace
