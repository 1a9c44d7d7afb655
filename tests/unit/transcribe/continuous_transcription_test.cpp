#include "transcribe/continuous_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "allocation_refusal.h"
#include "platform/fake_platform.h"
#include "standard_streams.h"
#include "thread_refusal.h"
#include "whisper/fake_whisper.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Matcher;
using testing::MatchesRegex;

// Never a file, so that only the scripted recognizer decides whether it loads.
const std::string kModel = "/no-such-dir/ggml-base.en.bin";

// Compares the whole line literally, so a changed key order or an extra field fails the test.
Matcher<const std::string&> status(const std::string& message) {
    return testing::Eq("{\"type\":\"status\",\"message\":\"" + message + "\"}");
}

// The message is pasted in as it stands, so the caller passes it already JSON-escaped.
Matcher<const std::string&> error(const std::string& message) {
    return testing::Eq("{\"type\":\"error\",\"message\":\"" + message + "\"}");
}

// Both arguments are pieces of a regular expression, so callers escape their dots, as in "0\\.25".
// The elapsed time varies from run to run and is only checked for its characters.
Matcher<const std::string&> transcript(const std::string& text, const std::string& duration) {
    return MatchesRegex("\\{\"type\":\"transcript\",\"text\":\"" + text +
                        "\",\"duration\":" + duration + ",\"elapsed\":[0-9.e+-]+\\}");
}

bool stopRequested() {
    return listenStopRequested.load();
}

// Blocks the calling thread until the watcher has set the stop flag.
void waitForStop() {
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller
    // carries on.
    ASSERT_TRUE(eventually(stopRequested)) << "the watcher never stopped";
}

// Shared set-up for whole runs. The recognizer, the platform, the input and the stop flag outlive
// a single test, so SetUp resets the first three and TearDown makes sure that no watcher is left
// behind.
class Listen : public testing::Test {
  protected:
    void SetUp() override {
        fake::platform().reset();
        fake::whisper().reset();
        // TearDown of the test before has closed this shared input; without reopening it a run
        // would find the end of input at once.
        input_.reopen();
        // Small packets, so that long runs stay cheap: 16 kHz stereo.
        fake::platform().setMixFormat({.sampleRate = 16000, .channels = 2});
        // Notes how often the input had been read when the model load began.
        fake::whisper().setObserver([this](std::string_view call) {
            if (call == "whisper_init_from_file_with_params")
                readsBeforeLoad_ = input_.reads();
        });
    }

    void TearDown() override {
        // The watcher must be gone before the next test reuses the input and the flag.
        input_.close();
        // Where no watcher ran, nobody would set the flag and the wait could only time out.
        if (watcherStarted_)
            waitForStop();
        // The observer captures this fixture, so it has to go before the fixture does.
        fake::whisper().setObserver(nullptr);
        EXPECT_THAT(fake::whisper().problems(), IsEmpty());
        EXPECT_THAT(fake::platform().problems(), IsEmpty());
    }

    // Audio all along up to untilMs: every chunk in that time holds samples, so its pass decodes.
    static void playUntil(std::uint64_t untilMs) {
        fake::platform().addSteadyPackets(0, untilMs, 10);
    }

    // Marks the watcher as started before the call, because runListen may return with the watcher
    // still waiting for a line; TearDown then ends it by closing the input.
    int run(std::uint32_t chunkMs) {
        watcherStarted_ = true;
        return runListen(kModel, chunkMs);
    }

    // Pass k (from 1) decodes with text, and while it does, the input gets these bytes.
    void duringPass(int k, std::string text, std::string bytes, bool thenClose, bool waitStop) {
        // Outcomes are used up in order, one per decoding, so the passes before k need fillers.
        // With nothing scripted and k = 3 this queues " pass 1" and " pass 2". Calls must
        // therefore come with rising k.
        for (int i = static_cast<int>(scripted_); i < k - 1; ++i)
            fake::whisper().addOutcome(
                fake::WhisperOutcome::texts({" pass " + std::to_string(i + 1)}));
        fake::WhisperOutcome outcome = fake::WhisperOutcome::texts({std::move(text)});
        // The bytes are moved into the lambda because it runs long after duringPass has returned.
        outcome.during = [this, bytes = std::move(bytes), thenClose, waitStop] {
            input_.write(bytes);
            // Closing comes after writing, so that the watcher can still read the bytes before it
            // meets the end of input.
            if (thenClose)
                input_.close();
            // Holding the pass until the flag is set makes the loop find the request right after
            // this pass; otherwise a further pass might slip in.
            if (waitStop)
                waitForStop();
        };
        fake::whisper().addOutcome(std::move(outcome));
        scripted_ = static_cast<std::size_t>(k);
    }

    ScriptedStdin& input_ = ScriptedStdin::installed();
    CapturedStdout out_;
    bool watcherStarted_ = false;
    // Stays -1 if the load call never came, so a check for 0 also proves that the load happened.
    int readsBeforeLoad_ = -1;
    // Number of passes that already have an outcome. A test that calls addOutcome itself must set
    // it before using duringPass, or fillers would be queued twice.
    std::size_t scripted_ = 0;
};

TEST_F(Listen, InputAtItsEndFromTheStartEndsAfterTheFirstCapture) {
    input_.close();
    // The first capture does not end before the watcher has seen the end of input.
    fake::platform().at(5, [] { waitForStop(); });
    fake::whisper().setDefaultOutcome(fake::WhisperOutcome::texts({"never"}));
    playUntil(2000);

    EXPECT_EQ(run(300), 0);

    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"), status("exiting")));
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), 1);
    // The first 300 ms chunk is captured in full, and a second one would have taken the clock to
    // 600 ms.
    EXPECT_GE(fake::platform().nowMs(), 300u);
    EXPECT_LT(fake::platform().nowMs(), 600u);
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
    EXPECT_EQ(readsBeforeLoad_, 0) << "standard input is read only once the model is loaded";
}

TEST_F(Listen, StopWrittenBeforeTheModelWasReadyStopsAfterTheFirstCapture) {
    // The request is the second line, so the watcher has to pass over "hello" first.
    input_.write("hello\nSTOP\nmore\n");
    fake::platform().at(5, [] { waitForStop(); });
    playUntil(2000);

    EXPECT_EQ(run(200), 0);

    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"), status("exiting")));
    EXPECT_EQ(readsBeforeLoad_, 0);
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
}

// One way of asking for the stop, and the pass during which it arrives.
struct StopCase {
    std::string name;
    int pass;           // during which the input arrives
    std::string bytes;  // what arrives
    bool thenClose;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ListenStop : public Listen, public testing::WithParamInterface<StopCase> {};

// The pass under way runs to its end with its transcript; the chunk captured meanwhile is dropped.
TEST_P(ListenStop, EndsAfterThePassInHand) {
    const StopCase& c = GetParam();
    duringPass(c.pass, " last words.\n", c.bytes, c.thenClose, true);
    playUntil(5000);

    EXPECT_EQ(run(250), 0);

    std::vector<Matcher<const std::string&>> expected{status("model_loading"),
                                                      status("model_ready")};
    // For pass 3 this expects "pass 1" and "pass 2", the fillers from duringPass with their
    // leading blank trimmed.
    for (int i = 1; i < c.pass; ++i)
        expected.push_back(transcript("pass " + std::to_string(i), "0\\.25"));
    expected.push_back(transcript("last words\\.", "0\\.25"));
    expected.push_back(status("exiting"));
    EXPECT_THAT(out_.lines(), ElementsAreArray(expected));
    EXPECT_EQ(fake::whisper().count("whisper_full"), c.pass);
    // One capture before the first pass and one during each: a stop in pass 3 means four starts
    // but three decodings.
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), c.pass + 1);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
}

// A request is the exact line STOP, with one carriage return allowed before the line feed, or the
// end of input. Other case or surrounding blanks do not count.
INSTANTIATE_TEST_SUITE_P(
    Requests, ListenStop,
    testing::Values(StopCase{"StopLineInFirstPass", 1, "STOP\n", false},
                    StopCase{"StopWithCarriageReturn", 3, "STOP\r\n", false},
                    StopCase{"AfterIgnoredLines", 2, "stop\nSTOP \n\n STOP\nStop\nSTOP\r\n", false},
                    StopCase{"LastLineWithoutLineFeed", 2, "STOP", true},
                    StopCase{"EndOfInput", 4, "", true},
                    StopCase{"EndOfInputAfterALine", 2, "something\n", true}),
    [](const testing::TestParamInfo<StopCase>& tested) { return tested.param.name; });

TEST_F(Listen, IgnoredLinesLeaveTheRunGoing) {
    // Near misses: wrong case, blanks around the word, a longer and a shorter word, and two
    // carriage returns where only one is tolerated.
    const std::string ignored = "stop\nSTOP \n\n STOP\nStop\nSTOPSTOP\nSTO\nSTOP\r\r\n";
    input_.write(ignored);
    // Starts as true so that the test also fails if the lambda leaves at its ASSERT before storing
    // the real value.
    bool stoppedEarly = true;
    fake::WhisperOutcome first = fake::WhisperOutcome::texts({"one"});
    first.during = [this, &stoppedEarly] {
        // The watcher has taken every line written so far and waits for more.
        ASSERT_TRUE(eventually([this] { return input_.reads() >= 2; }));
        stoppedEarly = stopRequested();
    };
    fake::whisper().addOutcome(std::move(first));
    // The outcome of pass 1 was added by hand, so duringPass(2) must not put a filler before its
    // own.
    scripted_ = 1;
    duringPass(2, "two", "", true, true);
    playUntil(2000);

    EXPECT_EQ(run(100), 0);

    EXPECT_FALSE(stoppedEarly);
    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"), status("model_ready"),
                                          transcript("one", "0\\.1"), transcript("two", "0\\.1"),
                                          status("exiting")));
}

TEST_F(Listen, ModelThatDoesNotLoadEndsBeforeReadingInput) {
    fake::whisper().setLoadOutcome(fake::LoadOutcome::Null);
    // runListen is called directly here, as no watcher will exist for TearDown to wait for.
    watcherStarted_ = false;

    EXPECT_EQ(runListen("C:\\models\\none.bin", 100), 1);

    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"),
                                          error("failed to load model: C:\\\\models\\\\none.bin")));
    EXPECT_EQ(input_.reads(), 0);
    EXPECT_THAT(fake::platform().calls(), IsEmpty());
    EXPECT_EQ(fake::whisper().count("whisper_free"), 0);
}

TEST_F(Listen, FirstCaptureFailureEndsWithExitCodeOne) {
    fake::platform().fail("IAudioClient::Initialize");

    // With no chunk in hand there is nothing to finish: the run returns 1 and writes no "exiting".
    EXPECT_EQ(run(100), 1);

    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"), status("model_ready"),
                                          error("audio capture failed")));
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
}

TEST_F(Listen, LaterCaptureFailureEndsAfterTheChunkInHand) {
    // The third capture is the one of pass 2.
    fake::platform().fail("IAudioClient::Start", E_FAIL, 3);
    playUntil(2000);
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" first"}));
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" second\t"}));

    // Chunk 2 was complete before the failure, so it is still decoded and reported, and the run
    // ends in order with 0, unlike a failure of the first capture.
    EXPECT_EQ(run(100), 0);

    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"),
                            transcript("first", "0\\.1"), transcript("second", "0\\.1"),
                            error("audio capture failed"), status("exiting")));
    EXPECT_EQ(fake::whisper().count("whisper_full"), 2);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
    EXPECT_FALSE(stopRequested()) << "the watcher still waits for a line";
}

TEST_F(Listen, ManyPassesOfWhichOnlyThoseWithTextAreReported) {
    constexpr int kPasses = 300;
    for (int pass = 1; pass < kPasses; ++pass) {
        // Passes 100 and 200 give text, multiples of 3 fail to decode and the others give only
        // blanks. Neither a failure nor a blank result may write an event or end the loop.
        fake::whisper().addOutcome(
            pass % 100 == 0 ? fake::WhisperOutcome::texts({" pass " + std::to_string(pass)})
            : pass % 3 == 0 ? fake::WhisperOutcome::failing(-1)
                            : fake::WhisperOutcome::texts({" ", "\n"}));
    }
    // Passes 1 to 299 are scripted above, so duringPass adds only the outcome of pass 300.
    scripted_ = kPasses - 1;
    duringPass(kPasses, "", "STOP\n", false, true);
    // Gives 31200 ms of audio, more than the 30100 ms that 301 captures of 100 ms need.
    playUntil((kPasses + 2) * 100 + 1000);

    EXPECT_EQ(run(100), 0);

    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"), status("model_ready"),
                                          transcript("pass 100", "0\\.1"),
                                          transcript("pass 200", "0\\.1"), status("exiting")));

    // Every pass decodes the chunk captured during the pass before: later audio each time, never
    // a chunk twice, each a whole 100 ms at 16 kHz give or take a packet.
    const auto calls = fake::whisper().fullCalls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kPasses));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // A whole chunk is 1600 samples; the bounds allow 160 fewer or 320 more.
        ASSERT_GE(calls[i].sampleCount, 1440) << "pass " << i + 1;
        ASSERT_LE(calls[i].sampleCount, 1920) << "pass " << i + 1;
        if (i > 0) {
            // Sample values rise along the steady timeline, so a first sample above the last one
            // of the chunk before shows that the two do not overlap.
            ASSERT_GT(calls[i].samples.front(), calls[i - 1].samples.back()) << "pass " << i + 1;
        }
    }
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), kPasses + 1);
}

TEST_F(Listen, ChunksWithoutAudioGiveNoEventAndTheLoopGoesOn) {
    // Nothing is decoded without samples, so the stop cannot come from duringPass and is tied to
    // the platform's clock instead.
    fake::platform().at(1000, [this] {
        input_.write("STOP\n");
        waitForStop();
    });
    fake::whisper().setDefaultOutcome(fake::WhisperOutcome::texts({"never"}));

    EXPECT_EQ(run(100), 0);

    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"), status("exiting")));
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
    // Ten chunks of 100 ms fit into the 1000 ms before the stop; one fewer is accepted.
    EXPECT_GE(fake::platform().count("IAudioClient::Start"), 9);
}

TEST_F(Listen, ZeroLengthChunksFollowOneAnotherUntilTheStop) {
    playUntil(1000);
    const auto starts = [] { return fake::platform().count("IAudioClient::Start"); };
    bool reached = false;
    std::thread stopper([&] {
        reached = eventually([&] { return starts() >= 20; });
        input_.write("STOP\n");  // also when it never got there: the run must end and fail
    });
    EXPECT_EQ(run(0), 0);
    stopper.join();

    EXPECT_TRUE(reached);
    EXPECT_GE(starts(), 20);
    EXPECT_EQ(fake::platform().nowMs(), 0u);
    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"), status("exiting")));
}

// Each chunk is converted with the format it was captured in.
TEST_F(Listen, EachChunkKeepsItsOwnFormat) {
    // From 150 ms the device mixes mono; the chunk of pass 3 is captured in it.
    fake::platform().at(
        150, [] { fake::platform().setMixFormat({.sampleRate = 16000, .channels = 1}); });
    // Chunk 3 is captured from about 200 ms, after the switch. Chunk 2 is under way at 150 ms, so
    // its samples are not checked.
    duringPass(3, "x", "STOP\n", false, true);
    playUntil(2000);

    EXPECT_EQ(run(100), 0);

    const auto calls = fake::whisper().fullCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Stereo frames of the steady timeline average to n + 0.5; mono samples are whole numbers.
    for (float sample : calls[0].samples)
        ASSERT_EQ(sample - std::floor(sample), 0.5f);
    // An empty chunk would let the loop below pass without checking anything.
    ASSERT_FALSE(calls[2].samples.empty());
    for (float sample : calls[2].samples)
        ASSERT_EQ(sample - std::floor(sample), 0.0f);
}

// A thread that cannot be started ends the run like a failed capture, with exit code 1.
TEST_F(Listen, WatcherThatCannotStartEndsTheRun) {
    if (!threadRefusalAvailable())
        GTEST_SKIP() << "thread creation is wrapped by a sanitizer";
    watcherStarted_ = false;
    refuseThread(1);

    EXPECT_EQ(runListen(kModel, 100), 1);

    // Ends the refusal before later tests need threads of their own.
    refuseThread(0);
    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"), status("model_ready"),
                                          error("audio capture failed")));
    // The watcher is started before the first capture, so the device has not been touched yet.
    EXPECT_THAT(fake::platform().calls(), IsEmpty());
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
}

TEST_F(Listen, CaptureThreadThatCannotStartEndsTheRun) {
    if (!threadRefusalAvailable())
        GTEST_SKIP() << "thread creation is wrapped by a sanitizer";
    playUntil(2000);
    fake::whisper().setDefaultOutcome(fake::WhisperOutcome::texts({"text"}));
    refuseThread(3);  // the watcher, the capture thread of pass 1, then that of pass 2

    // A capture thread that cannot start gives 1 and no "exiting", whereas a later capture that
    // fails on the device ends with 0.
    EXPECT_EQ(run(100), 1);

    refuseThread(0);
    EXPECT_THAT(out_.lines(),
                ElementsAre(status("model_loading"), status("model_ready"),
                            transcript("text", "0\\.1"), error("audio capture failed")));
    // Chunk 2 was captured during pass 1 but is dropped, since pass 2 needs its capture thread
    // before it decodes.
    EXPECT_EQ(fake::whisper().count("whisper_full"), 1);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
}

// Memory that runs out in a pass ends the run like a later capture that failed: the capture
// thread is joined, then the error and "exiting".
TEST_F(Listen, MemoryRunningOutInAPassEndsTheRunAfterJoiningTheCapture) {
    if (!allocationRefusalAvailable())
        GTEST_SKIP() << "the allocator is wrapped by a sanitizer";
    playUntil(2000);
    fake::WhisperOutcome first = fake::WhisperOutcome::texts({" first"});
    // The next large allocation on this thread is the conversion of pass 2's chunk: 1600
    // stereo frames, 6400 bytes of mono samples.
    first.during = [] { refuseNextAllocationOfAtLeast(4096); };
    fake::whisper().addOutcome(std::move(first));

    EXPECT_EQ(run(100), 0);

    EXPECT_THAT(out_.lines(), ElementsAre(status("model_loading"), status("model_ready"),
                                          transcript("first", "0\\.1"),
                                          error("audio capture failed"), status("exiting")));
    EXPECT_EQ(fake::whisper().count("whisper_full"), 1);
    EXPECT_EQ(fake::whisper().count("whisper_free"), 1);
}

// Calls the watcher on the test's own thread with a local flag. Each test must write a stop line
// or close the input first, or the call would block.
class StdinWatcher : public testing::Test {
  protected:
    void SetUp() override { input_.reopen(); }
    ScriptedStdin& input_ = ScriptedStdin::installed();
    CapturedStdout out_;
};

// The watcher stops reading at the request: what follows stays unread.
TEST_F(StdinWatcher, ReadsNothingAfterTheStopLine) {
    input_.write("go on\nSTOP\r\nafter\n");
    input_.close();
    std::atomic<bool> stop{false};
    watchStdinForStop(stop);
    EXPECT_TRUE(stop.load());
    std::string rest;
    // Had the watcher read on past STOP, it would have taken this line too and the read would fail
    // at the end of input.
    ASSERT_TRUE(std::getline(std::cin, rest));
    EXPECT_EQ(rest, "after");
}

TEST_F(StdinWatcher, EndOfInputStops) {
    input_.write("no stop here\n");
    input_.close();
    std::atomic<bool> stop{false};
    watchStdinForStop(stop);
    EXPECT_TRUE(stop.load());
}

}  // namespace
