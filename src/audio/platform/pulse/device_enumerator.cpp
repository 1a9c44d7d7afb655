// The device enumerator: the server's default sink and default source are the default playback
// and recording devices. A sink's monitor is no recording device: with no microphone, PulseAudio
// makes it the default source, and then there is no default recording device.
#include "audio/platform/pulse/device_enumerator.h"

#include <optional>
#include <string>
#include <utility>

#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/device.h"
#include "audio/platform/pulse/endpoint.h"

namespace {

struct DefaultNames {
    pa_threaded_mainloop* loop;
    std::string sink;
    std::string source;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* names = static_cast<DefaultNames*>(userdata);
    if (info != nullptr) {
        names->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        names->source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(names->loop, 0);
}

struct Lookup {
    pa_threaded_mainloop* loop;
    std::optional<Endpoint> found;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<Lookup*>(userdata);
    if (eol == 0 && info != nullptr && !lookup->found) {
        Endpoint endpoint;
        endpoint.flow = eRender;
        endpoint.name = info->name != nullptr ? info->name : "";
        endpoint.index = info->index;
        endpoint.spec = info->sample_spec;
        endpoint.map = info->channel_map;
        endpoint.monitorName =
            info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        lookup->found = std::move(endpoint);
    }
    pa_threaded_mainloop_signal(lookup->loop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<Lookup*>(userdata);
    if (eol == 0 && info != nullptr && !lookup->found &&
        info->monitor_of_sink == PA_INVALID_INDEX) {
        Endpoint endpoint;
        endpoint.flow = eCapture;
        endpoint.name = info->name != nullptr ? info->name : "";
        endpoint.index = info->index;
        endpoint.spec = info->sample_spec;
        endpoint.map = info->channel_map;
        lookup->found = std::move(endpoint);
    }
    pa_threaded_mainloop_signal(lookup->loop, 0);
}

bool usable(const Endpoint& endpoint) {
    if (!pa_sample_spec_valid(&endpoint.spec))
        return false;
    return endpoint.flow != eRender || !endpoint.monitorName.empty();
}

class PulseDeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
  public:
    explicit PulseDeviceEnumerator(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}

    HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                    IMMDevice** ppEndpoint) override {
        if (ppEndpoint == nullptr)
            return E_POINTER;
        *ppEndpoint = nullptr;
        if ((dataFlow != eRender && dataFlow != eCapture) ||
            (role != eConsole && role != eMultimedia && role != eCommunications))
            return E_INVALIDARG;

        std::optional<Endpoint> endpoint;
        {
            LoopLock lock(*connection_);
            if (!connection_->alive())
                return AUDCLNT_E_SERVICE_NOT_RUNNING;
            endpoint = findDefault(dataFlow);
        }
        if (!endpoint || !usable(*endpoint))
            return E_NOTFOUND;
        *ppEndpoint = makeDevice(connection_, std::move(*endpoint));
        return S_OK;
    }

  private:
    // With the lock held.
    std::optional<Endpoint> findDefault(EDataFlow dataFlow) {
        pa_context* context = connection_->context();
        DefaultNames names{connection_->loop(), {}, {}};
        if (!connection_->finish(pa_context_get_server_info(context, onServerInfo, &names)))
            return std::nullopt;
        const std::string& name = dataFlow == eRender ? names.sink : names.source;
        if (name.empty())
            return std::nullopt;

        Lookup lookup{connection_->loop(), std::nullopt};
        pa_operation* op =
            dataFlow == eRender
                ? pa_context_get_sink_info_by_name(context, name.c_str(), onSinkInfo, &lookup)
                : pa_context_get_source_info_by_name(context, name.c_str(), onSourceInfo, &lookup);
        if (!connection_->finish(op))
            return std::nullopt;
        return lookup.found;
    }

    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

IMMDeviceEnumerator* makeDeviceEnumerator(std::shared_ptr<PulseConnection> connection) {
    return new PulseDeviceEnumerator(std::move(connection));
}
