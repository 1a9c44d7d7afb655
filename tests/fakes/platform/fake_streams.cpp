// The audio client with its two kinds of stream: loopback capture and render.
#include <algorithm>
#include <cstring>

#include "fake_state.h"

namespace fake {

namespace {

// Extensible layout after the WAVEFORMATEX head: valid bits, channel mask, SubFormat.
constexpr std::size_t kExtensibleExtra = 22;
// The two GUIDs differ just in their first field, 3 for float and 1 for PCM, so GetMixFormat needs
// nothing but the floatSamples flag to choose between them.
constexpr GUID kSubFormatFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubFormatPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Bytes per frame over all channels; 2 channels of 32 bits give 2 * 32 / 8 = 8. The product is
// taken before the division, so sample sizes that are not whole bytes lose nothing until the end.
UINT32 blockAlignOf(const MixFormat& mix) {
    return static_cast<UINT32>(mix.channels) * mix.bitsPerSample / 8;
}

// Length shared by two half-open ranges, 0 when they don't meet. The comparison comes before the
// subtraction because the values are unsigned and would wrap: 100-250 against 200-400 gives 50,
// 100-150 against 200-400 gives 0.
std::uint64_t overlap(std::uint64_t from, std::uint64_t to, std::uint64_t otherFrom,
                      std::uint64_t otherTo) {
    const std::uint64_t start = std::max(from, otherFrom);
    const std::uint64_t end = std::min(to, otherTo);
    return end > start ? end - start : 0;
}

struct FakeAudioClient;

// Hands out one packet at a time. GetBuffer copies the front packet into held but leaves it
// queued; ReleaseBuffer decides whether it is consumed or can be read again.
struct FakeCaptureClient final : IAudioCaptureClient, TrackedObject {
    // Not owned. The pointer stays usable after the client is released, since tracked objects
    // remain allocated until reset().
    FakeAudioClient* client = nullptr;
    bool holding = false;  // between a successful GetBuffer and its ReleaseBuffer
    UINT32 heldFrames = 0;
    std::vector<BYTE> held;

    ULONG Release() override { return releaseTracked(*this); }
    HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                      UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) override;
    HRESULT ReleaseBuffer(UINT32 NumFramesRead) override;
    HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) override;
};

// Lends out a private buffer to write into. The bytes reach the shared rendered data, and the
// frames count as queued, when ReleaseBuffer succeeds.
struct FakeRenderClient final : IAudioRenderClient, TrackedObject {
    FakeAudioClient* client = nullptr;
    bool holding = false;
    UINT32 requestedFrames = 0;
    std::vector<BYTE> room;

    ULONG Release() override { return releaseTracked(*this); }
    HRESULT GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) override;
    HRESULT ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) override;
};

// One client carries one stream, and Initialize fixes whether it is loopback or render. Start,
// Stop, GetService and the buffer queries fail with AUDCLNT_E_NOT_INITIALIZED before that.
struct FakeAudioClient final : IAudioClient, TrackedObject {
    MixFormat mix;  // the device's format when the client was made
    bool initialized = false;
    bool loopback = false;
    bool started = false;
    UINT32 bufferFrames = 0;
    // Null before Initialize and for loopback streams, so a non-null pointer also serves as the
    // test for a render stream. Render clients reach it through their client pointer.
    std::unique_ptr<RenderStreamState> render;

    ULONG Release() override { return releaseTracked(*this); }

    // Each call allocates a new block that the shared state owns. The block's address is what
    // Initialize later uses to recognise the format as one handed out here.
    HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override {
        // The scope holds the state lock until the method returns, so it has to come before any
        // use of the shared state. The other methods follow the same pattern.
        CallScope call("IAudioClient::GetMixFormat", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (ppDeviceFormat == nullptr)
            return call.finish(E_POINTER);
        const bool extensible = mix.formatTag == WAVE_FORMAT_EXTENSIBLE;
        auto block = std::make_unique<MixFormatBlock>();
        block->bytes.assign(sizeof(WAVEFORMATEX) + (extensible ? kExtensibleExtra : 0), 0);
        WAVEFORMATEX head{};
        head.wFormatTag = mix.formatTag;
        head.nChannels = mix.channels;
        head.nSamplesPerSec = mix.sampleRate;
        head.nBlockAlign = static_cast<WORD>(blockAlignOf(mix));
        head.nAvgBytesPerSec = mix.sampleRate * head.nBlockAlign;
        head.wBitsPerSample = mix.bitsPerSample;
        head.cbSize = extensible ? static_cast<WORD>(kExtensibleExtra) : 0;
        std::memcpy(block->bytes.data(), &head, sizeof head);
        if (extensible) {
            BYTE* extra = block->bytes.data() + sizeof head;
            // All bits of a sample are declared valid, and the mask sets one bit per channel from
            // the lowest up: 2 channels give 0x3, 6 give 0x3F. From 32 channels on, the shift
            // would be undefined for a 32-bit value, so the full mask is used.
            const WORD validBits = mix.bitsPerSample;
            const DWORD channelMask =
                mix.channels >= 32 ? 0xFFFFFFFFu : (DWORD{1} << mix.channels) - 1;
            const GUID& subFormat = mix.floatSamples ? kSubFormatFloat : kSubFormatPcm;
            // The fields are copied at byte offsets 0, 2 and 6 and fill 2 + 4 + 16 = 22 bytes,
            // matching kExtensibleExtra. Copying bytes avoids unaligned writes through typed
            // pointers.
            std::memcpy(extra, &validBits, 2);
            std::memcpy(extra + 2, &channelMask, 4);
            std::memcpy(extra + 6, &subFormat, 16);
        }
        *ppDeviceFormat = reinterpret_cast<WAVEFORMATEX*>(block->bytes.data());
        // Moving the owner into the list doesn't move the byte array, so the pointer already given
        // to the caller stays valid as the list grows.
        call.s.mixBlocks.push_back(std::move(block));
        return call.finish(S_OK);
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                       REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                       const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) override {
        // The format has to be classified before CallScope exists, because its name goes into the
        // logged arguments. The inner block gives the lock back first: CallScope takes the same
        // non-recursive mutex.
        FakePlatform::State& s = state();
        std::string formatName = "null";
        {
            std::lock_guard lock(s.mutex);
            if (pFormat != nullptr) {
                formatName = "foreign";
                // The match is by address, not by content, so an exact copy of a mix format is
                // still "foreign".
                for (const auto& block : s.mixBlocks)
                    if (reinterpret_cast<const BYTE*>(pFormat) == block->bytes.data())
                        formatName = block->freed ? "freed mix" : "mix";
            }
        }
        CallScope call(
            "IAudioClient::Initialize",
            std::string(ShareMode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "exclusive") +
                ", flags=" + hex(StreamFlags) + ", duration=" + std::to_string(hnsBufferDuration) +
                ", periodicity=" + std::to_string(hnsPeriodicity) + ", format=" + formatName +
                ", guid=" + (AudioSessionGuid == nullptr ? "null" : "non-null"),
            this);
        if (call.isForced())
            return call.finish(call.forced());
        if (initialized)
            return call.finish(AUDCLNT_E_ALREADY_INITIALIZED);
        if (pFormat == nullptr)
            return call.finish(E_POINTER);
        // A foreign or freed format is recorded as a violation as well as refused. The unsupported
        // share modes and flags below are refused without one.
        if (formatName != "mix") {
            call.s.violation("IAudioClient::Initialize with a " + formatName + " format");
            return call.finish(AUDCLNT_E_UNSUPPORTED_FORMAT);
        }
        if (ShareMode != AUDCLNT_SHAREMODE_SHARED)
            return call.finish(AUDCLNT_E_UNSUPPORTED_FORMAT);
        if (StreamFlags != 0 && StreamFlags != AUDCLNT_STREAMFLAGS_LOOPBACK)
            return call.finish(E_INVALIDARG);
        // Nothing in the client changes before this point, so a call that failed a check can be
        // repeated with other arguments.
        initialized = true;
        loopback = StreamFlags == AUDCLNT_STREAMFLAGS_LOOPBACK;
        // Durations count 100 ns units. Zero and negative values are raised to the minimum before
        // the cast, which would turn a negative one into a huge unsigned number.
        const auto requested = static_cast<std::uint64_t>(
            std::max<REFERENCE_TIME>(hnsBufferDuration, REFERENCE_TIME{100000}));  // at least 10 ms
        // There are 10,000,000 units in a second: 2,000,000 units (200 ms) at 48000 Hz give 9600
        // frames. A fraction of a frame is dropped.
        bufferFrames = static_cast<UINT32>(requested * mix.sampleRate / 10000000);
        if (!loopback) {
            // A scripted buffer size replaces the computed one for render streams; loopback keeps
            // the size derived from the duration.
            if (call.s.renderEndpoint.bufferFrames)
                bufferFrames = *call.s.renderEndpoint.bufferFrames;
            render = std::make_unique<RenderStreamState>();
            render->sampleRate = mix.sampleRate;
            render->blockAlign = blockAlignOf(mix);
            render->bufferFrames = bufferFrames;
            // A non-owning pointer to the stream of the latest successful render Initialize; the
            // client keeps ownership.
            call.s.lastRenderStream = render.get();
        }
        return call.finish(S_OK);
    }

    HRESULT GetBufferSize(UINT32* pNumBufferFrames) override {
        CallScope call("IAudioClient::GetBufferSize", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (!initialized)
            return call.finish(AUDCLNT_E_NOT_INITIALIZED);
        if (pNumBufferFrames == nullptr)
            return call.finish(E_POINTER);
        *pNumBufferFrames = bufferFrames;
        return call.finish(S_OK);
    }

    HRESULT GetCurrentPadding(UINT32* pNumPaddingFrames) override {
        CallScope call("IAudioClient::GetCurrentPadding", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (!initialized)
            return call.finish(AUDCLNT_E_NOT_INITIALIZED);
        if (pNumPaddingFrames == nullptr)
            return call.finish(E_POINTER);
        // Padding is stored as of the last update, so it must be brought up to the current tick
        // before it is read. Loopback reports 0 even when packets are waiting.
        if (render) {
            render->update(call.s);
            *pNumPaddingFrames = render->padding;
        } else {
            *pNumPaddingFrames = 0;
        }
        return call.finish(S_OK);
    }

    HRESULT Start() override {
        CallScope call("IAudioClient::Start", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (!initialized)
            return call.finish(AUDCLNT_E_NOT_INITIALIZED);
        if (started)
            return call.finish(AUDCLNT_E_NOT_STOPPED);
        started = true;
        // Packets due before the start are discarded, while one due exactly now is kept. With now
        // at 100 and packets at 40, 100 and 150, just the first goes. Stopping at the first later
        // packet relies on the queue being ordered by atMs.
        if (loopback) {
            auto& packets = call.s.packets;
            while (!packets.empty() && packets.front().atMs < call.s.now)
                packets.pop_front();
        } else {
            // A restart continues from the position reached earlier: playedBefore keeps the old
            // total and startedAt opens a new run. Padding is untouched, so frames queued before
            // Start begin to play now.
            render->started = true;
            render->startedAt = call.s.now;
            render->playedBefore = render->devicePosition;
        }
        return call.finish(S_OK);
    }

    HRESULT Stop() override {
        CallScope call("IAudioClient::Stop", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (!initialized)
            return call.finish(AUDCLNT_E_NOT_INITIALIZED);
        if (!started)
            return call.finish(S_FALSE);
        if (render) {
            // This must precede clearing started, because update() does nothing on a stopped
            // stream and the time played since the last update would be lost.
            render->update(call.s);
            render->started = false;
        }
        started = false;
        return call.finish(S_OK);
    }

    // The service must suit the kind of stream: a capture client for loopback, a render client
    // otherwise. Any other request gets a null pointer and E_NOINTERFACE. Each success makes a new
    // object with its own holding state.
    HRESULT GetService(REFIID riid, void** ppv) override {
        CallScope call("IAudioClient::GetService", interfaceNameOf(riid), this);
        if (call.isForced())
            return call.finish(call.forced());
        if (ppv == nullptr)
            return call.finish(E_POINTER);
        if (!initialized)
            return call.finish(AUDCLNT_E_NOT_INITIALIZED);
        if (loopback && riid == IID_IAudioCaptureClient) {
            // The result is cast to the interface type before it goes into the void pointer,
            // because the caller reads it back as that interface and the object has a second base.
            auto capture = std::make_unique<FakeCaptureClient>();
            capture->client = this;
            *ppv = static_cast<IAudioCaptureClient*>(
                adopt(call.s, std::move(capture), "IAudioCaptureClient"));
            return call.finish(S_OK);
        }
        if (!loopback && riid == IID_IAudioRenderClient) {
            auto renderClient = std::make_unique<FakeRenderClient>();
            renderClient->client = this;
            *ppv = static_cast<IAudioRenderClient*>(
                adopt(call.s, std::move(renderClient), "IAudioRenderClient"));
            return call.finish(S_OK);
        }
        *ppv = nullptr;
        return call.finish(E_NOINTERFACE);
    }
};

// The packet a started loopback stream can read now, if any.
LoopbackPacket* readablePacket(FakePlatform::State& s, const FakeAudioClient& client) {
    // The caller must hold the state lock. A packet is readable from the very tick it is due, and
    // the pointer refers to the queue's front, so it must not be used after a pop.
    if (!client.started || s.packets.empty() || s.packets.front().atMs > s.now)
        return nullptr;
    return &s.packets.front();
}

HRESULT FakeCaptureClient::GetNextPacketSize(UINT32* pNumFramesInNextPacket) {
    CallScope call("IAudioCaptureClient::GetNextPacketSize", "", this);
    if (call.isForced())
        return call.finish(call.forced());
    if (pNumFramesInNextPacket == nullptr)
        return call.finish(E_POINTER);
    // A scripted announcedFrames takes precedence over the real count, so this size can differ
    // from what GetBuffer returns. A held packet is still at the front and is reported again.
    const LoopbackPacket* packet = readablePacket(call.s, *client);
    *pNumFramesInNextPacket =
        packet == nullptr ? 0 : packet->announcedFrames.value_or(packet->frames);
    return call.finish(S_OK);
}

HRESULT FakeCaptureClient::GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                     UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) {
    CallScope call("IAudioCaptureClient::GetBuffer",
                   std::string("device-position=") +
                       (pu64DevicePosition == nullptr ? "null" : "non-null") +
                       ", qpc=" + (pu64QPCPosition == nullptr ? "null" : "non-null"),
                   this);
    if (call.isForced())
        return call.finish(call.forced());
    if (ppData == nullptr || pNumFramesToRead == nullptr || pdwFlags == nullptr)
        return call.finish(E_POINTER);
    if (holding) {
        call.s.violation("IAudioCaptureClient::GetBuffer while a packet is held");
        return call.finish(AUDCLNT_E_OUT_OF_ORDER);
    }
    LoopbackPacket* packet = readablePacket(call.s, *client);
    if (packet == nullptr) {
        *ppData = nullptr;
        *pNumFramesToRead = 0;
        *pdwFlags = 0;
        return call.finish(AUDCLNT_S_BUFFER_EMPTY);
    }
    // A positive count fails that many calls and then lets the packet through: 2 gives two E_FAIL
    // results, then success. A negative count isn't decremented, so it fails every time. Nothing
    // becomes held and the packet stays queued.
    if (packet->getBufferFailures != 0) {
        if (packet->getBufferFailures > 0)
            --packet->getBufferFailures;
        return call.finish(E_FAIL);
    }
    // A packet without data holds no bytes, however many frames it reports.
    held = packet->nullData ? std::vector<BYTE>{} : packet->bytes;
    // The copy is made exactly as long as the reported frames require, padding short scripted data
    // with zeros and cutting long data. For 480 frames of 8 bytes that is 3840 bytes, so 1000
    // scripted bytes are followed by 2840 zeros.
    if (!packet->nullData)
        held.resize(std::size_t{packet->frames} * blockAlignOf(client->mix), 0);
    *ppData = packet->nullData ? nullptr : held.data();
    *pNumFramesToRead = packet->frames;
    *pdwFlags = packet->flags;
    if (pu64DevicePosition != nullptr)
        *pu64DevicePosition = 0;
    if (pu64QPCPosition != nullptr)
        *pu64QPCPosition = 0;
    holding = true;
    heldFrames = packet->frames;
    return call.finish(S_OK);
}

HRESULT FakeCaptureClient::ReleaseBuffer(UINT32 NumFramesRead) {
    CallScope call("IAudioCaptureClient::ReleaseBuffer", "frames=" + std::to_string(NumFramesRead),
                   this);
    if (call.isForced())
        return call.finish(call.forced());
    if (!holding) {
        call.s.violation("IAudioCaptureClient::ReleaseBuffer without a held packet");
        return call.finish(AUDCLNT_E_OUT_OF_ORDER);
    }
    // A packet is released whole or not at all. After a partial count it remains held, and a
    // correct release can still follow.
    if (NumFramesRead != heldFrames && NumFramesRead != 0) {
        call.s.violation("IAudioCaptureClient::ReleaseBuffer(" + std::to_string(NumFramesRead) +
                         ") of a packet of " + std::to_string(heldFrames) + " frames");
        return call.finish(E_INVALIDARG);
    }
    holding = false;
    // The buffer is overwritten but not freed, so a caller that reads its old pointer after the
    // release sees the fill pattern instead of the samples.
    std::fill(held.begin(), held.end(), BYTE{0xDD});
    // Releasing 0 frames leaves the packet queued for another GetBuffer. For a packet that itself
    // has 0 frames, 0 is the full count and removes it.
    if (NumFramesRead == heldFrames && !call.s.packets.empty())
        call.s.packets.pop_front();
    return call.finish(S_OK);
}

HRESULT FakeRenderClient::GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) {
    CallScope call("IAudioRenderClient::GetBuffer", "frames=" + std::to_string(NumFramesRequested),
                   this);
    if (call.isForced())
        return call.finish(call.forced());
    if (ppData == nullptr)
        return call.finish(E_POINTER);
    if (holding) {
        call.s.violation("IAudioRenderClient::GetBuffer while room is held");
        return call.finish(AUDCLNT_E_OUT_OF_ORDER);
    }
    RenderStreamState& stream = *client->render;
    // Frames played since the last call have to be taken off the padding first, or the free room
    // below would come out too small. With 9600 buffer frames and 9000 queued, 600 fit and 601 are
    // refused.
    stream.update(call.s);
    if (NumFramesRequested > stream.bufferFrames - stream.padding)
        return call.finish(AUDCLNT_E_BUFFER_TOO_LARGE);
    // The room starts with a fill pattern rather than zeros, so bytes the caller leaves unwritten
    // show up as 0xCD in the rendered data.
    room.assign(std::size_t{NumFramesRequested} * stream.blockAlign, BYTE{0xCD});
    *ppData = room.data();
    holding = true;
    requestedFrames = NumFramesRequested;
    return call.finish(S_OK);
}

HRESULT FakeRenderClient::ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) {
    CallScope call("IAudioRenderClient::ReleaseBuffer",
                   "frames=" + std::to_string(NumFramesWritten) + ", flags=" + hex(dwFlags), this);
    if (call.isForced())
        return call.finish(call.forced());
    if (!holding) {
        call.s.violation("IAudioRenderClient::ReleaseBuffer without held room");
        return call.finish(AUDCLNT_E_OUT_OF_ORDER);
    }
    // Fewer frames than requested are accepted, including 0. Too many leave the room held, so the
    // caller can release again with a valid count.
    if (NumFramesWritten > requestedFrames) {
        call.s.violation("IAudioRenderClient::ReleaseBuffer(" + std::to_string(NumFramesWritten) +
                         ") after GetBuffer(" + std::to_string(requestedFrames) + ")");
        return call.finish(E_INVALIDARG);
    }
    holding = false;
    RenderStreamState& stream = *client->render;
    // Elapsed time must be settled against the old queue before new frames join it. With 300
    // frames queued and 480 frames of time passed, the queue empties here; otherwise the next
    // update would charge the extra 180 to the new frames.
    stream.update(call.s);
    const std::size_t bytes = std::size_t{NumFramesWritten} * stream.blockAlign;
    // With the silent flag the room's contents are ignored and zeros of the same length are
    // recorded.
    if ((dwFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0)
        call.s.rendered.insert(call.s.rendered.end(), bytes, BYTE{0});
    else
        call.s.rendered.insert(call.s.rendered.end(), room.begin(),
                               room.begin() + static_cast<std::ptrdiff_t>(bytes));
    // The recorded padding is what was still queued just before this write, because the new frames
    // are added afterwards.
    call.s.renderWrites.push_back(
        RenderWrite{call.s.now, NumFramesWritten, dwFlags, stream.padding});
    stream.padding += NumFramesWritten;
    // New frames mean the stream is no longer played out, so the earlier moment is cleared. An
    // empty write leaves it standing.
    if (NumFramesWritten > 0) {
        stream.everQueued = true;
        stream.playedOutAt.reset();
    }
    std::fill(room.begin(), room.end(), BYTE{0xDD});
    return call.finish(S_OK);
}

}  // namespace

// Takes no lock itself, so the caller must hold it. The mix format is copied, and later changes to
// the script don't affect this client.
IAudioClient* newAudioClient(FakePlatform::State& s) {
    auto client = std::make_unique<FakeAudioClient>();
    client->mix = s.mix;
    return adopt(s, std::move(client), "IAudioClient");
}

// Converts the time since Start, less any stall, into frames on top of the earlier runs. Started
// at 100 with a stall from 200 to 400, tick 250 has 150 - 50 = 100 ms of playing, or 4800 frames
// at 48000 Hz. Computing from Start each time keeps rounding from accumulating.
std::uint64_t RenderStreamState::deviceFramesAt(const FakePlatform::State& s,
                                                std::uint64_t ms) const {
    if (!started || ms <= startedAt)
        return devicePosition;
    const std::uint64_t playing =
        (ms - startedAt) -
        overlap(startedAt, ms, s.renderEndpoint.stallFromMs, s.renderEndpoint.stallUntilMs);
    return playedBefore + playing * sampleRate / 1000;
}

void RenderStreamState::update(const FakePlatform::State& s) {
    if (!started)
        return;
    const std::uint64_t position = deviceFramesAt(s, s.now);
    // Repeated calls in the same tick, or during a stall, end here; this also keeps the unsigned
    // subtraction below from wrapping.
    if (position <= devicePosition)
        return;
    const std::uint64_t played = position - devicePosition;
    // The queue ran dry at or before now. The exact moment is worked out from the position, since
    // the clock may have jumped well past it.
    if (padding > 0 && played >= padding) {
        // The moment the device reached the last queued frame.
        const std::uint64_t framesSinceStart = devicePosition + padding - playedBefore;
        // Rounds up to the first whole millisecond by which the last frame has played. At 48000 Hz
        // with a start at 100, 480 frames give 110 and 481 give 111.
        std::uint64_t at = startedAt + (framesSinceStart * 1000 + sampleRate - 1) / sampleRate;
        // A stall that begins before that moment delays it by the stall's full length after Start.
        // With the moment at 110, a stall from 105 to 155 moves it to 160, while one beginning at
        // 110 changes nothing.
        const std::uint64_t stallFrom = std::max(startedAt, s.renderEndpoint.stallFromMs);
        if (s.renderEndpoint.stallUntilMs > stallFrom && stallFrom < at)
            at += s.renderEndpoint.stallUntilMs - stallFrom;
        playedOutAt = at;
        padding = 0;
    } else if (padding > 0) {
        padding -= static_cast<UINT32>(played);
    }
    // The position advances even with nothing queued, because it measures playing time and not
    // frames supplied.
    devicePosition = position;
}

}  // namespace fake
