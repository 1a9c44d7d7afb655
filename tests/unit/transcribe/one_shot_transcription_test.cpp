/*
 * Runs runTranscribe, which loads a model, captures one chunk, decodes it, writes one event line
 * and frees the context, against a fake recognizer and a fake audio platform. An observer records
 * at each recognizer call how many output lines and platform calls had come before it, which lets
 * the tests check the order of steps across all three. The parameterized suites cover results
 * without text, which still count as success, and failures of the load or the capture, which write
 * one error and return 1.
 */
#include "transcribe/one_shot_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_platform.h"
#include "standard_streams.h"
#include "transcribe/speech_resampling.h"
#include "whisper/fake_whisper.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;

// Never a file, so that only the scripted recognizer decides whether it loads.
const std::string kModel = "/no-such-dir/ggml-base.en.bin";

// A whisper.cpp call with what had happened elsewhere by then.
struct Moment {
    std::string call;
    // Lines already written when the call began: 0 means that the event had not been reported yet.
    std::size_t stdoutLines;
    std::size_t platformCalls;
};

// Collects one Moment per observed recognizer call, in call order, for tests to look up once the
// run is over.
class OneShot : public testing::Test {
  protected:
    void SetUp() override {
        fake::platform().reset();
        fake::whisper().reset();
        fake::whisper().setObserver([this](std::string_view call) {
            moments_.push_back(
                {std::string(call), out_.lines().size(), fake::platform().calls().size()});
        });
    }
    void TearDown() override {
        // The observer refers to this fixture's members and must not outlive them.
        fake::whisper().setObserver(nullptr);
        EXPECT_THAT(fake::whisper().problems(), IsEmpty());
        EXPECT_THAT(fake::platform().problems(), IsEmpty());
    }

    // Finds the first call of that name, or null if it never came. The pointer leads into moments_
    // and would dangle after a later push_back, so it is taken only after the run.
    const Moment* moment(std::string_view call) const {
        for (const Moment& m : moments_) {
            if (m.call == call)
                return &m;
        }
        return nullptr;
    }

    CapturedStdout out_;
    std::vector<Moment> moments_;
};

// Builds a regular expression, so the text needs escaping for JSON first and then for the
// expression, and the duration needs its dots escaped.
std::string transcriptLine(const std::string& escapedText, const std::string& duration) {
    return "\\{\"type\":\"transcript\",\"text\":\"" + escapedText + "\",\"duration\":" + duration +
           ",\"elapsed\":[0-9.e+-]+\\}";
}

TEST_F(OneShot, LoadsCapturesTranscribesReportsThenFrees) {
    fake::platform().addFloatPacket(
        0, {0.5f, 0.25f, 1.0f, -1.0f, 0.75f, 0.25f, -0.5f, -0.25f, 0.125f, 0.375f, 1.0f, 0.5f});
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" Hello", " \"world\".\n"}));

    EXPECT_EQ(runTranscribe(kModel, 100), 0);

    // The two segments are joined and the outer blank and line feed trimmed. Each quote is written
    // to the line as a backslash and a quote, and the expression needs two backslashes to match
    // that one.
    EXPECT_THAT(out_.lines(),
                ElementsAre(MatchesRegex(transcriptLine("Hello \\\\\"world\\\\\".", "0\\.1"))));
    const auto loads = fake::whisper().loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].path, kModel);
    // The load is expected to leave these parameters at the library's defaults.
    const whisper_context_params defaults = fake::FakeWhisper::contextDefaults();
    const whisper_context_params& given = loads[0].params;
    EXPECT_EQ(given.use_gpu, defaults.use_gpu);
    EXPECT_EQ(given.flash_attn, defaults.flash_attn);
    EXPECT_EQ(given.dtw_mem_size, defaults.dtw_mem_size);

    // The captured stereo 48 kHz chunk, converted with its own format.
    const auto calls = fake::whisper().fullCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Twelve values are six stereo frames, and going from 48 to 16 kHz keeps every third. Frame 0
    // averages 0.5 and 0.25 to 0.375; frame 3 averages -0.5 and -0.25 to -0.375.
    EXPECT_EQ(calls[0].samples, (std::vector<float>{0.375f, -0.375f}));

    // Load before the capture, the whole capture before the decoding, the event before the free.
    const Moment* init = moment("whisper_init_from_file_with_params");
    const Moment* full = moment("whisper_full");
    const Moment* freed = moment("whisper_free");
    // Stops here if one of the calls never came, before the null pointer would be used.
    ASSERT_TRUE(init && full && freed);
    EXPECT_EQ(init->platformCalls, 0u);
    // Equal to the total after the run, so no platform call came once decoding had begun.
    EXPECT_EQ(full->platformCalls, fake::platform().calls().size());
    EXPECT_EQ(full->stdoutLines, 0u);
    EXPECT_EQ(freed->stdoutLines, 1u);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), 1);
}

// One way to end up without text: what is asked for, what the recognizer does and whether there is
// audio.
struct EmptyTextCase {
    std::string name;
    std::uint32_t durationMs;
    // A piece of a regular expression, hence the escaped dots in the table.
    std::string duration;  // as the event line writes it
    fake::WhisperOutcome outcome;
    // False leaves the device silent, so that the capture yields no samples at all.
    bool packets;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const EmptyTextCase& c, std::ostream* os) { *os << c.name; }
};

class OneShotEmptyText : public OneShot, public testing::WithParamInterface<EmptyTextCase> {};

// Nothing recognised is no failure: one transcript line with an empty text, exit code 0.
TEST_P(OneShotEmptyText, StillWritesOneTranscript) {
    const EmptyTextCase& c = GetParam();
    if (c.packets)
        fake::platform().addSteadyPackets(0, 2000, 10);
    // Set as the default, because some cases never reach the decoder and a queued outcome would be
    // left over.
    fake::whisper().setDefaultOutcome(c.outcome);

    EXPECT_EQ(runTranscribe(kModel, c.durationMs), 0);

    EXPECT_THAT(out_.lines(), ElementsAre(MatchesRegex(transcriptLine("", c.duration))));
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
    if (!c.packets) {
        EXPECT_EQ(fake::whisper().count("whisper_full"), 0) << "no samples, nothing to decode";
    }
}

// Durations are written in seconds without trailing zeros: 1500 ms gives 1.5, 1000 ms gives 1 and
// 0 ms gives 0. A decoder that throws counts like one that returns an error.
INSTANTIATE_TEST_SUITE_P(
    Paths, OneShotEmptyText,
    testing::Values(
        EmptyTextCase{"ZeroMilliseconds", 0, "0", fake::WhisperOutcome::texts({"x"}), true},
        EmptyTextCase{"NoAudioArrived", 1500, "1\\.5", fake::WhisperOutcome::texts({"x"}), false},
        EmptyTextCase{"DecodingFails", 1500, "1\\.5", fake::WhisperOutcome::failing(-1), true},
        EmptyTextCase{"DecodingThrows", 250, "0\\.25", fake::WhisperOutcome::throwing(), true},
        EmptyTextCase{"BlanksOnly", 1000, "1", fake::WhisperOutcome::texts({" ", "\n"}), true}),
    [](const testing::TestParamInfo<EmptyTextCase>& tested) { return tested.param.name; });

TEST_F(OneShot, DurationIsTheRequestedLengthNotTheCaptured) {
    // 96 values are 48 stereo frames at 48 kHz, which leave 16 samples to decode after conversion.
    fake::platform().addFloatPacket(0, std::vector<float>(96, 0.5f));  // 1 ms of audio
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({"short"}));
    EXPECT_EQ(runTranscribe(kModel, 1500), 0);
    EXPECT_THAT(out_.lines(), ElementsAre(MatchesRegex(transcriptLine("short", "1\\.5"))));
}

struct LoadFailureCase {
    std::string name;
    fake::LoadOutcome outcome;
    std::string path;
    // Escaped for JSON only, since the test compares the text literally and not as an expression.
    std::string escapedPath;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }
};

class OneShotLoadFailure : public OneShot, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(OneShotLoadFailure, ReportsThePathAndCapturesNothing) {
    fake::whisper().setLoadOutcome(GetParam().outcome);
    EXPECT_EQ(runTranscribe(GetParam().path, 1000), 1);
    // Compares the raw output, which also fixes the closing carriage return and line feed and
    // rules out further lines.
    EXPECT_EQ(out_.text(), "{\"type\":\"error\",\"message\":\"failed to load model: " +
                               GetParam().escapedPath + "\"}\r\n");
    EXPECT_THAT(fake::platform().calls(), IsEmpty()) << "the device is never opened";
    // A failed load yields no context, so there is nothing to free.
    EXPECT_EQ(fake::whisper().count("whisper_free"), 0);
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
}

// An exception out of the load is reported just like a null result. Backslashes and quotes in the
// path are escaped in the event, and an empty path leaves the message ending after the colon and
// blank.
INSTANTIATE_TEST_SUITE_P(
    Causes, OneShotLoadFailure,
    testing::Values(LoadFailureCase{"Refused", fake::LoadOutcome::Null, "missing.bin",
                                    "missing.bin"},
                    LoadFailureCase{"WindowsPath", fake::LoadOutcome::Null, "C:\\models\\base.bin",
                                    "C:\\\\models\\\\base.bin"},
                    LoadFailureCase{"ThrowsOutOfWhisper", fake::LoadOutcome::Throws,
                                    "bad \"one\".bin", "bad \\\"one\\\".bin"},
                    LoadFailureCase{"EmptyPath", fake::LoadOutcome::Null, "", ""}),
    [](const testing::TestParamInfo<LoadFailureCase>& tested) { return tested.param.name; });

// Names the platform call that is made to fail.
struct CaptureFailureCase {
    std::string name;
    std::string call;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const CaptureFailureCase& c, std::ostream* os) { *os << c.name; }
};

class OneShotCaptureFailure : public OneShot,
                              public testing::WithParamInterface<CaptureFailureCase> {};

TEST_P(OneShotCaptureFailure, ReportsItThenFreesTheContext) {
    // Audio is waiting and the recognizer would answer "never", so only the failing call can keep
    // a transcript from appearing.
    fake::platform().addSteadyPackets(0, 2000, 10);
    fake::platform().fail(GetParam().call);
    fake::whisper().setDefaultOutcome(fake::WhisperOutcome::texts({"never"}));

    EXPECT_EQ(runTranscribe(kModel, 500), 1);

    EXPECT_EQ(out_.text(), "{\"type\":\"error\",\"message\":\"audio capture failed\"}\r\n");
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
    // The model was loaded before the capture failed, so the context still has to be released,
    // exactly once.
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
    const Moment* freed = moment("whisper_free");
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->stdoutLines, 1u) << "the event comes before the free";
}

// The failures hit COM set-up, the set-up of the audio client and the start of the stream; each
// must lead to the same message and exit code.
INSTANTIATE_TEST_SUITE_P(
    Calls, OneShotCaptureFailure,
    testing::Values(CaptureFailureCase{"CoInitialize", "CoInitialize"},
                    CaptureFailureCase{"Initialize", "IAudioClient::Initialize"},
                    CaptureFailureCase{"Start", "IAudioClient::Start"}),
    [](const testing::TestParamInfo<CaptureFailureCase>& tested) { return tested.param.name; });

}  // namespace
