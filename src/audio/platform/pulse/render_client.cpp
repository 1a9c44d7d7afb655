// The render client: room for frames, handed to the playback stream on release.
#include "audio/platform/pulse/render_client.h"

#include <utility>

#include "audio/platform/pulse/com_object.h"

namespace {

class PulseRenderClient final : public ComObject<IAudioRenderClient> {
  public:
    explicit PulseRenderClient(std::shared_ptr<RenderQueue> queue) : queue_(std::move(queue)) {}

    // The pointer handed out is the queue's staging block, so nothing reaches the stream before
    // ReleaseBuffer; while a block is out, another call gets AUDCLNT_E_OUT_OF_ORDER.
    HRESULT GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) override {
        return queue_->acquire(NumFramesRequested, ppData);
    }

    // Fewer frames than acquired may be written; zero returns the block unwritten, too many leaves
    // it acquired.
    HRESULT ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) override {
        return queue_->commit(NumFramesWritten, dwFlags);
    }

  private:
    std::shared_ptr<RenderQueue> queue_;
};

}  // namespace

IAudioRenderClient* makeRenderClient(std::shared_ptr<RenderQueue> queue) {
    return new PulseRenderClient(std::move(queue));
}
