// Packets out of a record stream: what the stream holds readable, in whole frames (see
// FrameJoiner). A hole is a packet with a null data pointer.
#include "audio/platform/pulse/capture_client.h"

#include <cstddef>
#include <utility>

#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/frame_joiner.h"

namespace {

constexpr HRESULT kInvalidSize = static_cast<HRESULT>(0x88890011u);

class PulseCaptureClient final : public ComObject<IAudioCaptureClient> {
  public:
    PulseCaptureClient(std::shared_ptr<PulseStream> stream, UINT32 frameBytes)
        : stream_(std::move(stream)), joiner_(frameBytes) {}

    ~PulseCaptureClient() override {
        if (peeked_) {
            LoopLock lock(stream_->connection());
            if (stream_->ready())
                pa_stream_drop(stream_->stream());
        }
    }

    HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                      UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) override {
        if (ppData == nullptr || pNumFramesToRead == nullptr || pdwFlags == nullptr)
            return E_POINTER;
        *ppData = nullptr;
        *pNumFramesToRead = 0;
        *pdwFlags = 0;
        if (handedOut_)
            return AUDCLNT_E_OUT_OF_ORDER;
        const HRESULT prepared = prepare();
        if (FAILED(prepared))
            return prepared;
        if (frames_ == 0)
            return AUDCLNT_S_BUFFER_EMPTY;
        *ppData = data_;
        *pNumFramesToRead = frames_;
        if (pu64DevicePosition != nullptr)
            *pu64DevicePosition = framesDelivered_;
        if (pu64QPCPosition != nullptr)
            *pu64QPCPosition = 0;
        handedOut_ = true;
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 NumFramesRead) override {
        if (!handedOut_)
            return AUDCLNT_E_OUT_OF_ORDER;
        // All of the packet or none of it, as the platform has it.
        if (NumFramesRead != 0 && NumFramesRead != frames_)
            return kInvalidSize;
        handedOut_ = false;
        if (NumFramesRead == 0)
            return S_OK;
        framesDelivered_ += frames_;
        frames_ = 0;
        data_ = nullptr;
        if (peeked_) {
            peeked_ = false;
            LoopLock lock(stream_->connection());
            if (stream_->ready())
                pa_stream_drop(stream_->stream());
        }
        return S_OK;
    }

    HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) override {
        if (pNumFramesInNextPacket == nullptr)
            return E_POINTER;
        *pNumFramesInNextPacket = 0;
        const HRESULT prepared = prepare();
        if (FAILED(prepared))
            return prepared;
        *pNumFramesInNextPacket = frames_;
        return S_OK;
    }

  private:
    // Makes the next packet ready unless one is; frames_ stays 0 when nothing is readable.
    HRESULT prepare() {
        LoopLock lock(stream_->connection());
        // A stream whose server has gone delivers nothing more; what was taken is kept.
        if (!stream_->ready())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (frames_ != 0)
            return S_OK;
        pa_stream* stream = stream_->stream();
        for (;;) {
            const void* fragment = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &fragment, &length) < 0)
                return AUDCLNT_E_DEVICE_INVALIDATED;
            if (length == 0)
                return S_OK;
            const FrameJoiner::Packet packet =
                joiner_.take(static_cast<const BYTE*>(fragment), length);
            if (packet.inPlace) {
                // Dropped when the packet is released.
                peeked_ = true;
            } else {
                pa_stream_drop(stream);
                if (packet.frames == 0)
                    continue;
            }
            data_ = const_cast<BYTE*>(packet.data);
            frames_ = packet.frames;
            return S_OK;
        }
    }

    std::shared_ptr<PulseStream> stream_;
    FrameJoiner joiner_;
    BYTE* data_ = nullptr;  // the packet ready: in place, joined, or null for a hole
    UINT32 frames_ = 0;
    bool peeked_ = false;  // the packet is the stream's fragment in place
    bool handedOut_ = false;
    UINT64 framesDelivered_ = 0;
};

}  // namespace

IAudioCaptureClient* makeCaptureClient(std::shared_ptr<PulseStream> stream, UINT32 frameBytes) {
    return new PulseCaptureClient(std::move(stream), frameBytes);
}
