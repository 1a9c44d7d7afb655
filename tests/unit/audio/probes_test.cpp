#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/activity_probes.h"
#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Probes : public ::testing::Test {
  protected:
    void SetUp() override { p.reset(); }

    fake::FakePlatform& p = fake::platform();
};

TEST_F(Probes, SpeakerIsActiveOnlyAboveTheThreshold) {
    // Must equal the probe's own limit, because the rows include its nearest float neighbours: the
    // limit itself is still inactive, and the next float up is active.
    const float threshold = 0.01f;
    // The NaN row holds because a greater-than comparison with NaN is false, so the probe answers
    // inactive without a special case.
    const struct {
        float peak;
        bool active;
    } rows[] = {
        {0.0f, false},
        {0.005f, false},
        {std::nextafter(threshold, 0.0f), false},
        {threshold, false},
        {std::nextafter(threshold, 1.0f), true},
        {0.5f, true},
        {1.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& row : rows) {
        // Clears the previous row's log and peak, so problems() speaks for this row alone.
        p.reset();
        p.setPeak(row.peak);
        EXPECT_EQ(isSpeakerActive(), row.active) << row.peak;
        EXPECT_THAT(p.problems(), IsEmpty());
    }
}

TEST_F(Probes, SpeakerReadsTheMeterOnceAndReleasesInReverse) {
    p.setPeak(0.5f);
    EXPECT_TRUE(isSpeakerActive());
    EXPECT_THAT(
        p.callNames(true),
        ElementsAre("CoInitialize", "CoCreateInstance",
                    "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate",
                    "IAudioMeterInformation::GetPeakValue", "IAudioMeterInformation::Release",
                    "IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"));
    EXPECT_THAT(p.argsOf("CoCreateInstance"),
                ElementsAre("MMDeviceEnumerator, outer=null, context=0x17, IMMDeviceEnumerator"));
    EXPECT_THAT(p.argsOf("IMMDeviceEnumerator::GetDefaultAudioEndpoint"),
                ElementsAre("eRender, eConsole"));
    EXPECT_THAT(p.argsOf("IMMDevice::Activate"),
                ElementsAre("IAudioMeterInformation, context=0x17, params=null"));
}

// One row of the speaker and microphone failure tables: the call scripted to fail and the whole
// expected log, in which the failing call itself appears before the clean-up.
struct ProbeFailure {
    const char* failingCall;
    std::vector<std::string> log;
};

TEST_F(Probes, SpeakerFailureAnswersFalseAfterReleasingWhatWasAcquired) {
    // An object is released only if its own acquiring call succeeded: when Activate fails there
    // are a device and an enumerator to release, but no meter.
    const ProbeFailure rows[] = {
        {"CoCreateInstance", {"CoInitialize", "CoCreateInstance", "CoUninitialize"}},
        {"IMMDeviceEnumerator::GetDefaultAudioEndpoint",
         {"CoInitialize", "CoCreateInstance", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
          "IMMDeviceEnumerator::Release", "CoUninitialize"}},
        {"IMMDevice::Activate",
         {"CoInitialize", "CoCreateInstance", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
          "IMMDevice::Activate", "IMMDevice::Release", "IMMDeviceEnumerator::Release",
          "CoUninitialize"}},
        // Not tested: the peak stays 0.
        {"IAudioMeterInformation::GetPeakValue",
         {"CoInitialize", "CoCreateInstance", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
          "IMMDevice::Activate", "IAudioMeterInformation::GetPeakValue",
          "IAudioMeterInformation::Release", "IMMDevice::Release", "IMMDeviceEnumerator::Release",
          "CoUninitialize"}},
    };
    for (const ProbeFailure& row : rows) {
        p.reset();
        // Well above the threshold, so a false answer has to come from the scripted failure.
        p.setPeak(0.9f);
        p.fail(row.failingCall);
        EXPECT_FALSE(isSpeakerActive()) << row.failingCall;
        EXPECT_THAT(p.callNames(), ElementsAreArray(row.log)) << row.failingCall;
        EXPECT_THAT(p.problems(), IsEmpty()) << row.failingCall;
    }
}

TEST_F(Probes, NoDefaultDeviceAnswersFalse) {
    // A high peak and an active session would make both probes answer true, so the missing device
    // is what decides.
    p.setPeak(0.9f);
    p.addSession({.state = AudioSessionStateActive});
    p.setDefaultDevice(eRender, false);
    EXPECT_FALSE(isSpeakerActive());
    p.setDefaultDevice(eCapture, false);
    EXPECT_FALSE(isMicActive());
    // One per probe: each still balances its own CoInitialize on this early way out.
    EXPECT_EQ(p.count("CoUninitialize"), 2);
    EXPECT_THAT(p.problems(), IsEmpty());
}

// CoInitialize is not tested: the probe goes on and still uninitialises, unbalanced.
TEST_F(Probes, FailedCoInitializeIsStillFollowedByCoUninitialize) {
    p.setPeak(0.9f);
    // The failure starts at the first call and lasts for two, so each of the two probes meets it
    // once.
    p.fail("CoInitialize", RPC_E_CHANGED_MODE, 1, 2);
    // False in spite of the peak: without COM the fake refuses CoCreateInstance with
    // CO_E_NOTINITIALIZED.
    EXPECT_FALSE(isSpeakerActive());
    EXPECT_FALSE(isMicActive());
    EXPECT_EQ(p.count("CoUninitialize"), 2);
    // One violation per probe, because a failed CoInitialize added nothing for CoUninitialize to
    // undo.
    EXPECT_THAT(p.violations(), ElementsAre("CoUninitialize on thread 0 without COM",
                                            "CoUninitialize on thread 0 without COM"));
    EXPECT_THAT(p.leaks(), IsEmpty());
}

TEST_F(Probes, MicWalksTheSessionsOfTheRecordingDevice) {
    p.addSession({.state = AudioSessionStateActive});
    EXPECT_TRUE(isMicActive());
    EXPECT_THAT(
        p.callNames(true),
        ElementsAre("CoInitialize", "CoCreateInstance",
                    "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate",
                    "IAudioSessionManager2::GetSessionEnumerator",
                    "IAudioSessionEnumerator::GetCount", "IAudioSessionEnumerator::GetSession",
                    "IAudioSessionControl::GetState", "IAudioSessionControl::Release",
                    "IAudioSessionEnumerator::Release", "IAudioSessionManager2::Release",
                    "IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"));
    EXPECT_THAT(p.argsOf("IMMDeviceEnumerator::GetDefaultAudioEndpoint"),
                ElementsAre("eCapture, eConsole"));
    EXPECT_THAT(p.argsOf("IMMDevice::Activate"),
                ElementsAre("IAudioSessionManager2, context=0x17, params=null"));
    EXPECT_THAT(p.problems(), IsEmpty());
}

// The two index lists are kept apart because a session can be asked for without its state being
// read, which happens when no usable control comes back.
struct SessionRow {
    const char* name;
    std::vector<fake::SessionScript> sessions;
    bool active;
    std::vector<std::string> sessionsAsked;  // GetSession indexes
    std::vector<std::string> statesRead;     // GetState on which session
};

TEST_F(Probes, MicIsActiveAtTheFirstActiveSession) {
    using fake::SessionDelivery;
    const fake::SessionScript inactive{.state = AudioSessionStateInactive};
    const fake::SessionScript expired{.state = AudioSessionStateExpired};
    const fake::SessionScript active{.state = AudioSessionStateActive};
    const fake::SessionScript unreadable{.state = AudioSessionStateActive, .stateUnreadable = true};
    const fake::SessionScript nullSession{.state = AudioSessionStateActive,
                                          .delivery = SessionDelivery::NullPointer};
    const fake::SessionScript missing{.state = AudioSessionStateActive,
                                      .delivery = SessionDelivery::Fails};
    const SessionRow rows[] = {
        {"none", {}, false, {}, {}},
        {"allIdle",
         {inactive, expired, inactive},
         false,
         {"index=0", "index=1", "index=2"},
         {"session=0", "session=1", "session=2"}},
        {"laterActive",
         {inactive, active, active, inactive},
         true,
         {"index=0", "index=1"},
         {"session=0", "session=1"}},
        {"unreadableSkipped",
         {unreadable, active},
         true,
         {"index=0", "index=1"},
         {"session=0", "session=1"}},
        {"onlyUnreadable", {unreadable}, false, {"index=0"}, {"session=0"}},
        {"undeliveredSkipped",
         {nullSession, missing, active},
         true,
         {"index=0", "index=1", "index=2"},
         {"session=2"}},
    };
    for (const SessionRow& row : rows) {
        p.reset();
        for (const fake::SessionScript& session : row.sessions)
            p.addSession(session);
        EXPECT_EQ(isMicActive(), row.active) << row.name;
        EXPECT_THAT(p.argsOf("IAudioSessionEnumerator::GetSession"),
                    ElementsAreArray(row.sessionsAsked))
            << row.name;
        EXPECT_THAT(p.argsOf("IAudioSessionControl::GetState"), ElementsAreArray(row.statesRead))
            << row.name;
        EXPECT_THAT(p.problems(), IsEmpty()) << row.name;
    }
}

TEST_F(Probes, MicFailureAnswersFalseAfterReleasingWhatWasAcquired) {
    const std::vector<std::string> prefix = {
        "CoInitialize", "CoCreateInstance", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
        "IMMDevice::Activate", "IAudioSessionManager2::GetSessionEnumerator"};
    // Joins the first made calls of the prefix, the last of them normally the failing one, with
    // the rest of the log: log(2, {"CoUninitialize"}) gives CoInitialize, CoCreateInstance,
    // CoUninitialize. Rows that fail after the prefix pass their further calls in cleanup too.
    auto log = [&](std::size_t made, std::vector<std::string> cleanup) {
        std::vector<std::string> calls(prefix.begin(),
                                       prefix.begin() + static_cast<std::ptrdiff_t>(made));
        calls.insert(calls.end(), cleanup.begin(), cleanup.end());
        return calls;
    };
    // A failing GetSession has no row here, since the session table covers it with its undelivered
    // sessions. After a failed GetState the control still has to be released, before the
    // enumerator it came from.
    const ProbeFailure rows[] = {
        {"CoCreateInstance", log(2, {"CoUninitialize"})},
        {"IMMDeviceEnumerator::GetDefaultAudioEndpoint",
         log(3, {"IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IMMDevice::Activate",
         log(4, {"IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioSessionManager2::GetSessionEnumerator",
         log(5, {"IAudioSessionManager2::Release", "IMMDevice::Release",
                 "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        // Not tested: the count stays 0 and no session is asked for.
        {"IAudioSessionEnumerator::GetCount",
         log(5, {"IAudioSessionEnumerator::GetCount", "IAudioSessionEnumerator::Release",
                 "IAudioSessionManager2::Release", "IMMDevice::Release",
                 "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioSessionControl::GetState",
         log(5, {"IAudioSessionEnumerator::GetCount", "IAudioSessionEnumerator::GetSession",
                 "IAudioSessionControl::GetState", "IAudioSessionControl::Release",
                 "IAudioSessionEnumerator::Release", "IAudioSessionManager2::Release",
                 "IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"})},
    };
    for (const ProbeFailure& row : rows) {
        p.reset();
        // This active session would make the answer true if the scripted call did not fail.
        p.addSession({.state = AudioSessionStateActive});
        p.fail(row.failingCall);
        EXPECT_FALSE(isMicActive()) << row.failingCall;
        EXPECT_THAT(p.callNames(), ElementsAreArray(row.log)) << row.failingCall;
        EXPECT_THAT(p.problems(), IsEmpty()) << row.failingCall;
    }
}

}  // namespace
