// The COM runtime of the platform surface: per-thread initialisation, the one creatable class
// (the device enumerator, which connects to the sound server) and the task allocator's free.
#include <cstdlib>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/device_enumerator.h"
#include "audio/platform/pulse/pulse_connection.h"

namespace {

constexpr HRESULT kClassNoAggregation = static_cast<HRESULT>(0x80040110u);

// Balance of CoInitialize against CoUninitialize on this thread.
thread_local unsigned comInitialisations = 0;

}  // namespace

HRESULT CoInitialize(LPVOID) {
    return comInitialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (comInitialisations > 0)
        --comInitialisations;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (comInitialisations == 0)
        return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr)
        return kClassNoAggregation;
    if (!(rclsid == CLSID_MMDeviceEnumerator))
        return REGDB_E_CLASSNOTREG;
    if (!(riid == IID_IMMDeviceEnumerator))
        return E_NOINTERFACE;
    std::shared_ptr<PulseConnection> connection = PulseConnection::open();
    if (connection == nullptr)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    *ppv = makeDeviceEnumerator(std::move(connection));
    return S_OK;
}

// The blocks handed out as task memory (the mix format) come from malloc.
void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
