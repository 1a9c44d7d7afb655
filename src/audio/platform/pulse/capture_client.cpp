// Packets out of a record stream. A packet is what the stream holds readable, in whole frames:
// a fragment is handed out in place where it can be; bytes of a frame split across fragments
// are carried over and joined. A hole (a span the server has no data for) is a packet with a
// null data pointer.
#include "audio/platform/pulse/capture_client.h"

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/platform/pulse/com_object.h"

namespace {

constexpr HRESULT kInvalidSize = static_cast<HRESULT>(0x88890011u);

class PulseCaptureClient final : public ComObject<IAudioCaptureClient> {
  public:
    PulseCaptureClient(std::shared_ptr<PulseStream> stream, UINT32 frameBytes)
        : stream_(std::move(stream)), frameBytes_(frameBytes) {}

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
            if (fragment != nullptr && carry_.empty() && length % frameBytes_ == 0) {
                // In place: dropped when the packet is released.
                data_ = static_cast<BYTE*>(const_cast<void*>(fragment));
                frames_ = static_cast<UINT32>(length / frameBytes_);
                peeked_ = true;
                return S_OK;
            }
            if (fragment == nullptr && carry_.empty()) {
                frames_ = static_cast<UINT32>(length / frameBytes_);
                // A hole's broken frame is silence in front of the next bytes.
                carry_.assign(length % frameBytes_, 0);
                pa_stream_drop(stream);
                if (frames_ != 0) {
                    data_ = nullptr;
                    return S_OK;
                }
                continue;
            }
            // Join the carried bytes with this fragment (a hole counts as silence here).
            std::vector<BYTE> bytes = carry_;
            bytes.resize(carry_.size() + length, 0);
            if (fragment != nullptr)
                std::memcpy(bytes.data() + carry_.size(), fragment, length);
            pa_stream_drop(stream);
            const std::size_t whole = bytes.size() - bytes.size() % frameBytes_;
            carry_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
            bytes.resize(whole);
            joined_ = std::move(bytes);
            frames_ = static_cast<UINT32>(whole / frameBytes_);
            if (frames_ != 0) {
                data_ = joined_.data();
                return S_OK;
            }
        }
    }

    std::shared_ptr<PulseStream> stream_;
    UINT32 frameBytes_;
    std::vector<BYTE> carry_;   // bytes of a frame not complete yet
    std::vector<BYTE> joined_;  // a packet put together from carried and new bytes
    BYTE* data_ = nullptr;      // the packet ready: in place, joined_, or null for a hole
    UINT32 frames_ = 0;
    bool peeked_ = false;  // the packet is the stream's fragment in place
    bool handedOut_ = false;
    UINT64 framesDelivered_ = 0;
};

}  // namespace

IAudioCaptureClient* makeCaptureClient(std::shared_ptr<PulseStream> stream, UINT32 frameBytes) {
    return new PulseCaptureClient(std::move(stream), frameBytes);
}
