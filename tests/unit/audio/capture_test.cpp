#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/activity_probes.h"
#include "audio/loopback_capture.h"
#include "audio/packet_drain.h"
#include "loopback_setup_failures.h"
#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        p.reset();
        // Three channels at an odd rate, so a format or stride taken from anywhere else shows.
        p.setMixFormat({.sampleRate = 44100, .channels = 3});
    }

    fake::FakePlatform& p = fake::platform();
    // One frame of recognisable samples already in the buffer: a capture must append after them,
    // and a failed setup must leave them alone.
    SampleBuffer buffer{9.0f, 9.0f, 9.0f};
    // Values no device reports, so a format that was never written can be told from one that was.
    CaptureFormat format{-1, -1};
};

// Adds a table row as parameter to the Capture fixture, so SetUp and the members apply to each
// row.
class CaptureSetupFailure : public Capture,
                            public ::testing::WithParamInterface<LoopbackSetupFailure> {};

TEST_P(CaptureSetupFailure, ReturnsFalseAfterReleasingWhatWasAcquired) {
    const LoopbackSetupFailure& row = GetParam();
    // Audio is waiting, so a capture that went on despite the failure would change the buffer.
    p.addFloatPacket(0, {1.0f, 2.0f, 3.0f});
    p.fail(row.failingCall);

    EXPECT_FALSE(captureLoopback(buffer, format, 100));

    EXPECT_THAT(buffer, ElementsAre(9.0f, 9.0f, 9.0f));
    // The format is filled in as soon as the mix format is known and stays filled when a later
    // step fails; an earlier failure leaves the -1 values.
    if (row.mixFormatObtained) {
        EXPECT_EQ(format.sampleRate, 44100);
        EXPECT_EQ(format.channels, 3);
    } else {
        EXPECT_EQ(format.sampleRate, -1);
        EXPECT_EQ(format.channels, -1);
    }
    // The whole log is compared in order, so a missing, extra or misplaced release fails the row.
    EXPECT_THAT(p.callNames(), ElementsAreArray(row.log));
    EXPECT_THAT(p.problems(), IsEmpty());
}

// The name function labels each row's test; GoogleTest needs these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachStep, CaptureSetupFailure,
                         ::testing::ValuesIn(loopbackSetupFailures()),
                         [](const auto& tested) { return setupFailureName(tested.param); });

TEST_F(Capture, NoPlaybackDeviceFailsWithTheFormatUntouched) {
    p.setDefaultDevice(eRender, false);
    EXPECT_FALSE(captureLoopback(buffer, format, 100));
    EXPECT_EQ(format.sampleRate, -1);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_THAT(p.problems(), IsEmpty());
}

// Only float packets can be read as floats; anything else is refused before the stream is made.
TEST_F(Capture, RefusesAMixFormatWithoutFloatSamples) {
    struct Row {
        fake::MixFormat mix;
        bool accepted;
    };
    const Row rows[] = {
        {{.sampleRate = 48000, .channels = 2}, true},
        {{.sampleRate = 48000, .channels = 2, .formatTag = WAVE_FORMAT_IEEE_FLOAT}, true},
        {{.sampleRate = 48000, .channels = 2, .bitsPerSample = 16, .floatSamples = false}, false},
        {{.sampleRate = 48000, .channels = 2, .bitsPerSample = 32, .floatSamples = false}, false},
        {{.sampleRate = 48000, .channels = 2, .bitsPerSample = 16, .formatTag = WAVE_FORMAT_PCM},
         false},
        {{.sampleRate = 48000, .channels = 2, .bitsPerSample = 24, .formatTag = WAVE_FORMAT_PCM},
         false},
        // No channel, no frame to read.
        {{.sampleRate = 48000, .channels = 0}, false},
    };
    for (const Row& row : rows) {
        p.reset();
        p.setMixFormat(row.mix);
        p.addFloatPacket(0, {0.5f, 0.5f});
        CaptureFormat filled{};
        SampleBuffer samples;
        EXPECT_EQ(captureLoopback(samples, filled, 20), row.accepted)
            << "tag " << row.mix.formatTag << ", " << row.mix.bitsPerSample << " bits, "
            << row.mix.channels << " channels";
        EXPECT_EQ(filled.sampleRate, 48000);
        EXPECT_EQ(samples.size(), row.accepted ? 2u : 0u);
        EXPECT_EQ(p.count("IAudioClient::Initialize"), row.accepted ? 1 : 0);
        EXPECT_THAT(p.problems(), IsEmpty());
    }
}

TEST_F(Capture, MakesTheSetUpCallsWithTheirArgumentsAndReleasesInReverse) {
    EXPECT_TRUE(captureLoopback(buffer, format, 10));

    EXPECT_THAT(
        p.callNames(),
        ElementsAre("CoInitialize", "CoCreateInstance",
                    "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate",
                    "IAudioClient::GetMixFormat", "IAudioClient::Initialize",
                    "IAudioClient::GetService", "IAudioClient::Start",
                    "IAudioCaptureClient::GetNextPacketSize", "IAudioClient::Stop", "CoTaskMemFree",
                    "IAudioCaptureClient::Release", "IAudioClient::Release", "IMMDevice::Release",
                    "IMMDeviceEnumerator::Release", "CoUninitialize"));
    EXPECT_THAT(p.argsOf("CoInitialize"), ElementsAre("null"));
    EXPECT_THAT(p.argsOf("CoCreateInstance"),
                ElementsAre("MMDeviceEnumerator, outer=null, context=0x17, IMMDeviceEnumerator"));
    EXPECT_THAT(p.argsOf("IMMDeviceEnumerator::GetDefaultAudioEndpoint"),
                ElementsAre("eRender, eConsole"));
    EXPECT_THAT(p.argsOf("IMMDevice::Activate"),
                ElementsAre("IAudioClient, context=0x17, params=null"));
    EXPECT_THAT(p.argsOf("IAudioClient::Initialize"),
                ElementsAre("shared, flags=0x20000, duration=0, periodicity=0, format=mix, "
                            "guid=null"));
    EXPECT_THAT(p.argsOf("IAudioClient::GetService"), ElementsAre("IAudioCaptureClient"));
    EXPECT_EQ(format.sampleRate, 44100);
    EXPECT_EQ(format.channels, 3);
    EXPECT_THAT(p.problems(), IsEmpty());
}

// Each pass sleeps 10 ms and then drains; the time test comes before every pass.
TEST_F(Capture, RunsForTheDurationByTheTickCountAcrossItsWrap) {
    struct Row {
        DWORD startTick;
        std::uint32_t durationMs;
        int passes;
    };
    const Row rows[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 10, 1},
        {0, 11, 2},
        {0, 30, 3},
        {0xFFFFFFFFu - 15, 30, 3},
        {0xFFFFFFFFu, 1, 1},
        {0xFFFFFFF6u, 10, 1},
        {0xFFFFFFF6u, 1000, 100},
    };
    for (const Row& row : rows) {
        p.reset();
        p.setStartTick(row.startTick);
        SampleBuffer samples;
        EXPECT_TRUE(captureLoopback(samples, format, row.durationMs));
        EXPECT_EQ(p.count("Sleep"), row.passes) << row.startTick << " + " << row.durationMs;
        EXPECT_EQ(p.count("IAudioClient::Stop"), 1);
        EXPECT_THAT(p.argsOf("Sleep"), ::testing::Each("10"));
        EXPECT_THAT(p.problems(), IsEmpty());
    }
}

TEST_F(Capture, FirstDrainComesOneSleepAfterStart) {
    p.addFloatPacket(0, {1.0f, 2.0f, 3.0f});
    EXPECT_TRUE(captureLoopback(buffer, format, 10));
    // True includes the clock calls, which this test needs to place the Sleep.
    const std::vector<std::string> withClock = p.callNames(true);
    const auto start = std::find(withClock.begin(), withClock.end(), "IAudioClient::Start");
    ASSERT_NE(start, withClock.end());
    // Of the two tick reads, one gives the start time and one is the test before the first pass.
    // The last GetNextPacketSize finds nothing more and ends the drain.
    EXPECT_THAT(std::vector<std::string>(start, start + 8),
                ElementsAre("IAudioClient::Start", "GetTickCount", "GetTickCount", "Sleep",
                            "IAudioCaptureClient::GetNextPacketSize",
                            "IAudioCaptureClient::GetBuffer", "IAudioCaptureClient::ReleaseBuffer",
                            "IAudioCaptureClient::GetNextPacketSize"));
}

TEST_F(Capture, AppendsPacketsAfterWhatTheBufferHeld) {
    p.addFloatPacket(0, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    // Silent: zeros, whatever bytes come with it.
    p.addFloatPacket(0, {7.0f, 7.0f, 7.0f}, AUDCLNT_BUFFERFLAGS_SILENT);
    // No data pointer: zeros for its frames.
    p.addPacket({.atMs = 5, .frames = 2, .nullData = true});
    // No data pointer and no frames: nothing, but released.
    p.addPacket({.atMs = 5, .frames = 0, .nullData = true, .announcedFrames = 1});
    // Other flags are not looked at.
    p.addFloatPacket(12, {8.0f, 8.5f, 9.5f}, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    // Ready after the last drain at 30 ms: left unread.
    p.addFloatPacket(31, {-1.0f, -1.0f, -1.0f});

    EXPECT_TRUE(captureLoopback(buffer, format, 30));

    EXPECT_THAT(buffer, ElementsAre(9.0f, 9.0f, 9.0f,                    //
                                    1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f,  //
                                    0.0f, 0.0f, 0.0f,                    //
                                    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,  //
                                    8.0f, 8.5f, 9.5f));
    EXPECT_THAT(p.argsOf("IAudioCaptureClient::ReleaseBuffer"),
                ElementsAre("frames=2", "frames=1", "frames=2", "frames=0", "frames=1"));
    EXPECT_THAT(p.argsOf("IAudioCaptureClient::GetBuffer"),
                ::testing::Each("device-position=null, qpc=null"));
    EXPECT_EQ(p.packetsLeft(), 1u);
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Capture, StreamThatDeliversNothingStillSucceeds) {
    EXPECT_TRUE(captureLoopback(buffer, format, 500));
    // Time without packets is not filled with zeros; only the three samples from before remain.
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(format.channels, 3);
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Capture, FailingGetBufferSkipsThePacketWithoutReleasingIt) {
    fake::LoopbackPacket flaky;
    flaky.frames = 1;
    flaky.bytes = fake::floatBytes({1.0f, 2.0f, 3.0f});
    // The first two GetBuffer calls fail and the third delivers the packet, all within the one
    // drain of a 10 ms capture.
    flaky.getBufferFailures = 2;
    p.addPacket(flaky);

    EXPECT_TRUE(captureLoopback(buffer, format, 10));

    EXPECT_THAT(buffer, ElementsAre(9.0f, 9.0f, 9.0f, 1.0f, 2.0f, 3.0f));
    const std::vector<std::string> names = p.callNames();
    // Skips past Start to the first call of the drain. A failed GetBuffer is followed by a new
    // size query, and only the successful one by a release.
    const auto first = std::find(names.begin(), names.end(), "IAudioClient::Start") + 1;
    EXPECT_THAT(
        std::vector<std::string>(first, first + 8),
        ElementsAre("IAudioCaptureClient::GetNextPacketSize", "IAudioCaptureClient::GetBuffer",
                    "IAudioCaptureClient::GetNextPacketSize", "IAudioCaptureClient::GetBuffer",
                    "IAudioCaptureClient::GetNextPacketSize", "IAudioCaptureClient::GetBuffer",
                    "IAudioCaptureClient::ReleaseBuffer",
                    "IAudioCaptureClient::GetNextPacketSize"));
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Capture, GetBufferThatNeverSucceedsEndsEachDrainAndTheCaptureStillEnds) {
    fake::LoopbackPacket stuck;
    stuck.frames = 4;
    stuck.getBufferFailures = fake::kForever;
    p.addPacket(stuck);
    p.addFloatPacket(0, {5.0f, 5.0f, 5.0f});  // behind the stuck one: never reached

    EXPECT_TRUE(captureLoopback(buffer, format, 30));

    EXPECT_EQ(buffer.size(), 3u);
    // Each of the three passes in 30 ms gives up after the limit and the next starts counting
    // anew.
    EXPECT_EQ(p.count("IAudioCaptureClient::GetBuffer"), 3 * kDrainFailureLimit);
    EXPECT_EQ(p.count("IAudioCaptureClient::ReleaseBuffer"), 0);
    // Retries do not sleep, so the clock shows just the three passes.
    EXPECT_EQ(p.nowMs(), 30u);
    EXPECT_THAT(p.problems(), IsEmpty());
}

TEST_F(Capture, FailureCountStartsAgainAfterAPacketIsRead) {
    // Failures short of the limit on each of two packets: both are read in the first drain.
    for (float value : {1.0f, 2.0f}) {
        fake::LoopbackPacket packet;
        packet.frames = 1;
        packet.bytes = fake::floatBytes({value, value, value});
        packet.getBufferFailures = kDrainFailureLimit - 1;
        p.addPacket(packet);
    }
    EXPECT_TRUE(captureLoopback(buffer, format, 10));
    EXPECT_THAT(buffer, ElementsAre(9.0f, 9.0f, 9.0f, 1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f));
    EXPECT_THAT(p.problems(), IsEmpty());
}

// Under the sanitizers an allocation this large ends the process by design.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !(defined(__has_feature) &&                                        \
      (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer)))
struct TooLargeChunk {
    const char* name;
    std::vector<std::uint64_t> packetsBeforeAtMs;  // one frame each, read before the chunk
    std::uint64_t chunkAtMs;
};

class CaptureOfTooLargeChunk : public Capture,
                               public ::testing::WithParamInterface<TooLargeChunk> {};

// A failed capture appends nothing, also what it read before the chunk that did not fit.
TEST_P(CaptureOfTooLargeChunk, FailsLeavingTheBufferAsItWasAndReleasesEverything) {
    p.setMixFormat({.sampleRate = 48000, .channels = 8});
    for (std::uint64_t atMs : GetParam().packetsBeforeAtMs)
        p.addFloatPacket(atMs, std::vector<float>(8, 1.0f));
    // 2^32 - 1 frames of eight channels: 137 GB of zeros that no buffer can take.
    p.addPacket({.atMs = GetParam().chunkAtMs, .frames = 0xFFFFFFFFu, .nullData = true});

    EXPECT_FALSE(captureLoopback(buffer, format, 100));

    EXPECT_THAT(buffer, ElementsAre(9.0f, 9.0f, 9.0f));
    EXPECT_EQ(p.count("IAudioClient::Stop"), 1);
    EXPECT_THAT(p.problems(), IsEmpty());  // every object released, COM balanced
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureOfTooLargeChunk,
    ::testing::Values(TooLargeChunk{"Alone", {}, 0},
                      TooLargeChunk{"AfterAPacketOfTheSameDrain", {0}, 0},
                      TooLargeChunk{"AfterPacketsOfEarlierDrains", {0, 10, 20}, 40}),
    [](const ::testing::TestParamInfo<TooLargeChunk>& caseInfo) { return caseInfo.param.name; });
#endif

// "listen" captures on a thread of its own while the main thread works.
TEST_F(Capture, RunsOnASecondThreadWithItsOwnApartment) {
    // More audio than the capture lasts, so the duration and not the supply sets the sample count.
    p.addSteadyPackets(0, 2000, 10);
    bool captured = false;
    std::thread capture([&] { captured = captureLoopback(buffer, format, 1000); });
    // Keeps the main thread in the probe while the capture may be running; the answers do not
    // matter here.
    for (int i = 0; i < 20; ++i)
        isSpeakerActive();
    // The thread writes captured, buffer and format through references, so they may be read only
    // after the join.
    capture.join();

    EXPECT_TRUE(captured);
    // 10 ms at 44100 Hz is 441 frames; 100 such packets of three channels make 132300 samples,
    // after the 3 already there.
    EXPECT_EQ(buffer.size(), 3u + 441u * 100 * 3);
    EXPECT_THAT(p.problems(), IsEmpty());
}

}  // namespace
