// The fake's render endpoint is what the playback tests measure against, so its clock and queue
// are checked here on their own.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// SetUp walks the COM chain from enumerator to device to client to render service. Each step needs
// the object from the one before, so a fatal assertion ends it at the first failure. The tests
// then drive the client and compare its queue depth with the fake's virtual clock.
class FakeRender : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::platform().reset();
        // One frame lasts one millisecond at 1000 Hz, so frame counts and Sleep arguments compare
        // directly.
        fake::platform().setMixFormat({.sampleRate = 1000, .channels = 1});
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
                  S_OK);
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), S_OK);
        ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&client)),
                  S_OK);
        ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
        // The duration is in units of 100 ns: 10000000 is one second, which gives the 1000-frame
        // buffer at this rate.
        ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, mix, nullptr), S_OK);
        ASSERT_EQ(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render)),
                  S_OK);
    }

    void TearDown() override {
        CoTaskMemFree(mix);
        render->Release();
        client->Release();
        device->Release();
        enumerator->Release();
        CoUninitialize();
        // Comes after the releases and CoUninitialize so that the clean-up itself is covered by
        // the check as well.
        EXPECT_THAT(fake::platform().problems(), IsEmpty());
    }

    void write(UINT32 frames, float value) {
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
        // A mono float mix has 4 bytes a frame; memcpy stores the float without assuming that the
        // byte pointer is aligned for it.
        for (UINT32 i = 0; i < frames; ++i)
            std::memcpy(data + 4 * i, &value, 4);
        ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    }

    UINT32 padding() {
        // The odd start value would show up if a call reported success without writing its result.
        UINT32 frames = 12345;
        EXPECT_EQ(client->GetCurrentPadding(&frames), S_OK);
        return frames;
    }

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    WAVEFORMATEX* mix = nullptr;
    IAudioRenderClient* render = nullptr;
};

TEST_F(FakeRender, PlaysQueuedFramesAtTheMixRateOnceStarted) {
    UINT32 size = 0;
    ASSERT_EQ(client->GetBufferSize(&size), S_OK);
    EXPECT_EQ(size, 1000u);  // one second at 1 kHz

    write(300, 0.25f);
    Sleep(100);
    EXPECT_EQ(padding(), 300u);  // not started: nothing plays
    ASSERT_EQ(client->Start(), S_OK);
    Sleep(100);
    // 100 ms of play took 100 of the 300 frames.
    EXPECT_EQ(padding(), 200u);
    EXPECT_FALSE(fake::platform().renderPlayedOutAtMs());
    Sleep(500);
    EXPECT_EQ(padding(), 0u);
    EXPECT_EQ(fake::platform().renderPlayedOutAtMs(), 400u);  // started at 100, 300 frames
    client->Stop();

    const std::vector<float> played = fake::platform().renderedFloats();
    ASSERT_EQ(played.size(), 300u);
    EXPECT_EQ(played.front(), 0.25f);
    EXPECT_EQ(played.back(), 0.25f);
}

TEST_F(FakeRender, FullBufferRefusesMoreUntilTheEndpointPlays) {
    fake::RenderEndpoint stalled;
    stalled.stallUntilMs = 50;
    fake::platform().setRenderEndpoint(stalled);
    ASSERT_EQ(client->Start(), S_OK);
    // Fills the whole one-second buffer during the stall, so even one more frame must be refused.
    write(1000, 1.0f);
    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    Sleep(40);
    EXPECT_EQ(padding(), 1000u);  // stalled
    Sleep(20);
    EXPECT_EQ(padding(), 990u);  // plays from 50 ms on
    write(10, 2.0f);
    EXPECT_EQ(padding(), 1000u);
    Sleep(2000);
    EXPECT_EQ(padding(), 0u);
    EXPECT_EQ(fake::platform().renderPlayedOutAtMs(), 1060u);  // 1010 frames from 50 ms on
    client->Stop();
    const auto writes = fake::platform().renderWrites();
    ASSERT_EQ(writes.size(), 2u);
    // The second write came at 40 + 20 = 60 ms; paddingBefore is the queue depth before its 10
    // frames were added, 990 rather than 1000.
    EXPECT_EQ(writes[1].atMs, 60u);
    EXPECT_EQ(writes[1].paddingBefore, 990u);
}

TEST_F(FakeRender, ScriptedFailuresLeaveOutParametersAlone) {
    // Failures start at the second call, so the GetBuffer inside write succeeds and the two direct
    // calls below fail.
    fake::platform().fail("IAudioRenderClient::GetBuffer", E_FAIL, 2, fake::kForever);
    // Without a count it fails once: the direct call below meets the failure, and padding() after
    // it gets the true value 1.
    fake::platform().fail("IAudioClient::GetCurrentPadding", AUDCLNT_E_DEVICE_INVALIDATED);
    write(1, 0.5f);
    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(1, &data), E_FAIL);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(render->GetBuffer(1, &data), E_FAIL);
    UINT32 frames = 77;
    EXPECT_EQ(client->GetCurrentPadding(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(frames, 77u);
    EXPECT_EQ(padding(), 1u);
    // Failed calls are counted too: one call from write and the two refused ones.
    EXPECT_EQ(fake::platform().count("IAudioRenderClient::GetBuffer"), 3);
}

TEST(FakeBookkeeping, ReportsMisuse) {
    fake::FakePlatform& p = fake::platform();
    p.reset();
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE still counts as a successful initialisation and needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
              S_OK);
    enumerator->Release();
    // Deliberate misuse: the fake has to record this second release as a violation.
    enumerator->Release();
    CoUninitialize();
    EXPECT_THAT(p.violations(), ElementsAre("IMMDeviceEnumerator #1 released again"));
    // Two initialisations less one CoUninitialize leave 1.
    EXPECT_THAT(p.leaks(), ElementsAre("thread 0 left 1 CoInitialize unbalanced"));
    CoUninitialize();
    EXPECT_THAT(p.leaks(), IsEmpty());
}

}  // namespace
