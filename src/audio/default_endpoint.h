// The first three steps of every endpoint operation.
#pragma once

#include "audio/platform/coreaudio.h"

// Creates the device enumerator, takes the default device of flow for the console role and
// activates iid on it, into the three pointers in that order. Stops at the first failure and
// returns it; what was obtained stays in the pointers for the caller to release.
template <typename Interface>
HRESULT activateDefaultEndpoint(EDataFlow flow, REFIID iid, IMMDeviceEnumerator*& enumerator,
                                IMMDevice*& device, Interface*& activated) {
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr))
        hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device);
    if (SUCCEEDED(hr))
        hr = device->Activate(iid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&activated));
    return hr;
}
