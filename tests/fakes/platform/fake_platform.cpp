// The script, the log and the bookkeeping of the fake platform.
#include "fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fake_state.h"

namespace fake {

// Holds the one shared state behind the fake, together with the script calls that fill it and the
// queries that read it back. Code under test enters through CallScope, which locks the state, logs
// and counts the call, checks the object and the thread, and picks a forced failure; finish then
// writes the result into the log entry. Tests enter through the FakePlatform methods, which take
// the same lock. Released objects and freed blocks are kept until reset, because the checks for
// misuse and leaks read them.
FakePlatform::FakePlatform() : state_(std::make_unique<State>()) {}
FakePlatform::~FakePlatform() = default;

// Made on first use and shared by all tests in the process, which is why each test has to begin
// with reset().
FakePlatform& platform() {
    static FakePlatform instance;
    return instance;
}

FakePlatform::State& state() {
    return *platform().state_;
}

// Numbers threads in the order they are first seen: the first insertion makes the size 1 and the
// index 0. It has to run before a lookup with threads[id], which would add the record itself and
// leave the number unassigned.
int FakePlatform::State::currentThread() {
    const auto [it, inserted] = threads.try_emplace(std::this_thread::get_id(), ThreadRecord{});
    if (inserted)
        it->second.index = static_cast<int>(threads.size()) - 1;
    return it->second.index;
}

void FakePlatform::State::violation(std::string what) {
    violations.push_back(std::move(what));
}

// Expects the caller to hold the lock, and hands the due actions back instead of running them, so
// that the caller can unlock first. The clock jumps straight to its end: with now at 10, 5 ms more
// and actions at 12, 15 and 16, it returns the first two, and the action set for 12 already sees
// 15.
std::vector<std::function<void()>> FakePlatform::State::advanceLocked(std::uint64_t ms) {
    now += ms;
    std::vector<std::function<void()>> due;
    while (!actions.empty() && actions.begin()->first <= now) {
        due.push_back(std::move(actions.begin()->second));
        actions.erase(actions.begin());
    }
    return due;
}

// Must be called without the lock, as the actions may use the fake themselves.
void runActions(std::vector<std::function<void()>>& actions) {
    for (auto& action : actions)
        action();
}

std::string hex(std::uint32_t value) {
    // The longest text is 0x and eight digits, 11 characters with the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string describe(const TrackedObject& object) {
    return object.interfaceName + " #" + std::to_string(object.serial);
}

// An IID outside this list becomes "unknown". For Activate and CoCreateInstance the name is only
// log text and does not decide what they return.
std::string interfaceNameOf(REFIID iid) {
    if (iid == IID_IMMDeviceEnumerator)
        return "IMMDeviceEnumerator";
    if (iid == IID_IAudioClient)
        return "IAudioClient";
    if (iid == IID_IAudioCaptureClient)
        return "IAudioCaptureClient";
    if (iid == IID_IAudioRenderClient)
        return "IAudioRenderClient";
    if (iid == IID_IAudioMeterInformation)
        return "IAudioMeterInformation";
    if (iid == IID_IAudioSessionManager2)
        return "IAudioSessionManager2";
    return "unknown";
}

// The lock is taken before anything in the state is read. Causes of failure are tried in a fixed
// order and the first one stays: a released object, then missing COM, then the scripted rules.
CallScope::CallScope(std::string_view name, std::string args, const TrackedObject* self,
                     bool needsCom)
    : s(state()), lock(s.mutex) {
    const int thread = s.currentThread();
    // Kept as an index, which stays valid when the log grows and moves its entries. The entry
    // starts with S_OK, and that remains for calls which never reach finish.
    entry_ = s.log.size();
    s.log.push_back(Call{std::string(name), std::move(args), S_OK, thread, s.now});

    if (self != nullptr) {
        if (self->references <= 0) {
            s.violation(std::string(name) + " on released " + describe(*self));
            forced_ = E_FAIL;
        }
        // Use from a foreign thread is recorded but forces no failure, so the call goes on as
        // usual.
        if (self->ownerThread != thread)
            s.violation(std::string(name) + " on " + describe(*self) + " from thread " +
                        std::to_string(thread) + ", obtained on thread " +
                        std::to_string(self->ownerThread));
    }
    if (needsCom && s.threads[std::this_thread::get_id()].comDepth == 0) {
        // CoCreateInstance passes no object, so without COM it gets the error code but no
        // violation; an interface method gets both.
        if (self != nullptr)
            s.violation(std::string(name) + " on thread " + std::to_string(thread) +
                        " without COM");
        if (!FAILED(forced_))
            forced_ = CO_E_NOTINITIALIZED;
    }

    // Counted even when the call is already bound to fail, so misused calls also move the count
    // that the rules compare with.
    const int n = ++s.callCounts[std::string(name)];
    if (!FAILED(forced_)) {
        // Rules are tried in the order they were added and the first match wins. A rule with first
        // 2 and times 3 covers calls 2, 3 and 4, as 5 is no longer below 2 + 3; with kForever it
        // covers call 2 and all later ones.
        for (const FailureRule& rule : s.failures) {
            if (rule.name == name && n >= rule.first &&
                (rule.times == kForever || n < rule.first + rule.times)) {
                forced_ = rule.result;
                break;
            }
        }
    }
}

HRESULT CallScope::finish(HRESULT result) {
    s.log[entry_].result = result;
    return result;
}

// Gives CallScope no object, so the checks made there are skipped and done here with a wording for
// releases. A missing COM or a wrong thread is only recorded and the reference still drops; the
// object itself stays allocated.
ULONG releaseTracked(TrackedObject& object) {
    CallScope call(object.interfaceName + "::Release", "#" + std::to_string(object.serial), nullptr,
                   false);
    FakePlatform::State& s = call.s;
    const int thread = s.currentThread();
    if (s.threads[std::this_thread::get_id()].comDepth == 0)
        s.violation("Release of " + describe(object) + " on thread " + std::to_string(thread) +
                    " without COM");
    if (object.ownerThread != thread)
        s.violation("Release of " + describe(object) + " from thread " + std::to_string(thread) +
                    ", obtained on thread " + std::to_string(object.ownerThread));
    // Returns before the decrement, so extra releases leave the count at 0 and each of them is
    // reported.
    if (object.references <= 0) {
        s.violation(describe(object) + " released again");
        return 0;
    }
    return static_cast<ULONG>(--object.references);
}

// ---- Script API ----

void FakePlatform::reset() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.startTick = 0;
    s.now = 0;
    s.actions.clear();
    s.renderDevicePresent = true;
    s.captureDevicePresent = true;
    s.mix = MixFormat{};
    s.packets.clear();
    s.peak = 0.0f;
    s.sessions.clear();
    s.renderEndpoint = RenderEndpoint{};
    s.failures.clear();
    s.callCounts.clear();
    s.log.clear();
    // From here until a render stream is noted again, renderPadding gives 0 and
    // renderPlayedOutAtMs gives nothing.
    s.lastRenderStream = nullptr;
    s.objects.clear();
    s.mixBlocks.clear();
    // This also forgets the COM depth, so a thread that keeps running across a reset counts as
    // being without COM until it calls CoInitialize again.
    s.threads.clear();
    s.violations.clear();
    s.rendered.clear();
    s.renderWrites.clear();
    s.currentThread();  // the resetting thread is thread 0
}

void FakePlatform::setStartTick(DWORD tick) {
    std::lock_guard lock(state_->mutex);
    state_->startTick = tick;
}

std::uint64_t FakePlatform::nowMs() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void FakePlatform::advance(std::uint64_t ms) {
    std::vector<std::function<void()>> due;
    {
        // The lock covers only the move of the clock and is gone before the due actions run.
        std::lock_guard lock(state_->mutex);
        due = state_->advanceLocked(ms);
    }
    runActions(due);
}

// Only stores the action. One set for a time already past does not run here but on the next Sleep
// or advance, even one of 0 ms.
void FakePlatform::at(std::uint64_t atMs, std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->actions.emplace(atMs, std::move(action));
}

void FakePlatform::setDefaultDevice(EDataFlow flow, bool present) {
    std::lock_guard lock(state_->mutex);
    // Any flow but eCapture, eAll included, switches the playback device.
    if (flow == eCapture)
        state_->captureDevicePresent = present;
    else
        state_->renderDevicePresent = present;
}

void FakePlatform::setMixFormat(const MixFormat& format) {
    std::lock_guard lock(state_->mutex);
    state_->mix = format;
}

MixFormat FakePlatform::mixFormat() const {
    std::lock_guard lock(state_->mutex);
    return state_->mix;
}

UINT32 FakePlatform::blockAlign() const {
    std::lock_guard lock(state_->mutex);
    // Multiplies before dividing: two channels of 32 bits give 64 / 8 = 8 bytes.
    return static_cast<UINT32>(state_->mix.channels) * state_->mix.bitsPerSample / 8;
}

void FakePlatform::addPacket(LoopbackPacket packet) {
    std::lock_guard lock(state_->mutex);
    auto& packets = state_->packets;
    // Finds the first packet that is later than the new one, so packets with equal times keep the
    // order in which they were added: a new packet for 10 among 0, 10 and 20 goes right before 20.
    // The search relies on the list being sorted, and inserting at this place keeps it so.
    const auto after = std::upper_bound(
        packets.begin(), packets.end(), packet.atMs,
        [](std::uint64_t atMs, const LoopbackPacket& other) { return atMs < other.atMs; });
    packets.insert(after, std::move(packet));
}

void FakePlatform::addFloatPacket(std::uint64_t atMs, const std::vector<float>& samples,
                                  DWORD flags) {
    // No lock is held here, as mixFormat and addPacket each take it themselves. The frame count
    // follows the format in force now, so the mix format has to be set before packets are added.
    const WORD channels = mixFormat().channels;
    LoopbackPacket packet;
    packet.atMs = atMs;
    // Whole frames only: five samples on two channels count as 2 frames, though all 20 bytes are
    // stored. No channels give 0 frames instead of a division by zero.
    packet.frames = channels == 0 ? 0 : static_cast<UINT32>(samples.size() / channels);
    packet.bytes = floatBytes(samples);
    packet.flags = flags;
    addPacket(std::move(packet));
}

void FakePlatform::addSteadyPackets(std::uint64_t fromMs, std::uint64_t toMs,
                                    std::uint64_t periodMs) {
    const MixFormat mix = mixFormat();
    // With a period of 0 the loop below would never move on.
    if (periodMs == 0)
        return;
    // The end bounds where a packet starts, not where it stops: from 0 to 25 with a period of 10
    // gives packets starting at 0, 10 and 20, and the last one runs to 30.
    for (std::uint64_t t = fromMs; t < toMs; t += periodMs) {
        // Both edges are computed from the absolute time, so rounding never adds up and no frame
        // is lost or doubled between packets. At 44100 Hz and 25 ms the edges are 0, 1102 and
        // 2205, which makes packets of 1102 and 1103 frames.
        const std::uint64_t firstFrame = t * mix.sampleRate / 1000;
        const std::uint64_t endFrame = (t + periodMs) * mix.sampleRate / 1000;
        std::vector<float> samples;
        samples.reserve((endFrame - firstFrame) * mix.channels);
        // In stereo, frame 480 on channel 1 gets the value 961. A float holds every whole number
        // exactly up to 2^24, which at 48 kHz stereo lasts for the first 174 seconds.
        for (std::uint64_t frame = firstFrame; frame < endFrame; ++frame)
            for (WORD channel = 0; channel < mix.channels; ++channel)
                samples.push_back(static_cast<float>(frame * mix.channels + channel));
        // Ready once the period has been played.
        addFloatPacket(t + periodMs, samples);
    }
}

std::size_t FakePlatform::packetsLeft() const {
    std::lock_guard lock(state_->mutex);
    return state_->packets.size();
}

void FakePlatform::setPeak(float peak) {
    std::lock_guard lock(state_->mutex);
    state_->peak = peak;
}

void FakePlatform::addSession(const SessionScript& session) {
    std::lock_guard lock(state_->mutex);
    state_->sessions.push_back(session);
}

void FakePlatform::setRenderEndpoint(const RenderEndpoint& endpoint) {
    std::lock_guard lock(state_->mutex);
    state_->renderEndpoint = endpoint;
}

std::vector<BYTE> FakePlatform::renderedBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->rendered;
}

std::vector<float> FakePlatform::renderedFloats() const {
    std::lock_guard lock(state_->mutex);
    // Reads the bytes as floats whatever the mix format is, and drops a rest shorter than one
    // float: 10 bytes give 2 samples.
    std::vector<float> samples(state_->rendered.size() / sizeof(float));
    if (!samples.empty())
        std::memcpy(samples.data(), state_->rendered.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<RenderWrite> FakePlatform::renderWrites() const {
    std::lock_guard lock(state_->mutex);
    return state_->renderWrites;
}

UINT32 FakePlatform::renderPadding() const {
    std::lock_guard lock(state_->mutex);
    if (state_->lastRenderStream == nullptr)
        return 0;
    // Moving the clock does not touch the streams, so the stream has to catch up with the current
    // time before its padding is read.
    state_->lastRenderStream->update(*state_);
    return state_->lastRenderStream->padding;
}

std::optional<std::uint64_t> FakePlatform::renderPlayedOutAtMs() const {
    std::lock_guard lock(state_->mutex);
    if (state_->lastRenderStream == nullptr)
        return std::nullopt;
    // Needed before the read for the same reason as in renderPadding: the moment of playing out is
    // only found when the stream is brought up to date.
    state_->lastRenderStream->update(*state_);
    return state_->lastRenderStream->playedOutAt;
}

void FakePlatform::fail(std::string name, HRESULT result, int nth, int times) {
    std::lock_guard lock(state_->mutex);
    // The name has to match the logged one exactly; a name that no call uses simply never fires.
    // Calls made before the rule was added count too: after two calls of that name, nth 3 hits the
    // next one and nth 1 with times 1 hits none.
    state_->failures.push_back(FailureRule{std::move(name), result, nth, times});
}

std::vector<Call> FakePlatform::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<std::string> FakePlatform::callNames(bool withClock) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    for (const Call& call : state_->log)
        if (withClock || (call.name != "GetTickCount" && call.name != "Sleep"))
            names.push_back(call.name);
    return names;
}

int FakePlatform::count(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    // Looks up without inserting, so asking for a name that was never called leaves the counts
    // unchanged. Calls that were made to fail are included.
    const auto it = state_->callCounts.find(name);
    return it == state_->callCounts.end() ? 0 : it->second;
}

std::vector<std::string> FakePlatform::argsOf(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> args;
    for (const Call& call : state_->log)
        if (call.name == name)
            args.push_back(call.args);
    return args;
}

std::vector<std::string> FakePlatform::violations() const {
    std::lock_guard lock(state_->mutex);
    return state_->violations;
}

// Judges the state at this moment, so objects still rightly in use are listed as well; ask after
// the code under test has cleaned up.
std::vector<std::string> FakePlatform::leaks() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> owed;
    for (const auto& object : state_->objects)
        if (object->references > 0)
            owed.push_back(describe(*object) + " not released");
    // The number is the block's place in the list, starting at 1. Freed blocks keep their place,
    // so the numbers do not shift.
    for (std::size_t i = 0; i < state_->mixBlocks.size(); ++i)
        if (!state_->mixBlocks[i]->freed)
            owed.push_back("mix format #" + std::to_string(i + 1) + " not freed");
    // Records outlive their threads, so a thread that ended without balancing its calls is still
    // reported.
    for (const auto& [id, thread] : state_->threads)
        if (thread.comDepth != 0)
            owed.push_back("thread " + std::to_string(thread.index) + " left " +
                           std::to_string(thread.comDepth) + " CoInitialize unbalanced");
    return owed;
}

std::vector<std::string> FakePlatform::problems() const {
    // Takes no lock of its own: violations and leaks each lock and return copies, one after the
    // other.
    std::vector<std::string> all = violations();
    for (std::string& owed : leaks())
        all.push_back(std::move(owed));
    return all;
}

std::vector<std::string> FakePlatform::acquired() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    // Released objects are listed too, since they stay in the list until reset.
    for (const auto& object : state_->objects)
        names.push_back(object->interfaceName);
    return names;
}

std::vector<BYTE> floatBytes(const std::vector<float>& samples) {
    std::vector<BYTE> bytes(samples.size() * sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!bytes.empty())
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

}  // namespace fake
