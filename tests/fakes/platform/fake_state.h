// The fake platform's shared state and the bookkeeping every faked call goes through. Internal to
// tests/fakes/platform; tests use fake_platform.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_platform.h"

namespace fake {

// Every object the fake hands out. Objects stay allocated until reset(), so that a call on a
// released one is reported instead of touching freed memory.
struct TrackedObject {
    virtual ~TrackedObject() = default;
    std::string interfaceName;
    int serial = 0;  // position among the objects handed out since reset(), from 1
    int ownerThread = 0;
    int references = 1;
};

struct FailureRule {
    std::string name;
    HRESULT result;
    int first;
    int times;  // kForever: no end
};

struct MixFormatBlock {
    std::vector<BYTE> bytes;
    bool freed = false;
};

struct ThreadRecord {
    int index = 0;
    int comDepth = 0;
};

struct RenderStreamState;

struct FakePlatform::State {
    mutable std::mutex mutex;

    // Clock.
    DWORD startTick = 0;
    std::uint64_t now = 0;
    std::multimap<std::uint64_t, std::function<void()>> actions;

    // Script.
    bool renderDevicePresent = true;
    bool captureDevicePresent = true;
    MixFormat mix;
    std::deque<LoopbackPacket> packets;  // ordered by atMs, ties in order added
    float peak = 0.0f;
    std::vector<SessionScript> sessions;
    RenderEndpoint renderEndpoint;
    std::vector<FailureRule> failures;

    // What happened.
    std::map<std::string, int, std::less<>> callCounts;
    std::vector<Call> log;
    std::vector<std::unique_ptr<TrackedObject>> objects;
    std::vector<std::unique_ptr<MixFormatBlock>> mixBlocks;
    std::map<std::thread::id, ThreadRecord> threads;
    std::vector<std::string> violations;
    std::vector<BYTE> rendered;
    std::vector<RenderWrite> renderWrites;
    RenderStreamState* lastRenderStream = nullptr;

    int currentThread();  // index of the calling thread, registered on first sight
    void violation(std::string what);

    // Advances the clock and takes the actions that became due; the caller runs them unlocked.
    std::vector<std::function<void()>> advanceLocked(std::uint64_t ms);
};

FakePlatform::State& state();

// One faked call: takes the lock, logs the call, checks the object and the thread, counts the
// call and tells whether a scripted failure applies. finish() records the result.
class CallScope {
  public:
    // self: the object called on, or null for a free function. needsCom: the call fails with
    // CO_E_NOTINITIALIZED (and, for a method, is reported) on a thread without COM.
    CallScope(std::string_view name, std::string args, const TrackedObject* self,
              bool needsCom = true);

    FakePlatform::State& s;
    std::unique_lock<std::mutex> lock;

    // The result forced on this call (a scripted failure, a released object, no COM), or S_OK.
    HRESULT forced() const { return forced_; }
    bool isForced() const { return FAILED(forced_); }
    HRESULT finish(HRESULT result);

  private:
    std::size_t entry_;
    HRESULT forced_ = S_OK;
};

// Runs the actions outside the lock.
void runActions(std::vector<std::function<void()>>& actions);

// Registers a new object and returns it.
template <typename T>
T* adopt(FakePlatform::State& s, std::unique_ptr<T> object, std::string interfaceName) {
    T* raw = object.get();
    raw->interfaceName = std::move(interfaceName);
    raw->ownerThread = s.currentThread();
    raw->serial = static_cast<int>(s.objects.size()) + 1;
    s.objects.push_back(std::move(object));
    return raw;
}

// Shared bookkeeping of Release for every fake interface.
ULONG releaseTracked(TrackedObject& object);

// The render stream's queue, advanced on the virtual clock.
struct RenderStreamState {
    DWORD sampleRate = 48000;
    UINT32 blockAlign = 8;
    UINT32 bufferFrames = 0;
    bool started = false;
    std::uint64_t startedAt = 0;       // virtual ms of the latest Start
    std::uint64_t playedBefore = 0;    // device frames of playing time before the latest Start
    std::uint64_t devicePosition = 0;  // device frames of playing time up to the last update
    UINT32 padding = 0;
    std::optional<std::uint64_t> playedOutAt;
    bool everQueued = false;

    // Brings padding up to now.
    void update(const FakePlatform::State& s);
    std::uint64_t deviceFramesAt(const FakePlatform::State& s, std::uint64_t ms) const;
};

// "0x20000"-style hex.
std::string hex(std::uint32_t value);
// "IAudioClient #3"
std::string describe(const TrackedObject& object);
// The interface an IID names, for the log.
std::string interfaceNameOf(REFIID iid);

}  // namespace fake
