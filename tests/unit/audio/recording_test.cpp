/*
 * Runs the speaker recording command against the fake platform and checks the exit code, the
 * printed output, the bytes on disk and the COM calls. A test queues packets with a time stamp,
 * calls record(), which captures both output streams, and then looks at the file in a folder of
 * its own. Time is virtual: the command's own Sleep calls move the clock on and so decide which
 * packets it gets to see. The output file is opened only after the loopback set-up has succeeded,
 * so a failed set-up leaves an old file untouched.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/packet_drain.h"
#include "audio/raw_recording.h"
#include "loopback_setup_failures.h"
#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so tests that must tell an empty file
// from a missing one ask the file system instead.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// command under test opens it.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytesOf(const std::vector<BYTE>& bytes) {
    return {bytes.begin(), bytes.end()};
}

class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        p.reset();
        p.setMixFormat({.sampleRate = 48000, .channels = 2});  // 8 bytes a frame
        // The process id and the test name keep parallel runs apart. Names of parameterised tests
        // contain slashes, so the path may have several levels, which create_directories makes.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() / ("sonicward-recording-" + std::to_string(::getpid()) +
                                              "-" + test->test_suite_name() + "-" + test->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        output = (folder / "out.raw").string();
    }

    void TearDown() override { fs::remove_all(folder); }

    // Runs the command and keeps what it printed.
    int record(const std::string& path, std::uint32_t durationMs) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Has to run between starting and collecting the captures, and both are collected each
        // time, because gtest allows only one active capture per stream.
        const int exitCode = runRecordSpeaker(path, durationMs);
        printed = ::testing::internal::GetCapturedStdout();
        printedOnStderr = ::testing::internal::GetCapturedStderr();
        return exitCode;
    }

    fake::FakePlatform& p = fake::platform();
    fs::path folder;
    std::string output;
    std::string printed;
    std::string printedOnStderr;
};

class RecordingSetupFailure : public Recording,
                              public ::testing::WithParamInterface<LoopbackSetupFailure> {};

TEST_P(RecordingSetupFailure, LeavesAnExistingFileAsItWas) {
    const LoopbackSetupFailure& row = GetParam();
    writeFile(output, "keep me");
    // Data is waiting, so a command that went on after the failure would have something to
    // overwrite the file with.
    p.addFloatPacket(0, {1.0f, 2.0f});
    p.fail(row.failingCall);

    EXPECT_EQ(record(output, 100), 1);

    EXPECT_EQ(readFile(output), "keep me");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(printedOnStderr, "");
    EXPECT_THAT(p.callNames(), ElementsAreArray(row.log));
    EXPECT_THAT(p.problems(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(EachStep, RecordingSetupFailure,
                         ::testing::ValuesIn(loopbackSetupFailures()),
                         [](const auto& tested) { return setupFailureName(tested.param); });

TEST_F(Recording, ZeroDurationTruncatesTheFileAndPrintsThePath) {
    writeFile(output, "old content");
    p.addFloatPacket(0, {1.0f, 2.0f});

    // With no time to record, the loop body never runs: the waiting packet stays unread and the
    // log goes from Start straight to Stop.
    EXPECT_EQ(record(output, 0), 0);

    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(fs::file_size(output), 0u);
    EXPECT_EQ(printed, output + "\r\n");
    EXPECT_EQ(printedOnStderr, "");
    EXPECT_THAT(
        p.callNames(),
        ElementsAre("CoInitialize", "CoCreateInstance",
                    "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate",
                    "IAudioClient::GetMixFormat", "IAudioClient::Initialize",
                    "IAudioClient::GetService", "IAudioClient::Start", "IAudioClient::Stop",
                    "CoTaskMemFree", "IAudioCaptureClient::Release", "IAudioClient::Release",
                    "IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"));
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Recording, MissingFolderFailsWithoutStopOrOutput) {
    const std::string path = (folder / "no such folder" / "out.raw").string();
    p.addFloatPacket(0, {1.0f, 2.0f});

    EXPECT_EQ(record(path, 100), 1);

    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(printedOnStderr, "");
    // The file is opened after Start, and this early way out releases the client without calling
    // Stop first.
    EXPECT_EQ(p.count("IAudioClient::Stop"), 0);
    EXPECT_EQ(p.count("IAudioCaptureClient::GetNextPacketSize"), 0);
    EXPECT_EQ(p.count("IAudioCaptureClient::Release"), 1);
    EXPECT_EQ(p.count("CoUninitialize"), 1);
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Recording, WritesThePacketsByteForByte) {
    const std::vector<BYTE> first = fake::floatBytes({1.0f, 2.0f, 3.0f, 4.0f});
    const std::vector<BYTE> silent = fake::floatBytes({5.0f, 6.0f});
    const std::vector<BYTE> late = fake::floatBytes({7.0f, 8.0f});
    p.addPacket({.atMs = 0, .frames = 2, .bytes = first});
    // Written as delivered, not as zeros.
    p.addPacket({.atMs = 0, .frames = 1, .bytes = silent, .flags = AUDCLNT_BUFFERFLAGS_SILENT});
    // No data: zeros for its frames, so what follows stays in time.
    p.addPacket({.atMs = 2, .frames = 3, .nullData = true});
    // Fails once, then is written.
    p.addPacket({.atMs = 3, .frames = 1, .bytes = late, .getBufferFailures = 1});
    p.addFloatPacket(5, {-1.0f, -1.0f});  // after the last drain: not written

    // Drains happen at 0, 1, 2, 3 and 4 ms, so the packet due at 5 ms stays queued and is the one
    // that packetsLeft counts.
    EXPECT_EQ(record(output, 5), 0);

    // At 8 bytes a frame this is 16 + 8 + 24 zeros for the 3 frames without data + 8 = 56 bytes.
    EXPECT_EQ(readFile(output),
              bytesOf(first) + bytesOf(silent) + std::string(24, '\0') + bytesOf(late));
    EXPECT_EQ(printed, output + "\r\n");
    EXPECT_EQ(p.packetsLeft(), 1u);
    EXPECT_THAT(p.problems(), IsEmpty());
}

// Each pass drains first and then sleeps 1 ms.
TEST_F(Recording, DrainsBeforeEveryMillisecondPauseAcrossTheTickWrap) {
    // Starts at 0xFFFFFFFD, so the tick count wraps to 0 after 3 ms. Elapsed time has to be an
    // unsigned difference: comparing the tick with a wrapped end value of 7 would end the loop at
    // once.
    p.setStartTick(0xFFFFFFFFu - 2);
    EXPECT_EQ(record(output, 10), 0);

    EXPECT_EQ(p.count("Sleep"), 10);
    std::vector<std::string> loop;
    for (const fake::Call& call : p.calls()) {
        if (call.name == "Sleep") {
            EXPECT_EQ(call.args, "1");
        }
        if (call.name == "Sleep" || call.name == "IAudioCaptureClient::GetNextPacketSize")
            loop.push_back(call.name);
    }
    // Ten passes with one size query and one Sleep each; with nothing queued, a drain asks only
    // once.
    ASSERT_EQ(loop.size(), 20u);
    for (std::size_t i = 0; i < loop.size(); i += 2) {
        EXPECT_EQ(loop[i], "IAudioCaptureClient::GetNextPacketSize");
        EXPECT_EQ(loop[i + 1], "Sleep");
    }
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Recording, GetBufferThatNeverSucceedsEndsEachDrain) {
    p.addPacket({.atMs = 0, .frames = 4, .getBufferFailures = fake::kForever});

    EXPECT_EQ(record(output, 3), 0);

    EXPECT_EQ(fs::file_size(output), 0u);
    // The passes at 0, 1 and 2 ms each give up after kDrainFailureLimit tries, so a packet that is
    // stuck for good cannot keep the recording from ending.
    EXPECT_EQ(p.count("IAudioCaptureClient::GetBuffer"), 3 * kDrainFailureLimit);
    // A buffer that was never obtained must not be released.
    EXPECT_EQ(p.count("IAudioCaptureClient::ReleaseBuffer"), 0);
    EXPECT_EQ(printed, output + "\r\n");
    EXPECT_THAT(p.problems(), IsEmpty());
}

// The mix format is not checked: the bytes go to the file whatever they are.
TEST_F(Recording, WritesIntegerFormatsAsDelivered) {
    // Two 16-bit channels make 4 bytes a frame, so the 2 frames below are exactly the 8 bytes
    // given.
    p.setMixFormat({.sampleRate = 44100,
                    .channels = 2,
                    .bitsPerSample = 16,
                    .formatTag = WAVE_FORMAT_PCM,
                    .floatSamples = false});
    p.addPacket({.atMs = 0, .frames = 2, .bytes = {1, 2, 3, 4, 5, 6, 7, 8}});

    EXPECT_EQ(record(output, 1), 0);

    EXPECT_EQ(readFile(output), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_THAT(p.problems(), IsEmpty());
}

// A recording that could not be written whole is a failure, not a recording.
TEST_F(Recording, FailedWriteOrCloseEndsWithExitCodeOne) {
    struct Row {
        const char* name;
        UINT32 frames;  // small ones fail only when the stream's buffer is flushed at close
    };
    // /dev/full opens normally and refuses data with a no-space error, so the failure appears only
    // when the stream really writes: at close for 1 frame, during the recording for 100000.
    for (const Row& row : {Row{"atClose", 1}, Row{"atWrite", 100000}}) {
        p.reset();
        p.addPacket({.atMs = 0, .frames = row.frames});
        EXPECT_EQ(record("/dev/full", 1), 1) << row.name;
        EXPECT_EQ(printed, "") << row.name;
        // Unlike a file that cannot be opened, a failed write or close still goes through Stop.
        EXPECT_EQ(p.count("IAudioClient::Stop"), 1) << row.name;
        EXPECT_THAT(p.problems(), IsEmpty()) << row.name;
    }
}

TEST_F(Recording, PrintsThePathExactlyAsGiven) {
    // The folder must exist for the sub/.. steps of the path to resolve, even though they cancel
    // out.
    fs::create_directories(folder / "sub");
    const std::string path = folder.string() + "/sub/../sub/./out.raw";

    EXPECT_EQ(record(path, 0), 0);

    // The printed path is the argument itself and not a normalised form, although both name the
    // same file.
    EXPECT_EQ(printed, path + "\r\n");
    EXPECT_TRUE(fs::exists(folder / "sub" / "out.raw"));
}

}  // namespace
