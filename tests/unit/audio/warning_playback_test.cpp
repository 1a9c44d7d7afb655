#include "audio/warning_playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/fake_platform.h"
#include "wav_file_builder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace wavfile;

// Compared with the whole output, so a run has to print exactly this one line, with its CR LF
// ending.
const std::string kComplete = "{\"type\":\"status\",\"message\":\"warn_complete\"}\r\n";
const std::string kPlaybackFailed = "{\"type\":\"error\",\"message\":\"playback failed\"}\r\n";

// The path must arrive already escaped for JSON, because it is pasted in as it is.
std::string loadFailedLine(const std::string& escapedPath) {
    return "{\"type\":\"error\",\"message\":\"failed to load WAV: " + escapedPath + "\"}\r\n";
}

// 16384 with the gain, as single-precision arithmetic gives it.
constexpr float kHalfWithGain = 0.524999976f;

// Collects standard output and notes how long the platform's call log was when each line began,
// so a test can tell where among the calls an event was written.
class StdoutProbe : public std::streambuf {
  public:
    // The streambuf base is complete by the time saved_ is initialised, so it can already be
    // installed here. rdbuf returns the previous buffer, which the destructor puts back.
    StdoutProbe() : saved_(std::cout.rdbuf(this)) {}
    ~StdoutProbe() override { std::cout.rdbuf(saved_); }
    // A copy would put the old buffer back a second time, possibly while the original is still
    // collecting.
    StdoutProbe(const StdoutProbe&) = delete;
    StdoutProbe& operator=(const StdoutProbe&) = delete;

    std::string text;
    // One entry per line of output: the number of platform calls logged by then, which is also the
    // index of the next call.
    std::vector<std::size_t> lineStartsAtCall;

  protected:
    // No put area is set, so single characters arrive here and strings in xsputn. Both go through
    // put, which sees the text one character at a time.
    int overflow(int ch) override {
        if (ch != traits_type::eof())
            put(static_cast<char>(ch));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i)
            put(s[i]);
        return n;
    }

  private:
    void put(char ch) {
        // A line begins with its first character, not with the newline before it, so a final line
        // end adds no entry.
        if (text.empty() || text.back() == '\n')
            lineStartsAtCall.push_back(fake::platform().calls().size());
        text += ch;
    }
    std::streambuf* saved_;
};

class WarnPlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::platform().reset();
        // 1 kHz: one frame per virtual millisecond.
        fake::platform().setMixFormat({.sampleRate = 1000, .channels = 2});
    }
    // Runs for the failure cases too, so they also have to release their objects and balance COM.
    void TearDown() override { EXPECT_THAT(fake::platform().problems(), IsEmpty()); }

    int runFile(const std::string& contents) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        // Parameterised names such as Clips/ChannelLayout contain slashes, which would be read as
        // folders in a file name.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = writeTemp("warn_" + name, contents);
        return runPath(path_);
    }
    int runPath(const std::string& path) {
        // Standard output is redirected only inside this function. The results are copied to
        // members because the probe is gone by the time the test checks them.
        StdoutProbe probe;
        const int exitCode = runWarn(path);
        out_ = probe.text;
        lineStartsAtCall_ = probe.lineStartsAtCall;
        return exitCode;
    }

    static std::size_t indexOf(const std::string& name) {
        const std::vector<fake::Call> calls = fake::platform().calls();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].name == name)
                return i;
        // A name that was not called gives the log's size, which is out of range as an index, so
        // index with the result only where the call must have happened.
        return calls.size();
    }

    std::string path_;
    std::string out_;
    std::vector<std::size_t> lineStartsAtCall_;
};

// Steps of 32 from -4000 give each frame its own value, so a lost, repeated or swapped block
// shows. ramp(500) ends at 499 * 32 - 4000 = 11968; more than 1149 samples would leave the 16-bit
// range.
std::vector<std::int16_t> ramp(std::size_t n) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<std::int16_t>(static_cast<int>(i) * 32 - 4000));
    return out;
}

// Multiplies in single precision, scale first and then gain, so the results can be compared
// exactly. There is no clamp, so inputs must stay at or below 31207, as the ramps used here do.
std::vector<float> withGain(const std::vector<std::int16_t>& samples) {
    std::vector<float> out;
    for (std::int16_t s : samples)
        out.push_back(static_cast<float>(s) * (1.0f / 32768.0f) * 1.05f);
    return out;
}

TEST_F(WarnPlayback, ConvertsWithTheGainAndClampsAtTheBoundary) {
    // The largest sample whose product, in single precision, is not above 1.0.
    const float gain = 1.05f;
    const float scale = 1.0f / 32768.0f;
    std::int16_t boundary = 0;
    // 32768 / 1.05 is about 31207.6, so the search ends at 31207, and next is 31208, whose product
    // is just above 1.0 and must be clamped. Searching with the same float arithmetic settles the
    // rounding at the limit.
    for (int s = 0; s <= 32767; ++s)
        if (static_cast<float>(s) * scale * gain <= 1.0f)
            boundary = static_cast<std::int16_t>(s);
    ASSERT_GT(boundary, 31200);
    ASSERT_LT(boundary, 31210);
    const float atBoundary = static_cast<float>(boundary) * scale * gain;
    const auto next = static_cast<std::int16_t>(boundary + 1);

    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    // -32768 comes to -1.05 and is clamped to -1.0, so the limit applies on both sides.
    EXPECT_EQ(runFile(pcmFile(
                  1, {0, 16384, -16384, 32767, -32768, boundary, next,
                      static_cast<std::int16_t>(-boundary), static_cast<std::int16_t>(-next)})),
              0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_THAT(fake::platform().renderedFloats(),
                ElementsAre(0.0f, kHalfWithGain, -kHalfWithGain, 1.0f, -1.0f, atBoundary, 1.0f,
                            -atBoundary, -1.0f));
}

// data holds the clip's interleaved samples as raw bytes. rendered holds the device's interleaved
// floats, so its length is the number of whole clip frames times mixChannels.
struct LayoutCase {
    std::string name;
    WORD clipChannels;
    WORD mixChannels;
    std::string data;
    std::vector<float> rendered;
};

class ChannelLayout : public WarnPlayback, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ChannelLayout, DeviceChannelCarriesClipChannel) {
    const LayoutCase& c = GetParam();
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = c.mixChannels});
    // The clip says 22050 Hz and the device runs at 1000, yet each whole clip frame gives one
    // device frame: there is no rate conversion.
    EXPECT_EQ(runFile(riff(pcmFmt(c.clipChannels, 22050, 16) + chunk("data", c.data))), 0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_THAT(fake::platform().renderedFloats(), ElementsAreArray(c.rendered));
}

constexpr float kQuarterWithGain = 0.262499988f;  // 8192 with the gain

// Channels are matched by index up to the smaller count. PartialStereoFrame has 6 bytes at 4 a
// frame, so one frame is played and 2 bytes are dropped; OddByteCount has 5 bytes at 2 a frame and
// plays two.
INSTANTIATE_TEST_SUITE_P(
    Clips, ChannelLayout,
    ::testing::Values(
        // No up-mix: the second device channel stays silent.
        LayoutCase{"MonoOnTwo",
                   1,
                   2,
                   samples16({16384, -16384}),
                   {kHalfWithGain, 0.0f, -kHalfWithGain, 0.0f}},
        // No down-mix: the third clip channel is never played.
        LayoutCase{"ThreeOnTwo",
                   3,
                   2,
                   samples16({16384, -16384, 32767, 0, 8192, -32768}),
                   {kHalfWithGain, -kHalfWithGain, 0.0f, kQuarterWithGain}},
        LayoutCase{
            "TwoOnThree", 2, 3, samples16({16384, -16384}), {kHalfWithGain, -kHalfWithGain, 0.0f}},
        // The trailing part of a frame is not played.
        LayoutCase{"OddByteCount",
                   1,
                   1,
                   samples16({16384, 8192}) + "\x7f",
                   {kHalfWithGain, kQuarterWithGain}},
        LayoutCase{"PartialStereoFrame",
                   2,
                   2,
                   samples16({16384, 8192, -16384}),
                   {kHalfWithGain, kQuarterWithGain}}),
    [](const ::testing::TestParamInfo<LayoutCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(WarnPlayback, RunsInOrderAndReportsOnlyAfterThePlayOut) {
    const std::vector<std::int16_t> samples = ramp(500);
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    EXPECT_EQ(runFile(pcmFile(1, samples)), 0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_THAT(fake::platform().renderedFloats(), ElementsAreArray(withGain(samples)));

    const std::vector<std::string> names = fake::platform().callNames();
    // The log is checked by position: its first nine and last seven calls are fixed, while the
    // number of polls between them depends on the clip.
    const std::vector<std::string> setUp(names.begin(), names.begin() + 9);
    EXPECT_THAT(setUp, ElementsAre("CoInitialize", "CoCreateInstance",
                                   "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                                   "IMMDevice::Activate", "IAudioClient::GetMixFormat",
                                   "IAudioClient::Initialize", "IAudioClient::GetService",
                                   "IAudioClient::GetBufferSize", "IAudioClient::Start"));
    const std::vector<std::string> end(names.end() - 7, names.end());
    EXPECT_THAT(end,
                ElementsAre("IAudioClient::Stop", "CoTaskMemFree", "IAudioRenderClient::Release",
                            "IAudioClient::Release", "IMMDevice::Release",
                            "IMMDeviceEnumerator::Release", "CoUninitialize"));

    const std::vector<fake::Call> calls = fake::platform().calls();
    const fake::Call& create = calls[indexOf("CoCreateInstance")];
    EXPECT_EQ(create.args, "MMDeviceEnumerator, outer=null, context=0x17, IMMDeviceEnumerator");
    EXPECT_EQ(calls[indexOf("IMMDeviceEnumerator::GetDefaultAudioEndpoint")].args,
              "eRender, eConsole");
    EXPECT_EQ(calls[indexOf("IMMDevice::Activate")].args,
              "IAudioClient, context=0x17, params=null");
    EXPECT_EQ(calls[indexOf("IAudioClient::Initialize")].args,
              "shared, flags=0x0, duration=10000000, periodicity=0, format=mix, guid=null");

    // 10 ms polls while feeding, 50 ms polls while draining.
    const std::size_t start = indexOf("IAudioClient::Start");
    const std::size_t stop = indexOf("IAudioClient::Stop");
    // The last ReleaseBuffer divides the log: sleeps before it belong to feeding, those after it
    // to draining.
    std::size_t lastWrite = start;
    for (std::size_t i = start; i < stop; ++i)
        if (calls[i].name == "IAudioRenderClient::ReleaseBuffer")
            lastWrite = i;
    for (std::size_t i = start; i < stop; ++i)
        if (calls[i].name == "Sleep") {
            EXPECT_EQ(calls[i].args, i < lastWrite ? "10" : "50") << i;
        }
    // The 500 frames fit into the one-second, 1000-frame buffer, so a single write takes the whole
    // clip.
    EXPECT_EQ(calls[lastWrite].args, "frames=" + std::to_string(500) + ", flags=0x0");

    // Stopped only once the device had played everything; reported after Stop, before cleanup.
    ASSERT_TRUE(fake::platform().renderPlayedOutAtMs().has_value());
    // Stopping earlier would cut off what is still queued. At one frame a millisecond, 500 frames
    // cannot be over before 500 ms.
    EXPECT_GE(calls[stop].atMs, *fake::platform().renderPlayedOutAtMs());
    EXPECT_GE(calls[stop].atMs, 500u);
    ASSERT_EQ(lineStartsAtCall_.size(), 1u);
    // The log ended with Stop when the line began, so the noted count equals the index of
    // CoTaskMemFree.
    EXPECT_EQ(lineStartsAtCall_[0], indexOf("CoTaskMemFree"));
}

TEST_F(WarnPlayback, ClipShorterThanOneFrameStillStartsAndDrains) {
    // Three bytes are less than one 4-byte stereo frame, so there is nothing to feed.
    EXPECT_EQ(runFile(riff(pcmFmt(2, 48000, 16) + chunk("data", "\x01\x02\x03"))), 0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), 1);
    EXPECT_EQ(fake::platform().count("IAudioRenderClient::GetBuffer"), 0);
    EXPECT_THAT(fake::platform().renderedBytes(), IsEmpty());
    const std::vector<fake::Call> calls = fake::platform().calls();
    std::vector<std::string> sleeps;
    for (const fake::Call& call : calls)
        if (call.name == "Sleep")
            sleeps.push_back(call.args);
    // There is no 10 ms sleep because feeding is skipped. Draining sleeps before it looks at the
    // padding, so even an empty queue costs one 50 ms wait.
    EXPECT_THAT(sleeps, ElementsAre("50"));
    EXPECT_GE(calls[indexOf("IAudioClient::Stop")].atMs, 50u);
}

TEST_F(WarnPlayback, FullEndpointBufferWaitsForRoom) {
    const std::vector<std::int16_t> samples = ramp(250);
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    // The endpoint holds 100 of the 250 frames and plays nothing for the first 300 ms, so after
    // the first write the feed finds no room until then.
    fake::platform().setRenderEndpoint(
        {.bufferFrames = 100, .stallFromMs = 0, .stallUntilMs = 300});
    EXPECT_EQ(runFile(pcmFile(1, samples)), 0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_THAT(fake::platform().renderedFloats(), ElementsAreArray(withGain(samples)));

    const std::vector<fake::RenderWrite> writes = fake::platform().renderWrites();
    ASSERT_GE(writes.size(), 3u);
    // Feeding sleeps before it tries to write, so the first frames arrive after one 10 ms poll.
    EXPECT_EQ(writes[0].atMs, 10u);
    EXPECT_EQ(writes[0].frames, 100u);
    EXPECT_GT(writes[1].atMs, 300u);  // nothing while the buffer stayed full
    // A write may use only the free room: queued and new frames together must fit into the
    // 100-frame buffer.
    for (const fake::RenderWrite& write : writes)
        EXPECT_LE(write.paddingBefore + write.frames, 100u) << write.atMs;
    // A pass that finds no room does not ask for any.
    EXPECT_EQ(fake::platform().count("IAudioRenderClient::GetBuffer"),
              static_cast<int>(writes.size()));
}

// times is the number of failures in a row, counted from the first use of the call.
struct RetryCase {
    std::string call;
    int times;
};

class TransientFailure : public WarnPlayback, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TransientFailure, PassWritesNothingAndTheNextOneTriesAgain) {
    const std::vector<std::int16_t> samples = ramp(50);
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    fake::platform().fail(GetParam().call, E_FAIL, 1, GetParam().times);
    EXPECT_EQ(runFile(pcmFile(1, samples)), 0);
    EXPECT_EQ(out_, kComplete);
    EXPECT_THAT(fake::platform().renderedFloats(), ElementsAreArray(withGain(samples)));
    const std::vector<fake::RenderWrite> writes = fake::platform().renderWrites();
    // A single write with the complete ramp shows that the failed passes used up no samples.
    ASSERT_EQ(writes.size(), 1u);
    // Polls come at 10, 20, 30 ms and so on: three failed GetBuffer calls put the write at 40 ms,
    // two failed padding calls put it at 30 ms.
    EXPECT_EQ(writes[0].atMs, 10u * static_cast<unsigned>(GetParam().times + 1));
}

INSTANTIATE_TEST_SUITE_P(Calls, TransientFailure,
                         ::testing::Values(RetryCase{"IAudioRenderClient::GetBuffer", 3},
                                           RetryCase{"IAudioClient::GetCurrentPadding", 2}),
                         [](const ::testing::TestParamInfo<RetryCase>& caseInfo) {
                             // Keeps what follows the two colons, such as GetBuffer, since gtest
                             // parameter names allow only letters, digits and underscores.
                             return caseInfo.param.call.substr(caseInfo.param.call.find(':') + 2);
                         });

TEST_F(WarnPlayback, PaddingFailuresWhileDrainingAreWaitedOut) {
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    // The feed's single pass makes the first padding call; the next five are the drain's.
    fake::platform().fail("IAudioClient::GetCurrentPadding", E_FAIL, 2, 5);
    EXPECT_EQ(runFile(pcmFile(1, ramp(20))), 0);
    EXPECT_EQ(out_, kComplete);
    // One call in the feed, five that fail and one that answers zero. A failure must not be taken
    // for an empty queue, or playback could stop too early.
    EXPECT_EQ(fake::platform().count("IAudioClient::GetCurrentPadding"), 7);
}

struct StallCase {
    std::string name;
    std::string failingCall;  // fails for ever, if any
    fake::RenderEndpoint endpoint;
    std::size_t clipFrames;
};

class DeviceStopsAnswering : public WarnPlayback,
                             public ::testing::WithParamInterface<StallCase> {};

TEST_P(DeviceStopsAnswering, EndsWithPlaybackFailedWithinItsBound) {
    const StallCase& c = GetParam();
    fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
    fake::platform().setRenderEndpoint(c.endpoint);
    if (!c.failingCall.empty())
        fake::platform().fail(c.failingCall, AUDCLNT_E_DEVICE_INVALIDATED, 1, fake::kForever);
    EXPECT_EQ(runFile(pcmFile(1, ramp(c.clipFrames))), 1);
    EXPECT_EQ(out_, kPlaybackFailed);
    // Start had succeeded, so the client is stopped even though the device no longer answers.
    EXPECT_EQ(fake::platform().count("IAudioClient::Stop"), 1);
    // The run gives up about two seconds after progress ends. The upper limit leaves 400 ms for
    // what happens before the stall and for the poll steps.
    EXPECT_GE(fake::platform().nowMs(), 2000u);
    EXPECT_LE(fake::platform().nowMs(), 2400u);
    ASSERT_EQ(lineStartsAtCall_.size(), 1u);
    EXPECT_EQ(lineStartsAtCall_[0], fake::platform().calls().size());  // after CoUninitialize
}

// In virtual milliseconds and far past the 2400 ms limit, so the stall does not end within a test.
constexpr std::uint64_t kNever = 1000000000;

// The first three cases get stuck while feeding, the last one while draining: its 200 frames are
// queued at 10 ms, about 40 of them play, and the stall from 50 ms on holds the rest.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceStopsAnswering,
    ::testing::Values(
        StallCase{"GetBufferFailsForEver", "IAudioRenderClient::GetBuffer", {}, 50},
        StallCase{"PaddingFailsForEver", "IAudioClient::GetCurrentPadding", {}, 50},
        StallCase{"BufferStaysFull",
                  "",
                  {.bufferFrames = 100, .stallFromMs = 0, .stallUntilMs = kNever},
                  250},
        StallCase{"QueueNeverDrains", "", {.stallFromMs = 50, .stallUntilMs = kNever}, 200}),
    [](const ::testing::TestParamInfo<StallCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(WarnPlayback, BufferSizeMustComeFromACallThatAnswered) {
    fake::platform().fail("IAudioClient::GetBufferSize");
    EXPECT_EQ(runFile(pcmFile(1, ramp(10))), 1);
    EXPECT_EQ(out_, kPlaybackFailed);
    // The size limits each write, so without it the stream is not started, and a stream that was
    // not started is not stopped.
    EXPECT_EQ(fake::platform().count("IAudioClient::Start"), 0);
    EXPECT_EQ(fake::platform().count("IAudioClient::Stop"), 0);
}

// The set-up calls in their order; the first failure skips the rest.
const std::vector<std::string> kSetUpCalls = {
    "CoCreateInstance",         "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDevice::Activate",      "IAudioClient::GetMixFormat",
    "IAudioClient::Initialize", "IAudioClient::GetService",
    "IAudioClient::Start"};

// The parameter is an index into kSetUpCalls rather than a name, so the test can also look up the
// call that must not follow.
class SetUpFailure : public WarnPlayback, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SetUpFailure, ReleasesWhatWasAcquiredAndReportsPlaybackFailed) {
    const std::string& failing = kSetUpCalls[GetParam()];
    fake::platform().fail(failing);
    EXPECT_EQ(runFile(pcmFile(1, ramp(10))), 1);
    EXPECT_EQ(out_, kPlaybackFailed);
    // Start is the last entry and has no successor; index 7 would be out of range.
    if (GetParam() + 1 < kSetUpCalls.size()) {
        EXPECT_EQ(fake::platform().count(kSetUpCalls[GetParam() + 1]), 0);
    }
    // Holds for a failed Start as well: Stop belongs only to a Start that succeeded.
    EXPECT_EQ(fake::platform().count("IAudioClient::Stop"), 0);
    EXPECT_EQ(fake::platform().count("IAudioRenderClient::GetBuffer"), 0);
    EXPECT_EQ(fake::platform().callNames().back(), "CoUninitialize");
    ASSERT_EQ(lineStartsAtCall_.size(), 1u);
    EXPECT_EQ(lineStartsAtCall_[0], fake::platform().calls().size());
}

// The range excludes its end, so it runs from 0 to 6, one for each entry of kSetUpCalls. A new
// entry needs a higher end here, or it is not tested.
INSTANTIATE_TEST_SUITE_P(Calls, SetUpFailure, ::testing::Range<std::size_t>(0, 7),
                         [](const ::testing::TestParamInfo<std::size_t>& caseInfo) {
                             const std::string& name = kSetUpCalls[caseInfo.param];
                             const std::size_t colon = name.find(':');
                             // CoCreateInstance has no colon and is used whole; the other names
                             // lose the interface and both colons.
                             return colon == std::string::npos ? name : name.substr(colon + 2);
                         });

TEST_F(WarnPlayback, ReleasesInReverseOrderAfterAFailedInitialize) {
    fake::platform().fail("IAudioClient::Initialize");
    EXPECT_EQ(runFile(pcmFile(1, ramp(10))), 1);
    const std::vector<std::string> names = fake::platform().callNames();
    // Initialize comes after GetMixFormat, so the format memory has to be freed, but there is no
    // render service to release yet.
    const std::vector<std::string> end(names.end() - 5, names.end());
    EXPECT_THAT(end, ElementsAre("CoTaskMemFree", "IAudioClient::Release", "IMMDevice::Release",
                                 "IMMDeviceEnumerator::Release", "CoUninitialize"));
}

TEST_F(WarnPlayback, NoPlaybackDeviceIsPlaybackFailed) {
    fake::platform().setDefaultDevice(eRender, false);
    EXPECT_EQ(runFile(pcmFile(1, ramp(10))), 1);
    EXPECT_EQ(out_, kPlaybackFailed);
    EXPECT_EQ(fake::platform().count("IMMDevice::Activate"), 0);
}

TEST_F(WarnPlayback, ComInitFailureTouchesNothingElse) {
    fake::platform().fail("CoInitialize");
    EXPECT_EQ(runFile(pcmFile(1, ramp(10))), 1);
    EXPECT_EQ(out_, "{\"type\":\"error\",\"message\":\"COM init failed\"}\r\n");
    // A failed CoInitialize must not be balanced, so no CoUninitialize follows, unlike in the
    // activity probes.
    EXPECT_THAT(fake::platform().callNames(), ElementsAre("CoInitialize"));
}

TEST_F(WarnPlayback, UnreadableFileIsReportedWithItsPathBeforeComEnds) {
    EXPECT_EQ(runPath("C:\\no\\such\\warning.wav"), 1);
    // Each backslash of the path is doubled in the JSON text, and the C++ literal doubles each of
    // those again.
    EXPECT_EQ(out_, loadFailedLine("C:\\\\no\\\\such\\\\warning.wav"));
    EXPECT_THAT(fake::platform().callNames(), ElementsAre("CoInitialize", "CoUninitialize"));
    ASSERT_EQ(lineStartsAtCall_.size(), 1u);
    // Only CoInitialize had been logged when the line began, so the report came before
    // CoUninitialize.
    EXPECT_EQ(lineStartsAtCall_[0], 1u);
}

struct ClipFormatCase {
    std::string name;
    // A whole fmt chunk with its header, ready to stand in front of the data chunk.
    std::string fmtChunk;
    bool playable;
};

class ClipFormat : public WarnPlayback, public ::testing::WithParamInterface<ClipFormatCase> {};

// Only 16-bit PCM with at least one channel is played; anything else is refused like a file
// that did not load, before any device object exists.
TEST_P(ClipFormat, OnlySixteenBitPcmIsPlayed) {
    const ClipFormatCase& c = GetParam();
    // The same 12 samples go into each row, so the rows differ only in their format chunk.
    const int exitCode = runFile(riff(c.fmtChunk + chunk("data", samples16(ramp(12)))));
    if (c.playable) {
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(out_, kComplete);
        return;
    }
    EXPECT_EQ(exitCode, 1);
    // path_ is used unescaped, which matches as long as the temporary path has no character that
    // JSON must escape.
    EXPECT_EQ(out_, loadFailedLine(path_));
    EXPECT_THAT(fake::platform().callNames(), ElementsAre("CoInitialize", "CoUninitialize"));
}

// ExtensibleNotPcm16 is 16 bits wide but has a float sub-format, so the bit depth alone must not
// be enough. ZeroChannels has the right type and width but no channel to play.
INSTANTIATE_TEST_SUITE_P(
    Formats, ClipFormat,
    ::testing::Values(
        ClipFormatCase{"Pcm16", pcmFmt(1, 48000, 16), true},
        ClipFormatCase{"ExtensiblePcm16", extensibleFmt(2, 48000, 16), true},
        ClipFormatCase{"Pcm8", pcmFmt(1, 8000, 8), false},
        ClipFormatCase{"Pcm24", pcmFmt(1, 48000, 24), false},
        ClipFormatCase{"ZeroChannels", pcmFmt(0, 48000, 16), false},
        ClipFormatCase{"Float32", chunk("fmt ", fmtFields(3, 1, 48000, 32)), false},
        ClipFormatCase{"ExtensibleFloat", extensibleFmt(1, 48000, 32, kFloatGuid), false},
        ClipFormatCase{"ExtensibleNotPcm16", extensibleFmt(1, 48000, 16, kFloatGuid), false},
        ClipFormatCase{"Compressed16", chunk("fmt ", fmtFields(2, 1, 48000, 16)), false}),
    [](const ::testing::TestParamInfo<ClipFormatCase>& caseInfo) { return caseInfo.param.name; });

struct MixCase {
    std::string name;
    fake::MixFormat mix;
    bool playable;
};

class MixFormatCheck : public WarnPlayback, public ::testing::WithParamInterface<MixCase> {};

// Samples are written as 32-bit floats; another mix format is refused before Initialize.
TEST_P(MixFormatCheck, OnlyFloatMixFormatsArePlayedOn) {
    const MixCase& c = GetParam();
    fake::platform().setMixFormat(c.mix);
    const int exitCode = runFile(pcmFile(1, ramp(12)));
    EXPECT_EQ(exitCode, c.playable ? 0 : 1);
    EXPECT_EQ(out_, c.playable ? kComplete : kPlaybackFailed);
    // The format is known before Initialize, so one that cannot be written is refused without
    // opening a stream.
    EXPECT_EQ(fake::platform().count("IAudioClient::Initialize"), c.playable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MixFormatCheck,
    ::testing::Values(
        MixCase{"ExtensibleFloat", {.sampleRate = 1000, .channels = 2}, true},
        MixCase{"IeeeFloat",
                {.sampleRate = 1000, .channels = 2, .formatTag = WAVE_FORMAT_IEEE_FLOAT},
                true},
        MixCase{
            "ExtensiblePcm32", {.sampleRate = 1000, .channels = 2, .floatSamples = false}, false},
        MixCase{"Pcm16",
                {.sampleRate = 1000,
                 .channels = 2,
                 .bitsPerSample = 16,
                 .formatTag = WAVE_FORMAT_PCM,
                 .floatSamples = false},
                false},
        MixCase{"Pcm32",
                {.sampleRate = 1000,
                 .channels = 2,
                 .formatTag = WAVE_FORMAT_PCM,
                 .floatSamples = false},
                false},
        MixCase{"NoChannel", {.sampleRate = 1000, .channels = 0}, false}),
    [](const ::testing::TestParamInfo<MixCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
