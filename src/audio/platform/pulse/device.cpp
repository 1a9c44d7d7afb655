// One device and what it activates.
#include "audio/platform/pulse/device.h"

#include <utility>

#include "audio/platform/pulse/audio_client.h"
#include "audio/platform/pulse/com_object.h"
#include "audio/platform/pulse/peak_meter.h"
#include "audio/platform/pulse/sessions.h"

namespace {

class PulseDevice final : public ComObject<IMMDevice> {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, Endpoint endpoint)
        : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

    HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
        if (ppInterface == nullptr)
            return E_POINTER;
        *ppInterface = nullptr;
        if (endpoint_.flow == eRender && iid == IID_IAudioClient)
            *ppInterface = static_cast<IAudioClient*>(makeAudioClient(connection_, endpoint_));
        else if (endpoint_.flow == eRender && iid == IID_IAudioMeterInformation)
            *ppInterface =
                static_cast<IAudioMeterInformation*>(makePeakMeter(connection_, endpoint_));
        else if (endpoint_.flow == eCapture && iid == IID_IAudioSessionManager2)
            *ppInterface =
                static_cast<IAudioSessionManager2*>(makeSessionManager(connection_, endpoint_));
        else
            return E_NOINTERFACE;
        return S_OK;
    }

  private:
    std::shared_ptr<PulseConnection> connection_;
    Endpoint endpoint_;
};

}  // namespace

IMMDevice* makeDevice(std::shared_ptr<PulseConnection> connection, Endpoint endpoint) {
    return new PulseDevice(std::move(connection), std::move(endpoint));
}
