// The sessions of a source: one for every application's record stream connected to it, inactive
// while the stream is corked. The enumerator holds the list as it was when it was made.
#include "audio/platform/pulse/sessions.h"

#include <cstring>
#include <utility>
#include <vector>

#include "audio/platform/pulse/com_object.h"

namespace {

// The state is fixed at construction: a stream corked or uncorked later still shows here as it was
// when listed.
class PulseSessionControl final : public ComObject<IAudioSessionControl> {
  public:
    explicit PulseSessionControl(AudioSessionState state) : state_(state) {}

    HRESULT GetState(AudioSessionState* pRetVal) override {
        if (pRetVal == nullptr)
            return E_POINTER;
        *pRetVal = state_;
        return S_OK;
    }

  private:
    AudioSessionState state_;
};

class PulseSessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
  public:
    explicit PulseSessionEnumerator(std::vector<AudioSessionState> states)
        : states_(std::move(states)) {}

    HRESULT GetCount(int* SessionCount) override {
        if (SessionCount == nullptr)
            return E_POINTER;
        *SessionCount = static_cast<int>(states_.size());
        return S_OK;
    }

    HRESULT GetSession(int SessionCount, IAudioSessionControl** Session) override {
        if (Session == nullptr)
            return E_POINTER;
        *Session = nullptr;
        // With two states, indexes 0 and 1 pass, while -1 and 2 give E_INVALIDARG with the
        // caller's pointer already nulled.
        if (SessionCount < 0 || static_cast<std::size_t>(SessionCount) >= states_.size())
            return E_INVALIDARG;
        *Session = new PulseSessionControl(states_[static_cast<std::size_t>(SessionCount)]);
        return S_OK;
    }

  private:
    std::vector<AudioSessionState> states_;
};

// Handed to onSourceOutput as userdata; it lives on the stack of GetSessionEnumerator, which moves
// the states out once the listing is over.
struct SourceOutputs {
    pa_threaded_mainloop* loop;
    std::uint32_t source;
    std::vector<AudioSessionState> states;
};

// A level meter (volume controls, sound settings) receives peaks, not sound: it records nothing.
// PulseAudio names its resampling "peaks"; PipeWire marks it in the stream's properties.
bool levelMeter(const pa_source_output_info& info) {
    if (info.resample_method != nullptr && std::strcmp(info.resample_method, "peaks") == 0)
        return true;
    const char* peaks =
        info.proplist != nullptr ? pa_proplist_gets(info.proplist, "resample.peaks") : nullptr;
    return peaks != nullptr && std::strcmp(peaks, "true") == 0;
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* outputs = static_cast<SourceOutputs*>(userdata);
    if (eol == 0 && info != nullptr && info->source == outputs->source && !levelMeter(*info))
        outputs->states.push_back(info->corked ? AudioSessionStateInactive
                                               : AudioSessionStateActive);
    pa_threaded_mainloop_signal(outputs->loop, 0);
}

class PulseSessionManager final : public ComObject<IAudioSessionManager2> {
  public:
    PulseSessionManager(std::shared_ptr<PulseConnection> connection, Endpoint source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    // A source without record streams is no failure: the enumerator then counts 0. On failure the
    // caller's pointer stays null.
    HRESULT GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) override {
        if (SessionEnum == nullptr)
            return E_POINTER;
        *SessionEnum = nullptr;
        SourceOutputs outputs{connection_->loop(), source_.index, {}};
        {
            // Held while the list is asked for and gathered; the enumerator is built after its
            // release.
            LoopLock lock(*connection_);
            if (!connection_->alive())
                return AUDCLNT_E_DEVICE_INVALIDATED;
            if (!connection_->finish(pa_context_get_source_output_info_list(
                    connection_->context(), onSourceOutput, &outputs)))
                return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *SessionEnum = new PulseSessionEnumerator(std::move(outputs.states));
        return S_OK;
    }

  private:
    std::shared_ptr<PulseConnection> connection_;
    Endpoint source_;
};

}  // namespace

IAudioSessionManager2* makeSessionManager(std::shared_ptr<PulseConnection> connection,
                                          Endpoint source) {
    return new PulseSessionManager(std::move(connection), std::move(source));
}
