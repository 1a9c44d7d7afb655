// A scripted stand-in for COM, Core Audio and the millisecond clock, linked into the unit tests in
// place of a real provider. It defines every function and implements every interface of
// audio/platform/coreaudio.h.
//
// A test scripts it through fake::platform(), runs the code under test, then looks at what
// happened:
//
//   fake::FakePlatform& p = fake::platform();
//   p.reset();                                   // always first: a fresh script, clock and log
//   p.setMixFormat({.sampleRate = 48000, .channels = 2});
//   p.addFloatPacket(0, {0.5f, -0.5f});          // one stereo frame, readable from 0 ms on
//   p.fail("IAudioClient::Start");               // the first Start fails with E_FAIL
//   ... run the code ...
//   EXPECT_THAT(p.problems(), IsEmpty());        // released once, freed once, COM balanced
//   EXPECT_EQ(p.callNames(), (std::vector<std::string>{"CoInitialize", ...}));
//
// Clock. Virtual: nothing waits for real time. nowMs() counts milliseconds since reset(); only
// Sleep (on any thread) and advance() move it. GetTickCount() returns startTick + nowMs() modulo
// 2^32, so setStartTick(0xFFFFFFFF - 5) puts the wrap 6 ms into the run. Every time in the script
// (packets, stalls, at()) is on the nowMs() scale.
//
// Devices. One default playback device (eRender) and one default recording device (eCapture),
// both present unless setDefaultDevice(flow, false). GetDefaultAudioEndpoint for a missing one
// fails with E_NOTFOUND and writes null. Every GetDefaultAudioEndpoint, Activate and GetService
// hands out a new object with one reference. The playback device activates IAudioClient and
// IAudioMeterInformation, the recording device IAudioSessionManager2; others give E_NOINTERFACE.
//
// Audio client. GetMixFormat allocates a new block (a WAVEFORMATEX, or a WAVEFORMATEXTENSIBLE
// layout with cbSize 22 when the tag is WAVE_FORMAT_EXTENSIBLE) that must be freed once with
// CoTaskMemFree. Initialize with AUDCLNT_STREAMFLAGS_LOOPBACK makes a loopback stream (GetService
// gives IAudioCaptureClient); with flags 0 a render stream (GetService gives IAudioRenderClient,
// GetBufferSize the endpoint buffer: the requested duration at the mix rate unless scripted).
//
// Loopback packets. All loopback streams read one shared timeline of packets, in order of their
// atMs. A started stream sees the first packet whose atMs <= nowMs(): GetNextPacketSize reports
// its frames, GetBuffer hands it out, ReleaseBuffer(its frames) consumes it. Start discards the
// packets with atMs before the start time (played while nobody listened), and packets left when a
// stream stops stay for the next stream to discard or read - as on a real device, audio between two
// captures is lost.
//
// Render endpoint. After Start the endpoint plays the queued frames at the mix rate on the virtual
// clock (frame n of playing time at n * 1000 / rate ms), except in the scripted stall window,
// during which it plays nothing (a full buffer stays full). GetCurrentPadding reports the queued
// frames. GetBuffer(k) fails with AUDCLNT_E_BUFFER_TOO_LARGE when k exceeds the free room, hands
// out room pre-filled with 0xCD bytes, and ReleaseBuffer(n, flags) queues n frames (zeros if
// flagged silent).
//
// Failures. fail(name, hr, nth, times) makes the nth call of that name (counted from reset(), 1 is
// the first) and the times-1 after it return hr, without touching any out parameter and without
// any other effect. Names are those of the log: "CoInitialize", "CoCreateInstance",
// "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate",
// "IAudioClient::GetMixFormat", "IAudioClient::Initialize", "IAudioClient::GetService",
// "IAudioClient::GetBufferSize", "IAudioClient::GetCurrentPadding", "IAudioClient::Start",
// "IAudioClient::Stop", "IAudioCaptureClient::GetNextPacketSize", "IAudioCaptureClient::GetBuffer",
// "IAudioCaptureClient::ReleaseBuffer", "IAudioRenderClient::GetBuffer",
// "IAudioRenderClient::ReleaseBuffer", "IAudioMeterInformation::GetPeakValue",
// "IAudioSessionManager2::GetSessionEnumerator", "IAudioSessionEnumerator::GetCount",
// "IAudioSessionEnumerator::GetSession", "IAudioSessionControl::GetState". (CoUninitialize,
// CoTaskMemFree, GetTickCount, Sleep and Release return no HRESULT and are never failed.)
// COM: CoInitialize gives S_OK on a thread's first call and S_FALSE nested; a failed one leaves
// the thread without COM. CoCreateInstance and every interface method (but Release) fail with
// CO_E_NOTINITIALIZED on a thread without COM.
//
// Log. Every call above, plus "CoUninitialize", "CoTaskMemFree", "GetTickCount", "Sleep" and
// "<Interface>::Release", in the order made, with its arguments, result, thread and time.
//
// Bookkeeping. violations() lists misuse as it happens: a call on a released object, a second
// release, an object used on a thread other than the one that obtained it, an interface method or
// CoUninitialize on a thread without COM, a CoTaskMemFree of a block that is not live, Initialize
// with a format that is not a live mix format, GetBuffer/ReleaseBuffer out of order or with a
// wrong frame count. leaks() lists what is still owed now: objects not released, mix formats not
// freed, threads whose CoInitialize calls are not balanced. problems() is both.
//
// Threads. Safe to use from several threads at once (one lock around the shared script, clock and
// log); COM state is per thread. at() actions run on the thread whose Sleep passed their time,
// outside the lock, so they may call into the fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/platform/coreaudio.h"

namespace fake {

inline constexpr int kForever = -1;

// The device's shared-mode mix format. bitsPerSample sets nBlockAlign = channels * bits / 8.
struct MixFormat {
    DWORD sampleRate = 48000;
    WORD channels = 2;
    WORD bitsPerSample = 32;
    WORD formatTag = WAVE_FORMAT_EXTENSIBLE;  // or WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_PCM
    bool floatSamples = true;                 // the extensible SubFormat: IEEE float, else PCM
};

struct LoopbackPacket {
    std::uint64_t atMs = 0;     // readable from this virtual time on
    UINT32 frames = 0;          // what GetBuffer reports
    std::vector<BYTE> bytes{};  // the data; padded with zeros to frames * nBlockAlign
    DWORD flags = 0;            // e.g. AUDCLNT_BUFFERFLAGS_SILENT
    bool nullData = false;      // GetBuffer succeeds but hands out a null data pointer
    int getBufferFailures = 0;  // GetBuffer fails (E_FAIL) this often on it first; kForever
    std::optional<UINT32> announcedFrames{};  // what GetNextPacketSize reports, if not frames
};

enum class SessionDelivery {
    Session,      // GetSession gives the session
    NullPointer,  // GetSession returns S_OK and writes null
    Fails,        // GetSession returns E_FAIL and writes nothing
};

struct SessionScript {
    AudioSessionState state = AudioSessionStateInactive;
    // GetState returns E_FAIL, after writing the state anyway (what a result ignored would see)
    bool stateUnreadable = false;
    SessionDelivery delivery = SessionDelivery::Session;
};

struct RenderEndpoint {
    std::optional<UINT32> bufferFrames{};  // else the duration given to Initialize at the mix rate
    std::uint64_t stallFromMs = 0;  // the endpoint plays nothing in [stallFromMs, stallUntilMs)
    std::uint64_t stallUntilMs = 0;
};

struct Call {
    std::string name;  // e.g. "IAudioClient::Initialize"
    std::string
        args;  // e.g. "shared, flags=0x20000, duration=0, periodicity=0, format=mix, guid=null"
    HRESULT result = S_OK;  // S_OK for calls without a result
    int thread = 0;         // 0 for the first thread seen after reset(), then 1, 2, ...
    std::uint64_t atMs = 0;
};

// One ReleaseBuffer on a render stream.
struct RenderWrite {
    std::uint64_t atMs = 0;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT32 paddingBefore = 0;  // frames queued just before this write
};

class FakePlatform {
  public:
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;
    ~FakePlatform();

    // Back to the defaults: clock at 0 with start tick 0, both devices present, 48 kHz stereo
    // extensible float, no packets, peak 0, no sessions, default render endpoint, no failures,
    // empty log. Frees everything the previous test left. Call with no code running in the fake.
    void reset();

    // Clock.
    void setStartTick(DWORD tick);
    std::uint64_t nowMs() const;
    void advance(std::uint64_t ms);  // moves the clock like Sleep, but is not logged
    // Runs action once, on the thread whose Sleep (or advance) first reaches atMs.
    void at(std::uint64_t atMs, std::function<void()> action);

    // Devices and formats.
    void setDefaultDevice(EDataFlow flow, bool present);
    void setMixFormat(const MixFormat& format);
    MixFormat mixFormat() const;
    UINT32 blockAlign() const;  // bytes per frame of the mix format

    // Loopback timeline.
    void addPacket(LoopbackPacket packet);
    // frames = samples.size() / channels of the mix format; the floats are the packet's bytes.
    void addFloatPacket(std::uint64_t atMs, const std::vector<float>& samples, DWORD flags = 0);
    // Packets of periodMs each, from fromMs up to toMs, as a device playing without a gap would
    // deliver them. Sample value = the sample's index on the timeline (frame at the mix rate
    // counted from 0 ms, times channels, plus the channel), so a test can tell what was read.
    void addSteadyPackets(std::uint64_t fromMs, std::uint64_t toMs, std::uint64_t periodMs);
    std::size_t packetsLeft() const;

    // Meter and sessions.
    void setPeak(float peak);
    void addSession(const SessionScript& session);

    // Render endpoint.
    void setRenderEndpoint(const RenderEndpoint& endpoint);
    std::vector<BYTE> renderedBytes() const;  // every frame queued by ReleaseBuffer, in order
    std::vector<float> renderedFloats() const;
    std::vector<RenderWrite> renderWrites() const;
    UINT32 renderPadding() const;  // frames queued and not yet played, as of nowMs()
    // When the endpoint played the last frame queued so far; empty while frames are queued or
    // nothing was ever queued.
    std::optional<std::uint64_t> renderPlayedOutAtMs() const;

    // Failures.
    void fail(std::string name, HRESULT result = E_FAIL, int nth = 1, int times = 1);

    // Log.
    std::vector<Call> calls() const;
    // Names in order; GetTickCount and Sleep only when withClock.
    std::vector<std::string> callNames(bool withClock = false) const;
    int count(std::string_view name) const;
    // The arguments of every call of that name, in order.
    std::vector<std::string> argsOf(std::string_view name) const;

    // Bookkeeping.
    std::vector<std::string> violations() const;
    std::vector<std::string> leaks() const;
    std::vector<std::string> problems() const;
    // Interfaces handed out, in order of acquisition, e.g. "IMMDeviceEnumerator".
    std::vector<std::string> acquired() const;

    struct State;  // the fake's own, see fake_state.h

  private:
    FakePlatform();
    friend FakePlatform& platform();
    friend State& state();
    std::unique_ptr<State> state_;
};

FakePlatform& platform();

// Little-endian bytes of the floats, as a packet's data.
std::vector<BYTE> floatBytes(const std::vector<float>& samples);

}  // namespace fake
